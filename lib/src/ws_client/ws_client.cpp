/*
 * Runs one WebSocket feed task for a symbol. run() repeats connect_and_run(), which parses the
 * URL, opens plain TCP or TLS under one time limit, performs the HTTP upgrade itself, then
 * subscribes and enters receive_loop. Binary messages go to the relay_feed pipeline, text messages
 * are checked and classified, and pings are answered. All per-task state lives in one Feed owned
 * by run(), and each attempt records whether the key was refused and its failure text, for the
 * health report before the reconnect delay. A per-connection watcher cancels the socket on
 * shutdown so a pending read returns.
 */
#include "ws_client/ws_client.hpp"

#include "log/log.hpp"
#include "relay/redact.hpp"
#include "relay/codec.hpp"
#include "relay/commands.hpp"
#include "relay/dispatch.hpp"
#include "relay_feed/control.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "ws_client/frames.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdlib>

namespace lv::ws_client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;

// Gives the TCP socket under either stream type, so cancel, shutdown and close act on the
// transport beneath TLS too.
tcp::socket& lowest(PlainStream& s) { return s; }
tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// Carries everything one task keeps across reconnects; run() resets refused and failure before
// each attempt.
struct Feed {
  std::string symbol;
  std::string url;
  std::string shown_url;  // url without the key
  relay_feed::Stop stop;
  rt::ShutdownReceiver shutdown;  // a copy, for the watcher that interrupts a connection's reads
  bool luld = false;
  Options options;
  std::shared_ptr<spdlog::logger> log;
  relay_feed::Pipeline pipeline;
  bool refused = false;  // the last attempt's upgrade was declined as unauthorised
  std::string failure;   // the last attempt's failure as its log line words it

  void report(feed::State state, std::string reason = {}) {
    if (options.health) options.health->report(state, std::move(reason));
  }
  std::string scrub(std::string text) const { return pipeline.scrub(std::move(text)); }
};

asio::mutable_buffer as_buffer(std::span<std::uint8_t> room) { return {room.data(), room.size()}; }

// Compares only the name before '=', so both "api_key=s" and a bare "api_key" match, while
// "api_keys=x" does not.
bool is_api_key_param(std::string_view pair) { return pair.substr(0, pair.find('=')) == "api_key"; }

// Draws the per-frame masking key from RAND_bytes, and uses a value from std::rand if that fails,
// so the send goes ahead.
std::uint32_t mask_key() {
  std::uint32_t key = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof key) != 1) key = 0x5a5aa5a5u ^ std::rand();
  return key;
}

// Builds a freshly masked frame for each call and reports only the write's error code; a default
// error_code means the frame was sent.
template <class S>
awaitable<error_code> send_frame(S& s, Opcode op, std::string_view payload) {
  auto frame = client_frame(op, payload, mask_key());
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(frame), asio::as_tuple(use_awaitable));
  co_return ec;
}

// Sizes the output at 4 characters per 3 input bytes, rounded up: the 16 key bytes need 24
// characters. It then keeps only the count EVP_EncodeBlock returns.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  auto written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The Sec-WebSocket-Accept a server must answer the key with.
std::string accept_for(const std::string& key) {
  // The fixed GUID the WebSocket protocol appends to the client key; the expected answer is the
  // base64 of the SHA-1 of key plus GUID.
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text = key + std::string(guid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

// Matches one comma-separated item, ignoring surrounding spaces, tabs and case, so "keep-alive,
// Upgrade" contains the token "upgrade". An empty value has no tokens.
bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value = value.substr(comma + 1);
  }
  return false;
}

// Declared ahead because upgrade uses it before its definition further down.
std::string host_header(const WsTarget& t);

// The opening handshake: the request carries exactly Host, Upgrade, Connection, Sec-WebSocket-Key and
// Sec-WebSocket-Version. Bytes the server sent after its answer stay in buf. A relay that turns the key away
// answers 401 or 403; its words (the body, at most 16 KiB of it) go into the error.
template <class S>
awaitable<Result<void>> upgrade(S& s, const WsTarget& t, beast::flat_buffer& buf, bool* refused) {
  // 16 random bytes, base64-encoded, make the key; it is kept to check the server's
  // Sec-WebSocket-Accept below.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) co_return Error{"cannot make a WebSocket key"};
  const std::string key = base64(raw, sizeof raw);
  http::request<http::empty_body> req{http::verb::get, t.target, 11};
  req.set(http::field::host, host_header(t));
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  auto [wec, wn] = co_await http::async_write(s, req, asio::as_tuple(use_awaitable));
  if (wec) co_return Error{wec.message()};
  http::response_parser<http::string_body> parser;
  // Caps a refusal's body at 16 KiB. If the cap is hit after the headers are complete, the
  // response is still used, but its body is left out of the error text.
  parser.body_limit(16 * 1024);
  auto [rec, rn] = co_await http::async_read(s, buf, parser, asio::as_tuple(use_awaitable));
  const bool body_cut = rec == http::error::body_limit && parser.is_header_done();
  if (rec && !body_cut) co_return Error{rec.message()};
  const auto& res = parser.get();
  // Anything but 101 is a refusal. refused is set only here, and only 401 or 403 sets it true; the
  // caller resets it before each attempt.
  if (res.result() != http::status::switching_protocols) {
    const error_code declined = beast::websocket::error::upgrade_declined;
    const auto status = res.result_int();
    *refused = status == 401 || status == 403;
    if (body_cut || res.body().empty()) co_return Error{fmt::format("{} (HTTP {})", declined.message(), status)};
    co_return Error{fmt::format("{} (HTTP {}: {})", declined.message(), status, res.body())};
  }
  if (!header_has_token(res[http::field::upgrade], "websocket"))
    co_return Error{error_code(beast::websocket::error::no_upgrade).message()};
  if (!header_has_token(res[http::field::connection], "upgrade"))
    co_return Error{error_code(beast::websocket::error::no_connection_upgrade).message()};
  // The accept value must match as exact text; a difference in case or whitespace fails the
  // upgrade.
  if (res[http::field::sec_websocket_accept] != accept_for(key))
    co_return Error{error_code(beast::websocket::error::bad_sec_accept).message()};
  co_return Result<void>{};
}

// What ends a connection's reading early: the watcher sets stop and cancels whatever the reader waits on.
struct Interrupt {
  bool stop = false;
  tcp::socket* socket = nullptr;
  // Sets stop before cancelling, so the reader that wakes with operation_aborted sees stop and
  // takes the shutdown path, not the lost-connection one.
  void fire() {
    stop = true;
    if (socket) socket->cancel();
  }
};

// Waits for the shutdown signal on its own copy of the receiver; runs on the connection's strand.
awaitable<void> watch_shutdown(rt::ShutdownReceiver rx, std::shared_ptr<Interrupt> interrupt) {
  // Waits again after each wake-up until one finds shutdown requested, then fires the interrupt
  // once and ends.
  relay_feed::Stop stop(std::move(rx));
  for (;;) {
    co_await stop.wait_ready();
    stop.take();
    if (stop.requested()) {
      interrupt->fire();
      co_return;
    }
  }
}

// A Close frame with no status code, then whatever comes until the relay's Close, bounded: a peer that never
// answers must not hold the task. The bound cancels at the socket.
template <class S>
awaitable<void> close(S& s, FrameReader& reader) {
  // Waits for the answer only if the Close frame was written. The one-second timer cancels the
  // socket, which ends the pending read with an error and leaves the loop.
  if (!co_await send_frame(s, Opcode::close, {})) {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(1));
    auto* socket = &lowest(s);
    limit.async_wait([socket](error_code ec) {
      if (!ec) socket->cancel();
    });
    bool done = false;
    while (!done) {
      // Drains messages already buffered first; a Close or an error from the reader ends the wait,
      // and anything else is discarded.
      while (auto m = reader.next()) {
        if (m->kind == Incoming::Kind::close || m->kind == Incoming::Kind::error) {
          done = true;
          break;
        }
      }
      if (done) break;
      auto [ec, n] = co_await s.async_read_some(as_buffer(reader.prepare(4096)), asio::as_tuple(use_awaitable));
      if (ec) break;
      reader.commit(n);
    }
  }
  error_code ignored;
  // Shutdown and close errors are ignored because the connection is being dropped either way.
  lowest(s).shutdown(tcp::socket::shutdown_both, ignored);
  lowest(s).close(ignored);
}

enum class Outcome {
  ended,             // the task ends
  lost,              // reconnect after the disconnect line
  subscribe_failed,  // reconnect without the disconnect line
};

// Each read asks prepare() for at least 64 KiB of room.
constexpr std::size_t read_size = 64 * 1024;

// Reads until the connection ends: every message one read delivered is decoded and handed over before the next
// read, and nothing else sits between the socket and the dispatch.
template <class S>
awaitable<Outcome> receive_loop(Feed& f, S& s, FrameReader& reader, Interrupt& interrupt) {
  // The pong reply text is built once and reused by every connection of every task.
  static const std::string pong = relay::ws_text(relay::Command{relay::Action::pong, {}});
  f.pipeline.new_connection();
  for (;;) {
    // The shutdown signal cuts a batch short: it is looked at before every message.
    while (!interrupt.stop) {
      auto m = reader.next();
      if (!m) break;
      switch (m->kind) {
        case Incoming::Kind::binary:
          // deliver returning false means no receiver wants data any more, so the task closes and
          // ends instead of reconnecting. If shutdown is already under way, break leaves the
          // switch, the inner loop stops on interrupt.stop, and the shutdown path below does the
          // close.
          if (!co_await f.pipeline.deliver(m->payload)) {
            if (interrupt.stop) break;  // the session is ending and took its receivers with it
            f.log->debug("Receiver dropped, closing WS");
            co_await close(s, reader);
            co_return Outcome::ended;
          }
          break;
        case Incoming::Kind::text: {
          std::string_view text(reinterpret_cast<const char*>(m->payload.data()), m->payload.size());
          // A text message that is not valid UTF-8 ends the connection, and the task reconnects.
          if (auto bad = relay_feed::utf8_error(text)) {
            f.failure = "WebSocket text message is not valid UTF-8";
            f.log->error("L2 WS error: {}", f.failure);
            co_await close(s, reader);
            co_return Outcome::lost;
          }
          switch (relay::classify_notice(text)) {
            // Errors from sending replies are ignored here; a broken connection shows up as an
            // error on the next read.
            case relay::Notice::ping:
              (void)co_await send_frame(s, Opcode::text, pong);
              break;
            case relay::Notice::status:
              f.log->debug("L2 WS status message: {}", f.scrub(std::string(text)));
              break;
            case relay::Notice::unknown:
              f.log->debug("L2 WS unknown text message: {}", f.scrub(std::string(text)));
              break;
            case relay::Notice::not_json:
              break;
          }
          break;
        }
        case Incoming::Kind::ping: {
          // The ping's payload is copied into a string before it goes back in the pong.
          std::string payload(reinterpret_cast<const char*>(m->payload.data()), m->payload.size());
          (void)co_await send_frame(s, Opcode::pong, payload);
          break;
        }
        case Incoming::Kind::pong:
          break;
        case Incoming::Kind::close: {
          // Answered with the relay's own status code, as the protocol asks.
          std::string code(reinterpret_cast<const char*>(m->payload.data()),
                           std::min<std::size_t>(m->payload.size(), 2));
          (void)co_await send_frame(s, Opcode::close, code);
          // The socket is closed right after the answer, without waiting for anything further, and
          // the task reconnects.
          error_code ignored;
          lowest(s).close(ignored);
          co_return Outcome::lost;
        }
        // A framing error is final for this reader, so the connection is dropped and a new one is
        // made.
        case Incoming::Kind::error:
          f.failure = m->error;
          f.log->error("L2 WS error: {}", f.failure);
          error_code ignored;
          lowest(s).close(ignored);
          co_return Outcome::lost;
      }
    }
    // Reached when the inner loop stopped for shutdown, or because the buffer holds no complete
    // message.
    if (interrupt.stop) {
      f.log->info("L2 WS task: shutdown signal for {}, closing", f.symbol);
      co_await close(s, reader);
      co_return Outcome::ended;
    }
    auto [ec, n] = co_await s.async_read_some(as_buffer(reader.prepare(read_size)), asio::as_tuple(use_awaitable));
    // A read aborted by the watcher's cancel loops back, so the stop check above performs the
    // orderly close; an abort without stop set counts as a real error.
    if (ec == asio::error::operation_aborted && interrupt.stop) continue;
    if (ec) {
      f.failure = f.scrub(ec.message());
      f.log->error("L2 WS error: {}", f.failure);
      error_code ignored;
      lowest(s).close(ignored);
      co_return Outcome::lost;
    }
    reader.commit(n);
  }
}

// Steps after the upgrade: subscriptions, the connected line, the receive loop.
template <class S>
awaitable<Outcome> run_connection(Feed& f, S& s, FrameReader& reader) {
  auto ex = co_await asio::this_coro::executor;
  auto interrupt = std::make_shared<Interrupt>();
  // The watcher needs the raw TCP socket, which under TLS is the next layer, to cancel reads on
  // it.
  interrupt->socket = &lowest(s);
  // Spawned on this task's strand, so it never runs beside the reads it interrupts. The socket is forgotten
  // before it goes: a watcher that wakes after the connection ended must find nothing to cancel.
  struct Guard {
    rt::TaskHandle task;
    std::shared_ptr<Interrupt> interrupt;
    ~Guard() {
      interrupt->socket = nullptr;
      task.abort();
    }
  } watcher{rt::spawn(ex, watch_shutdown(f.shutdown, interrupt), "ws client shutdown watch"), interrupt};

  auto subscribe = relay::ws_text(relay::Command{relay::Action::subscribe, f.symbol});
  // A failed subscribe leads to a reconnect without the disconnect log line; a failed LULD
  // subscribe is only logged and the connection goes on.
  if (auto ec = co_await send_frame(s, Opcode::text, subscribe)) {
    f.failure = ec.message();
    f.log->warn("L2 WS subscribe send failed: {}", f.failure);
    co_return Outcome::subscribe_failed;
  }
  if (f.luld) {
    auto luld = relay::ws_text(relay::Command{relay::Action::subscribe_luld, f.symbol});
    if (auto ec = co_await send_frame(s, Opcode::text, luld))
      f.log->warn("L2 WS LULD subscribe send failed: {}", ec.message());
  }
  f.log->info("L2 WS connected, subscribed to {}{}", f.symbol, f.luld ? " (with LULD)" : "");
  // The feed is reported live once the subscriptions are sent, before any data arrives.
  f.report(feed::State::live);
  co_return co_await receive_loop(f, s, reader, *interrupt);
}

// A host containing ':' is taken as IPv6 and put in brackets. The port is added only when it is
// not the scheme's default, so wss on 8443 gives "host:8443" and ws on 80 gives just the host.
std::string host_header(const WsTarget& t) {
  bool v6 = t.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + t.host + "]" : t.host;
  if (t.port != (t.tls ? 443 : 80)) host += fmt::format(":{}", t.port);
  return host;
}

awaitable<Result<tcp::resolver::results_type>> resolve(const WsTarget& t) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(t.host, std::to_string(t.port), asio::as_tuple(use_awaitable));
  if (ec) co_return Error{fmt::format("failed to resolve {}: {}", t.host, ec.message())};
  co_return results;
}

// Allows TLS 1.2 and later only, loads the system trust store and then the extra CA file if one is
// given, and requires peer verification. The host name check is added per connection in open_tls.
Result<std::shared_ptr<ssl::context>> tls_context(const std::optional<std::string>& extra_ca) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->set_default_verify_paths(ec);
  if (ec) return Error{fmt::format("TLS setup failed: {}", ec.message())};
  if (extra_ca) {
    ctx->load_verify_file(*extra_ca, ec);
    if (ec) return Error{fmt::format("cannot load the extra CA file {}: {}", *extra_ca, ec.message())};
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// An open connection: the stream and the bytes that came with the server's answer to the upgrade.
template <class S>
struct Opened {
  std::shared_ptr<S> stream;
  // Holds the bytes that arrived with the upgrade answer, so they are decoded before any socket
  // read.
  FrameReader reader;
};

// Bounds the whole opening (TCP connect, TLS, upgrade): past the limit the socket is cancelled under it.
struct OpeningLimit {
  std::shared_ptr<asio::steady_timer> timer;
  OpeningLimit(rt::Executor ex, std::chrono::seconds limit, tcp::socket& socket)
      : timer(std::make_shared<asio::steady_timer>(ex, limit)) {
    // The handler cancels the socket only if the timer really expired; the destructor's cancel
    // makes it run with operation_aborted and do nothing.
    timer->async_wait([s = &socket](error_code ec) {
      if (!ec) s->cancel();
    });
  }
  // Runs when the opening coroutine returns, whether it succeeded or failed, so the limit never
  // cancels a live connection.
  ~OpeningLimit() { timer->cancel(); }
};

// The upgrade over a connected stream (still inside the caller's opening limit); what the server sent after
// its answer goes to the frame reader.
template <class S>
awaitable<Result<Opened<S>>> upgraded(std::shared_ptr<S> s, const WsTarget& t, bool* refused) {
  beast::flat_buffer buf;
  auto done = co_await upgrade(*s, t, buf, refused);
  if (!done) co_return Error{done.error()};
  Opened<S> opened{std::move(s), FrameReader{}};
  auto data = buf.data();
  // flat_buffer may already hold frame bytes the server sent right after its 101 answer; moving
  // them into the reader keeps them from being lost.
  opened.reader.append({static_cast<const std::uint8_t*>(data.data()), data.size()});
  co_return opened;
}

awaitable<Result<Opened<PlainStream>>> open_plain(WsTarget t, std::chrono::seconds timeout, bool* refused) {
  auto addresses = co_await resolve(t);
  if (!addresses) co_return Error{addresses.error()};
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<PlainStream>(ex);
  // Created before the connect, so the connect, the TLS handshake and the upgrade all run under
  // one deadline.
  OpeningLimit limit(ex, timeout, *s);
  auto [ec, ep] = co_await asio::async_connect(*s, addresses.value(), asio::as_tuple(use_awaitable));
  if (ec) co_return Error{ec.message()};
  s->set_option(tcp::no_delay(true), ec);
  co_return co_await upgraded(std::move(s), t, refused);
}

awaitable<Result<Opened<TlsStream>>> open_tls(WsTarget t, std::shared_ptr<ssl::context> ctx,
                                              std::chrono::seconds timeout, bool* refused) {
  auto addresses = co_await resolve(t);
  if (!addresses) co_return Error{addresses.error()};
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<TlsStream>(ex, *ctx);
  OpeningLimit limit(ex, timeout, s->next_layer());
  auto [ec, ep] = co_await asio::async_connect(s->next_layer(), addresses.value(), asio::as_tuple(use_awaitable));
  if (ec) co_return Error{ec.message()};
  s->next_layer().set_option(tcp::no_delay(true), ec);
  // Server name indication only for names: an IP literal is not sent as SNI.
  error_code ip_ec;
  (void)asio::ip::make_address(t.host, ip_ec);
  // ip_ec being set means the host did not parse as an address, so it is a name and goes into SNI.
  if (ip_ec && !SSL_set_tlsext_host_name(s->native_handle(), t.host.c_str()))
    co_return Error{"cannot set the TLS server name"};
  // Verifies the certificate against the host as written in the URL.
  s->set_verify_callback(ssl::host_name_verification(t.host));
  auto [tec] = co_await s->async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
  if (tec) co_return Error{fmt::format("TLS error: {}", tec.message())};
  co_return co_await upgraded(std::move(s), t, refused);
}

// Connects while watching the signal, then runs the connection. nullopt: the signal changed during the connect.
template <class S>
awaitable<std::optional<Outcome>> attempt(Feed& f, awaitable<Result<Opened<S>>> opening) {
  using namespace asio::experimental::awaitable_operators;
  // Races the opening against the stop signal becoming ready; whichever finishes first cancels the
  // other, and index 0 means the signal won.
  auto raced = co_await (f.stop.wait_ready() || std::move(opening));
  if (raced.index() == 0) co_return std::nullopt;
  auto& opened = std::get<1>(raced);
  if (!opened) {
    f.failure = f.scrub(opened.error());
    f.log->warn("L2 WS connect failed ({}): {}", f.shown_url, f.failure);
    co_return Outcome::lost;
  }
  // The local copy of the shared pointer keeps the stream alive while the connection runs.
  auto stream = opened.value().stream;
  co_return co_await run_connection(f, *stream, opened.value().reader);
}

awaitable<std::optional<Outcome>> connect_and_run(Feed& f) {
  auto target = parse_url(f.url);
  if (!target) {
    f.failure = f.scrub(target.error());
    f.log->warn("L2 WS connect failed ({}): {}", f.shown_url, f.failure);
    co_return Outcome::lost;
  }
  // ws URLs go over plain TCP; wss builds a new TLS context on every attempt.
  if (!target->tls)
    co_return co_await attempt<PlainStream>(f, open_plain(target.value(), f.options.handshake_timeout, &f.refused));
  auto ctx = tls_context(f.options.extra_ca_file);
  if (!ctx) {
    f.failure = ctx.error();
    f.log->warn("L2 WS connect failed ({}): {}", f.shown_url, f.failure);
    co_return Outcome::lost;
  }
  co_return co_await attempt<TlsStream>(
      f, open_tls(target.value(), ctx.value(), f.options.handshake_timeout, &f.refused));
}

// Each loop is one attempt. Shutdown before connecting ends quietly; shutdown during or after the
// connection reports ended. Otherwise the attempt's refusal or failure text is reported, and the
// task sleeps for the reconnect delay, which a stop wake-up also cuts short with ended.
awaitable<void> run(Feed f) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (f.stop.requested()) {
      f.log->info("L2 WS task: shutdown before connect for {}", f.symbol);
      co_return;
    }
    f.refused = false;
    f.failure.clear();
    auto outcome = co_await connect_and_run(f);
    if (!outcome) {
      f.log->info("L2 WS task: shutdown during connect for {}", f.symbol);
      f.report(feed::State::ended);
      co_return;
    }
    if (*outcome == Outcome::ended) {
      f.report(feed::State::ended);
      co_return;
    }
    // refused comes from a 401 or 403 answer to the upgrade; subscribe_failed also reports
    // reconnecting but skips the log line below.
    f.report(f.refused ? feed::State::refused : feed::State::reconnecting, f.failure);
    if (*outcome == Outcome::lost)
      f.log->info("L2 WS disconnected for {}, reconnecting in {}s...", f.symbol,
                  std::chrono::duration<double>(f.options.reconnect_delay).count());
    auto waited = co_await (f.stop.wait_ready() || rt::sleep_for(f.options.reconnect_delay));
    if (waited.index() == 0) {
      f.report(feed::State::ended);
      co_return;
    }
  }
}

}  // namespace

Result<WsTarget> parse_url(std::string_view url) {
  WsTarget t;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return Error{fmt::format("URL error: no scheme in {}", redact_url(url))};
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss")
    t.tls = true;
  else if (scheme != "ws")
    return Error{fmt::format("URL error: unsupported scheme {} (ws or wss)", scheme)};
  auto rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  auto end = rest.find_first_of("/?");
  auto authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error{"URL error: unclosed IPv6 address"};
    t.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error{"URL error: invalid authority"};
      port_text = after.substr(1);
    }
  } else {
    // The last ':' separates the port; with no ':' c is npos and the whole authority becomes the
    // host.
    auto c = authority.rfind(':');
    t.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
  }
  if (t.host.empty()) return Error{"URL error: empty host name"};
  t.port = t.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned port = 0;
    for (char c : port_text) {
      // Testing port > 65535 before each multiply stops long digit runs from overflowing:
      // "99999999" stops once it has reached 99999.
      if (c < '0' || c > '9' || port > 65535) return Error{"URL error: invalid port number"};
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    // Port 0 is refused; a trailing ':' with no digits keeps the default port.
    if (port == 0 || port > 65535) return Error{"URL error: invalid port number"};
    t.port = static_cast<std::uint16_t>(port);
  }
  t.target = tail.empty() ? "/" : tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return t;
}

std::string redact_url(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  auto hash = url.find('#', q);
  std::string_view query =
      url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string kept;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (is_api_key_param(pair)) continue;
    if (!kept.empty()) kept += '&';
    kept += pair;
  }
  std::string out(url.substr(0, q));
  if (!kept.empty()) out += "?" + kept;
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

// Builds the Feed once: a redacted URL for logs, a Stop plus a separate receiver copy from the
// same shutdown receiver, and a pipeline given keys_in_url(url). It then spawns run, which owns
// the Feed for the task's whole life.
rt::TaskHandle start(rt::Executor ex, std::string symbol, std::string url, rt::ShutdownReceiver shutdown,
                     feed::FeedOutputs outputs, bool luld_enabled, Options options) {
  auto shown = redact_url(url);
  auto log = log::get("ladderview::ws_client");
  relay_feed::Pipeline pipeline(relay_feed::Transport::ws, std::move(outputs), options.health, log,
                                relay_feed::keys_in_url(url));
  Feed feed{std::move(symbol),
            std::move(url),
            std::move(shown),
            relay_feed::Stop(shutdown),
            shutdown,
            luld_enabled,
            std::move(options),
            std::move(log),
            std::move(pipeline),
            false,
            {}};
  return rt::spawn(ex, run(std::move(feed)), "ws client");
}

}  // namespace lv::ws_client
