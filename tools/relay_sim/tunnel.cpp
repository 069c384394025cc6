/*
 * Serves QUIC connections that chose the tunnel ALPN. serve() reads one auth line on the first
 * bidirectional stream, answers it, and after acceptance spawns serve_stream for each further
 * stream. serve_stream reads a JSON service request, refuses or connects to the configured TCP
 * backend, answers with a status line, and then runs two copy coroutines until both end. Counters
 * live in the shared State under its mutex; stream tasks hold the State by shared_ptr. Tasks a
 * connection spawns are aborted when its serve() returns. parse_service turns NAME=HOST:PORT text
 * into a loopback endpoint.
 */
#include "relay_sim/tunnel.hpp"

#include "log/log.hpp"
#include "relay_sim/control.hpp"
#include "runtime/runtime.hpp"
#include "relay_feed/control.hpp"
#include "tunnel_client/tunnel_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <mutex>

namespace lv::relay_sim {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

struct TunnelService::State {
  rt::Executor ex;
  TunnelConfig config;
  mutable std::mutex mutex;
  TunnelCounters counters;
};

namespace {

auto logger() { return lv::log::get("ladderview::relay_sim"); }

// Application codes for closing or resetting, distinct from the 0x10 the simulator's accept loop
// uses.
constexpr std::uint64_t auth_refused_code = 0x11;
constexpr std::uint64_t fault_close_code = 0x12;
constexpr std::uint64_t backend_failed_code = 0x13;  // stream reset: the backend connection failed

quic::Bytes bytes(std::string_view s) { return quic::Bytes(s.begin(), s.end()); }

// Newline-terminated because the client reads lines. error_line("x") gives
// {"status":"error","message":"x"} followed by a newline.
std::string error_line(std::string_view message) {
  return nlohmann::ordered_json{{"status", "error"}, {"message", message}}.dump() + "\n";
}

// Aborts the connection's own tasks (streams, the fault timer) however serve() ends.
struct OwnedTasks {
  std::vector<rt::TaskHandle> tasks;
  ~OwnedTasks() {
    // Only aborts; it does not wait for the tasks to end.
    for (auto& t : tasks) t.abort();
  }
};

// The two copy directions of one joined stream. A failed stream cancels the backend socket and a failed
// backend resets the stream, so neither direction waits on a side that is already gone.
struct Join {
  // Both references point into serve_stream's frame, which outlives the joined copy.
  quic::Stream& stream;
  tcp::socket& backend;
};

// A clean stream end only half-closes the socket, so the backend sees EOF and can still reply. Any
// other read error cancels the socket, which fails backend_to_stream's pending read, and that in
// turn resets the stream.
awaitable<void> stream_to_backend(Join* j) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto r = co_await j->stream.read_some(buf);
    if (!r) {
      boost::system::error_code ignored;
      if (r.error().kind == quic::ErrorKind::stream_end)
        j->backend.shutdown(tcp::socket::shutdown_send, ignored);
      else
        j->backend.cancel(ignored);
      co_return;
    }
    auto [ec, n] =
        co_await asio::async_write(j->backend, asio::buffer(buf.data(), *r), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      j->stream.reset(backend_failed_code);
      co_return;
    }
  }
}

// A backend EOF finishes the stream so the client sees a clean end. Other socket errors reset the
// stream with 0x13. A failed stream write cancels the socket, ending the other direction's pending
// write.
awaitable<void> backend_to_stream(Join* j) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await j->backend.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      (void)j->stream.finish();
      co_return;
    }
    if (ec) {
      j->stream.reset(backend_failed_code);
      co_return;
    }
    if (!co_await j->stream.write_all(std::span(buf.data(), n))) {
      boost::system::error_code ignored;
      j->backend.cancel(ignored);
      co_return;
    }
  }
}

// A write failure is ignored; callers go on to finish or join either way.
awaitable<void> answer(quic::Stream& stream, std::string line) {
  auto b = bytes(line);
  (void)co_await stream.write_all(b);
}

awaitable<void> serve_stream(std::shared_ptr<TunnelService::State> s, quic::Stream stream, std::uint64_t id) {
  auto line = co_await relay_feed::read_line(stream);
  std::string name;
  if (line) {
    // Parsing without exceptions yields a discarded value on bad JSON. Then, as when the read
    // fails or "service" is not a string, name stays empty.
    auto request = nlohmann::json::parse(*line, nullptr, false);
    if (request.is_object() && request.contains("service") && request["service"].is_string())
      name = request["service"].get<std::string>();
  }
  // Every refusal is logged and counted; the error line and the stream's finish follow at the call
  // sites.
  auto refuse = [&](std::string why) {
    logger()->warn("tunnel client {}: stream {} refused: {}", id, stream.id(), why);
    std::lock_guard l(s->mutex);
    ++s->counters.refused;
  };
  std::optional<tcp::endpoint> backend;
  if (name.empty()) {
    refuse("no service request");
    co_await answer(stream, error_line("expected a service request"));
  } else if (s->config.refused_services.contains(name)) {
    refuse(fmt::format("service {} is refused (--refuse-service)", name));
    co_await answer(stream, error_line("service refused: " + name));
  } else if (auto it = s->config.services.find(name); it == s->config.services.end()) {
    refuse(fmt::format("unknown service {}", name));
    co_await answer(stream, error_line("unknown service: " + name));
  } else {
    backend = it->second;
  }
  if (!backend) {
    (void)stream.finish();
    co_return;
  }

  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(*backend, asio::as_tuple(asio::use_awaitable));
  // A failed backend connect is also counted as refused and answered with an error line.
  if (ec) {
    refuse(fmt::format("backend of {} at {}:{}: {}", name, backend->address().to_string(), backend->port(),
                       ec.message()));
    co_await answer(stream, error_line("service unavailable: " + name));
    (void)stream.finish();
    co_return;
  }
  {
    std::lock_guard l(s->mutex);
    ++s->counters.joined;
  }
  logger()->info("tunnel client {}: stream {} joined to {} at {}:{}", id, stream.id(), name,
                 backend->address().to_string(), backend->port());
  // Sent before the join, so everything the client reads after this line comes from the backend.
  std::string connected = nlohmann::ordered_json{{"status", "connected"}, {"service", name}}.dump() + "\n";
  co_await answer(stream, std::move(connected));
  Join join{stream, socket};
  {
    using namespace asio::experimental::awaitable_operators;
    // Waits until both directions have returned. Each one ends or cancels its peer's side on
    // failure, so neither waits forever.
    co_await (stream_to_backend(&join) && backend_to_stream(&join));
  }
  logger()->info("tunnel client {}: stream {} to {} ended", id, stream.id(), name);
}

// Runs as a task owned by the connection, so it is aborted if serve() returns before the delay
// expires.
awaitable<void> close_later(quic::Connection conn, std::chrono::milliseconds after, std::uint64_t id) {
  co_await rt::sleep_for(after);
  logger()->info("tunnel client {}: closing the connection (--tunnel-close-after-ms)", id);
  conn.close(fault_close_code, "closed by fault injection");
}

}  // namespace

// For "db=[::1]:5432", rfind picks the last colon so the colons inside the IPv6 address are
// skipped. The brackets are stripped to "::1" and the port parses to 5432. For "x=localhost:80",
// the host becomes 127.0.0.1.
Result<std::pair<std::string, tcp::endpoint>> parse_service(std::string_view text) {
  auto eq = text.find('=');
  // eq == 0 rejects an empty name.
  if (eq == std::string_view::npos || eq == 0) return Error{fmt::format("not NAME=HOST:PORT: {}", text)};
  auto name = std::string(text.substr(0, eq));
  auto where = text.substr(eq + 1);
  auto colon = where.rfind(':');
  if (colon == std::string_view::npos) return Error{fmt::format("no port in {}", where)};
  auto host = std::string(where.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Error{fmt::format("not an IP address: {}", host)};
  if (!address.is_loopback()) return Error{fmt::format("refusing {}: backends must be on loopback", where)};
  unsigned port = 0;
  auto port_text = where.substr(colon + 1);
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars must consume the whole port text; empty, signed or trailing text fails, as do 0 and
  // anything above 65535.
  if (perr != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return Error{fmt::format("bad port in {}", where)};
  return std::pair{name, tcp::endpoint(address, static_cast<std::uint16_t>(port))};
}

TunnelService::TunnelService(rt::Executor ex, TunnelConfig config) : s_(std::make_shared<State>()) {
  s_->ex = std::move(ex);
  s_->config = std::move(config);
}

TunnelCounters TunnelService::counters() const {
  std::lock_guard l(s_->mutex);
  return s_->counters;
}

awaitable<void> TunnelService::serve(quic::Connection conn, std::uint64_t id) {
  // The local copy keeps State alive for the whole coroutine frame.
  auto s = s_;
  {
    std::lock_guard l(s->mutex);
    ++s->counters.connections;
  }
  OwnedTasks owned;
  // The first incoming bidirectional stream is the control stream; if the connection ends first,
  // nothing is answered.
  auto control = co_await conn.incoming_bidi().receive();
  if (!control) co_return;
  auto line = co_await relay_feed::read_line(*control);
  // A failed read produces a refusing verdict whose reason is the read error.
  auto verdict = line ? check_auth(*line, s->config.api_keys, s->config.refuse_auth)
                      : AuthVerdict{false, error_line("expected an auth line"), line.error()};
  co_await answer(*control, verdict.reply);
  if (!verdict.accepted) {
    logger()->warn("tunnel client {}: auth refused: {}", id, verdict.reason);
    // The client reads the verdict and lets go of the connection; anything it opens meanwhile is turned away.
    for (;;) {
      auto stream = co_await conn.incoming_bidi().receive();
      if (!stream) co_return;
      // Each stream opened after a refusal is reset with 0x11 until the connection ends.
      stream->reset(auth_refused_code);
    }
  }
  logger()->info("tunnel client {} authenticated", id);
  // The fault timer starts only after auth is accepted.
  if (s->config.close_after)
    owned.tasks.push_back(rt::spawn(s->ex, close_later(conn, *s->config.close_after, id), "tunnel fault"));
  for (;;) {
    auto stream = co_await conn.incoming_bidi().receive();
    if (!stream) {
      logger()->info("tunnel client {} disconnected: {}", id, stream.error().text);
      co_return;
    }
    // Each stream gets its own task so streams run concurrently while this loop keeps receiving.
    // The handles are kept in owned, so they are aborted when the connection ends.
    owned.tasks.push_back(rt::spawn(s->ex, serve_stream(s, std::move(*stream), id), "tunnel stream"));
  }
}

}  // namespace lv::relay_sim
