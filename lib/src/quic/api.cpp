// The public handles: thin, thread-safe wrappers over the engine, plus connect and Listener::bind.
#include "quic/endpoint.hpp"

#include "log/log.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

namespace lv::quic {

namespace {
auto logger() { return lv::log::get("ladderview::quic"); }
}  // namespace

// Only the error's text survives in the exception; its kind is lost.
void throw_exception_from_error(const Error& e, const boost::source_location&) { throw std::runtime_error(e.text); }

std::function<bool(std::uint64_t)> drop_every(std::uint64_t n) {
  if (n < 2) throw std::invalid_argument("drop_every needs n >= 2");
  // Marks the last index of each run of n. For n = 3, indices 2, 5, 8 and so on are chosen, which
  // is one in three. n = 1 would choose every index and n = 0 would divide by zero, so both are
  // refused.
  return [n](std::uint64_t index) { return index % n == n - 1; };
}

std::optional<std::string> extra_ca_from_environment() {
  const char* v = std::getenv("LADDERVIEW_EXTRA_CA");
  // An unset or empty variable both mean there is no extra CA.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

namespace detail {

rt::Executor Conn::executor() const { return ep_->executor; }

ConnHandle::ConnHandle(std::shared_ptr<Conn> c)
    : conn(c), datagrams(c, std::move(c->dgram_rx)), uni(c, std::move(c->uni_rx)), bidi(c, std::move(c->bidi_rx)) {}

ConnHandle::~ConnHandle() {
  // Never close inline: a handle may die while the engine's lock is held (e.g. a refused accept).
  asio::post(conn->executor(), [c = conn] { c->release_connection(); });
}

StreamHandle::~StreamHandle() {
  // Stream release is deferred the same way as connection release, for the same reason.
  asio::post(conn->executor(), [c = conn, s = st] { c->release_stream(s); });
}

ListenerHandle::ListenerHandle(std::shared_ptr<Endpoint> e, rt::Receiver<Connection> rx)
    : ep(std::move(e)), incoming(nullptr, std::move(rx)) {}

// Listener handles live only in user code, never under the engine's lock, so closing inline is safe.
ListenerHandle::~ListenerHandle() { close_listener(ep); }

void close_listener(const std::shared_ptr<Endpoint>& ep) {
  std::vector<std::shared_ptr<Conn>> conns;
  std::lock_guard l(ep->mutex);
  // The closed check makes a second close a no-op, for example the destructor running after an
  // explicit close().
  if (ep->closed) return;
  for (auto& [key, c] : ep->routes)
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
  // Resetting the sender closes the accept channel, so incoming() then yields the listener-closed
  // error.
  ep->accept_tx.reset();
  for (auto& c : conns) c->close_locked(0, "");
  ep->shutdown_locked();
  logger()->debug("QUIC listener on {} closed", to_text(ep->local.endpoint()));
}

}  // namespace detail

// ---- Source ----

template <class T>
std::optional<Result<T>> Source<T>::try_take() {
  T v;
  switch (rx_.try_receive(v)) {
    case rt::Receiver<T>::Status::value:
      return Result<T>(std::move(v));
    case rt::Receiver<T>::Status::empty:
      return std::nullopt;
    case rt::Receiver<T>::Status::closed:
      break;
  }
  // A closed channel yields an error, never a value: the connection's close error, or for a
  // listener a local_closed error.
  if (conn_) return Result<T>(conn_->close_error_or_default());
  return Result<T>(Error{ErrorKind::local_closed, "Listener closed"});
}

template <class T>
std::optional<Error> Source<T>::try_take_all(std::vector<T>& out, std::size_t max) {
  // Any status other than closed returns no error, even when nothing was taken.
  if (rx_.try_receive_all(out, max) != rt::Receiver<T>::Status::closed) return std::nullopt;
  if (conn_) return conn_->close_error_or_default();
  return Error{ErrorKind::local_closed, "Listener closed"};
}

template <class T>
awaitable<Result<T>> Source<T>::receive() {
  for (;;) {
    if (auto r = try_take()) co_return std::move(*r);
    // After each wake-up try_take runs again; the loop ends only with a value or with the
    // closed-channel error.
    co_await rx_.wait_ready();
  }
}

template class Source<Bytes>;
template class Source<Stream>;
template class Source<Connection>;

// ---- Stream ----

std::int64_t Stream::id() const { return h_->st->id; }

awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buf) {
  // Copying the handle keeps the connection and stream alive across the suspension even if this
  // Stream object goes away.
  auto h = h_;
  co_return co_await h->conn->read_some(h->st, buf);
}

awaitable<Result<void>> Stream::read_exact(std::span<std::uint8_t> buf) {
  auto h = h_;
  std::size_t got = 0;
  // Partial reads are accumulated. For a 10-byte buffer, reads of 4 and then 6 bytes finish the
  // loop.
  while (got < buf.size()) {
    auto r = co_await h->conn->read_some(h->st, buf.subspan(got));
    if (!r) {
      auto e = r.error();
      if (e.kind == ErrorKind::stream_end)
        e.text = fmt::format("Stream ended after {} of {} bytes", got, buf.size());
      co_return e;
    }
    got += *r;
  }
  co_return Result<void>();
}

awaitable<Result<Bytes>> Stream::read_exact(std::size_t n) {
  Bytes out(n);
  auto r = co_await read_exact(std::span<std::uint8_t>(out));
  if (!r) co_return r.error();
  co_return out;
}

awaitable<Result<void>> Stream::write_all(std::span<const std::uint8_t> data) {
  auto h = h_;
  co_return co_await h->conn->write_all(h->st, data);
}

Result<void> Stream::finish() { return h_->conn->finish(h_->st); }

void Stream::reset(std::uint64_t code) { h_->conn->reset(h_->st, code); }

SendProgress Stream::send_progress() const {
  // The engine's mutex is held so that end, sent and acked come from one consistent moment.
  std::lock_guard l(h_->conn->mutex);
  const auto& st = *h_->st;
  return SendProgress{st.tx.end(), st.tx.sent(), st.tx.acked()};
}

// ---- Connection ----

Source<Bytes>& Connection::datagrams() { return h_->datagrams; }
Source<Stream>& Connection::incoming_uni() { return h_->uni; }
Source<Stream>& Connection::incoming_bidi() { return h_->bidi; }

awaitable<Result<Stream>> Connection::open_bidi() {
  auto h = h_;
  co_return co_await h->conn->open(true);
}

awaitable<Result<Stream>> Connection::open_uni() {
  auto h = h_;
  co_return co_await h->conn->open(false);
}

Result<void> Connection::try_send_datagram(std::span<const std::uint8_t> data) {
  bool full = false;
  return h_->conn->queue_datagram(data, full);
}

awaitable<Result<void>> Connection::send_datagram(std::span<const std::uint8_t> data) {
  auto h = h_;
  co_return co_await h->conn->send_datagram(data);
}

std::size_t Connection::max_datagram_payload() const { return h_->conn->max_datagram_payload(); }

void Connection::close(std::uint64_t app_code, std::string_view reason) {
  // close_locked expects the engine's mutex to be held, so it is taken here.
  std::lock_guard l(h_->conn->mutex);
  h_->conn->close_locked(app_code, reason);
}

bool Connection::is_closed() const { return h_->conn->is_closed(); }
std::optional<Error> Connection::close_error() const { return h_->conn->close_error(); }
std::string Connection::alpn() const { return h_->conn->alpn(); }
udp::endpoint Connection::remote_endpoint() const { return h_->conn->remote_endpoint(); }
udp::endpoint Connection::local_endpoint() const { return h_->conn->local_endpoint(); }
Stats Connection::stats() const { return h_->conn->stats(); }

// ---- connect ----

awaitable<Result<Connection>> connect(rt::Executor ex, udp::endpoint remote, ClientConfig config) {
  auto ep = std::make_shared<detail::Endpoint>(ex, false);
  // The local socket is bound to the wildcard address of the remote's family, and port 0 lets the
  // system choose the port.
  udp::endpoint any = remote.address().is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
  if (auto e = ep->open(any, &remote)) co_return *e;
  auto conn = std::make_shared<detail::Conn>(ep, false, config.transport);
  std::optional<Error> failed;
  {
    std::lock_guard l(ep->mutex);
    failed = conn->init_client(ep->local, detail::Addr::from(remote), config);
    // On failure the endpoint is shut down while the lock is still held, and nothing is
    // registered.
    if (failed) {
      ep->shutdown_locked();
    } else {
      ep->client_conn = conn;
      // The order here is register the connection, start receiving, send the first packets, then
      // arm the timer, all under one lock.
      ep->start_receive_locked();
      conn->flush_locked(detail::now_ns());
      conn->arm_timer_locked();
    }
  }
  if (failed) co_return *failed;
  // From here the handle owns the attempt: cancellation or failure releases (closes) it.
  Connection c = detail::Conn::wrap(std::make_shared<detail::ConnHandle>(conn));
  auto r = co_await conn->wait_handshake();
  if (!r) co_return r.error();
  logger()->debug("QUIC connected to {} (ALPN {})", detail::to_text(remote), c.alpn());
  co_return c;
}

// ---- Listener ----

Result<Listener> Listener::bind(rt::Executor ex, udp::endpoint local, ServerConfig config) {
  // An empty ALPN list is rejected before any credentials are loaded or any socket is opened.
  if (config.alpn.empty()) return Error{ErrorKind::config, "A server needs at least one ALPN protocol"};
  auto ep = std::make_shared<detail::Endpoint>(ex, true);
  if (auto e = detail::load_server_credentials(&ep->server_cred, config.cert_file, config.key_file)) return *e;
  if (auto e = ep->open(local, nullptr)) return *e;
  // A backlog of 0 is raised to 1 so the channel can hold at least one connection.
  auto [tx, rx] = rt::make_channel<Connection>(std::max<std::size_t>(1, config.accept_backlog));
  Listener l;
  {
    std::lock_guard g(ep->mutex);
    // The accept channel is installed before receiving starts, so the first incoming connection
    // already has somewhere to go.
    ep->accept_tx = std::move(tx);
    ep->server_config = std::move(config);
    ep->start_receive_locked();
  }
  l.h_ = std::make_shared<detail::ListenerHandle>(ep, std::move(rx));
  logger()->debug("QUIC listening on {}", detail::to_text(ep->local.endpoint()));
  return l;
}

udp::endpoint Listener::local_endpoint() const {
  std::lock_guard l(h_->ep->mutex);
  return h_->ep->local.endpoint();
}

Source<Connection>& Listener::incoming() { return h_->incoming; }

// Explicit close; the handle's destructor later calls close_listener again, and that second call
// returns early.
void Listener::close() { detail::close_listener(h_->ep); }

}  // namespace lv::quic
