// The WebSocket relay feed of one session: connects to a ws or wss URL, subscribes, answers the relay's pings,
// and turns every binary frame into market events; reconnects every 5 s on failure.
#pragma once

#include "book/events.hpp"
#include "feed/health.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lv::ws_client {

// Where a relay URL points.
struct WsTarget {
  bool tls = false;  // wss
  std::string host;  // as written, IPv6 without brackets; also the TLS server name
  std::uint16_t port = 0;
  std::string target;  // path and query sent in the request line ("/" when the URL has no path)
  friend bool operator==(const WsTarget&, const WsTarget&) = default;
};

// ws://host[:port][/path][?query] or wss://...; the scheme in any case, user info and fragment dropped.
Result<WsTarget> parse_url(std::string_view url);

// The URL without its api_key query parameters (a question mark with nothing behind it goes as well), for logs.
std::string redact_url(std::string_view url);

struct Options {
  // A PEM file of CAs trusted in addition to the system store (LADDERVIEW_EXTRA_CA by default).
  std::optional<std::string> extra_ca_file = extra_ca_from_environment();
  // Between a failed or lost connection and the next attempt; the reconnect line names it in seconds
  // ("reconnecting in 5s...").
  std::chrono::milliseconds reconnect_delay = std::chrono::seconds(5);
  std::chrono::seconds handshake_timeout{30};  // TCP connect, TLS and the WebSocket upgrade together
  // Frames read ahead of the dispatch; past this the socket is not read until the queues make room.
  std::size_t read_ahead = 8;
  // Where the feed reports its state and counts its messages, gaps and reconnects; none when nobody looks.
  std::shared_ptr<feed::Health> health;

  static std::optional<std::string> extra_ca_from_environment();
};

// Spawns the feed task on its own strand. url carries the API key as its api_key parameter; no log line shows
// it. The task reports nothing to its starter and ends when the shutdown signal changes to true (or its sender
// goes away), when the book, trade, volume or LULD receiver is gone, or when aborted.
rt::TaskHandle start(rt::Executor ex, std::string symbol, std::string url, rt::ShutdownReceiver shutdown,
                     book::FeedOutputs outputs, bool luld_enabled, Options options = {});

}  // namespace lv::ws_client
