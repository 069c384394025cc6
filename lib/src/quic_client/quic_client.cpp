#include "quic_client/quic_client.hpp"

#include "log/log.hpp"
#include "relay/codec.hpp"
#include "relay/redact.hpp"
#include "relay/commands.hpp"
#include "relay/dispatch.hpp"
#include "relay/row_tracker.hpp"
#include "runtime/detail/waiters.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <netdb.h>

#include <array>
#include <span>

namespace lv::quic_client {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// ---- the task ----

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Datagrams handed to the pipeline per turn of the receive loop, at most.
constexpr std::size_t max_batch = 256;

struct Feed {
  std::string symbol;
  std::string url;
  std::optional<std::string> api_key;
  relay_feed::Stop stop;
  bool luld = false;
  Options options;
  std::shared_ptr<spdlog::logger> log;
  relay_feed::Pipeline pipeline;
  bool refused = false;  // the last attempt ended because the relay refused the key

  void report(feed::State state, std::string reason = {}) {
    if (options.health) options.health->report(state, std::move(reason));
  }
};

// One message per stream, read whole; a stream that fails (reset, early end) is dropped without a line, and
// dropping it stops its receiving side. nullopt: nothing to deliver.
asio::awaitable<std::optional<quic::Bytes>> read_stream_message(Feed& f, quic::Stream stream) {
  std::array<std::uint8_t, 4> prefix{};
  auto got_prefix = co_await stream.read_exact(std::span<std::uint8_t>(prefix));
  if (!got_prefix) co_return std::nullopt;
  std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > max_stream_payload) {
    f.log->warn("QUIC reliable stream payload too large: {} bytes", length);
    co_return std::nullopt;
  }
  auto payload = co_await stream.read_exact(std::size_t{length});
  if (!payload) co_return std::nullopt;
  co_return std::move(payload.value());
}

asio::awaitable<Result<void>> receive_loop(Feed& f, quic::Connection& conn) {
  auto& datagrams = conn.datagrams();
  auto& streams = conn.incoming_uni();
  std::vector<quic::Bytes> batch;
  f.pipeline.new_connection();
  // The shutdown signal, looked at before every message: it cuts a batch short, and when the session took its
  // receivers away with it, the signal (not the gone receiver) is why the connection ends.
  auto stop_requested = [&] {
    if (!f.stop.ready()) return false;
    f.stop.take();
    return f.stop.requested();
  };
  auto shut_down = [&] {
    f.log->info("L2 QUIC: shutdown signal for {}", f.symbol);
    conn.close(0, "shutdown");
  };
  for (;;) {
    // The order first_ready keeps, checked without a wait when something is already there (the usual case
    // under load).
    std::size_t source = 3;
    if (f.stop.ready())
      source = 0;
    else if (datagrams.ready())
      source = 1;
    else if (streams.ready())
      source = 2;
    else
      source = co_await rt::first_ready(f.stop, datagrams, streams);

    if (source == 0) {
      if (!stop_requested()) continue;
      shut_down();
      co_return Result<void>{};
    }

    if (source == 1) {
      // Every datagram that has arrived, in order, before the loop turns again (the stop signal is looked at
      // between batches).
      batch.clear();
      if (auto ended = datagrams.try_take_all(batch, max_batch); ended && batch.empty()) {
        auto text = fmt::format("QUIC datagram read error: {}", f.pipeline.scrub(ended->text));
        f.log->error("{}", text);
        co_return Error{std::move(text)};
      }
      for (const auto& d : batch) {
        if (stop_requested()) {
          shut_down();
          co_return Result<void>{};
        }
        if (!co_await f.pipeline.deliver(d, "datagram")) {
          if (stop_requested()) shut_down();
          co_return Result<void>{};
        }
      }
      continue;
    }
    auto taken = streams.try_take();
    if (!taken) continue;
    if (!*taken) {
      auto text = fmt::format("QUIC uni stream accept error: {}", f.pipeline.scrub(taken->error().text));
      f.log->error("{}", text);
      co_return Error{std::move(text)};
    }
    auto payload = co_await read_stream_message(f, std::move(taken->value()));
    if (payload && !co_await f.pipeline.deliver(*payload, "stream payload")) {
      if (stop_requested()) shut_down();
      co_return Result<void>{};
    }
  }
}

asio::awaitable<Result<void>> write_line(quic::Stream& control, relay::Action action, const std::string& argument) {
  relay::Command command{action, argument};
  std::string line = relay::quic_line(command);
  auto wrote = co_await control.write_all(bytes_of(line));
  if (!wrote) co_return Error{wrote.error().text};
  co_return Result<void>{};
}

// One connection attempt: ends cleanly (shutdown, or a required output gone) or with the error text to log.
asio::awaitable<Result<void>> attempt(Feed& f) {
  using namespace asio::experimental::awaitable_operators;
  auto target = parse_relay_url(f.url);
  if (!target) co_return Error{target.error()};
  auto address = co_await resolve(target.value());
  if (!address) co_return Error{address.error()};

  // The QUIC layer binds each attempt's socket to the wildcard address of the relay's family, so an IPv6
  // relay is reachable too.
  quic::ClientConfig config;
  config.alpn = std::string(alpn);
  config.server_name = target->host;
  config.extra_ca_file = f.options.extra_ca_file;
  config.transport = f.options.transport;

  // The shutdown signal is looked at first, then raced with the handshake; losing the race abandons it.
  if (f.stop.ready()) {
    f.stop.take();
    co_return Result<void>{};
  }
  auto ex = co_await asio::this_coro::executor;
  auto raced = co_await (f.stop.wait_ready() || quic::connect(ex, address.value(), std::move(config)));
  if (raced.index() == 0) {
    f.stop.take();
    co_return Result<void>{};
  }
  auto& connected = std::get<1>(raced);
  if (!connected) co_return Error{connected.error().text};
  quic::Connection conn = std::move(connected.value());
  f.log->info("L2 QUIC: connected to {}", endpoint_text(address.value()));

  // The control stream stays open for the whole connection; only its first reply line is ever read.
  auto control = co_await conn.open_bidi();
  if (!control) co_return Error{control.error().text};
  auto sent = co_await write_line(control.value(), relay::Action::auth, f.api_key.value_or(std::string()));
  if (!sent) co_return sent;
  auto reply = co_await read_line(control.value());
  if (!reply) co_return Error{reply.error()};
  if (!relay_feed::login_accepted(reply.value())) {
    f.refused = true;
    co_return Error{"QUIC auth failed: " + reply.value()};
  }
  sent = co_await write_line(control.value(), relay::Action::subscribe, f.symbol);
  if (!sent) co_return sent;
  if (f.luld) {
    sent = co_await write_line(control.value(), relay::Action::subscribe_luld, f.symbol);
    if (!sent) co_return sent;
  }
  f.log->info("L2 QUIC: authenticated and subscribed to {}{}", f.symbol, f.luld ? " (with LULD)" : "");
  f.report(feed::State::live);

  // Datagrams and streams that arrived before the reply have waited in the connection's sources.
  co_return co_await receive_loop(f, conn);
}

asio::awaitable<void> run(Feed f) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (f.stop.requested()) {
      f.log->info("L2 QUIC task: shutdown before connect for {}", f.symbol);
      co_return;
    }
    f.refused = false;
    auto ended = co_await attempt(f);
    std::string reason;
    if (ended) {
      f.log->info("L2 QUIC: clean disconnect for {}", f.symbol);
    } else {
      reason = f.pipeline.scrub(ended.error());
      f.log->warn("L2 QUIC connection error for {}: {}", f.symbol, reason);
    }
    if (f.stop.requested()) {
      f.report(feed::State::ended);
      co_return;
    }
    f.report(f.refused ? feed::State::refused : feed::State::reconnecting, std::move(reason));
    f.log->info("L2 QUIC disconnected for {}, reconnecting in {}s...", f.symbol,
                std::chrono::duration<double>(f.options.reconnect_delay).count());
    auto waited = co_await (f.stop.wait_ready() || rt::sleep_for(f.options.reconnect_delay));
    if (waited.index() == 0) {
      f.report(feed::State::ended);
      co_return;
    }
  }
}

}  // namespace

rt::TaskHandle start(rt::Executor ex, std::string symbol, std::string url, std::optional<std::string> api_key,
                     rt::ShutdownReceiver shutdown, feed::FeedOutputs outputs, bool luld_enabled, Options options) {
  auto log = log::get("ladderview::quic_client");
  auto keys = api_key && !api_key->empty() ? relay::key_forms(*api_key) : std::vector<std::string>{};
  relay_feed::Pipeline pipeline(relay_feed::Transport::quic, std::move(outputs), options.health, log,
                                std::move(keys));
  Feed feed{std::move(symbol), std::move(url),     std::move(api_key), relay_feed::Stop(std::move(shutdown)),
            luld_enabled,      std::move(options), std::move(log),     std::move(pipeline)};
  return rt::spawn(ex, run(std::move(feed)), "quic client");
}

}  // namespace lv::quic_client
