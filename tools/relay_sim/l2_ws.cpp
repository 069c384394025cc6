// The relay's WebSocket side: an HTTP upgrade at /api/ws/l2 whose api_key query parameter names an accepted key,
// then the client's JSON commands in text frames, its feed in binary frames (one message each) and the relay's
// own text notices. Plain TCP for ws, TLS over TCP for wss.
#include "log/log.hpp"
#include "relay_sim/control.hpp"
#include "relay_sim/shared.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace lv::relay_sim::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

auto logger() { return lv::log::get("ladderview::relay_sim"); }

// The only path read_upgrade accepts; ws_url also appends it to the URL it builds, so the
// advertised URL and the accepted path are the same string.
constexpr std::string_view l2_path = "/api/ws/l2";

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

// Gives a hex digit's value, 0 to 15 in either letter case, and -1 for anything else.
// percent_decode uses the -1 to leave a broken escape as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query values as a form would send them: %XX decoded, '+' read as a space. A broken escape stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only when both characters after '%' are hex digits. "%4G" and a
    // trailing "%4" are copied byte by byte.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // This skips the two hex digits; the loop's own ++i then moves past them. Example: "a%2Bb+c"
      // becomes "a+b c". The '+' from %2B stays a '+', because only a raw '+' turns into a space.
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The path is kept undecoded, so it must match l2_path byte for byte. api_key is absent when the
// query has no api_key name, and empty when the name comes with no '='.
struct Target {
  std::string path;
  std::optional<std::string> api_key;  // decoded; the last one when given twice
};

// Example: "/api/ws/l2?x=1&api_key=ab%20c#f" gives path "/api/ws/l2" and api_key "ab c". The
// fragment is cut off before the pairs are read.
Target split_target(std::string_view target) {
  Target t;
  auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  // With no '?' there is no key; read_upgrade then answers 401 for the right path.
  if (q == std::string_view::npos) return t;
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // The last pair is the one with no '&' after it. Empty pairs, as in "a=1&&b=2", yield empty
    // names and are skipped.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Names are decoded before they are compared, so "api%5Fkey" counts as api_key.
    if (percent_decode(pair.substr(0, eq)) != "api_key") continue;
    // A later api_key overwrites an earlier one, which is how the last one wins.
    t.api_key = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
  }
  return t;
}

// What the reading side of a connection hands over: a text frame, or the end of the connection.
struct Received {
  // Only the last item of a reader carries ended == true; read_frames returns right after sending
  // it.
  bool ended = false;
  std::string text;  // the frame, or why the connection ended
};

// Reads frames until the connection ends. Runs on the connection's strand next to the writing side: Beast allows
// one read and one write at a time. Binary frames from a client mean nothing here and are dropped.
template <class Ws>
awaitable<void> read_frames(std::shared_ptr<Ws> ws, rt::Sender<Received> out, std::uint64_t id) {
  beast::flat_buffer buf;
  for (;;) {
    // Without clearing, a frame's bytes would stay in the buffer and be prepended to the next
    // frame's text.
    buf.clear();
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(use_awaitable));
    if (ec) {
      // websocket::error::closed means the client sent a close frame. Any other error is reported
      // by its own message, which take then logs.
      Received end{true, ec == websocket::error::closed ? std::string("closed by the client") : ec.message()};
      co_await out.send(std::move(end));
      co_return;
    }
    if (!ws->got_text()) {
      logger()->debug("client {}: ignoring a binary frame of {} bytes", id, n);
      continue;
    }
    Received r{false, beast::buffers_to_string(buf.data())};
    // A false from send stops the reader, so it does not keep reading frames that nothing takes.
    if (!co_await out.send(std::move(r))) co_return;
  }
}

// Aborts the reader task on every exit from run, including each co_return inside its loops.
// Because it is declared after Farewell, the reader is aborted before the record is marked
// disconnected.
struct AbortOnExit {
  rt::TaskHandle task;
  ~AbortOnExit() { task.abort(); }
};

struct Farewell {
  ClientRecord* record;
  // The counters are copied under the mutex, so the log line is written without holding the lock.
  ~Farewell() {
    ClientCounters c;
    {
      std::lock_guard l(record->mutex);
      record->connected = false;
      c = record->counters;
    }
    logger()->info("client {} done: {} messages in binary frames ({} skipped on purpose)", record->id, c.messages,
                   c.dropped_datagrams);
  }
};

template <class Ws>
class Connection {
 public:
  // cfg_ refers to shared->config, so the Shared object must outlive the Connection.
  Connection(Shared* shared, std::shared_ptr<Ws> ws, std::shared_ptr<ClientRecord> client)
      : shared_(shared), cfg_(shared->config), ws_(std::move(ws)), client_(std::move(client)) {}

  awaitable<void> run();

 private:
  awaitable<bool> send_text(const std::string& text) {
    // The same stream carries both text and binary frames, so the frame type is set before each
    // write. A false result is treated by every caller as the connection being over.
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
    co_return !ec;
  }
  awaitable<bool> send_binary(const std::vector<std::uint8_t>& bytes) {
    ws_->binary(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(bytes), asio::as_tuple(use_awaitable));
    co_return !ec;
  }
  // Handles one text frame from the client; false when it ended the connection.
  bool take(Received r);
  // The notices due at one tick of the notice timer.
  awaitable<bool> notices();
  // Sends the next item of the feed; false when the connection is over (closed, or the client gone).
  awaitable<bool> carry(Outgoing out);
  awaitable<void> close(const char* why);

  Shared* shared_;
  const SimConfig& cfg_;
  std::shared_ptr<Ws> ws_;
  std::shared_ptr<ClientRecord> client_;
  // Counts notice ticks. A value of 1 selects the one-time Status notice, and the count also
  // numbers the ping payloads.
  std::uint64_t pings_ = 0;
  // Makes the optional extras one-shot for each connection.
  bool extras_sent_ = false;
  bool idle_ = false;  // --silent-after or --count reached: nothing more is sent, notices included
};

template <class Ws>
bool Connection<Ws>::take(Received r) {
  auto id = client_->id;
  if (r.ended) {
    logger()->info("client {} disconnected: {}", id, r.text);
    return false;
  }
  // Exact texts first, so tests can tell a well-formed pong from a merely equivalent one.
  if (r.text == R"({"action":"pong"})") {
    logger()->info("client {}: received pong", id);
    return true;
  }
  auto command = parse_command(r.text);
  if (!command) {
    logger()->info("client {}: received a text frame that is no command ({} bytes)", id, r.text.size());
    return true;
  }
  // The lock is held through the whole switch, so subscribe_client and the feed calls run under
  // the client's mutex.
  std::lock_guard l(client_->mutex);
  switch (command->action) {
    case relay::Action::subscribe:
      // A subscribe that is not byte-for-byte relay::ws_text of its parsed command is still
      // honored; it only logs a warning.
      if (r.text != relay::ws_text(*command))
        logger()->warn("client {}: subscribe not in the compact form: {}", id, r.text);
      subscribe_client(*client_, command->argument);
      break;
    case relay::Action::subscribe_luld:
      // Logs only the first LULD subscription, but calls feed.subscribe_luld again on every
      // repeat.
      if (!client_->luld) logger()->info("client {} subscribed to LULD bands", id);
      client_->luld = true;
      client_->feed.subscribe_luld();
      break;
    case relay::Action::pong:
      logger()->info("client {}: received a pong command in another form", id);
      break;
    case relay::Action::auth:
      logger()->debug("client {}: ignoring an auth command (the key travels in the URL here)", id);
      break;
  }
  return true;
}

template <class Ws>
awaitable<bool> Connection<Ws>::notices() {
  const auto& ws = cfg_.ws;
  ++pings_;
  if (!co_await send_text(R"({"type":"Ping"})")) co_return false;
  // A WebSocket-level ping as well; the client's pong shows in the control callback's log line.
  std::string payload = fmt::format("sim-{}", pings_);
  // The payload is "sim-" plus at most 20 digits, well under the 125-byte limit for a control
  // frame payload.
  auto [ec] = co_await ws_->async_ping(websocket::ping_data(payload.c_str()), asio::as_tuple(use_awaitable));
  if (ec) co_return false;
  if (pings_ == 1) {
    if (!co_await send_text(R"({"type":"Status","message":"streaming"})")) co_return false;
  }
  if (!extras_sent_ && (ws.lowercase_ping || ws.non_json_text)) {
    extras_sent_ = true;
    if (ws.lowercase_ping && !co_await send_text(R"({"type":"ping"})")) co_return false;
    if (ws.non_json_text && !co_await send_text("this is not JSON {")) co_return false;
  }
  co_return true;
}

template <class Ws>
awaitable<void> Connection<Ws>::close(const char* why) {
  logger()->info("client {}: closing the connection ({})", client_->id, why);
  // The close_delay wait comes before the close handshake starts.
  co_await rt::sleep_for(cfg_.close_delay);
  // Bounded: a client that never answers the close must not hold the task.
  co_await (ws_->async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable)) ||
            rt::sleep_for(std::chrono::seconds(2)));
}

// Returns false only for a close or a failed write, and run ends in both cases. The idle case sets
// idle_, which stops run's sending loop while reading frames goes on.
template <class Ws>
awaitable<bool> Connection<Ws>::carry(Outgoing out) {
  auto id = client_->id;
  switch (out.kind) {
    case Outgoing::Kind::close:
      co_await close("--close-after");
      co_return false;
    case Outgoing::Kind::idle:
      logger()->info("client {}: nothing more to send after message {}", id, client_->feed.last_seq());
      idle_ = true;
      co_return true;
    case Outgoing::Kind::oversized_frame:
      // Over WebSocket each message is its own frame, so an announced length has nothing to apply
      // to; the item is passed over without sending anything.
      co_return true;  // a frame length means nothing here
    case Outgoing::Kind::malformed:
      co_return co_await send_binary(out.bytes);
    case Outgoing::Kind::message:
      break;
  }
  // Only items marked unreliable are subject to feed.drop_datagram. The drop decision and the
  // counter update happen under one lock, so Farewell's totals match what was skipped.
  if (!out.reliable) {
    bool drop;
    {
      std::lock_guard l(client_->mutex);
      drop = client_->feed.drop_datagram();
      if (drop) ++client_->counters.dropped_datagrams;
    }
    if (drop) {
      logger()->debug("client {}: message with seq {} skipped on purpose", id, out.seq);
      co_return true;
    }
  }
  co_return co_await send_binary(out.bytes);
}

template <class Ws>
awaitable<void> Connection<Ws>::run() {
  auto id = client_->id;
  Farewell farewell{client_.get()};
  auto ex = co_await asio::this_coro::executor;
  // Carries frames from the reader task to this task.
  auto [received_tx, received] = rt::make_channel<Received>(8);
  // Same strand as this task (the executor is this task's strand), as Beast requires.
  AbortOnExit reader{shared_->tasks.spawn(ex, read_frames(ws_, std::move(received_tx), id),
                                          fmt::format("relay-sim ws reader {}", id))};

  // Runs through both phases, so notices keep going while run waits for a subscribe and while the
  // feed is sent.
  rt::GridTimer notice_timer(ex, cfg_.ws.notice_interval);
  // Nothing flows before the first subscribe; notices do.
  for (;;) {
    {
      std::lock_guard l(client_->mutex);
      // Checked again after every handled frame; take runs in this task, so a subscribe is seen on
      // the next turn.
      if (client_->feed.subscribed()) break;
    }
    // Index 0 means the channel is ready and index 1 means the notice timer fired. An empty
    // try_receive_optional just loops.
    auto which = co_await rt::first_ready(received, notice_timer);
    if (which == 0) {
      auto r = received.try_receive_optional();
      if (r && !take(std::move(*r))) co_return;
    } else {
      notice_timer.consume();
      if (!co_await notices()) co_return;
    }
  }

  Pace pace(cfg_);
  rt::GridTimer ticker(ex, pace.period());
  // Pace.due receives the time elapsed since this point, that is, since the first subscribe, not
  // since the connection opened.
  const auto start = std::chrono::steady_clock::now();

  for (;;) {
    std::uint64_t budget = 0;
    // In blast mode nothing waits on a timer. Each turn drains every pending frame, sends notices
    // only if their timer is already due, then yields through post so the reader and other tasks
    // get to run before the next 64 messages.
    if (cfg_.blast && !idle_) {
      while (auto r = received.try_receive_optional())
        if (!take(std::move(*r))) co_return;
      if (notice_timer.ready()) {
        notice_timer.consume();
        if (!co_await notices()) co_return;
      }
      budget = 64;
      co_await asio::post(ex, use_awaitable);
    } else {
      std::size_t which;
      // An idle connection leaves the ticker out, so only frames and notice ticks wake it, and the
      // notices themselves are skipped at the check below. Blast mode also comes here once idle_
      // is set.
      if (idle_) {
        which = co_await rt::first_ready(received, notice_timer);
      } else {
        which = co_await rt::first_ready(received, notice_timer, ticker);
      }
      if (which == 0) {
        if (auto r = received.try_receive_optional(); r && !take(std::move(*r))) co_return;
        continue;
      }
      if (which == 1) {
        notice_timer.consume();
        // A silent relay sends nothing at all, notices included.
        if (!idle_ && !co_await notices()) co_return;
        continue;
      }
      ticker.consume();
      // The ticker only sets the rhythm; Pace decides how many messages are due from the client's
      // state and the elapsed time.
      budget = pace.due(*client_, std::chrono::steady_clock::now() - start);
    }
    // The loop checks idle_ on every item, so a budget stops partway when the feed turns idle.
    for (std::uint64_t i = 0; i < budget && !idle_; ++i) {
      Outgoing out;
      {
        std::lock_guard l(client_->mutex);
        // The feed is advanced and its counters updated under one lock, so the counters Farewell
        // logs match the items taken.
        out = client_->feed.next();
        if (out.kind == Outgoing::Kind::message) ++client_->counters.messages;
        if (out.kind == Outgoing::Kind::malformed) ++client_->counters.malformed;
      }
      // The book is dumped before the message that triggered the dump is carried.
      if (out.dump_book) shared_->dump_book(client_->view());
      if (!co_await carry(std::move(out))) co_return;
    }
  }
}

// The upgrade request: read, checked, answered. Returns the request to accept, or nothing when the connection is
// done (answered with an HTTP error, or gone).
template <class Next>
awaitable<std::optional<http::request<http::string_body>>> read_upgrade(Next& stream, beast::flat_buffer& buf,
                                                                        const SimConfig& cfg, std::uint64_t id) {
  http::request<http::string_body> req;
  // The 10 s deadline the caller set on the stream bounds this read.
  auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(use_awaitable));
  if (ec) {
    logger()->info("client {} sent no upgrade request: {}", id, ec.message());
    co_return std::nullopt;
  }
  auto target = split_target(std::string_view(req.target().data(), req.target().size()));
  http::status status = http::status::ok;
  std::string reason;
  // Checks run in this order, and the first failure sets the status: wrong path gives 404, not an
  // upgrade gives 400, --refuse-auth gives 401, a missing or empty key gives 401, an unlisted key
  // gives 401. Example: "/api/ws/l2?api_key=" fails at the empty-key check.
  if (target.path != l2_path) {
    status = http::status::not_found;
    reason = fmt::format("no such path: {}", target.path);
  } else if (!websocket::is_upgrade(req)) {
    status = http::status::bad_request;
    reason = "not a WebSocket upgrade";
  } else if (cfg.feed.faults.refuse_auth) {
    status = http::status::unauthorized;
    reason = "every key is refused (--refuse-auth)";
  } else if (!target.api_key || target.api_key->empty()) {
    status = http::status::unauthorized;
    reason = "no api key given";
  } else if (std::find(cfg.api_keys.begin(), cfg.api_keys.end(), *target.api_key) == cfg.api_keys.end()) {
    status = http::status::unauthorized;
    reason = "unknown api key";
  }
  if (status == http::status::ok) co_return req;
  // The reason is only logged; the client gets a fixed JSON body.
  logger()->warn("client {} refused: {}", id, reason);
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = status == http::status::unauthorized ? R"({"error":"invalid api key"})" : R"({"error":"not found"})";
  // The connection ends after this answer, so a write error is ignored.
  res.keep_alive(false);
  res.prepare_payload();
  (void)co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
  co_return std::nullopt;
}

template <class Ws>
void tune(Ws& ws, std::uint64_t id) {
  // Beast's suggested server timeouts govern the upgraded stream from here on, instead of the
  // tcp_stream deadline.
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Payloads such as "sim-3" let a pong frame be matched with the ping frame sent by notices.
  ws.control_callback([id](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong)
      logger()->info("client {}: received pong frame {}", id, std::string(payload.data(), payload.size()));
  });
}

awaitable<void> serve_plain(Shared* shared, tcp::socket socket, std::uint64_t id) {
  // The remote endpoint is read before the socket is moved into the stream.
  auto remote = endpoint_text(socket.remote_endpoint());
  beast::tcp_stream stream(std::move(socket));
  // The deadline covers only reading the upgrade request; it is lifted below so the long-lived
  // connection is not cut off.
  stream.expires_after(std::chrono::seconds(10));
  beast::flat_buffer buf;
  auto req = co_await read_upgrade(stream, buf, shared->config, id);
  if (!req) co_return;
  stream.expires_never();
  // Shared ownership, because both the reader task and the Connection use the stream.
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
  tune(*ws, id);
  auto [ec] = co_await ws->async_accept(*req, asio::as_tuple(use_awaitable));
  if (ec) {
    logger()->info("client {}: WebSocket accept failed: {}", id, ec.message());
    co_return;
  }
  // The client is recorded only after a successful accept, so refused or failed attempts never
  // show up as clients. It is marked authenticated because read_upgrade already checked its key.
  auto client = shared->clients.add(id, "ws", remote, shared->config.feed);
  {
    std::lock_guard l(client->mutex);
    client->authenticated = true;
  }
  logger()->info("client {} connected from {} (ws)", id, remote);
  Connection<websocket::stream<beast::tcp_stream>> c(shared, std::move(ws), std::move(client));
  co_await c.run();
}

awaitable<void> serve_tls(Shared* shared, std::shared_ptr<asio::ssl::context> tls, tcp::socket socket,
                          std::uint64_t id) {
  auto remote = endpoint_text(socket.remote_endpoint());
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  // One 10 s deadline covers both the TLS handshake and reading the upgrade request.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
  if (hec) {
    logger()->info("client {}: TLS handshake failed: {}", id, hec.message());
    co_return;
  }
  beast::flat_buffer buf;
  auto req = co_await read_upgrade(stream, buf, shared->config, id);
  if (!req) co_return;
  beast::get_lowest_layer(stream).expires_never();
  auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream));
  tune(*ws, id);
  auto [ec] = co_await ws->async_accept(*req, asio::as_tuple(use_awaitable));
  if (ec) {
    logger()->info("client {}: WebSocket accept failed: {}", id, ec.message());
    co_return;
  }
  // As in serve_plain, the client is recorded only once the WebSocket accept has succeeded.
  auto client = shared->clients.add(id, "wss", remote, shared->config.feed);
  {
    std::lock_guard l(client->mutex);
    client->authenticated = true;
  }
  logger()->info("client {} connected from {} (wss)", id, remote);
  Connection<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> c(shared, std::move(ws), std::move(client));
  co_await c.run();
}

awaitable<void> accept_ws(Shared* shared, tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      // operation_aborted ends the loop once the acceptor is cancelled or closed. Other errors are
      // retried after a 50 ms pause, so a lasting error cannot spin the loop.
      if (ec == asio::error::operation_aborted) co_return;
      logger()->warn("WebSocket accept failed: {}", ec.message());
      co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto id = shared->next_client_id++;
    // A TLS context is given only for wss, so its presence selects the server side.
    auto body = tls ? serve_tls(shared, tls, std::move(socket), id) : serve_plain(shared, std::move(socket), id);
    // Each client runs as its own task, so a slow connection does not hold up accepting new ones.
    shared->tasks.spawn(shared->executor, std::move(body), fmt::format("relay-sim ws client {}", id));
  }
}

}  // namespace

quic::Result<tcp::endpoint> start_ws_listener(Shared* shared, tcp::endpoint local, const TlsFiles* tls) {
  using quic::Error;
  using quic::ErrorKind;
  // Loopback only, the same rule main applies to --quic.
  if (!local.address().is_loopback())
    return Error{ErrorKind::config, fmt::format("refusing to listen on {}: only loopback addresses are allowed",
                                                endpoint_text(local))};
  std::shared_ptr<asio::ssl::context> context;
  if (tls) {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    // These options leave TLS 1.2 and later as the only protocol versions. Each setup step runs
    // only if the previous one succeeded, so ec holds the first failure.
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    if (!ec) context->use_certificate_chain_file(tls->cert, ec);
    if (!ec) context->use_private_key_file(tls->key, asio::ssl::context::pem, ec);
    if (ec) return Error{ErrorKind::config, fmt::format("TLS setup for the WebSocket listener: {}", ec.message())};
  }
  tcp::acceptor acceptor(shared->executor);
  boost::system::error_code ec;
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ErrorKind::io, fmt::format("cannot listen on {}: {}", endpoint_text(local), ec.message())};
  // With port 0 this is the port the system picked; it is logged and returned so callers can name
  // it.
  auto bound = acceptor.local_endpoint();
  // The accept loop is spawned only after listen has succeeded.
  shared->tasks.spawn(shared->executor, accept_ws(shared, std::move(acceptor), std::move(context)),
                      tls ? "relay-sim wss accept" : "relay-sim ws accept");
  logger()->info("WebSocket relay ({}) listening on {}", tls ? "wss" : "ws", endpoint_text(bound));
  return bound;
}

std::string ws_url(bool tls, const tcp::endpoint& bound) {
  return fmt::format("{}://{}{}", tls ? "wss" : "ws", endpoint_text(bound), l2_path);
}

}  // namespace lv::relay_sim::detail
