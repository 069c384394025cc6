// The operations a connection's user calls: opening and releasing streams, datagrams, reads and writes, the
// connection's state. See endpoint.hpp for the locking rule.
#include "quic/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lv::quic::detail {

void Conn::release_connection() {
  // The local copies of this connection and its endpoint keep both alive while the lock is taken
  // and released, whatever close_locked does to other references; the close carries code 0 and an
  // empty reason.
  auto keep = shared_from_this();
  auto ep = ep_;
  std::lock_guard l(mutex);
  close_locked(0, "");
}

void Conn::release_stream(const std::shared_ptr<StreamState>& st) {
  auto keep = shared_from_this();
  auto ep = ep_;
  std::lock_guard l(mutex);
  release_stream_locked(st);
}

// Does its work once per stream, guarded by released. On a live connection it drops unread data
// and returns its connection credit, asks the peer to stop sending if reading is still open,
// queues a FIN for an unfinished write side and returns one stream of credit for a peer-opened
// stream; schedule_flush_locked then sends the resulting frames. On a closed connection only the
// buffered data is dropped.
void Conn::release_stream_locked(const std::shared_ptr<StreamState>& st) {
  if (st->released) return;
  st->released = true;
  if (state_ != State::handshaking && state_ != State::open) {
    st->rx.clear();
    return;
  }
  if (st->can_read()) {
    // rx.clear returns the number of bytes discarded; the reader never consumed them, so the
    // connection window grows by that amount here. For example, 3000 unread bytes give the peer
    // 3000 more bytes of connection credit.
    if (auto dropped = st->rx.clear(); dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
    // Skipped when the peer already finished or reset the stream, or the stream is closed. Code 0
    // is the application error code that goes out with STOP_SENDING.
    if (!st->rx_fin && !st->rx_reset && !st->rx_stopped && !st->closed)
      ngtcp2_conn_shutdown_stream_read(conn_, st->id, 0);
    st->rx_stopped = true;
  }
  // The FIN leaves through the ready list like data, so it follows any bytes still unsent.
  if (st->can_write() && !st->fin_queued && !st->tx_reset && !st->closed) {
    st->fin_queued = true;
    mark_ready_locked(*st);
  }
  if (!st->local && !st->credit_returned) {
    // Exactly once per peer-opened stream, whether or not ngtcp2 reports it closed.
    st->credit_returned = true;
    if (st->bidi)
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
  schedule_flush_locked();
}

// Opens a stream without waiting. blocked is set only when the peer's stream limit refused it,
// which open treats as a reason to wait rather than a failure.
Result<Stream> Conn::try_open(bool bidi, bool& blocked) {
  std::lock_guard l(mutex);
  if (state_ != State::open) return close_error_or_default();
  std::int64_t sid = -1;
  int rv =
      bidi ? ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &sid, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    blocked = true;
    return Error{ErrorKind::busy, "Stream limit reached"};
  }
  if (rv != 0) return Error{ErrorKind::transport, fmt::format("Cannot open a stream: {}", ngtcp2_strerror(rv))};
  // Registered in streams_ before its handle is built.
  auto st = std::make_shared<StreamState>(mutex, sid, true, bidi);
  streams_[sid] = st;
  return make_stream_locked(std::move(st));
}

// Retries try_open until it returns anything but the limit error. Between tries it parks on the
// waiter list for the stream kind; still_wait holds while the connection is open and no stream of
// that kind is left.
awaitable<Result<Stream>> Conn::open(bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    bool blocked = false;
    auto r = try_open(bidi, blocked);
    if (!blocked) co_return r;
    auto still_wait = [this, bidi] {
      return state_ == State::open &&
             (bidi ? ngtcp2_conn_get_streams_bidi_left(conn_) : ngtcp2_conn_get_streams_uni_left(conn_)) == 0;
    };
    co_await park(&self, bidi ? &Conn::open_bidi_waiters_ : &Conn::open_uni_waiters_, &still_wait);
  }
}

// The largest payload that fits both limits: the peer's max_datagram_frame_size less 5 bytes of
// frame overhead, and the path's UDP payload less kDatagramOverhead. A peer limit of 1000 gives
// 995 unless the path allows less. It is 0 when the connection is not open or the peer's limit
// leaves no room.
std::size_t Conn::max_datagram_payload_locked() {
  if (!conn_ || state_ != State::open) return 0;
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size <= 5) return 0;
  auto path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Keeps the unsigned subtraction from wrapping on a very small path.
  auto by_path = path_max > kDatagramOverhead ? path_max - kDatagramOverhead : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(rp->max_datagram_frame_size - 5, by_path));
}

std::size_t Conn::max_datagram_payload() {
  std::lock_guard l(mutex);
  return max_datagram_payload_locked();
}

// Oversize data fails at once with too_large and is counted as dropped. A full queue sets full
// instead, so send_datagram knows to wait. The queue bound is at least 1 even when configured as
// 0.
Result<void> Conn::queue_datagram(std::span<const std::uint8_t> data, bool& full) {
  std::lock_guard l(mutex);
  if (state_ != State::open) return close_error_or_default();
  auto limit = max_datagram_payload_locked();
  if (data.size() > limit) {
    ++stats_.datagrams_dropped_tx;
    return Error{ErrorKind::too_large,
                 fmt::format("Datagram of {} bytes exceeds the limit of {}", data.size(), limit)};
  }
  if (dgram_out_.size() >= std::max<std::size_t>(1, cfg_.datagram_send_queue)) {
    full = true;
    return Error{ErrorKind::busy, "Datagram queue full"};
  }
  dgram_out_.emplace_back(data.begin(), data.end());
  schedule_flush_locked();
  return {};
}

// Waits on dgram_room_waiters_, which the send path wakes each time a datagram leaves the queue,
// whether it was sent or dropped.
awaitable<Result<void>> Conn::send_datagram(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  for (;;) {
    bool full = false;
    auto r = queue_datagram(data, full);
    if (!full) co_return r;
    auto still_wait = [this] {
      return state_ == State::open && dgram_out_.size() >= std::max<std::size_t>(1, cfg_.datagram_send_queue);
    };
    co_await park(&self, &Conn::dgram_room_waiters_, &still_wait);
  }
}

// Called after the reader has taken n bytes. It grants n more bytes at stream level and at
// connection level; a closed stream only grows the connection window. The flush sends the window
// updates.
void Conn::consume_locked(StreamState& st, std::size_t n) {
  if (state_ != State::open || n == 0) return;
  if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush_locked();
}

// Buffered data is handed out before any end, reset or close is reported, so bytes that arrived
// before a FIN are still delivered.
awaitable<Result<std::size_t>> Conn::read_some(std::shared_ptr<StreamState> st, std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard l(mutex);
      if (!st->can_read()) co_return Error{ErrorKind::config, "This stream cannot be read"};
      if (st->rx.size() > 0 && !buf.empty()) {
        const std::size_t n = st->rx.take(buf);
        consume_locked(*st, n);
        co_return n;
      }
      // The end states are checked in a fixed order: peer reset, peer finish, local stop,
      // connection closed.
      if (st->rx_reset)
        co_return Error{ErrorKind::stream_reset, fmt::format("Stream reset by peer (code {})", st->rx_code),
                        st->rx_code, true};
      if (st->rx_fin) co_return Error{ErrorKind::stream_end, "Stream finished by peer"};
      if (st->rx_stopped) co_return Error{ErrorKind::stream_reset, "Stream reset locally"};
      if (state_ != State::open && state_ != State::handshaking) co_return close_error_or_default();
    }
    auto still_wait = [this, &st] {
      return st->rx.size() == 0 && !st->rx_fin && !st->rx_reset && !st->rx_stopped &&
             (state_ == State::open || state_ == State::handshaking);
    };
    co_await park(&st, &StreamState::readers, &still_wait);
  }
}

// Appends data in chunks so that unacknowledged bytes stay under write_high_water, then parks on
// writers until acknowledgements make room. With hw 1000, 400 unacked and 1500 bytes to write, the
// first chunk is 600 bytes. done survives waits, so each byte is appended once. An error after a
// wait leaves the chunks already appended queued.
awaitable<Result<void>> Conn::write_all(std::shared_ptr<StreamState> st, std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  std::size_t done = 0;
  const auto hw = std::max<std::size_t>(1, cfg_.write_high_water);
  for (;;) {
    {
      std::lock_guard l(mutex);
      if (!st->can_write()) co_return Error{ErrorKind::config, "This stream cannot be written"};
      if (state_ != State::open) co_return close_error_or_default();
      if (st->tx_reset)
        co_return Error{ErrorKind::stream_reset, fmt::format("Stream stopped (code {})", st->tx_code), st->tx_code,
                        true};
      // Data after a FIN is refused, whether finish or release_stream queued it.
      if (st->fin_queued) co_return Error{ErrorKind::config, "Stream already finished"};
      bool appended = false;
      while (done < data.size()) {
        auto unacked = st->tx.unacked();
        if (unacked >= hw) break;
        auto n = std::min<std::size_t>(hw - unacked, data.size() - done);
        st->tx.append(data.subspan(done, n));
        done += n;
        appended = true;
      }
      if (appended) {
        mark_ready_locked(*st);
        schedule_flush_locked();
      }
      if (done == data.size()) co_return Result<void>();
    }
    auto still_wait = [this, &st, hw] { return state_ == State::open && !st->tx_reset && st->tx.unacked() >= hw; };
    co_await park(&st, &StreamState::writers, &still_wait);
  }
}

Result<void> Conn::finish(const std::shared_ptr<StreamState>& st) {
  std::lock_guard l(mutex);
  if (!st->can_write()) return Error{ErrorKind::config, "This stream cannot be written"};
  if (state_ != State::open) return close_error_or_default();
  if (st->tx_reset) return Error{ErrorKind::stream_reset, "Stream stopped", st->tx_code, true};
  // A second finish returns success without change.
  if (!st->fin_queued) {
    st->fin_queued = true;
    mark_ready_locked(*st);
    schedule_flush_locked();
  }
  return {};
}

// Acts on both directions at once. ngtcp2 is told unless the stream is closed, the local sides are
// marked so that later reads and writes fail, the connection credit of unread data is returned,
// and both waiter lists are woken to see the new state.
void Conn::reset(const std::shared_ptr<StreamState>& st, std::uint64_t code) {
  std::lock_guard l(mutex);
  if (state_ != State::open) return;
  if (!st->closed) ngtcp2_conn_shutdown_stream(conn_, st->id, code);
  if (st->can_write() && !st->tx_reset) {
    st->tx_reset = true;
    st->tx_code = code;
  }
  if (st->can_read() && !st->rx_stopped) {
    if (auto dropped = st->rx.clear(); dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
    st->rx_stopped = true;
  }
  wake(st->readers);
  wake(st->writers);
  schedule_flush_locked();
}

awaitable<Result<void>> Conn::wait_handshake() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard l(mutex);
      if (state_ == State::open) co_return Result<void>();
      if (state_ != State::handshaking) co_return close_error_or_default();
    }
    auto still_wait = [this] { return state_ == State::handshaking; };
    co_await park(&self, &Conn::handshake_waiters_, &still_wait);
  }
}

bool Conn::is_closed() {
  std::lock_guard l(mutex);
  return state_ != State::open && state_ != State::handshaking;
}

std::optional<Error> Conn::close_error() {
  std::lock_guard l(mutex);
  return error_;
}

Error Conn::close_error_or_default() {
  // Callers may or may not hold the lock; error_ is written once under it before any waiter can see a
  // closed state, and is never changed afterwards.
  if (error_) return *error_;
  return Error{ErrorKind::transport, "Connection is not established"};
}

std::string Conn::alpn() {
  std::lock_guard l(mutex);
  // Empty without a TLS session, before the handshake completes, or when no protocol was
  // negotiated. The string copies the bytes out of the session's datum.
  if (!tls_ || !handshake_done_) return {};
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(tls_, &d) != 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

udp::endpoint Conn::remote_endpoint() {
  std::lock_guard l(mutex);
  return remote_.endpoint();
}

udp::endpoint Conn::local_endpoint() {
  std::lock_guard l(mutex);
  return local_.endpoint();
}

Stats Conn::stats() {
  std::lock_guard l(mutex);
  return stats_;
}

}  // namespace lv::quic::detail
