// QUIC connections (client and server) on an Asio UDP socket with TLS 1.3: datagrams, bidirectional and
// unidirectional streams with back-pressure, close codes. Every member of every type here is thread-safe.
#pragma once

#include "quic/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::quic {

using Bytes = std::vector<std::uint8_t>;
using udp = boost::asio::ip::udp;
template <class T>
using awaitable = boost::asio::awaitable<T>;

namespace detail {
class Conn;
class ConnHandle;
class StreamHandle;
class ListenerHandle;
}  // namespace detail

struct TransportConfig {
  std::chrono::milliseconds idle_timeout{30'000};  // no keep-alive is ever sent
  std::chrono::milliseconds handshake_timeout{10'000};
  std::size_t datagram_receive_buffer = 1024;  // unread datagrams kept; later ones are dropped and counted
  std::size_t datagram_send_queue = 256;       // datagrams waiting for the congestion window
  std::uint64_t max_incoming_streams = 100;    // peer-opened streams of each kind not yet released by us
  std::uint64_t stream_window = 2u << 20;      // bytes a peer may send on a stream beyond what we consumed
  std::uint64_t connection_window = 8u << 20;  // the same over all streams
  std::size_t write_high_water = 2u << 20;     // unacknowledged bytes per stream before write_all waits
  // Packets that ask for an acknowledgement before one is sent at once; fewer are acknowledged after the
  // acknowledgement delay (25 ms at most). The protocol's usual value is 2.
  std::size_t ack_threshold = 2;
  // Test knob: sees the index of every packet about to be sent (0, 1, ...); true drops it (simulated loss).
  std::function<bool(std::uint64_t)> drop_outgoing;
};

// A drop_outgoing predicate that loses every n-th packet (n >= 2).
std::function<bool(std::uint64_t)> drop_every(std::uint64_t n);

// The path in LADDERVIEW_EXTRA_CA when set and not empty.
std::optional<std::string> extra_ca_from_environment();

struct ClientConfig {
  std::string alpn;         // the one application protocol offered
  std::string server_name;  // host text: a DNS name (also sent as SNI) or an IP literal matched to IP SANs
  // One extra trusted CA (PEM), added to the system trust store; verification always stays on.
  std::optional<std::string> extra_ca_file = extra_ca_from_environment();
  TransportConfig transport;
};

struct ServerConfig {
  std::string cert_file;          // PEM, leaf first
  std::string key_file;           // PEM
  std::vector<std::string> alpn;  // accepted application protocols, most preferred first
  TransportConfig transport;
  std::size_t accept_backlog = 64;  // established connections waiting for accept(); more are refused
};

struct Stats {
  std::uint64_t packets_sent = 0, packets_received = 0, packets_dropped_by_test_hook = 0;
  std::uint64_t datagrams_sent = 0, datagrams_received = 0;
  std::uint64_t datagrams_dropped_rx = 0;  // arrived while the receive buffer was full
  std::uint64_t datagrams_dropped_tx = 0;  // too large for the path or refused by the peer
};

// A stream's sending side in bytes from its start: queued by write_all, taken into packets, and acknowledged by
// the peer (contiguously from the start). queued - acknowledged is what write_high_water bounds.
struct SendProgress {
  std::uint64_t queued = 0, sent = 0, acknowledged = 0;
};

class Stream {
 public:
  Stream() = default;
  explicit operator bool() const { return h_ != nullptr; }
  std::int64_t id() const;

  // At least one byte into buf once available. Errors: stream_end after the peer's FIN, stream_reset, or the
  // connection's close error. Consuming data is what returns flow-control credit to the peer.
  awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  awaitable<Result<void>> read_exact(std::span<std::uint8_t> buf);
  awaitable<Result<Bytes>> read_exact(std::size_t n);
  // Queues a copy of data; waits while more than write_high_water bytes are unacknowledged.
  awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  Result<void> finish();           // FIN once the queued bytes are out
  void reset(std::uint64_t code);  // abandons both directions with this application code
  SendProgress send_progress() const;

 private:
  friend class detail::Conn;
  explicit Stream(std::shared_ptr<detail::StreamHandle> h) : h_(std::move(h)) {}
  // The last copy going away finishes the sending side, stops an unfinished receiving side and returns the
  // stream's credit to a peer that opened it.
  std::shared_ptr<detail::StreamHandle> h_;
};

// A source of received items for lv::rt::first_ready: ready() when something can be taken or the connection
// has closed; try_take() gives the item, nothing (not ready), or the close error once everything is taken.
template <class T>
class Source {
 public:
  bool ready() const { return rx_.ready(); }
  awaitable<void> wait_ready() { return rx_.wait_ready(); }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return rx_.async_wait_ready(std::forward<Token>(token));
  }
  std::optional<Result<T>> try_take();
  // Moves everything received (at most max items) to the back of out, in order. The close error once the
  // source is closed and nothing is left to take.
  std::optional<Error> try_take_all(std::vector<T>& out, std::size_t max = static_cast<std::size_t>(-1));
  awaitable<Result<T>> receive();

 private:
  friend class detail::ConnHandle;
  friend class detail::ListenerHandle;
  Source(std::shared_ptr<detail::Conn> conn, rt::Receiver<T> rx) : conn_(std::move(conn)), rx_(std::move(rx)) {}
  std::shared_ptr<detail::Conn> conn_;  // whose close error to report; none for a listener
  rt::Receiver<T> rx_;
};

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return h_ != nullptr; }

  Source<Bytes>& datagrams();
  Source<Stream>& incoming_uni();         // unidirectional streams opened by the peer
  Source<Stream>& incoming_bidi();        // bidirectional streams opened by the peer
  awaitable<Result<Stream>> open_bidi();  // waits while the peer's stream limit is reached
  awaitable<Result<Stream>> open_uni();

  // Datagrams are never retransmitted. too_large above max_datagram_payload(); busy when the queue is full.
  Result<void> try_send_datagram(std::span<const std::uint8_t> data);
  awaitable<Result<void>> send_datagram(std::span<const std::uint8_t> data);  // waits for queue room
  std::size_t max_datagram_payload() const;

  // Sends CONNECTION_CLOSE with this application code and reason (once); later calls do nothing.
  void close(std::uint64_t app_code, std::string_view reason);
  bool is_closed() const;
  std::optional<Error> close_error() const;  // why it closed (peer's code and reason, timeout, ...)
  std::string alpn() const;                  // the negotiated application protocol
  udp::endpoint remote_endpoint() const;
  udp::endpoint local_endpoint() const;
  Stats stats() const;

 private:
  friend class detail::Conn;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  // The last copy going away closes the connection with code 0 (streams then fail).
  std::shared_ptr<detail::ConnHandle> h_;
};

// Connects from a fresh UDP socket bound to the wildcard address of remote's family and completes the
// handshake. Cancelling the wait abandons the attempt.
awaitable<Result<Connection>> connect(rt::Executor ex, udp::endpoint remote, ClientConfig config);

class Listener {
 public:
  Listener() = default;
  // Binds (port 0 picks one) and starts serving handshakes at once.
  static Result<Listener> bind(rt::Executor ex, udp::endpoint local, ServerConfig config);
  udp::endpoint local_endpoint() const;
  Source<Connection>& incoming();  // connections whose handshake completed
  awaitable<Result<Connection>> accept() { return incoming().receive(); }
  void close();  // closes every connection with code 0 and stops listening

 private:
  std::shared_ptr<detail::ListenerHandle> h_;  // the last copy going away closes the listener
};

}  // namespace lv::quic
