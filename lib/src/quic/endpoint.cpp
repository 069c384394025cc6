// The UDP side: receiving and routing packets to connections, sending with back-pressure from the socket.
#include "quic/endpoint.hpp"

#include "log/log.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

namespace lv::quic::detail {

namespace {
// The length of the connection IDs this server issues. A short-header packet does not carry its ID
// length, so decoding needs this value.
constexpr std::size_t kServerCidLen = 16;
constexpr std::size_t kRecvBatch = 32;    // packets per receive call
constexpr int kReadRounds = 2;            // receive calls per wake-up before replies are flushed
constexpr std::size_t kMaxQueued = 4096;  // packets held while the socket buffer is full
// 4 MiB for each direction.
constexpr int kSocketBuffer = 4 << 20;
auto logger() { return lv::log::get("ladderview::quic"); }
}  // namespace

// Copies the raw socket address bytes; len records the size of the address family actually stored.
Addr Addr::from(const udp::endpoint& ep) {
  Addr a;
  std::memcpy(&a.storage, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

std::string to_text(const udp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

udp::endpoint Addr::endpoint() const {
  udp::endpoint ep;
  // A length of zero yields a default-constructed endpoint.
  if (len == 0) return ep;
  std::memcpy(ep.data(), &storage, len);
  ep.resize(len);
  return ep;
}

Endpoint::Endpoint(rt::Executor ex, bool server)
    : executor(ex), socket(ex), server(server), rx_buf_(kRecvBatch * kRecvSize) {}

Endpoint::~Endpoint() {
  if (server_cred) gnutls_certificate_free_credentials(server_cred);
}

// Steps run in order: open, bind, optional connect, non-blocking mode, buffer sizes, local
// address. Non-blocking mode matters because sendto and recvmmsg are called directly and rely on
// EAGAIN. Failures to set the buffer sizes are not reported.
std::optional<Error> Endpoint::open(const udp::endpoint& bind_to, const udp::endpoint* connect_to) {
  error_code ec;
  socket.open(bind_to.protocol(), ec);
  if (ec) return Error{ErrorKind::io, fmt::format("Cannot open a UDP socket: {}", ec.message())};
  socket.bind(bind_to, ec);
  if (ec)
    return Error{ErrorKind::io, fmt::format("Cannot bind UDP socket to {}: {}", to_text(bind_to), ec.message())};
  if (connect_to) {
    // A connected socket reports ICMP port-unreachable, so a missing server fails fast.
    socket.connect(*connect_to, ec);
    if (ec) return Error{ErrorKind::io, fmt::format("Cannot reach {}: {}", to_text(*connect_to), ec.message())};
  }
  socket.non_blocking(true, ec);
  if (ec) return Error{ErrorKind::io, fmt::format("Cannot configure UDP socket: {}", ec.message())};
  int size = kSocketBuffer;
  // Larger buffers absorb bursts; the FORCE variants work for privileged users, the plain ones are capped.
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  auto le = socket.local_endpoint(ec);
  if (ec) return Error{ErrorKind::io, fmt::format("Cannot read the local address: {}", ec.message())};
  local = Addr::from(le);
  return std::nullopt;
}

void Endpoint::start_receive_locked() {
  // read_wait_ allows only one wait outstanding. The handler keeps the endpoint alive through
  // shared_from_this.
  if (read_wait_ || closed) return;
  read_wait_ = true;
  socket.async_wait(udp::socket::wait_read, [self = shared_from_this()](error_code ec) { self->on_readable(ec); });
}

// Reads up to kReadRounds batches of kRecvBatch packets (at most 64) under the lock and feeds each
// packet to its connection. It then flushes each touched connection once, so replies to many
// packets share batches, and re-arms the wait. The wait's error code is ignored; recvmmsg reports
// the socket's state itself.
void Endpoint::on_readable(error_code) {
  std::vector<std::shared_ptr<Conn>> touched;
  std::unique_lock l(mutex);
  read_wait_ = false;
  if (closed) return;
  std::array<mmsghdr, kRecvBatch> msgs;
  std::array<iovec, kRecvBatch> iov;
  std::array<Addr, kRecvBatch> from;
  for (int round = 0; round < kReadRounds; ++round) {
    // Headers are rebuilt every round because recvmmsg overwrites the name lengths and flags.
    for (std::size_t k = 0; k < kRecvBatch; ++k) {
      iov[k] = {rx_buf_.data() + k * kRecvSize, kRecvSize};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = from[k].sa();
      msgs[k].msg_hdr.msg_namelen = sizeof from[k].storage;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(socket.native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // A retry after EINTR still uses up one of the rounds.
      if (errno == EINTR) continue;
      auto c = client_conn.lock();
      // Only a connected client socket gets ICMP errors back as ECONNREFUSED.
      if (errno == ECONNREFUSED && c) {
        // Only meaningful before the handshake: afterwards the server may simply be restarting.
        if (c->is_handshaking_locked()) {
          c->abandon_locked(Error{ErrorKind::io, fmt::format("Cannot reach {}: {}", c->remote_endpoint_locked(),
                                                             std::strerror(ECONNREFUSED))});
          return;
        }
        continue;
      }
      break;  // EAGAIN, or an error that the next wake-up reports again
    }
    for (int k = 0; k < n; ++k) {
      auto& h = msgs[static_cast<std::size_t>(k)];
      if (h.msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than we announced we accept
      const auto* data = rx_buf_.data() + static_cast<std::size_t>(k) * kRecvSize;
      auto& addr = from[static_cast<std::size_t>(k)];
      // recvmmsg stored the sender's real address length, which later sends reuse.
      addr.len = h.msg_hdr.msg_namelen;
      auto now = now_ns();
      if (!server) {
        auto c = client_conn.lock();
        if (!c) {
          shutdown_locked();
          return;
        }
        c->on_packet_locked(data, h.msg_len, addr, now);
        // A client has a single connection, so touched holds at most that one.
        if (touched.empty()) touched.push_back(c);
      } else {
        dispatch_server_locked(data, h.msg_len, addr, now, touched);
      }
      // Once the endpoint has shut down, it returns without flushing or re-arming the wait.
      if (closed) return;
    }
    // A short batch means the socket is drained, so no second round runs.
    if (n < static_cast<int>(kRecvBatch)) break;
  }
  auto now = now_ns();
  for (auto& c : touched) {
    c->flush_locked(now);
    c->arm_timer_locked();
  }
  start_receive_locked();
}

// Routes by destination connection ID. An unknown ID starts a connection only for a long-header
// packet that ngtcp2_accept takes, and only while accept_tx and server_config are set, so nothing
// new is accepted after shutdown.
void Endpoint::dispatch_server_locked(const std::uint8_t* data, std::size_t len, const Addr& from,
                                      ngtcp2_tstamp now, std::vector<std::shared_ptr<Conn>>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kServerCidLen) != 0) return;
  std::shared_ptr<Conn> c;
  if (auto it = routes.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen)); it != routes.end()) {
    c = it->second;
  } else {
    if (vc.version == 0 || !accept_tx || !server_config) return;  // unknown short-header packet, or closing
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    c = std::make_shared<Conn>(shared_from_this(), true, server_config->transport);
    if (auto e = c->init_server(local, from, hd, server_cred, server_config->alpn)) {
      logger()->warn("QUIC: cannot accept a connection from {}: {}", to_text(from.endpoint()), e->text);
      // Erases whatever IDs are already in c->cids, so a failed connection leaves no route behind.
      connection_finished_locked(c.get());
      return;
    }
    logger()->debug("QUIC: new connection from {}", to_text(from.endpoint()));
  }
  c->on_packet_locked(data, len, from, now);
  // A connection that received several packets in this wake-up is flushed only once.
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

// Returns false when the packet was queued rather than sent. Once anything is queued, later
// packets wait behind it to keep their order. Past kMaxQueued (4096) new packets are dropped
// silently and left to QUIC recovery. The first EAGAIN arms a single write wait.
bool Endpoint::send_locked(const std::uint8_t* data, std::size_t len, const Addr& to) {
  if (closed) return true;
  if (!queued_.empty()) {
    if (queued_.size() < kMaxQueued) queued_.push_back(Packet{Bytes(data, data + len), to});
    return false;
  }
  for (;;) {
    auto n = ::sendto(socket.native_handle(), data, len, 0, to.sa(), to.len);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      queued_.push_back(Packet{Bytes(data, data + len), to});
      if (!write_wait_) {
        write_wait_ = true;
        socket.async_wait(udp::socket::wait_write,
                          [self = shared_from_this()](error_code ec) { self->on_writable(ec); });
      }
      return false;
    }
    return true;  // unreachable peer, oversize: the packet is lost and QUIC recovers
  }
}

// With segmentation offload, one sendmsg carries len bytes that the kernel cuts into seg-sized
// datagrams, the last possibly shorter: len 3000 and seg 1200 give 1200, 1200 and 600. A single
// packet, missing offload or a non-empty queue skips this path. The loop at the end makes the same
// cuts and passes each to send_locked, which queues on EAGAIN.
void Endpoint::send_batch_locked(const std::uint8_t* data, std::size_t len, std::size_t seg, const Addr& to) {
  if (closed) return;
  if (len > seg && gso_ && queued_.empty()) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.sa());
    msg.msg_namelen = to.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    auto* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    for (;;) {
      auto n = ::sendmsg(socket.native_handle(), &msg, 0);
      if (n >= 0) return;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // queue them one by one below
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        // Offload stays off for the rest of this endpoint's life.
        gso_ = false;  // no segmentation offload here: fall back for good
        break;
      }
      return;  // lost; QUIC recovers
    }
  }
  for (std::size_t off = 0; off < len; off += seg) send_locked(data + off, std::min(seg, len - off), to);
}

void Endpoint::want_writable_locked(std::shared_ptr<Conn> c) {
  // Duplicates are checked by locking each weak entry, so a connection appears in the list once.
  for (auto& w : writable_waiters_)
    if (w.lock() == c) return;
  writable_waiters_.push_back(c);
}

// Sends queued packets in order. On EAGAIN it stops and waits again with the head left in place;
// other errors drop that packet. Waiters are notified only when the queue is empty. The list is
// moved out first, so a connection that registers again during its flush lands in the fresh list.
void Endpoint::on_writable(error_code) {
  std::lock_guard l(mutex);
  write_wait_ = false;
  if (closed) return;
  while (!queued_.empty()) {
    auto& p = queued_.front();
    auto n = ::sendto(socket.native_handle(), p.data.data(), p.data.size(), 0, p.to.sa(), p.to.len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      write_wait_ = true;
      socket.async_wait(udp::socket::wait_write,
                        [self = shared_from_this()](error_code ec) { self->on_writable(ec); });
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    queued_.pop_front();
  }
  auto waiters = std::move(writable_waiters_);
  writable_waiters_.clear();
  for (auto& w : waiters)
    if (auto c = w.lock()) c->on_socket_writable_locked();
}

void Endpoint::shutdown_locked() {
  if (closed) return;
  closed = true;
  accept_tx.reset();
  error_code ec;
  // Cancelled waits still run their handlers, which return on closed.
  socket.cancel(ec);
  socket.close(ec);
  queued_.clear();
  writable_waiters_.clear();
  routes.clear();  // connections still closing keep themselves alive through their timers
  client_conn.reset();
}

// A client endpoint serves one connection and shuts down with it. A server erases only the routes
// that still point at c.
void Endpoint::connection_finished_locked(Conn* c) {
  if (!server) {
    shutdown_locked();
    return;
  }
  for (const auto& key : c->cids)
    if (auto it = routes.find(key); it != routes.end() && it->second.get() == c) routes.erase(it);
  c->cids.clear();
}

}  // namespace lv::quic::detail
