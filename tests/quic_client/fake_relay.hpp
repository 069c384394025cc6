// Test pieces for the QUIC relay client: a scripted in-process relay on loopback, the six queues of one feed,
// a log sink that keeps every line, and encoders for relay messages.
#pragma once

#include "book/events.hpp"
#include "quic/certs.hpp"
#include "quic/quic.hpp"
#include "relay/codec.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include "feed_queues.hpp"
#include "log_capture.hpp"
#include "quic_test_server.hpp"
#include "run_async.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace lv::quic_client::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = quic::Bytes;
using Clock = std::chrono::steady_clock;

inline const quic::CertificateFiles& certs() { return lv::test::test_certificates(); }

// ---- messages ----

inline Bytes encode(std::uint64_t seq, relay::Message m) {
  return relay::encode(relay::L2Envelope{seq, std::move(m)});
}

inline Bytes depth(std::uint64_t seq, std::int32_t position, std::string side, double price, std::int64_t size,
                   std::int32_t operation = 0) {
  return encode(seq, relay::Depth{"ABAT", position, operation, std::move(side), price, size, "NSDQ"});
}

// A snapshot of `bids` bid rows at positions 0.. and `asks` ask rows, priced around 100.
inline Bytes snapshot(std::uint64_t seq, int bids, int asks) {
  relay::Snapshot s;
  s.symbol = "ABAT";
  for (int i = 0; i < bids; ++i) s.bids.push_back({i, "bid", 100.0 - 0.01 * i, 100 + i, "ARCA"});
  for (int i = 0; i < asks; ++i) s.asks.push_back({i, "ask", 100.01 + 0.01 * i, 200 + i, "EDGX"});
  return encode(seq, std::move(s));
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- log capture ----

// The capture with views of the client's own lines.
class CaptureSink final : public lv::test::LogSink {
 public:
  // Lines of the client's target at this level, optionally only those containing `part`.
  std::vector<std::string> texts(spdlog::level::level_enum level, std::string_view part = {}) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.target == "ladderview::quic_client" && l.level == level && l.text.find(part) != std::string::npos)
        out.push_back(l.text);
    return out;
  }
  bool has(spdlog::level::level_enum level, const std::string& text) {
    for (auto& t : texts(level))
      if (t == text) return true;
    return false;
  }
  bool wait(spdlog::level::level_enum level, const std::string& text, std::chrono::milliseconds limit = 30s) {
    return lv::test::eventually([&] { return has(level, text); }, limit);
  }
  bool wait_part(spdlog::level::level_enum level, std::string_view part, std::chrono::milliseconds limit = 30s) {
    return lv::test::eventually([&] { return !texts(level, part).empty(); }, limit);
  }
};

// ---- the feed's queues ----

// Every queue holds `capacity` items.
struct Queues : lv::test::FeedQueues {
  explicit Queues(std::size_t capacity = 256) : FeedQueues(lv::test::QueueCapacities::all(capacity)) {}
};

using lv::test::take;

// ---- the scripted relay ----

// Something the relay sends. A stream carries `bytes` behind a 4-byte big-endian length; a raw stream carries
// `bytes` as they are (a hand-made prefix); a reset stream sends `bytes` and then resets.
struct Send {
  enum class Via { datagram, stream, raw_stream, reset_stream } via = Via::datagram;
  Bytes bytes;
};

inline Send dgram(Bytes b) { return {Send::Via::datagram, std::move(b)}; }
inline Send stream(Bytes b) { return {Send::Via::stream, std::move(b)}; }
inline Send raw_stream(Bytes b) { return {Send::Via::raw_stream, std::move(b)}; }
inline Send reset_stream(Bytes b) { return {Send::Via::reset_stream, std::move(b)}; }

inline Bytes length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// What the relay does on one connection. The last script repeats for later connections.
struct Script {
  std::vector<Send> before_reply;               // sent after the auth line arrived, before the reply
  std::string reply = "{\"status\":\"ok\"}\n";  // written as it is
  bool finish_after_reply = false;              // FIN on the control stream right after the reply
  int lines_after_reply = 1;                    // subscribe (and subscribe_luld) lines to read before `sends`
  std::vector<Send> sends;
  bool close_on_request = false;  // after the sends, close with code 1 "restart" once close_connections() is called
};

class FakeRelay {
 public:
  FakeRelay(rt::Runtime& runtime, std::vector<Script> scripts, const std::string& ip = "127.0.0.1")
      : scripts_(std::move(scripts)),
        close_(rt::make_watch(false)),
        server_(
            runtime, "orvane-l2",
            [this](quic::Connection c, std::size_t index) {
              return serve(this, std::move(c), std::min(index, scripts_.size() - 1));
            },
            ip) {}

  std::uint16_t port() const { return server_.endpoint().port(); }

  // Lets every connection whose script says close_on_request close, once its sends are out. Closing right after
  // the last send could discard stream data still in flight, so the test calls this once it has what it needs.
  void close_connections() { close_.first.send(true); }
  std::string url() const { return server_.url(); }

  // Every control-stream line received, in order, with its line feed.
  std::vector<std::string> lines() {
    std::lock_guard l(mutex_);
    return lines_;
  }
  std::vector<Clock::time_point> connections() { return server_.accepted(); }
  // How each connection ended, as this side saw it.
  std::vector<quic::Error> closes() {
    std::lock_guard l(mutex_);
    return closes_;
  }
  bool wait_connections(std::size_t n, std::chrono::milliseconds limit = 30s) {
    return lv::test::eventually([&] { return connections().size() >= n; }, limit);
  }
  bool wait_closes(std::size_t n, std::chrono::milliseconds limit = 30s) {
    return lv::test::eventually([&] { return closes().size() >= n; }, limit);
  }

 private:
  static asio::awaitable<std::optional<std::string>> read_line(quic::Stream& s) {
    std::string line;
    std::uint8_t b = 0;
    for (;;) {
      auto r = co_await s.read_some(std::span<std::uint8_t>(&b, 1));
      if (!r) co_return std::nullopt;
      line.push_back(static_cast<char>(b));
      if (b == '\n') co_return line;
    }
  }

  // Sends one datagram and waits until the QUIC layer has put it in a packet. On a busy machine the layer may
  // give a datagram up instead (it counts that); then it is sent again, so a script's datagrams all arrive, in
  // order and ahead of what follows them. (Loopback itself loses nothing here: its socket buffers hold megabytes.)
  static asio::awaitable<bool> send_datagram_until_out(quic::Connection& c, const Bytes& bytes) {
    for (;;) {
      auto before = c.stats();
      if (!co_await c.send_datagram(bytes)) co_return false;
      for (;;) {
        auto now = c.stats();
        if (now.datagrams_sent > before.datagrams_sent) co_return true;
        if (now.datagrams_dropped_tx > before.datagrams_dropped_tx) break;
        if (c.is_closed()) co_return false;
        co_await rt::sleep_for(1ms);
      }
    }
  }

  static asio::awaitable<bool> send(quic::Connection& c, const Send& s) {
    if (s.via == Send::Via::datagram) co_return co_await send_datagram_until_out(c, s.bytes);
    auto u = co_await c.open_uni();
    if (!u) co_return false;
    if (s.via == Send::Via::stream) {
      auto prefix = length_prefix(static_cast<std::uint32_t>(s.bytes.size()));
      if (!co_await u->write_all(prefix)) co_return false;
    }
    if (!co_await u->write_all(s.bytes)) co_return false;
    if (s.via == Send::Via::reset_stream)
      u->reset(7);
    else
      (void)u->finish();
    co_return true;
  }

  void record_line(std::string line) {
    std::lock_guard l(mutex_);
    lines_.push_back(std::move(line));
  }
  void record_close(quic::Error e) {
    std::lock_guard l(mutex_);
    closes_.push_back(std::move(e));
  }

  static asio::awaitable<void> serve(FakeRelay* self, quic::Connection c, std::size_t script_index) {
    const Script& script = self->scripts_[script_index];
    auto control = co_await c.incoming_bidi().receive();
    if (control) {
      auto auth = co_await read_line(*control);
      if (auth) {
        self->record_line(std::move(*auth));
        for (const auto& s : script.before_reply)
          if (!co_await send(c, s)) break;
        (void)co_await control->write_all(text_bytes(script.reply));
        if (script.finish_after_reply) (void)control->finish();
        bool subscribed = true;
        for (int i = 0; i < script.lines_after_reply && subscribed; ++i) {
          auto line = co_await read_line(*control);
          subscribed = line.has_value();
          if (line) self->record_line(std::move(*line));
        }
        if (subscribed) {
          for (const auto& s : script.sends)
            if (!co_await send(c, s)) break;
          if (script.close_on_request) {
            auto close_rx = self->close_.second;
            while (!close_rx.borrow() && co_await close_rx.changed()) {
            }
            c.close(1, "restart");
          }
        }
      }
    }
    // The client never sends datagrams: this returns how the connection ended.
    auto end = co_await c.datagrams().receive();
    if (!end) self->record_close(end.error());
  }

  const std::vector<Script> scripts_;
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> close_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<quic::Error> closes_;
  lv::test::QuicTestServer server_;  // last: destroyed first, so no connection task outlives what it writes to
};

}  // namespace lv::quic_client::test
