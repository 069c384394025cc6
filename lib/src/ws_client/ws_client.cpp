#include "ws_client/ws_client.hpp"

#include "log/log.hpp"
#include "relay/redact.hpp"
#include "relay/relay.hpp"
#include "relay/row_tracker.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cstdlib>

namespace lv::ws_client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

bool is_api_key_param(std::string_view pair) { return pair.substr(0, pair.find('=')) == "api_key"; }

// The api_key values of the URL as written and decoded: texts from outside (notices, error texts) are cleaned of
// them before they reach a log line, in case a relay echoes the key back.
std::vector<std::string> keys_in(std::string_view url) {
  std::vector<std::string> keys;
  auto q = url.find('?');
  if (q == std::string_view::npos) return keys;
  auto query = url.substr(
      q + 1, url.find('#', q) == std::string_view::npos ? std::string_view::npos : url.find('#', q) - q - 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (!is_api_key_param(pair) || eq == std::string_view::npos || eq + 1 == pair.size()) continue;
    keys.emplace_back(pair.substr(eq + 1));
    if (auto decoded = relay::percent_decode(keys.back()); decoded != keys.back() && !decoded.empty())
      keys.push_back(std::move(decoded));
  }
  return keys;
}

std::string scrub(std::string text, const std::vector<std::string>& keys) {
  return relay::redact(std::move(text), keys);
}

// The shutdown signal as the task reads it: a change is the cue to look at the value; a value of true or a
// sender that went away (no change can ever come) both mean stop.
class Stop {
 public:
  explicit Stop(rt::ShutdownReceiver rx) : rx_(std::move(rx)) {}
  bool ready() const { return rx_.ready(); }
  awaitable<void> wait_ready() { return rx_.wait_ready(); }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return rx_.async_wait_ready(std::forward<Token>(token));
  }
  void take() {
    if (!rx_.has_changed()) gone_ = true;
    rx_.borrow_and_mark_seen();
  }
  bool requested() const { return gone_ || rx_.borrow() || (rx_.ready() && !rx_.has_changed()); }

 private:
  rt::ShutdownReceiver rx_;
  bool gone_ = false;
};

struct Feed {
  std::string symbol;
  std::string url;
  std::string shown_url;  // url without the key
  std::vector<std::string> keys;
  Stop stop;
  book::FeedOutputs out;
  bool luld = false;
  Options options;
  relay::RowTracker rows;
  std::shared_ptr<spdlog::logger> log;
  bool refused = false;  // the last attempt's upgrade was declined as unauthorised
  std::string failure;   // the last attempt's failure as its log line words it

  void report(feed::State state, std::string reason = {}) {
    if (options.health) options.health->report(state, std::move(reason));
  }
};

// What the reading side hands to the loop: one message, or how the connection ended.
struct Frame {
  enum class Kind { text, binary, closed, error };
  Kind kind = Kind::closed;
  std::string data;  // the payload, or the error text
};

// Reads messages until the connection ends. It runs on the feed task's strand (Beast allows one read next to one
// write, on one strand); the bounded queue makes it stop reading while the loop waits for room in the outputs.
// WebSocket pings are answered by Beast inside the read, with the ping's payload.
template <class Ws>
awaitable<void> read_frames(std::shared_ptr<Ws> ws, rt::Sender<Frame> out) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(use_awaitable));
    Frame f;
    if (ec == websocket::error::closed) {
      f.kind = Frame::Kind::closed;
    } else if (ec) {
      f.kind = Frame::Kind::error;
      f.data = ec.message();
    } else {
      f.kind = ws->got_text() ? Frame::Kind::text : Frame::Kind::binary;
      f.data = beast::buffers_to_string(buf.data());
      buf.consume(n);
    }
    bool last = f.kind == Frame::Kind::closed || f.kind == Frame::Kind::error;
    if (!co_await out.send(std::move(f)) || last) co_return;
  }
}

// However the connection ends, the reader goes too: aborted, and its pending read cancelled at the socket in
// case the layers above do not pass the abort down. Runs on the strand the reader shares.
template <class Ws>
struct ReaderGuard {
  rt::TaskHandle task;
  std::shared_ptr<Ws> ws;
  ~ReaderGuard() {
    task.abort();
    beast::get_lowest_layer(*ws).cancel();
  }
};

template <class Ws>
awaitable<boost::system::error_code> write_text(Ws& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
  co_return ec;
}

// A Close message with no status code, bounded: a peer that never answers must not hold the task. The bound
// cancels at the socket, which ends every pending operation, whatever the WebSocket layer does with an abort.
template <class Ws>
awaitable<void> close(Ws& ws) {
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(1));
  limit.async_wait([&ws](boost::system::error_code ec) {
    if (!ec) beast::get_lowest_layer(ws).cancel();
  });
  (void)co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(use_awaitable));
}

enum class Outcome {
  ended,             // the task ends
  lost,              // reconnect after the disconnect line
  subscribe_failed,  // reconnect without the disconnect line
};

template <class Ws>
awaitable<Outcome> receive_loop(Feed& f, Ws& ws, rt::Receiver<Frame>& frames) {
  std::uint64_t last = 0;
  f.rows.new_connection();
  for (;;) {
    // The order first_ready keeps, checked without a wait when something is already there (the usual case
    // under load).
    std::size_t source;
    if (f.stop.ready())
      source = 0;
    else if (frames.ready())
      source = 1;
    else
      source = co_await rt::first_ready(f.stop, frames);

    if (source == 0) {
      f.stop.take();
      if (!f.stop.requested()) continue;
      f.log->info("L2 WS task: shutdown signal for {}, closing", f.symbol);
      co_await close(ws);
      co_return Outcome::ended;
    }
    auto frame = frames.try_receive_optional();
    if (!frame) {
      if (frames.closed()) co_return Outcome::lost;  // the reader ended without a word (cannot happen)
      continue;
    }
    switch (frame->kind) {
      case Frame::Kind::closed:
        co_return Outcome::lost;
      case Frame::Kind::error:
        f.failure = scrub(std::move(frame->data), f.keys);
        f.log->error("L2 WS error: {}", f.failure);
        co_return Outcome::lost;
      case Frame::Kind::text:
        switch (relay::classify_notice(frame->data)) {
          case relay::Notice::ping: {
            static const std::string pong = relay::ws_text(relay::Command{relay::Action::pong, {}});
            (void)co_await write_text(ws, pong);
            break;
          }
          case relay::Notice::status:
            f.log->debug("L2 WS status message: {}", scrub(std::move(frame->data), f.keys));
            break;
          case relay::Notice::unknown:
            f.log->debug("L2 WS unknown text message: {}", scrub(std::move(frame->data), f.keys));
            break;
          case relay::Notice::not_json:
            break;
        }
        continue;
      case Frame::Kind::binary:
        break;
    }
    auto decoded = relay::decode({reinterpret_cast<const std::uint8_t*>(frame->data.data()), frame->data.size()});
    if (!decoded) {
      f.log->debug("Failed to decode msgpack L2 message: {}", scrub(decoded.error(), f.keys));
      continue;
    }
    const auto arrival = feed::steady_now_ns();
    auto* health = f.options.health.get();
    if (health) health->message(arrival);
    auto& envelope = decoded.value();
    auto step = relay::check_sequence(last, envelope.seq);
    if (step.gap) {
      f.log->warn("L2 seq gap: {} messages missed (last={}, got={})", step.gap->missed, step.gap->last,
                  step.gap->got);
      if (health) health->gap(step.gap->missed);
    }
    last = step.last;
    if (health && std::holds_alternative<relay::Snapshot>(envelope.message)) health->snapshot();
    // After a reconnect, the first snapshot also clears rows the earlier connections left standing.
    auto deletes = f.rows.record(envelope.message);
    auto result = co_await relay::dispatch(std::move(envelope.message), f.out, arrival);
    if (result != relay::DispatchResult::stop && !deletes.empty())
      result = co_await relay::send_deletes(std::move(deletes), f.out.book);
    if (result == relay::DispatchResult::stop) {
      f.log->debug("Receiver dropped, closing WS");
      co_await close(ws);
      co_return Outcome::ended;
    }
  }
}

// Steps after the upgrade: subscriptions, the connected line, the receive loop.
template <class Ws>
awaitable<Outcome> run_connection(Feed& f, std::shared_ptr<Ws> ws) {
  auto ex = co_await asio::this_coro::executor;
  auto [frames_tx, frames] = rt::make_channel<Frame>(std::max<std::size_t>(f.options.read_ahead, 1));
  // Spawned on this task's strand, so reads and writes never overlap in time.
  ReaderGuard<Ws> reader{rt::spawn(ex, read_frames(ws, std::move(frames_tx)), "ws client reader"), ws};

  auto subscribe = relay::ws_text(relay::Command{relay::Action::subscribe, f.symbol});
  if (auto ec = co_await write_text(*ws, subscribe)) {
    f.failure = ec.message();
    f.log->warn("L2 WS subscribe send failed: {}", f.failure);
    co_return Outcome::subscribe_failed;
  }
  if (f.luld) {
    auto luld = relay::ws_text(relay::Command{relay::Action::subscribe_luld, f.symbol});
    if (auto ec = co_await write_text(*ws, luld)) f.log->warn("L2 WS LULD subscribe send failed: {}", ec.message());
  }
  f.log->info("L2 WS connected, subscribed to {}{}", f.symbol, f.luld ? " (with LULD)" : "");
  f.report(feed::State::live);
  co_return co_await receive_loop(f, *ws, frames);
}

// The request carries exactly the headers of the opening handshake: Beast's own User-Agent is taken out.
template <class Ws>
void prepare(Ws& ws) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::stream_base::timeout t;
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.auto_fragment(false);
}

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

// A failed upgrade. A relay that turns the key away answers 401 or 403; its words (the body) go into the error.
Error declined(boost::system::error_code ec, const websocket::response_type& res, bool* refused) {
  if (ec != websocket::error::upgrade_declined) return Error{ec.message()};
  const auto status = res.result_int();
  *refused = status == 401 || status == 403;
  if (res.body().empty()) return Error{fmt::format("{} (HTTP {})", ec.message(), status)};
  return Error{fmt::format("{} (HTTP {}: {})", ec.message(), status, res.body())};
}

awaitable<Result<std::shared_ptr<PlainWs>>> open_plain(WsTarget t, std::chrono::seconds timeout, bool* refused) {
  auto addresses = co_await resolve(t);
  if (!addresses) co_return Error{addresses.error()};
  auto ws = std::make_shared<PlainWs>(co_await asio::this_coro::executor);
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  tcp_layer.expires_after(timeout);
  auto [ec, ep] = co_await tcp_layer.async_connect(addresses.value(), asio::as_tuple(use_awaitable));
  if (ec) co_return Error{ec.message()};
  tcp_layer.expires_never();  // the WebSocket layer keeps its own handshake timeout
  prepare(*ws);
  websocket::response_type res;
  auto [hec] = co_await ws->async_handshake(res, host_header(t), t.target, asio::as_tuple(use_awaitable));
  if (hec) co_return declined(hec, res, refused);
  co_return ws;
}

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

awaitable<Result<std::shared_ptr<TlsWs>>> open_tls(WsTarget t, std::shared_ptr<ssl::context> ctx,
                                                   std::chrono::seconds timeout, bool* refused) {
  auto addresses = co_await resolve(t);
  if (!addresses) co_return Error{addresses.error()};
  auto ws = std::make_shared<TlsWs>(co_await asio::this_coro::executor, *ctx);
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  tcp_layer.expires_after(timeout);
  auto [ec, ep] = co_await tcp_layer.async_connect(addresses.value(), asio::as_tuple(use_awaitable));
  if (ec) co_return Error{ec.message()};
  auto& tls = ws->next_layer();
  // Server name indication only for names: an IP literal is not sent as SNI.
  boost::system::error_code ip_ec;
  (void)asio::ip::make_address(t.host, ip_ec);
  if (ip_ec && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
    co_return Error{"cannot set the TLS server name"};
  tls.set_verify_callback(ssl::host_name_verification(t.host));
  auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
  if (tec) co_return Error{fmt::format("TLS error: {}", tec.message())};
  tcp_layer.expires_never();
  prepare(*ws);
  websocket::response_type res;
  auto [hec] = co_await ws->async_handshake(res, host_header(t), t.target, asio::as_tuple(use_awaitable));
  if (hec) co_return declined(hec, res, refused);
  co_return ws;
}

// Connects while watching the signal, then runs the connection. nullopt: the signal changed during the connect.
template <class Ws>
awaitable<std::optional<Outcome>> attempt(Feed& f, awaitable<Result<std::shared_ptr<Ws>>> opening) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (f.stop.wait_ready() || std::move(opening));
  if (raced.index() == 0) co_return std::nullopt;
  auto& opened = std::get<1>(raced);
  if (!opened) {
    f.failure = scrub(opened.error(), f.keys);
    f.log->warn("L2 WS connect failed ({}): {}", f.shown_url, f.failure);
    co_return Outcome::lost;
  }
  co_return co_await run_connection(f, std::move(opened.value()));
}

awaitable<std::optional<Outcome>> connect_and_run(Feed& f) {
  auto target = parse_url(f.url);
  if (!target) {
    f.failure = scrub(target.error(), f.keys);
    f.log->warn("L2 WS connect failed ({}): {}", f.shown_url, f.failure);
    co_return Outcome::lost;
  }
  if (!target->tls)
    co_return co_await attempt<PlainWs>(f, open_plain(target.value(), f.options.handshake_timeout, &f.refused));
  auto ctx = tls_context(f.options.extra_ca_file);
  if (!ctx) {
    f.failure = ctx.error();
    f.log->warn("L2 WS connect failed ({}): {}", f.shown_url, f.failure);
    co_return Outcome::lost;
  }
  co_return co_await attempt<TlsWs>(f,
                                    open_tls(target.value(), ctx.value(), f.options.handshake_timeout, &f.refused));
}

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

std::optional<std::string> Options::extra_ca_from_environment() {
  const char* v = std::getenv("LADDERVIEW_EXTRA_CA");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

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
    auto c = authority.rfind(':');
    t.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
  }
  if (t.host.empty()) return Error{"URL error: empty host name"};
  t.port = t.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || port > 65535) return Error{"URL error: invalid port number"};
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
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

rt::TaskHandle start(rt::Executor ex, std::string symbol, std::string url, rt::ShutdownReceiver shutdown,
                     book::FeedOutputs outputs, bool luld_enabled, Options options) {
  auto shown = redact_url(url);
  auto keys = keys_in(url);
  Feed feed{std::move(symbol),
            std::move(url),
            std::move(shown),
            std::move(keys),
            Stop(std::move(shutdown)),
            std::move(outputs),
            luld_enabled,
            std::move(options),
            relay::RowTracker{},
            log::get("ladderview::ws_client"),
            false,
            {}};
  return rt::spawn(ex, run(std::move(feed)), "ws client");
}

}  // namespace lv::ws_client
