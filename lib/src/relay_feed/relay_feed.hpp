// What the QUIC and WebSocket relay feeds have in common, so each client keeps only its transport: the options,
// the shutdown signal as a feed reads it, the per-message path from bytes to market events, and the removal of
// the key from texts that come from outside.
#pragma once

#include "book/events.hpp"
#include "feed/health.hpp"
#include "feed/outputs.hpp"
#include "quic/quic.hpp"
#include "relay/codec.hpp"
#include "relay/dispatch.hpp"
#include "relay/row_tracker.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::relay_feed {

// One set of options for both relay feeds; each client's Options sets its own reconnect delay as the default.
struct Options {
  Options() { transport.ack_threshold = 8; }
  // A PEM file of CAs trusted in addition to the system store (LADDERVIEW_EXTRA_CA by default).
  std::optional<std::string> extra_ca_file = quic::extra_ca_from_environment();
  // Between the end of an attempt and the next; the reconnect line names it in seconds ("reconnecting in 3s...").
  std::chrono::milliseconds reconnect_delay{3000};
  // WebSocket: the TCP connect, TLS and the upgrade together. QUIC uses transport.handshake_timeout.
  std::chrono::seconds handshake_timeout{30};
  // QUIC: 30 s idle timeout, no keep-alive, the QUIC layer's windows and buffers; a relay's stream is
  // acknowledged every eighth packet (or after the acknowledgement delay), not every second one.
  quic::TransportConfig transport;
  // Where the feed reports its state and counts its messages, gaps and reconnects; none when nobody looks.
  std::shared_ptr<feed::Health> health;
};

// The shutdown signal as a feed reads it: a change is the cue to look at the value; a value of true and a sender
// that went away (no change can ever come) both mean stop. Treating a gone sender as "carry on" would spin.
class Stop {
 public:
  explicit Stop(rt::ShutdownReceiver rx) : rx_(std::move(rx)) {}
  bool ready() const { return rx_.ready(); }
  boost::asio::awaitable<void> wait_ready() { return rx_.wait_ready(); }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return rx_.async_wait_ready(std::forward<Token>(token));
  }
  // Marks the pending change seen; ready() without a change means the sender is gone.
  void take() {
    if (!rx_.has_changed()) gone_ = true;
    rx_.borrow_and_mark_seen();
  }
  bool requested() const { return gone_ || rx_.borrow() || (rx_.ready() && !rx_.has_changed()); }

 private:
  rt::ShutdownReceiver rx_;
  bool gone_ = false;
};

// The api_key values of a URL's query, as written and percent-decoded.
std::vector<std::string> keys_in_url(std::string_view url);

enum class Transport { ws, quic };

// From the bytes of one relay message to market events: decode (a failure is a debug line and nothing more),
// the sequence check with its gap line, the feed's health counts, row tracking, and dispatch with back-pressure
// followed by the deletes of rows earlier connections left. Owned by one feed task.
class Pipeline {
 public:
  Pipeline(Transport transport, feed::FeedOutputs out, std::shared_ptr<feed::Health> health,
           std::shared_ptr<spdlog::logger> log, std::vector<std::string> keys);

  // A new connection: sequence numbers start again and the first snapshot clears what earlier ones left.
  void new_connection();

  // false when a required output is gone (the connection should end cleanly). carrier names what brought the
  // bytes in the decode-failure line ("datagram", "stream payload").
  boost::asio::awaitable<bool> deliver(std::span<const std::uint8_t> bytes, std::string_view carrier = {});

  // text without any form of the key.
  std::string scrub(std::string text) const;

 private:
  Transport transport_;
  feed::FeedOutputs out_;
  std::shared_ptr<feed::Health> health_;
  std::shared_ptr<spdlog::logger> log_;
  std::vector<std::string> keys_;
  relay::RowTracker rows_;
  std::uint64_t last_ = 0;
};

}  // namespace lv::relay_feed
