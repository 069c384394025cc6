/*
 * Walks untrusted MessagePack with msgpuck's per-byte hint table to find where a value ends,
 * refusing truncated or malformed input. It also turns an already checked value into the short
 * texts that error messages use. describe reads through mp_decode_* and relies on value_end having
 * checked the bytes first. preview escapes raw string bytes for those texts, and valid_utf8_slow
 * checks UTF-8 strictly.
 */
#include "relay/wire.hpp"

#include <msgpuck.h>

#include <charconv>
#include <cstring>

namespace lv::relay::wire {

const char* value_end(const char* p, const char* end) {
  std::uint64_t pending = 1;  // values still to read; every one needs at least its header byte
  while (pending > 0) {
    std::size_t left = static_cast<std::size_t>(end - p);
    // Each pending value needs at least one byte, so a count larger than the bytes left is refused
    // at once, before any element is read. A map32 claiming 2^32-1 entries adds about 8.6 billion
    // to pending, which 64 bits can hold and this check rejects.
    if (pending > left) return nullptr;
    auto c = static_cast<std::uint8_t>(*p++);
    --left;
    --pending;
    int hint = mp_parser_hint[c];
    if (hint >= 0) {  // fixed size: hint bytes follow the header
      // 0xc1 has a hint but is a byte MessagePack never uses, so it is refused like a short read.
      if (c == 0xc1 || static_cast<std::size_t>(hint) > left) return nullptr;
      p += hint;
      continue;
    }
    if (hint > MP_HINT) {  // fixarray or fixmap: -hint values follow
      pending += static_cast<std::uint64_t>(-hint);
      continue;
    }
    auto need = [&](std::size_t n) { return n <= static_cast<std::size_t>(end - p); };
    std::uint64_t skip = 0;
    switch (hint) {
      case MP_HINT_STR_8:
        if (!need(1)) return nullptr;
        skip = mp_load_u8(&p);
        break;
      case MP_HINT_STR_16:
        if (!need(2)) return nullptr;
        skip = mp_load_u16(&p);
        break;
      case MP_HINT_STR_32:
        if (!need(4)) return nullptr;
        skip = mp_load_u32(&p);
        break;
      case MP_HINT_ARRAY_16:
        if (!need(2)) return nullptr;
        pending += mp_load_u16(&p);
        break;
      case MP_HINT_ARRAY_32:
        if (!need(4)) return nullptr;
        pending += mp_load_u32(&p);
        break;
      case MP_HINT_MAP_16:
        if (!need(2)) return nullptr;
        // Maps count keys and values separately, so a map16 of 3 entries adds 6 pending values.
        pending += 2 * static_cast<std::uint64_t>(mp_load_u16(&p));
        break;
      case MP_HINT_MAP_32:
        if (!need(4)) return nullptr;
        pending += 2 * static_cast<std::uint64_t>(mp_load_u32(&p));
        break;
      case MP_HINT_EXT_8:
        // need(2) covers the length byte and the type byte. skip then steps over the type byte
        // plus the data, so a length of 4 skips 5 bytes.
        if (!need(2)) return nullptr;
        skip = 1 + static_cast<std::uint64_t>(mp_load_u8(&p));  // type byte, then data
        break;
      case MP_HINT_EXT_16:
        if (!need(3)) return nullptr;
        skip = 1 + static_cast<std::uint64_t>(mp_load_u16(&p));
        break;
      case MP_HINT_EXT_32:
        if (!need(5)) return nullptr;
        skip = 1 + static_cast<std::uint64_t>(mp_load_u32(&p));
        break;
      default:
        return nullptr;
    }
    // After a string or extension length is loaded, all the bytes it claims must still be present.
    if (skip > static_cast<std::uint64_t>(end - p)) return nullptr;
    p += skip;
  }
  return p;
}

namespace {

std::string float_text(double d) {
  char buf[64];
  // to_chars gives the shortest text that reads back as the same double. "e" covers exponents such
  // as 1e+300, and "n" covers inf and nan, so those get no ".0".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Keep a float recognisable as one: 300 prints as "300.0".
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

std::string count_text(std::uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string describe(const char* p) {
  // Only the first header is decoded. An array or map reports its count, never its elements, and a
  // string goes through preview, so the text stays short whatever the value holds.
  switch (mp_typeof(*p)) {
    case MP_NIL:
      return "nil";
    case MP_BOOL:
      return mp_decode_bool(&p) ? "boolean true" : "boolean false";
    case MP_UINT:
      return "integer " + std::to_string(mp_decode_uint(&p));
    case MP_INT:
      return "integer " + std::to_string(mp_decode_int(&p));
    case MP_FLOAT:
      return "float " + float_text(mp_decode_float(&p));
    case MP_DOUBLE:
      return "float " + float_text(mp_decode_double(&p));
    case MP_STR: {
      std::uint32_t len = 0;
      const char* s = mp_decode_str(&p, &len);
      return "string " + preview(s, len);
    }
    case MP_BIN: {
      std::uint32_t len = 0;
      mp_decode_bin(&p, &len);
      return "binary data of " + count_text(len, "byte", "bytes");
    }
    case MP_ARRAY:
      return "array of " + count_text(mp_decode_array(&p), "element", "elements");
    case MP_MAP:
      return "map of " + count_text(mp_decode_map(&p), "entry", "entries");
    case MP_EXT:
      return "extension value";
  }
  return "unknown value";
}

std::string preview(const char* s, std::size_t len) {
  constexpr std::size_t limit = 40;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Only the first 40 bytes are shown. A newline byte becomes \x0a and a double quote becomes \",
  // and "..." marks that more bytes followed.
  for (std::size_t i = 0; i < len && i < limit; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  out += '"';
  if (len > limit) out += "...";
  return out;
}

bool valid_utf8_slow(const char* str, std::size_t len) {
  auto s = reinterpret_cast<const unsigned char*>(str);
  std::size_t i = 0;
  while (i < len) {
    // memcpy reads the eight bytes without needing alignment. If none has its top bit set, they
    // are all ASCII and are skipped together.
    if (len - i >= 8) {  // ASCII runs, eight bytes at a time
      std::uint64_t w = 0;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Continuation bytes 0x80-0xbf, the overlong-only leads 0xc0 and 0xc1, and leads 0xf5 and
    // above all fall to the refusal below.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (len - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // E2 82 AC decodes to 0x20AC and passes, while E0 80 80 decodes to 0 and fails as overlong.
    // Likewise F4 90 80 80 decodes to 0x110000 and fails the four-byte range check.
    if (n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;  // overlong or surrogate
    if (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) return false;
    i += n;
  }
  return true;
}

}  // namespace lv::relay::wire
