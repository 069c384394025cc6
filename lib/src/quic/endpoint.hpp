// Internals of the QUIC layer: one Endpoint per UDP socket, one Conn per ngtcp2 connection.
// Locking rule: each Endpoint has one mutex guarding the socket, its connections, their ngtcp2/GnuTLS objects,
// timers and stream buffers. Every ngtcp2 call is made holding it; ngtcp2 callbacks run under it and never
// lock or call back into ngtcp2 (work that needs ngtcp2 is deferred until the call returns). Waiters are
// always completed by posting, so no user code ever runs under the lock.
#pragma once

#include "quic/quic.hpp"
#include "quic/stream_buffers.hpp"
#include "runtime/detail/waiters.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

namespace lv::quic::detail {

namespace asio = boost::asio;
using Waiters = rt::detail::WaiterList<std::monostate>;
using error_code = boost::system::error_code;

ngtcp2_tstamp now_ns();
constexpr std::size_t kRecvSize = 2048;        // largest UDP payload accepted (announced as max_udp_payload_size)
constexpr std::size_t kPacketBuffer = 1500;    // >= the largest UDP payload ngtcp2 sends (1452 after PMTUD)
constexpr std::size_t kDatagramOverhead = 48;  // short header, DATAGRAM frame header and AEAD tag, rounded up
std::string to_text(const udp::endpoint& ep);  // ip:port, an IPv6 address in brackets

struct Addr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
  static Addr from(const udp::endpoint& ep);
  udp::endpoint endpoint() const;
};

struct StreamState {
  StreamState(std::mutex& m, std::int64_t id, bool local, bool bidi) : mutex(m), id(id), local(local), bidi(bidi) {}
  std::mutex& mutex;  // the endpoint's; named so for the runtime's cancellation helper
  const std::int64_t id;
  const bool local, bidi;
  bool can_read() const { return bidi || !local; }
  bool can_write() const { return bidi || local; }

  // Receive side: bytes delivered by ngtcp2 and not yet consumed.
  RecvBuffer rx;
  bool rx_fin = false, rx_reset = false, rx_stopped = false;
  std::uint64_t rx_code = 0;

  // Send side: queued and not yet acknowledged.
  SendBuffer tx;
  bool fin_queued = false, fin_sent = false, tx_reset = false;
  std::uint64_t tx_code = 0;

  bool in_ready = false;    // listed in Conn::ready_
  unsigned skip_flush = 0;  // flush generation in which it was found blocked
  bool closed = false;      // ngtcp2 has closed it
  bool released = false;    // no user handle left
  bool credit_returned = false;
  Waiters readers, writers;
};

struct Packet {
  Bytes data;
  Addr to;
};

class Endpoint;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { handshaking, open, closing, draining, closed };

  Conn(std::shared_ptr<Endpoint> ep, bool server, TransportConfig cfg);
  ~Conn();
  std::mutex& mutex;  // == endpoint mutex

  // Setup, under the lock. Returns an error text on failure.
  std::optional<Error> init_client(const Addr& local, const Addr& remote, const ClientConfig& cfg);
  std::optional<Error> init_server(const Addr& local, const Addr& remote, const ngtcp2_pkt_hd& hd,
                                   gnutls_certificate_credentials_t cred, const std::vector<std::string>& alpn);

  // Engine entry points, all under the lock.
  void on_packet_locked(const std::uint8_t* data, std::size_t len, const Addr& from, ngtcp2_tstamp now);
  void flush_locked(ngtcp2_tstamp now);
  void arm_timer_locked();
  void schedule_flush_locked();
  void close_locked(std::uint64_t code, std::string_view reason);
  void abandon_locked(Error e);  // ends without a packet (teardown, socket failure)
  void on_socket_writable_locked();

  // User side (each takes the lock).
  void release_connection();
  void release_stream(const std::shared_ptr<StreamState>& st);
  void release_stream_locked(const std::shared_ptr<StreamState>& st);
  static Connection wrap(std::shared_ptr<ConnHandle> h);
  rt::Executor executor() const;
  Result<Stream> try_open(bool bidi, bool& blocked);
  awaitable<Result<Stream>> open(bool bidi);
  Result<void> queue_datagram(std::span<const std::uint8_t> data, bool& full);
  awaitable<Result<void>> send_datagram(std::span<const std::uint8_t> data);
  awaitable<Result<std::size_t>> read_some(std::shared_ptr<StreamState> st, std::span<std::uint8_t> buf);
  awaitable<Result<void>> write_all(std::shared_ptr<StreamState> st, std::span<const std::uint8_t> data);
  Result<void> finish(const std::shared_ptr<StreamState>& st);
  void reset(const std::shared_ptr<StreamState>& st, std::uint64_t code);
  awaitable<Result<void>> wait_handshake();
  std::size_t max_datagram_payload();
  std::size_t max_datagram_payload_locked();
  bool is_closed();
  std::optional<Error> close_error();
  Error close_error_or_default();
  std::string alpn();
  udp::endpoint remote_endpoint();
  udp::endpoint local_endpoint();
  Stats stats();

  // Receivers for the user handle, taken once by ConnHandle.
  rt::Receiver<Bytes> dgram_rx;
  rt::Receiver<Stream> uni_rx, bidi_rx;

  // ngtcp2 callbacks (static trampolines live in conn.cpp).
  int on_handshake_completed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data, std::size_t len);
  int on_stream_open(std::int64_t sid);
  int on_stream_close(std::uint32_t flags, std::int64_t sid, std::uint64_t code);
  int on_stream_reset(std::int64_t sid, std::uint64_t code);
  int on_stream_stop_sending(std::int64_t sid, std::uint64_t code);
  int on_acked_stream_data(std::int64_t sid, std::uint64_t offset, std::uint64_t len);
  int on_extend_max_local_streams(bool bidi);
  int on_extend_max_stream_data(std::int64_t sid);
  int on_recv_datagram(const std::uint8_t* data, std::size_t len);
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);

  bool is_handshaking_locked() const { return state_ == State::handshaking; }
  std::string remote_endpoint_locked() const { return to_text(remote_.endpoint()); }
  std::vector<std::string> cids;  // connection ids routed to this connection (server)

 private:
  friend ngtcp2_conn* get_conn_from_ref(ngtcp2_crypto_conn_ref* ref);
  ngtcp2_callbacks callbacks(bool server);
  void setup_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_tstamp now);
  std::shared_ptr<StreamState> stream_for_locked(std::int64_t sid, bool create_remote);
  Stream make_stream_locked(std::shared_ptr<StreamState> st);
  void mark_ready_locked(StreamState& st);
  void handle_error_locked(int rv, ngtcp2_tstamp now);
  void after_call_locked();
  void enter_closed_locked(State next, Error e, ngtcp2_tstamp deadline);
  void finalize_locked();
  void wake_all_locked();
  void consume_locked(StreamState& st, std::size_t n);
  void free_acked_locked(StreamState& st, std::uint64_t acked_to);
  bool write_one_packet_locked(ngtcp2_tstamp now, std::uint8_t* buf, std::size_t cap, std::size_t& out_len,
                               unsigned gen, bool prefer_datagrams);
  // One packet under construction: ngtcp2 may ask for more frames (WRITE_MORE) into the same buffer.
  struct PacketWrite {
    ngtcp2_tstamp now;
    std::uint8_t* buf;
    std::size_t cap;
    ngtcp2_path_storage ps{};
    ngtcp2_pkt_info pi{};
    std::size_t written = 0;
  };
  // again: add the next frame to the same packet; done: the packet is complete (written may be 0: nothing to
  // send); failed: a fatal error closed the connection.
  enum class Step { again, done, failed };
  Step write_datagram_locked(PacketWrite& w);
  Step write_stream_locked(PacketWrite& w, StreamState& st, unsigned gen);
  Step write_control_locked(PacketWrite& w);
  std::shared_ptr<StreamState> next_ready_stream_locked(unsigned gen);
  void drop_front_datagram_locked();
  void send_locked(const std::uint8_t* data, std::size_t len);
  void on_timer(std::uint64_t gen);
  Error tls_failure_locked();

  std::shared_ptr<Endpoint> ep_;
  const bool server_;
  TransportConfig cfg_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t client_cred_ = nullptr;  // owned by a client connection
  ngtcp2_crypto_conn_ref conn_ref_{};
  Addr local_, remote_;
  std::string alpn_wanted_, server_name_;
  State state_ = State::handshaking;
  std::optional<Error> error_;
  Bytes close_packet_;
  unsigned close_resends_ = 0;
  ngtcp2_tstamp close_deadline_ = UINT64_MAX;
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_at_ = UINT64_MAX;
  std::uint64_t timer_gen_ = 0;
  bool flush_posted_ = false;
  unsigned flush_gen_ = 0;
  std::uint64_t packet_index_ = 0;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> ready_;  // streams with bytes or a FIN to send
  std::deque<Bytes> dgram_out_;
  std::uint64_t next_dgram_id_ = 0;
  unsigned dgram_refusals_ = 0;  // fresh packets in a row that did not take the front datagram
  rt::Sender<Bytes> dgram_tx_;
  rt::Sender<Stream> uni_tx_, bidi_tx_;
  std::int64_t max_remote_bidi_seen_ = -1, max_remote_uni_seen_ = -1;
  std::uint64_t deferred_conn_credit_ = 0;
  std::vector<std::int64_t> deferred_stop_;  // remote streams to stop reading after the current ngtcp2 call
  std::vector<std::shared_ptr<StreamState>> undelivered_;  // incoming streams nobody could take
  Waiters handshake_waiters_, open_bidi_waiters_, open_uni_waiters_, dgram_room_waiters_;
  Stats stats_;
  bool handshake_done_ = false;
  friend class Endpoint;
  friend class ConnHandle;
};

// Owns one UDP socket. A client endpoint serves exactly one connection; a server endpoint routes packets by
// destination connection id and creates connections from valid Initial packets.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(rt::Executor ex, bool server);
  ~Endpoint();
  std::mutex mutex;
  rt::Executor executor;
  udp::socket socket;
  const bool server;
  Addr local;

  std::optional<Error> open(const udp::endpoint& bind_to, const udp::endpoint* connect_to);
  void start_receive_locked();
  // Sends one UDP datagram; false when the socket is full (the packet is then queued until writable).
  bool send_locked(const std::uint8_t* data, std::size_t len, const Addr& to);
  // Sends len bytes holding packets of seg bytes each (the last may be shorter) as one segmented (GSO) send
  // where the kernel supports it, else packet by packet.
  void send_batch_locked(const std::uint8_t* data, std::size_t len, std::size_t seg, const Addr& to);
  bool blocked() const { return !queued_.empty(); }
  void want_writable_locked(std::shared_ptr<Conn> c);
  void shutdown_locked();  // stops receiving and closes the socket
  void connection_finished_locked(Conn* c);

  // Client: weak, so a connection in its closing period is owned by its timer alone and no cycle outlives
  // a stopped io_context.
  std::weak_ptr<Conn> client_conn;
  // Server.
  std::unordered_map<std::string, std::shared_ptr<Conn>> routes;
  gnutls_certificate_credentials_t server_cred = nullptr;
  std::optional<ServerConfig> server_config;
  rt::Sender<Connection> accept_tx;
  bool closed = false;

 private:
  void on_readable(error_code ec);
  void on_writable(error_code ec);
  void dispatch_server_locked(const std::uint8_t* data, std::size_t len, const Addr& from, ngtcp2_tstamp now,
                              std::vector<std::shared_ptr<Conn>>& touched);
  std::deque<Packet> queued_;
  bool write_wait_ = false;
  bool gso_ = true;  // cleared when the kernel refuses segmented sends
  bool read_wait_ = false;
  std::vector<std::weak_ptr<Conn>> writable_waiters_;
  std::vector<std::uint8_t> rx_buf_;
};

class ConnHandle {
 public:
  explicit ConnHandle(std::shared_ptr<Conn> c);
  ~ConnHandle();
  std::shared_ptr<Conn> conn;
  Source<Bytes> datagrams;
  Source<Stream> uni, bidi;
};

class StreamHandle {
 public:
  StreamHandle(std::shared_ptr<Conn> c, std::shared_ptr<StreamState> s) : conn(std::move(c)), st(std::move(s)) {}
  ~StreamHandle();
  std::shared_ptr<Conn> conn;
  std::shared_ptr<StreamState> st;
};

class ListenerHandle {
 public:
  ListenerHandle(std::shared_ptr<Endpoint> ep, rt::Receiver<Connection> rx);
  ~ListenerHandle();
  std::shared_ptr<Endpoint> ep;
  Source<Connection> incoming;
};

// Closes every connection of a server endpoint with code 0 and stops listening.
void close_listener(const std::shared_ptr<Endpoint>& ep);

// TLS helpers (tls.cpp).
std::optional<Error> load_client_credentials(gnutls_certificate_credentials_t* out,
                                             const std::optional<std::string>& extra_ca);
std::optional<Error> load_server_credentials(gnutls_certificate_credentials_t* out, const std::string& cert,
                                             const std::string& key);
std::string tls_alert_name(std::uint8_t alert);
std::string verify_status_text(gnutls_session_t s);
void fill_random(void* dst, std::size_t len);

// Posts h(error_code{}) after every waiter in the list is taken.
void wake(Waiters& w);

// Parks the calling coroutine on one of owner's waiter lists while still_wait() holds (checked under the
// lock). Cancellation throws operation_aborted.
template <class Owner, class Pred>
awaitable<void> park(std::shared_ptr<Owner>* owner, Waiters Owner::*list, Pred* still_wait) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [owner, list, still_wait](auto handler) {
        auto& o = *owner;
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock l(o->mutex);
        if (!(*still_wait)()) {
          l.unlock();
          rt::detail::post_completion(std::move(handler), {});
          return;
        }
        auto id = ((*o).*list).add(std::move(handler));
        rt::detail::connect_cancellation<>(slot, o, id, [list](Owner& s) -> Waiters& { return s.*list; });
      },
      asio::use_awaitable);
}

}  // namespace lv::quic::detail
