#include "tunnel_client/tunnel_client.hpp"

#include "relay_feed/control.hpp"

#include "log/log.hpp"
#include "relay/redact.hpp"
#include "relay/commands.hpp"
#include "runtime/mutex.hpp"
#include "tunnel_client/peer_owner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <span>

namespace lv::tunnel_client {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

auto logger() { return lv::log::get("ladderview::tunnel_client"); }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class Endpoint>
std::string endpoint_text(const Endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

// ---- shared state of one tunnel ----

// The connection slot and everything a session needs. conn, control and shut_down are touched only while
// holding slot.
struct Tunnel {
  rt::Executor ex;
  std::string url;
  std::string api_key;
  std::vector<std::string> key_forms;  // what redact() hides in every logged text
  std::string service;
  Options options;
  rt::AsyncMutex slot;
  quic::Connection conn;
  quic::Stream control;  // kept open, idle, for as long as conn is in use
  bool shut_down = false;
};

// The shared connection, connecting (and authenticating) when the slot is empty or holds a closed one. The slot
// stays locked throughout, so sessions arriving together wait for one connect and then share it.
awaitable<Result<quic::Connection>> obtain_connection(Tunnel& t) {
  auto lock = co_await t.slot.lock();
  // After shutdown nothing may open a new path to the relay: a session accepted just before it would otherwise
  // reconnect behind the closed connection and keep a live tunnel nobody stops.
  if (t.shut_down) co_return Error{"Tunnel is shut down"};
  if (t.conn && !t.conn.is_closed()) co_return t.conn;
  if (t.conn) logger()->info("Tunnel QUIC connection lost, reconnecting...");

  auto target = relay_feed::parse_relay_url(t.url);
  if (!target) co_return Error{target.error()};
  auto relay = co_await relay_feed::resolve(*target);
  if (!relay) co_return Error{relay.error()};
  const auto relay_text = endpoint_text(*relay);
  logger()->info("Tunnel connecting to {} ({})", relay::redact(t.url, t.key_forms), relay_text);

  quic::ClientConfig config;
  config.alpn = std::string(alpn);
  config.server_name = target->host;
  config.extra_ca_file = t.options.extra_ca_file;
  config.transport = t.options.transport;
  auto conn = co_await quic::connect(t.ex, *relay, std::move(config));
  if (!conn) co_return Error{conn.error().text};
  logger()->info("Tunnel QUIC connected to {}", relay_text);

  auto control = co_await conn->open_bidi();
  if (!control) co_return Error{control.error().text};
  const auto auth = relay::quic_line(relay::Command{relay::Action::auth, t.api_key});
  if (auto w = co_await control->write_all(bytes_of(auth)); !w) co_return Error{w.error().text};
  auto reply = co_await relay_feed::read_line(*control);
  if (!reply) co_return Error{reply.error()};
  if (!relay_feed::login_accepted(*reply)) co_return Error{fmt::format("Tunnel auth failed: {}", *reply)};
  logger()->info("Tunnel authenticated with {}", relay::redact(t.url, t.key_forms));

  t.conn = *conn;
  t.control = std::move(*control);
  co_return std::move(*conn);
}

// ---- one TCP session ----

struct Outcome {
  bool ok = true;
  std::uint64_t bytes = 0;
  std::string error;
  std::string text() const { return ok ? fmt::format("Ok({})", bytes) : fmt::format("Err({})", error); }
};

// Both directions of one session, on the session's strand. When the tunnel side fails (the shared connection
// closed or the stream was reset) the pending TCP read is cancelled: nothing read from the client could be
// delivered any more, and an idle client would otherwise hold the session open forever.
struct Copy {
  tcp::socket& socket;
  quic::Stream& stream;
  Outcome up, down;  // tcp->quic, quic->tcp
  std::optional<std::string> tunnel_failed;
};

awaitable<void> tcp_to_quic(Copy* c) {
  std::array<std::uint8_t, copy_buffer_bytes> buf;
  for (;;) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      // The client is done sending: pass its end on as our FIN, as a TCP proxy would; the other direction runs on.
      (void)c->stream.finish();
      co_return;
    }
    if (ec) {
      c->up.ok = false;
      c->up.error = ec == asio::error::operation_aborted && c->tunnel_failed ? *c->tunnel_failed : ec.message();
      co_return;
    }
    if (auto w = co_await c->stream.write_all(std::span(buf.data(), n)); !w) {
      c->up.ok = false;
      c->up.error = w.error().text;
      co_return;
    }
    c->up.bytes += n;
  }
}

awaitable<void> quic_to_tcp(Copy* c) {
  std::array<std::uint8_t, copy_buffer_bytes> buf;
  for (;;) {
    auto r = co_await c->stream.read_some(buf);
    if (!r && r.error().kind == quic::ErrorKind::stream_end) {
      // The service is done sending: half-close toward the client so it sees the end (a broker endpoint that
      // closes during the handshake must look closed, not silent), while its own bytes still flow the other way.
      boost::system::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (!r) {
      c->down.ok = false;
      c->down.error = r.error().text;
      c->tunnel_failed = r.error().text;
      boost::system::error_code ignored;
      c->socket.cancel(ignored);
      co_return;
    }
    auto [ec, n] =
        co_await asio::async_write(c->socket, asio::buffer(buf.data(), *r), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      c->down.ok = false;
      c->down.error = ec.message();
      co_return;
    }
    c->down.bytes += n;
  }
}

// Steps up to the service's "connected" reply; the tunnel stream on success.
awaitable<Result<quic::Stream>> open_tunnel_stream(Tunnel& t) {
  auto conn = co_await obtain_connection(t);
  if (!conn) co_return Error{conn.error()};
  auto stream = co_await conn->open_bidi();
  if (!stream) co_return Error{"Failed to open tunnel stream"};
  if (auto w = co_await stream->write_all(bytes_of(service_line(t.service))); !w)
    co_return Error{"Failed to send service request"};
  auto reply = co_await relay_feed::read_line(*stream);
  if (!reply) co_return Error{reply.error()};
  if (reply->find("\"connected\"") == std::string::npos)
    co_return Error{fmt::format("Tunnel handshake failed: {}", *reply)};
  co_return std::move(*stream);
}

awaitable<void> run_session(std::shared_ptr<Tunnel> t, tcp::socket socket, tcp::endpoint peer) {
  const auto peer_text = endpoint_text(peer);
  boost::system::error_code ec;
  const auto ours = socket.local_endpoint(ec);
  const auto owner = ec ? std::nullopt : socket_owner(peer, ours);
  if (owner != t->options.allowed_uid) {
    logger()->warn("Tunnel refused TCP from {}: {}", peer_text,
                   owner ? fmt::format("its socket belongs to uid {}, not {}", *owner, t->options.allowed_uid)
                         : std::string("the owner of its socket is unknown"));
    co_return;
  }

  auto stream = co_await open_tunnel_stream(*t);
  if (!stream) {
    logger()->warn("Tunnel session from {} ended: {}", peer_text, relay::redact(stream.error(), t->key_forms));
    co_return;
  }
  logger()->debug("Tunnel established: {} -> {} (service: {})", peer_text, relay::redact(t->url, t->key_forms),
                  t->service);

  Copy copy{socket, *stream, {}, {}, {}};
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (tcp_to_quic(&copy) && quic_to_tcp(&copy));
  }
  logger()->debug("Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer_text,
                  relay::redact(copy.up.text(), t->key_forms), relay::redact(copy.down.text(), t->key_forms));
  // Leaving releases the stream (finishing our sending side) and closes the TCP connection.
}

// ---- the accept loop ----

// How long the accept loop waits, after closing the shared connection, for its sessions to end by themselves
// (through the closed connection) before it aborts them.
constexpr auto session_drain_bound = std::chrono::seconds(2);

// Resolves once the signal says stop. A sender that went away can never say true; waiting on it would spin, so
// that counts as stop too.
awaitable<void> until_stopped(rt::ShutdownReceiver& shutdown) {
  bool sender_alive = true;
  while (sender_alive && !shutdown.borrow()) sender_alive = co_await shutdown.changed();
}

// Accepts connections and starts a session for each until accepting fails (or is cancelled by the stop).
awaitable<void> accept_sessions(std::shared_ptr<Tunnel> t, tcp::acceptor& acceptor,
                                std::vector<rt::TaskHandle>& sessions) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::operation_aborted) logger()->warn("Tunnel accept error: {}", ec.message());
      co_return;
    }
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    logger()->debug("Tunnel accepted TCP from {}", endpoint_text(peer));
    std::erase_if(sessions, [](const rt::TaskHandle& h) { return h.finished(); });
    sessions.push_back(rt::spawn(t->ex, run_session(t, std::move(socket), peer), "tunnel session"));
  }
}

awaitable<void> accept_loop(std::shared_ptr<Tunnel> t, tcp::acceptor acceptor, rt::ShutdownReceiver shutdown) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<rt::TaskHandle> sessions;
  // Only a stop cancels the accept: a connection the kernel has already handed over would be dropped with a
  // cancelled accept, so a change of the signal that is not a stop must never race one.
  auto ended = co_await (until_stopped(shutdown) || accept_sessions(t, acceptor, sessions));
  if (ended.index() == 1) co_return;
  logger()->info("Tunnel accept loop shutting down");
  {
    auto lock = co_await t->slot.lock();
    t->shut_down = true;
    if (t->conn) {
      t->conn.close(0, "shutdown");
      t->conn = {};
      t->control = {};
    }
  }
  acceptor.close();
  co_await rt::join_within(std::move(sessions), session_drain_bound);
}

}  // namespace

std::string service_line(std::string_view service) { return nlohmann::json{{"service", service}}.dump() + "\n"; }

Result<Started> start(rt::Executor ex, std::string url, std::string api_key, std::string service,
                      rt::ShutdownReceiver shutdown, Options options) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) {
    logger()->debug("tunnel listener: {}", ec.message());
    return Error{"Failed to bind tunnel listener"};
  }
  logger()->info("Tunnel listener bound on {}", endpoint_text(bound));
  auto t = std::make_shared<Tunnel>();
  t->ex = ex;
  t->url = std::move(url);
  t->key_forms = relay::key_forms(api_key);
  t->api_key = std::move(api_key);
  t->service = std::move(service);
  t->options = std::move(options);
  auto task =
      rt::spawn(ex, accept_loop(std::move(t), std::move(acceptor), std::move(shutdown)), "tunnel accept loop");
  return Started{bound, std::move(task)};
}

}  // namespace lv::tunnel_client
