// The client's side of WebSocket framing without I/O: bytes read from the connection go in, whole messages and
// control frames come out, as many as the bytes hold, so one socket read that carries twenty frames is decoded
// in one go. Frames the client sends are built here too (always masked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::ws_client {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct Incoming {
  enum class Kind { text, binary, ping, pong, close, error };
  Kind kind = Kind::error;
  // The message or control payload; valid until the next call to prepare() or next(). For an error, its text.
  std::span<const std::uint8_t> payload;
  std::string error;
};

class FrameReader {
 public:
  // A message (all its fragments together) larger than this is an error.
  explicit FrameReader(std::size_t max_message = 16u << 20) : max_message_(max_message) {}

  // Room for at least n more bytes at the end of what is held; write into it, then commit() what was written.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  // Bytes already received that were read together with the opening handshake.
  void append(std::span<const std::uint8_t> bytes);

  // The next whole message or control frame, or nothing until more bytes come. After an error every call
  // returns that error again: the connection cannot be read any further.
  std::optional<Incoming> next();

  std::size_t buffered() const { return end_ - begin_; }

 private:
  std::optional<Incoming> fail(std::string text);
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;                // first byte not yet consumed
  std::size_t end_ = 0;                  // one past the last byte received
  std::vector<std::uint8_t> fragments_;  // data of a message whose final frame has not come yet
  std::vector<std::uint8_t> whole_;      // the last reassembled message, handed out by next()
  std::optional<Opcode> fragmented_;     // its opcode
  std::size_t max_message_;
  std::optional<std::string> error_;
};

// One final, masked frame with this payload (control payloads must be at most 125 bytes).
std::string client_frame(Opcode op, std::string_view payload, std::uint32_t mask_key);

}  // namespace lv::ws_client
