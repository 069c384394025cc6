// The send path of a connection: packets built from queued datagrams and stream data, sent in segmented
// batches. See endpoint.hpp for the locking rule.
#include "quic/endpoint.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace lv::quic::detail {

namespace {

constexpr std::size_t kMaxVecs = 16;        // stream pieces handed to ngtcp2 per packet
constexpr std::size_t kBatchPackets = 64;   // the kernel's limit of segments per send
constexpr std::size_t kBatchBytes = 60000;  // below the 64 KiB UDP datagram limit

}  // namespace

void Conn::schedule_flush_locked() {
  if (flush_posted_ || (state_ != State::handshaking && state_ != State::open)) return;
  flush_posted_ = true;
  asio::post(ep_->executor, [self = shared_from_this()] {
    auto ep = self->ep_;
    std::lock_guard l(self->mutex);
    self->flush_posted_ = false;
    self->flush_locked(now_ns());
    self->arm_timer_locked();
  });
}

void Conn::send_locked(const std::uint8_t* data, std::size_t len) {
  auto index = packet_index_++;
  if (cfg_.drop_outgoing && cfg_.drop_outgoing(index)) {
    ++stats_.packets_dropped_by_test_hook;
    return;
  }
  ++stats_.packets_sent;
  ep_->send_locked(data, len, remote_);
}

void Conn::on_socket_writable_locked() {
  flush_locked(now_ns());
  arm_timer_locked();
}

void Conn::mark_ready_locked(StreamState& st) {
  if (st.in_ready) return;
  st.in_ready = true;
  ready_.push_back(st.id);
}

namespace {
bool has_pending(const StreamState& st) {
  return !st.tx_reset && !st.closed && (st.tx.has_unsent() || (st.fin_queued && !st.fin_sent));
}
}  // namespace

void Conn::flush_locked(ngtcp2_tstamp now) {
  if (!conn_ || (state_ != State::handshaking && state_ != State::open)) return;
  if (ep_->blocked()) {
    ep_->want_writable_locked(shared_from_this());
    return;
  }
  if (++flush_gen_ == 0) ++flush_gen_;
  auto path_max = std::max<std::size_t>(1, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  auto max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_max, 1, 64);
  // Packets of one size go out together in one segmented send (a shorter packet may close a batch).
  std::array<std::uint8_t, kBatchBytes + kPacketBuffer> batch;
  std::size_t used = 0, seg = 0, count = 0;
  auto send_batch = [&] {
    if (count > 0) ep_->send_batch_locked(batch.data(), used, seg, remote_);
    stats_.packets_sent += count;
    used = count = 0;
  };
  for (std::size_t i = 0; i < max_packets; ++i) {
    std::size_t n = 0;
    if (!write_one_packet_locked(now, batch.data() + used, kPacketBuffer, n, flush_gen_, (packet_index_ & 1) == 0))
      return;
    if (n == 0) break;
    auto index = packet_index_++;
    if (cfg_.drop_outgoing && cfg_.drop_outgoing(index)) {
      ++stats_.packets_dropped_by_test_hook;
      continue;  // overwritten by the next packet
    }
    if (count > 0 && n > seg) {
      // Larger than the batch's segments: send the batch, then start a new one with this packet.
      Bytes pending(batch.data() + used, batch.data() + used + n);
      send_batch();
      std::memcpy(batch.data(), pending.data(), n);
    }
    if (count == 0) seg = n;
    used += n;
    ++count;
    if (n < seg || count == kBatchPackets || used + kPacketBuffer > kBatchBytes) send_batch();
    if (ep_->blocked()) {
      send_batch();
      ep_->want_writable_locked(shared_from_this());
      break;
    }
  }
  send_batch();
  if (ep_->blocked()) ep_->want_writable_locked(shared_from_this());
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

// Builds one packet, coalescing datagrams and stream data (alternating which goes first per packet so neither
// starves the other). Returns false after a fatal error, which has already closed the connection.
bool Conn::write_one_packet_locked(ngtcp2_tstamp now, std::uint8_t* buf, std::size_t cap, std::size_t& out,
                                   unsigned gen, bool prefer_datagrams) {
  PacketWrite w{now, buf, cap};
  ngtcp2_path_storage_zero(&w.ps);
  const auto path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const auto* remote_params = ngtcp2_conn_get_remote_transport_params(conn_);
  const std::uint64_t peer_dgram_max = remote_params ? remote_params->max_datagram_frame_size : 0;
  const bool datagrams_allowed = handshake_done_;

  for (;;) {
    // Oversize datagrams are dropped here; left queued they would block every packet behind them.
    while (!dgram_out_.empty() && (dgram_out_.front().size() + kDatagramOverhead > path_max ||
                                   dgram_out_.front().size() + 5 > peer_dgram_max)) {
      drop_front_datagram_locked();
    }
    auto st = next_ready_stream_locked(gen);
    const bool have_dgram = datagrams_allowed && !dgram_out_.empty();
    Step step;
    if (have_dgram && (prefer_datagrams || !st))
      step = write_datagram_locked(w);
    else if (st)
      step = write_stream_locked(w, *st, gen);
    else
      step = write_control_locked(w);
    if (step == Step::again) continue;
    out = w.written;
    return step == Step::done;
  }
}

void Conn::drop_front_datagram_locked() {
  dgram_out_.pop_front();
  ++stats_.datagrams_dropped_tx;
  wake(dgram_room_waiters_);
}

// The first stream in the ready list with something to send and not found blocked in this flush; streams with
// nothing left leave the list, blocked ones go to its back.
std::shared_ptr<StreamState> Conn::next_ready_stream_locked(unsigned gen) {
  for (std::size_t k = ready_.size(); k > 0; --k) {
    auto sid = ready_.front();
    auto it = streams_.find(sid);
    if (it == streams_.end() || !has_pending(*it->second)) {
      ready_.pop_front();
      if (it != streams_.end()) it->second->in_ready = false;
      continue;
    }
    if (it->second->skip_flush == gen) {
      ready_.pop_front();
      ready_.push_back(sid);
      continue;
    }
    return it->second;
  }
  return nullptr;
}

Conn::Step Conn::write_datagram_locked(PacketWrite& w) {
  auto& d = dgram_out_.front();
  ngtcp2_vec v{d.data(), d.size()};
  int accepted = 0;
  auto nw = ngtcp2_conn_writev_datagram(conn_, &w.ps.path, &w.pi, w.buf, w.cap, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_dgram_id_++, &v, 1, w.now);
  if (accepted) {
    dgram_out_.pop_front();
    ++stats_.datagrams_sent;
    wake(dgram_room_waiters_);
  }
  if (nw == NGTCP2_ERR_WRITE_MORE) return Step::again;
  if (nw == NGTCP2_ERR_INVALID_ARGUMENT || nw == NGTCP2_ERR_INVALID_STATE) {
    if (!accepted) drop_front_datagram_locked();
    return Step::again;
  }
  if (nw < 0) {
    handle_error_locked(static_cast<int>(nw), w.now);
    return Step::failed;
  }
  // 0 means congestion or pacing: keep the datagram. A packet that went out without it (other frames took the
  // room) is normal, but a datagram refused by several fresh packets in a row never fits.
  if (nw > 0 && !accepted && ++dgram_refusals_ > 3) drop_front_datagram_locked();
  if (accepted) dgram_refusals_ = 0;
  w.written = static_cast<std::size_t>(nw);
  return Step::done;
}

Conn::Step Conn::write_stream_locked(PacketWrite& w, StreamState& st, unsigned gen) {
  std::array<std::span<const std::uint8_t>, kMaxVecs> pieces;
  std::array<ngtcp2_vec, kMaxVecs> vecs;
  const std::size_t nvec = st.tx.unsent(pieces);
  std::size_t total = 0;
  for (std::size_t k = 0; k < nvec; ++k) {
    // ngtcp2 only reads through the pointer; its vector type is simply not const.
    vecs[k] = {const_cast<std::uint8_t*>(pieces[k].data()), pieces[k].size()};
    total += pieces[k].size();
  }
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  const bool with_fin = st.fin_queued && !st.fin_sent && st.tx.sent() + total == st.tx.end();
  if (with_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  ngtcp2_ssize ndatalen = -1;
  auto nw = ngtcp2_conn_writev_stream(conn_, &w.ps.path, &w.pi, w.buf, w.cap, &ndatalen, flags, st.id, vecs.data(),
                                      nvec, w.now);
  if (ndatalen >= 0) {
    st.tx.advance(static_cast<std::size_t>(ndatalen));
    if (with_fin && static_cast<std::size_t>(ndatalen) == total) st.fin_sent = true;
  }
  if (nw == NGTCP2_ERR_WRITE_MORE) return Step::again;
  if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    st.skip_flush = gen;
    return Step::again;
  }
  if (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
    st.tx_reset = true;
    wake(st.writers);
    return Step::again;
  }
  if (nw < 0) {
    handle_error_locked(static_cast<int>(nw), w.now);
    return Step::failed;
  }
  if (nw > 0 && !ready_.empty() && ready_.front() == st.id) {
    ready_.pop_front();  // round robin between streams, one packet each
    ready_.push_back(st.id);
  }
  w.written = static_cast<std::size_t>(nw);
  return Step::done;
}

// No datagram or stream data to go: acknowledgements, flow control, retransmissions and the like.
Conn::Step Conn::write_control_locked(PacketWrite& w) {
  auto nw = ngtcp2_conn_writev_stream(conn_, &w.ps.path, &w.pi, w.buf, w.cap, nullptr,
                                      NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, w.now);
  if (nw < 0) {
    handle_error_locked(static_cast<int>(nw), w.now);
    return Step::failed;
  }
  w.written = static_cast<std::size_t>(nw);
  return Step::done;
}

}  // namespace lv::quic::detail
