// A stream's byte bookkeeping, kept apart from ngtcp2 so it can be checked on its own: what arrived and was not
// read yet, and what was queued and not yet acknowledged. Not thread-safe; the connection's lock guards both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace lv::quic::detail {

// Bytes delivered by ngtcp2 and not yet read, in the pieces they arrived in.
class RecvBuffer {
 public:
  void push(const std::uint8_t* data, std::size_t len);
  // Copies up to out.size() bytes in arrival order and drops them; returns how many.
  std::size_t take(std::span<std::uint8_t> out);
  // Drops everything still buffered; returns how many bytes that was.
  std::size_t clear();
  std::size_t size() const { return buffered_; }

 private:
  std::deque<std::vector<std::uint8_t>> pieces_;
  std::size_t front_off_ = 0;  // bytes of the front piece already read
  std::size_t buffered_ = 0;
};

// Bytes queued for sending. Stream offsets [base, end) are held in fixed-size chunks whose bytes never move:
// ngtcp2 keeps pointers into them until they are acknowledged. sent() marks how far ngtcp2 has taken them.
class SendBuffer {
 public:
  static constexpr std::size_t default_chunk_size = 64 * 1024;
  explicit SendBuffer(std::size_t chunk_size = default_chunk_size) : chunk_size_(chunk_size) {}

  void append(std::span<const std::uint8_t> data);
  // Up to out.size() contiguous pieces of what ngtcp2 has not taken yet, in order; returns how many were set.
  std::size_t unsent(std::span<std::span<const std::uint8_t>> out) const;
  // ngtcp2 took n more bytes (n never exceeds what unsent() offered).
  void advance(std::size_t n);
  // Everything below offset acked_to is acknowledged: chunks wholly below it are freed.
  void ack(std::uint64_t acked_to);
  // The stream closed: the bytes go, the offsets stay as they were.
  void drop_all();

  std::uint64_t end() const { return end_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acked() const { return acked_; }
  std::uint64_t unacked() const { return end_ - acked_; }
  bool has_unsent() const { return sent_ < end_; }
  std::size_t chunks() const { return chunks_.size(); }

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };
  std::size_t chunk_size_;
  std::deque<Chunk> chunks_;
  std::uint64_t base_ = 0, end_ = 0, sent_ = 0, acked_ = 0;
  std::size_t cursor_idx_ = 0, cursor_off_ = 0;  // where sent_ lies within chunks_
};

}  // namespace lv::quic::detail
