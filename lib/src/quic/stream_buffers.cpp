/*
 * Holds a stream's received bytes and its outgoing bytes. RecvBuffer keeps each delivered piece as
 * its own copy and reads across pieces through an offset into the front piece. SendBuffer copies
 * bytes into fixed-size chunks and tracks the next unsent byte as a chunk index plus an offset.
 * ack() frees whole chunks from the front and moves that index down. Callers append, read
 * unsent(), report with advance() what ngtcp2 took, then ack().
 */
#include "quic/stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace lv::quic::detail {

void RecvBuffer::push(const std::uint8_t* data, std::size_t len) {
  // Skipping empty input keeps every stored piece non-empty.
  if (len == 0) return;
  pieces_.emplace_back(data, data + len);
  buffered_ += len;
}

std::size_t RecvBuffer::take(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size() && !pieces_.empty()) {
    auto& front = pieces_.front();
    // Copies what fits in out or what is left of the front piece, whichever is smaller. With 10
    // bytes of room and a front piece of 4 unread bytes, 4 are copied and the loop moves on to the
    // next piece.
    auto count = std::min(out.size() - n, front.size() - front_off_);
    std::memcpy(out.data() + n, front.data() + front_off_, count);
    n += count;
    front_off_ += count;
    if (front_off_ == front.size()) {
      pieces_.pop_front();
      front_off_ = 0;
    }
  }
  buffered_ -= n;
  return n;
}

std::size_t RecvBuffer::clear() {
  auto dropped = buffered_;
  pieces_.clear();
  front_off_ = buffered_ = 0;
  return dropped;
}

void SendBuffer::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A new chunk starts only when the last one is full. With 64 KiB chunks, appending 100 KiB to
    // an empty buffer fills one chunk and puts 36,864 bytes in a second.
    if (chunks_.empty() || chunks_.back().size == chunk_size_)
      chunks_.push_back(Chunk{std::make_unique<std::uint8_t[]>(chunk_size_), 0});
    auto& back = chunks_.back();
    auto count = std::min(data.size(), chunk_size_ - back.size);
    std::memcpy(back.data.get() + back.size, data.data(), count);
    back.size += count;
    end_ += count;
    data = data.subspan(count);
  }
}

std::size_t SendBuffer::unsent(std::span<std::span<const std::uint8_t>> out) const {
  std::size_t n = 0;
  for (auto idx = cursor_idx_, off = cursor_off_; idx < chunks_.size() && n < out.size(); ++idx, off = 0) {
    const auto& c = chunks_[idx];
    if (off < c.size) out[n++] = {c.data.get() + off, c.size - off};
  }
  return n;
}

void SendBuffer::advance(std::size_t n) {
  sent_ += n;
  while (n > 0) {
    auto& c = chunks_[cursor_idx_];
    auto count = std::min(n, c.size - cursor_off_);
    cursor_off_ += count;
    n -= count;
    // The cursor stops at the end of the last chunk instead of stepping past it. Bytes appended to
    // that chunk later are then offered from cursor_off_.
    if (cursor_off_ == c.size && cursor_idx_ + 1 < chunks_.size()) {
      ++cursor_idx_;
      cursor_off_ = 0;
    }
  }
}

void SendBuffer::ack(std::uint64_t acked_to) {
  acked_ = std::max(acked_, acked_to);
  // Frees only chunks lying wholly below acked_. With base 0, 64 KiB chunks and acked_to 70,000,
  // the first chunk goes, base becomes 65,536 and the second chunk stays.
  while (!chunks_.empty() && chunks_.front().size > 0 && base_ + chunks_.front().size <= acked_) {
    base_ += chunks_.front().size;
    chunks_.pop_front();
    if (cursor_idx_ > 0)
      --cursor_idx_;
    else
      cursor_off_ = 0;
  }
}

void SendBuffer::drop_all() {
  chunks_.clear();
  cursor_idx_ = cursor_off_ = 0;
}

}  // namespace lv::quic::detail
