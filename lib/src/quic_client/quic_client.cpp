#include "quic_client/quic_client.hpp"

#include "log/log.hpp"
#include "relay/codec.hpp"
#include "relay/redact.hpp"
#include "relay/relay.hpp"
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

// ---- URL ----

// Unsigned 16-bit decimal with at most one leading plus sign, read left to right: the first fault met decides
// the reason, so "70000x" is too large and "7000x" has an invalid digit.
std::optional<std::string> parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xffff) return "number too large to fit in target type";
  }
  port = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

// The strict port of a socket address: digits only, no sign.
std::optional<std::uint16_t> socket_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::uint16_t port = 0;
  if (parse_port(text, port)) return std::nullopt;
  return port;
}

// "1.2.3.4:port" or "[v6]:port", as a whole; anything else is left to the host:port rule.
std::optional<udp::endpoint> socket_address(std::string_view rest) {
  boost::system::error_code ec;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    auto port = socket_port(rest.substr(close + 2));
    auto ip = asio::ip::make_address_v6(std::string(rest.substr(1, close - 1)), ec);
    if (!port || ec) return std::nullopt;
    return udp::endpoint(ip, *port);
  }
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = socket_port(rest.substr(colon + 1));
  auto ip = asio::ip::make_address_v4(std::string(rest.substr(0, colon)), ec);
  if (!port || ec) return std::nullopt;
  return udp::endpoint(ip, *port);
}

// ---- resolution ----

// Filled by the resolver's completion; lives in the awaiting coroutine's frame.
struct Lookup {
  std::string host;
  std::string service;
  boost::system::error_code ec;
  udp::resolver::results_type results;
};

// The initiation captures raw pointers only (see runtime/channel.hpp for why); the resolver completes through the
// awaiting coroutine's executor.
asio::awaitable<void> run_lookup(udp::resolver* resolver, Lookup* lookup) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [resolver, lookup](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        resolver->async_resolve(
            lookup->host, lookup->service,
            asio::bind_executor(ex, [lookup, h = std::move(handler)](boost::system::error_code ec,
                                                                     udp::resolver::results_type results) mutable {
              lookup->ec = ec;
              lookup->results = std::move(results);
              std::move(h)(boost::system::error_code{});
            }));
      },
      asio::use_awaitable);
}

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
      f.stop.take();
      if (!f.stop.requested()) continue;
      f.log->info("L2 QUIC: shutdown signal for {}", f.symbol);
      conn.close(0, "shutdown");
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
      for (const auto& d : batch)
        if (!co_await f.pipeline.deliver(d, "datagram")) co_return Result<void>{};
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
    if (payload && !co_await f.pipeline.deliver(*payload, "stream payload")) co_return Result<void>{};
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

Result<RelayTarget> parse_relay_url(std::string_view url) {
  static constexpr std::string_view scheme = "quic://";
  if (url.substr(0, scheme.size()) != scheme) return Error{"QUIC URL must start with quic://"};
  std::string_view rest = url.substr(scheme.size());
  if (auto literal = socket_address(rest))
    return RelayTarget{literal->address().to_string(), literal->port(), literal};
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Error{fmt::format("QUIC URL must include port: {}", rest)};
  std::string_view port_text = rest.substr(colon + 1);
  std::uint16_t port = 0;
  if (auto reason = parse_port(port_text, port))
    return Error{fmt::format("Invalid port '{}': {}", port_text, *reason)};
  return RelayTarget{std::string(rest.substr(0, colon)), port, std::nullopt};
}

asio::awaitable<Result<udp::endpoint>> resolve(RelayTarget target) {
  if (target.address) co_return *target.address;
  // An empty host would make getaddrinfo answer with the loopback address; it names no relay.
  if (target.host.empty())
    co_return Error{fmt::format("DNS resolution failed for '': {}", ::gai_strerror(EAI_NONAME))};
  udp::resolver resolver(co_await asio::this_coro::executor);
  Lookup lookup{target.host, std::to_string(target.port), {}, {}};
  co_await run_lookup(&resolver, &lookup);
  if (lookup.ec)
    co_return Error{fmt::format("DNS resolution failed for '{}': {}", target.host, lookup.ec.message())};
  if (lookup.results.empty()) co_return Error{fmt::format("No addresses found for '{}'", target.host)};
  co_return lookup.results.begin()->endpoint();
}

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<Result<std::string>> read_line(quic::Stream& stream) {
  std::string line;
  std::array<std::uint8_t, 1> byte{};
  for (;;) {
    auto got = co_await stream.read_some(std::span<std::uint8_t>(byte));
    if (!got) co_return Error{"read_line failed: " + got.error().text};
    if (byte[0] == '\n') break;
    line.push_back(static_cast<char>(byte[0]));
    if (line.size() > max_reply_bytes) co_return Error{"Response too large"};
  }
  if (auto bad = utf8_error(line)) co_return Error{std::move(*bad)};
  co_return line;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Sequence length, and the range the second byte must fall in (excludes overlong forms, surrogates and
    // code points above U+10FFFF).
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return fmt::format("Reply is not valid UTF-8: byte 0x{:02x} at index {} cannot start a character", c, i);
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return fmt::format("Reply is not valid UTF-8: character cut short at index {}", i);
      unsigned b = p[i + k];
      bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
      if (!fits) return fmt::format("Reply is not valid UTF-8: bad continuation byte at index {}", i + k);
    }
    i += len;
  }
  return std::nullopt;
}

rt::TaskHandle start(rt::Executor ex, std::string symbol, std::string url, std::optional<std::string> api_key,
                     rt::ShutdownReceiver shutdown, book::FeedOutputs outputs, bool luld_enabled, Options options) {
  auto log = log::get("ladderview::quic_client");
  auto keys = api_key && !api_key->empty() ? relay::key_forms(*api_key) : std::vector<std::string>{};
  relay_feed::Pipeline pipeline(relay_feed::Transport::quic, std::move(outputs), options.health, log,
                                std::move(keys));
  Feed feed{std::move(symbol), std::move(url),     std::move(api_key), relay_feed::Stop(std::move(shutdown)),
            luld_enabled,      std::move(options), std::move(log),     std::move(pipeline)};
  return rt::spawn(ex, run(std::move(feed)), "quic client");
}

}  // namespace lv::quic_client
