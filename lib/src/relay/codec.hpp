// Relay messages as bytes: MessagePack L2Envelope decode and encode, and the per-connection sequence check. Pure
// functions without I/O or runtime dependencies, so they can be fuzzed and benchmarked on their own.
#pragma once

#include "relay/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lv::relay {

// Either an envelope or the reason the bytes are not one, as a sentence for a DEBUG log line.
class DecodeResult {
 public:
  DecodeResult(L2Envelope envelope) : v_(std::in_place_index<0>, std::move(envelope)) {}
  static DecodeResult failure(std::string text) { return DecodeResult(std::in_place_index<1>, std::move(text)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  L2Envelope& value() { return std::get<0>(v_); }
  const L2Envelope& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  friend DecodeResult decode(std::span<const std::uint8_t> bytes);
  template <std::size_t I>
  DecodeResult(std::in_place_index_t<I> i, std::string text) : v_(i, std::move(text)) {}
  DecodeResult() : v_(std::in_place_index<0>) {}
  void set_error(std::string text) { v_.template emplace<1>(std::move(text)); }
  std::variant<L2Envelope, std::string> v_;
};

// Reads one relay message. Never reads outside `bytes`, whatever they hold: the first MessagePack value is
// validated in full before any field is read; bytes after that value are ignored. Thread-safe (no state).
DecodeResult decode(std::span<const std::uint8_t> bytes);

// The envelope as the relay would send it: a map with "seq", "type" as the kind's name, then the kind's fields;
// snapshot rows as maps, an absent LULD indicator left out. decode(encode(e)) gives e back.
std::vector<std::uint8_t> encode(const L2Envelope& envelope);

// Sequence check. `last` is per connection and starts at 0; 0 means "no reference", so a got of 0 switches the
// check off until a non-zero number arrives. Any got, smaller or repeated included, becomes the new last.
struct SequenceGap {
  std::uint64_t missed = 0;
  std::uint64_t last = 0;
  std::uint64_t got = 0;
  friend bool operator==(const SequenceGap&, const SequenceGap&) = default;
};
struct SequenceStep {
  std::uint64_t last = 0;
  std::optional<SequenceGap> gap;
};
constexpr SequenceStep check_sequence(std::uint64_t last, std::uint64_t got) {
  // Written without last + 1 so that a last of 2^64-1 cannot wrap into a bogus gap.
  if (last != 0 && got > last && got - last > 1) return {got, SequenceGap{got - last - 1, last, got}};
  return {got, std::nullopt};
}

}  // namespace lv::relay
