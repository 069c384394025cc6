/*
 * Runs each client connection of the fake gateway: the accept loop builds a Conn on its own strand
 * with a bounded frame queue, then starts a writer that drains the queue onto the socket and a
 * session that does the handshake, claims the client id, sends the welcome frames and dispatches
 * requests. Streams and contract answers push into the same queue, so all output to one client
 * goes through that single writer. The gateway mutex guards the connected ids, the connection list
 * and the event log, and an empty queued string asks the writer to drop the connection.
 */
#include "fake_gateway/session.hpp"

#include "fake_gateway/request.hpp"
#include "fake_gateway/streams.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "tws/server_frames.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>
#include <variant>

namespace lv::fake_gateway {

namespace asio = boost::asio;
using asio::ip::tcp;
using tws::FieldCursor;
namespace server = tws::server;

// Wall-clock milliseconds since the epoch, stamped into error frames and RT volume ticks.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The listener is copied under the lock and called after it is released, so a slow listener does
// not stop other connections from recording events.
void FakeGateway::State::record(Event e) {
  std::function<void(const Event&)> fn;
  {
    std::lock_guard l(mutex);
    events.push_back(e);
    fn = listener;
  }
  if (fn) fn(e);
}

std::string Conn::error_frame(std::int64_t id, std::int32_t code, std::string_view text) const {
  return server::error(version, id, code, text, now_ms());
}

// Errors are ignored since the socket may already be closed; aborting the streams and the reader
// ends every task that could still touch this connection.
void Conn::hard_close() {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  for (auto& [id, h] : streams) h.abort();
  reader.abort();
}

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
auto logger() { return lv::log::get("ladderview::fake_gateway"); }

// UTC time as yyyymmdd hh:mm:ss followed by "UTC", sent in the handshake reply.
std::string connection_time_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Hands out a frame already buffered before touching the socket, and reads only when the reader
// needs more bytes; false means a bad length prefix or a socket error, and the caller ends the
// session.
asio::awaitable<bool> read_frame(Conn& c, std::string& payload) {
  std::array<char, 8192> buf;
  for (;;) {
    auto st = c.frames.next(payload);
    if (st == tws::FrameReader::Status::frame) co_return true;
    if (st == tws::FrameReader::Status::bad_length) co_return false;
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(buf), as_tuple_awaitable);
    if (ec) co_return false;
    c.frames.feed(std::string_view(buf.data(), n));
  }
}

asio::awaitable<void> write_loop(std::shared_ptr<Conn> c, rt::Receiver<std::string> rx) {
  // An empty element asks for the connection to be dropped once everything before it is written.
  std::string batch;
  bool drop = false;
  while (!drop) {
    auto first = co_await rx.receive();
    if (!first) break;
    batch = std::move(*first);
    drop = batch.empty();
    // Pulls frames that are already queued, without waiting, until the batch reaches 64 KiB or a
    // drop marker arrives; for example a queue of "A", "B", "" gives the batch "AB" with drop set,
    // which is written and then the connection is closed hard.
    while (!drop && batch.size() < (1 << 16)) {
      auto more = rx.try_receive_optional();
      if (!more) break;
      drop = more->empty();
      batch += *more;
    }
    // Empty only when the very first element was the drop marker, so there is nothing to write.
    if (batch.empty()) break;
    auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(batch), as_tuple_awaitable);
    if (ec) break;
  }
  if (drop) c->hard_close();
  // Every sender is gone (the session ended) or the peer is gone: close after what was queued.
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->socket.close(ignored);
}

asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
  auto& gw = *c->gw;
  const auto& sc = gw.scenario;
  // "API\0" without a length prefix, then the version range as one frame.
  std::string pre;
  std::array<char, 4096> buf;
  // Reads until at least four bytes have arrived; anything past the prefix already belongs to the
  // hello frame and is fed to the frame reader below.
  while (pre.size() < 4) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), as_tuple_awaitable);
    if (ec) co_return;
    pre.append(buf.data(), n);
  }
  if (pre.compare(0, 4, std::string_view("API\0", 4)) != 0) co_return;
  c->frames.feed(std::string_view(pre).substr(4));
  std::string payload;
  bool got_hello = co_await read_frame(*c, payload);
  if (!got_hello || sc.close_on_handshake) co_return;
  auto range = tws::parse_version_range(payload);
  if (!range) co_return;
  // For example a client offering 100..187 against a scenario maximum of 200 gets 187; a result
  // under the client's minimum or the scenario's minimum closes the connection with no reply.
  int negotiated = std::min(range->max, sc.max_version);
  if (negotiated < range->min || negotiated < sc.min_version) co_return;
  c->version = negotiated;
  std::string reply = server::handshake_reply(negotiated, connection_time_text());
  co_await c->out.send(std::move(reply));

  std::vector<std::string_view> fields;
  bool got_start = co_await read_frame(*c, payload);
  // Anything other than a splittable frame whose first field is "71" ends the session before a
  // client id is taken.
  if (!got_start || !tws::split_fields(payload, fields) || fields[0] != "71") co_return;
  {
    FieldCursor f(std::span<const std::string_view>(fields).subspan(1));
    f.skip("version");
    c->client_id = f.int32("clientId");
    if (!f.ok()) co_return;
  }
  bool in_use = false;
  {
    std::lock_guard l(gw.mutex);
    // The check and the insert share one lock, so two connections with the same id cannot both
    // pass; registered marks that this session owns the id.
    in_use = sc.ids_in_use.count(c->client_id) > 0 || gw.connected_ids.count(c->client_id) > 0;
    if (!in_use) {
      gw.connected_ids.insert(c->client_id);
      c->registered = true;
    }
  }
  if (in_use) {
    gw.record(c->event("refused"));
    std::string refusal = c->error_frame(
        -1, 326, "Unable to connect as the client id is already in use. Retry with a unique client id.");
    co_await c->out.send(std::move(refusal));
    // Returning makes session() reset the sender, so the writer still delivers the 326 answer
    // before closing.
    co_return;
  }
  gw.record(c->event("connected"));
  std::vector<std::string> welcome;
  welcome.push_back(server::managed_accounts("DU1234567"));
  welcome.push_back(server::next_valid_id(1));
  welcome.push_back(c->error_frame(-1, 2104, "Market data farm connection is OK:usfarm"));
  welcome.push_back(c->error_frame(-1, 2106, "HMDS data farm connection is OK:ushmds"));
  welcome.push_back(c->error_frame(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
  // The welcome frames go out in this fixed order, after the "connected" event is recorded.
  for (auto& frame : welcome) co_await c->out.send(std::move(frame));

  for (;;) {
    bool got = co_await read_frame(*c, payload);
    if (!got) co_return;
    // Frames that do not split into fields are skipped without an answer.
    if (!tws::split_fields(payload, fields)) continue;
    auto incoming = read_request(fields, c->version);
    if (auto* bad = std::get_if<Malformed>(&incoming)) {
      logger()->warn("client {}: malformed {}", c->client_id, bad->problem);
      std::string frame = c->error_frame(-1, 320, "Error reading request: " + bad->problem);
      co_await c->out.send(std::move(frame));
      continue;
    }
    if (auto* cancel = std::get_if<Cancel>(&incoming)) {
      // A cancel for an id with no running stream is still recorded as an event.
      if (auto it = c->streams.find(cancel->req_id); it != c->streams.end()) {
        it->second.abort();
        c->streams.erase(it);
      }
      gw.record(c->event("cancel", cancel->req_id, cancel->kind));
      continue;
    }
    auto* req = std::get_if<Request>(&incoming);
    if (!req) continue;
    gw.record(c->event("request", req->req_id, req->kind, req->symbol));
    // Kinds with an empty refuse key (current time and ids) are never refused.
    if (auto key = names(req->kind).refuse_key; !key.empty()) {
      if (auto it = sc.refuse.find(std::string(key)); it != sc.refuse.end()) {
        std::string frame = c->error_frame(req->req_id, it->second, refusal_text(it->second));
        co_await c->out.send(std::move(frame));
        continue;
      }
    }
    switch (req->kind) {
      case RequestKind::current_time: {
        std::string frame = server::current_time(static_cast<std::int64_t>(std::time(nullptr)));
        co_await c->out.send(std::move(frame));
        break;
      }
      case RequestKind::ids: {
        std::string frame = server::next_valid_id(1);
        co_await c->out.send(std::move(frame));
        break;
      }
      case RequestKind::contract_data:
        // Awaited in the reader itself, so no further request is read until every contract record
        // and the end frame are queued.
        co_await answer_contract(c, *req, c->out);
        break;
      case RequestKind::market_depth:
        // Streams run on the connection's strand, the same one as this reader, which lets them
        // share the Conn and its Market without locking.
        c->streams[req->req_id] = rt::spawn(c->strand, depth_stream(c, *req, c->out), "fake depth");
        break;
      case RequestKind::tick_by_tick:
        c->streams[req->req_id] = rt::spawn(c->strand, trades_stream(c, *req, c->out), "fake trades");
        break;
      case RequestKind::market_data:
        c->streams[req->req_id] = rt::spawn(c->strand, market_data_stream(c, *req, c->out), "fake market data");
        break;
    }
  }
}

asio::awaitable<void> session(std::shared_ptr<Conn> c) {
  try {
    co_await serve(c);
  } catch (const boost::system::system_error& e) {
    // operation_aborted is how an abort or hard close ends the reads, so only other errors are
    // logged.
    if (e.code() != asio::error::operation_aborted) logger()->warn("connection ended: {}", e.what());
  }
  auto& gw = *c->gw;
  // Streams hold their own senders into the queue, so they are stopped here before this session's
  // sender is released.
  for (auto& [id, h] : c->streams) h.abort();
  c->streams.clear();
  // Only the session that claimed the id removes it and records "closed", so a refused duplicate
  // never frees the id held by the first client.
  if (c->registered) {
    {
      std::lock_guard l(gw.mutex);
      if (auto it = gw.connected_ids.find(c->client_id); it != gw.connected_ids.end()) gw.connected_ids.erase(it);
    }
    gw.record(c->event("closed"));
  }
  // The writer flushes what is queued (a 326 answer, say) and closes once the aborted streams let go.
  c->out.reset();
}

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<GatewayState> gw) {
  for (;;) {
    // Every connection gets a fresh strand, made before the accept because the Conn and its socket
    // are built on it.
    auto conn_strand = rt::Executor(asio::make_strand(gw->ex));
    auto c = std::make_shared<Conn>(gw, conn_strand);
    auto [ec] = co_await gw->acceptor->async_accept(c->socket, as_tuple_awaitable);
    // operation_aborted means the acceptor was closed, the loop's normal end; other accept errors
    // just move on to the next client.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    boost::system::error_code ignored;
    c->socket.set_option(tcp::no_delay(true), ignored);
    auto [tx, rx] = rt::make_channel<std::string>(1024);
    c->out = std::move(tx);
    {
      std::lock_guard l(gw->mutex);
      // Checked under the lock so nothing is added after stop; the accepted socket closes when the
      // last Conn reference goes.
      if (gw->stopped) co_return;
      // Expired entries are pruned on each accept, so the list holds only live connections plus
      // the newest.
      std::erase_if(gw->conns, [](const auto& w) { return w.expired(); });
      gw->conns.push_back(c);
    }
    // Started from the connection's strand, so the handles are set before either task can look at them.
    asio::post(c->strand, [c, rx = std::move(rx)]() mutable {
      c->writer = rt::spawn(c->strand, write_loop(c, std::move(rx)), "fake gateway writer");
      c->reader = rt::spawn(c->strand, session(c), "fake gateway session");
    });
  }
}

}  // namespace lv::fake_gateway
