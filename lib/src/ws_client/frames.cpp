/*
 * Turns received bytes into WebSocket messages and builds masked client frames. The reader keeps
 * one byte buffer with a consumed front (begin_) and a filled end (end_). Callers either write
 * into prepare() and then commit(), or hand bytes to append(), and then call next() until it
 * returns nothing. next() checks each header, and returns control frames and single-frame messages
 * as views into the buffer. It gathers fragments in a separate vector until the final frame, and
 * stores the first protocol error, which it returns on every later call.
 */
#include "ws_client/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace lv::ws_client {

// Moves unconsumed bytes to the front only when something was consumed and either nothing is left
// or the free tail is too short. This move is why earlier payload views stop being valid.
std::span<std::uint8_t> FrameReader::prepare(std::size_t n) {
  // Whatever was consumed at the front is reclaimed first, so the buffer does not grow with the stream.
  if (begin_ > 0 && (begin_ == end_ || buf_.size() - end_ < n)) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return {buf_.data() + end_, buf_.size() - end_};
}

// Clamped to the buffer size, so committing more than was prepared cannot move end_ past the data.
void FrameReader::commit(std::size_t n) { end_ = std::min(end_ + n, buf_.size()); }

void FrameReader::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::optional<Incoming> FrameReader::fail(std::string text) {
  error_ = std::move(text);
  return Incoming{Incoming::Kind::error, {}, *error_};
}

// Each pass decodes one frame starting at begin_. Header fields are read only once enough bytes
// are present, and nothing is consumed until the whole frame has arrived.
std::optional<Incoming> FrameReader::next() {
  if (error_) return Incoming{Incoming::Kind::error, {}, *error_};
  for (;;) {
    const std::uint8_t* p = buf_.data() + begin_;
    const std::size_t have = end_ - begin_;
    if (have < 2) return std::nullopt;
    const bool fin = (p[0] & 0x80) != 0;
    // Any set RSV bit is a protocol error for this reader.
    if ((p[0] & 0x70) != 0) return fail("WebSocket frame with reserved bits set");
    const auto op = static_cast<Opcode>(p[0] & 0x0f);
    if ((p[1] & 0x80) != 0) return fail("WebSocket frame from the server is masked");
    std::uint64_t len = p[1] & 0x7f;
    std::size_t header = 2;
    // Extended lengths: 126 means a 16-bit length follows and 127 a 64-bit one, so the bytes 0x01
    // 0x00 after 126 give 256.
    if (len == 126) {
      if (have < 4) return std::nullopt;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (len == 127) {
      if (have < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      header = 10;
    }
    const bool control = (static_cast<std::uint8_t>(op) & 0x08) != 0;
    switch (op) {
      case Opcode::continuation:
      case Opcode::text:
      case Opcode::binary:
      case Opcode::close:
      case Opcode::ping:
      case Opcode::pong:
        break;
      default:
        return fail(fmt::format("WebSocket frame with unknown opcode {}", static_cast<int>(op)));
    }
    if (control && (!fin || len > 125)) return fail("WebSocket control frame fragmented or too long");
    // Checked before the payload arrives, so an oversized frame fails without being buffered; data
    // frames also count the bytes already gathered from earlier fragments.
    if (len > max_message_ || (!control && fragments_.size() + len > max_message_))
      return fail("WebSocket message too big");
    if (have - header < len) return std::nullopt;  // the frame is not all here yet

    std::span<const std::uint8_t> payload(p + header, static_cast<std::size_t>(len));
    // The front moves past the frame, but payload still points into buf_, which is not compacted
    // until the next prepare().
    begin_ += header + static_cast<std::size_t>(len);
    if (control) {
      auto kind = op == Opcode::close  ? Incoming::Kind::close
                  : op == Opcode::ping ? Incoming::Kind::ping
                                       : Incoming::Kind::pong;
      return Incoming{kind, payload, {}};
    }
    if (op == Opcode::continuation) {
      if (!fragmented_) return fail("WebSocket continuation frame without a message to continue");
    } else if (fragmented_) {
      return fail("WebSocket data frame inside a fragmented message");
    }
    // An unfragmented message is returned as a view into the buffer, with no copy.
    if (fin && !fragmented_) {
      return Incoming{op == Opcode::text ? Incoming::Kind::text : Incoming::Kind::binary, payload, {}};
    }
    if (!fragmented_) fragmented_ = op;
    fragments_.insert(fragments_.end(), payload.begin(), payload.end());
    // A non-final fragment is absorbed and the loop decodes the next frame at once; control frames
    // that arrive between fragments are still returned on their own.
    if (!fin) continue;
    auto kind = *fragmented_ == Opcode::text ? Incoming::Kind::text : Incoming::Kind::binary;
    fragmented_.reset();
    // The reassembled message lives in fragments_ until the next call; the buffer's front is reclaimed then.
    whole_.swap(fragments_);
    fragments_.clear();
    return Incoming{kind, whole_, {}};
  }
}

// Always sets FIN and the mask bit. The length takes 7, 16 or 64 bits depending on size, so 300
// bytes gives 0xFE 0x01 0x2C. Then come the four key bytes big-endian, then the payload XOR-ed
// with key byte i % 4.
std::string client_frame(Opcode op, std::string_view payload, std::uint32_t mask_key) {
  std::string out;
  // 14 is the largest header: 2 bytes, 8 bytes of length and 4 of mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(op)));
  const auto n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  const std::uint8_t mask[4] = {static_cast<std::uint8_t>(mask_key >> 24),
                                static_cast<std::uint8_t>(mask_key >> 16), static_cast<std::uint8_t>(mask_key >> 8),
                                static_cast<std::uint8_t>(mask_key)};
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
  return out;
}

}  // namespace lv::ws_client
