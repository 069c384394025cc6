// MessagePack helpers private to the relay module: exact validation of untrusted bytes, and the wording used to
// describe a value in error texts.
#pragma once

#include <msgpuck.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace lv::relay::wire {

// Larger inputs are refused before validation; relay messages are far smaller (QUIC streams cap them at 1 MB),
// and the bound keeps every element count well inside 32 bits for msgpuck's walking helpers.
inline constexpr std::size_t max_message_bytes = std::size_t{1} << 26;

// The end of the first MessagePack value in [p, end), or nullptr when it is truncated or malformed. Unlike
// mp_check, which sums element counts in a 32-bit int, a header claiming more elements than bytes remain is
// refused, so a validated value can be walked with mp_next and mp_decode_* without further bounds checks.
const char* value_end(const char* p, const char* end);

// The end of the value at p, like value_end, with scalars and short strings stepped over inline.
inline const char* skip_value(const char* p, const char* end) {
  if (p >= end) return nullptr;
  auto c = static_cast<std::uint8_t>(*p);
  int hint = mp_parser_hint[c];
  if (hint >= 0 && c != 0xc1)
    return static_cast<std::size_t>(hint) < static_cast<std::size_t>(end - p) ? p + 1 + hint : nullptr;
  return value_end(p, end);
}

// "integer 7", "float 300.0", "string \"quote\"", "array of 3 elements", ... for a validated value at p.
std::string describe(const char* p);

// The bytes as a double-quoted, escaped text, cut after 40 bytes with "...".
std::string preview(const char* s, std::size_t len);

bool valid_utf8_slow(const char* s, std::size_t len);

// Short ASCII texts (symbols, sides, exchange codes) are settled inline.
inline bool valid_utf8(const char* s, std::size_t len) {
  if (len <= 16) {
    unsigned char any = 0;
    for (std::size_t i = 0; i < len; ++i) any |= static_cast<unsigned char>(s[i]);
    if (any < 0x80) return true;
  }
  return valid_utf8_slow(s, len);
}

}  // namespace lv::relay::wire
