#include "tws/wire.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace lv::tws {

namespace {

// Writes v big-endian into four bytes that must already exist at out[at]; both callers reserve the
// leading four bytes before calling. For example, 0x0000010A becomes the bytes 00 00 01 0A.
void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>((v >> 24) & 0xFF);
  out[at + 1] = static_cast<char>((v >> 16) & 0xFF);
  out[at + 2] = static_cast<char>((v >> 8) & 0xFF);
  out[at + 3] = static_cast<char>(v & 0xFF);
}

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its range. Its only caller passes values
// up to 0x10FFFF and has already replaced surrogates. For example, U+00E9 gives C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Four hex digits at text[at..at+4), or nullopt.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    // Shifting before OR-ing builds the value most significant digit first, so "00e9" gives 0xE9.
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

// Compares exact text against the sentinel texts that mean "unset", so a form written differently,
// such as "2147483647.0", is not matched and parses as an ordinary number.
bool is_unset_decimal(std::string_view t) {
  return t == "2147483647" || t == "9223372036854775807" || t == "-9223372036854775808" ||
         t == "1.7976931348623157E308";
}

}  // namespace

// A single version is written as "v176" and a range as "v100..200". The text's length goes into
// the four bytes after the "API\0" prefix, which is why put_u32 writes at offset 4.
std::string encode_handshake(int min_version, int max_version) {
  std::string text = min_version == max_version ? fmt::format("v{}", min_version)
                                                : fmt::format("v{}..{}", min_version, max_version);
  // The explicit length 4 keeps the trailing NUL, which the C-string constructor would stop
  // before.
  std::string out("API\0", 4);
  out.append(4, '\0');
  put_u32(out, 4, static_cast<std::uint32_t>(text.size()));
  out += text;
  return out;
}

// Only the part before the first space counts, so "v187" followed by other words reads as
// 187..187. An empty side as in "v..5", a reversed range such as "v200..100", or text like "v1x"
// yields nullopt.
std::optional<VersionRange> parse_version_range(std::string_view text) {
  if (auto sp = text.find(' '); sp != std::string_view::npos) text = text.substr(0, sp);
  if (text.size() < 2 || text[0] != 'v') return std::nullopt;
  text.remove_prefix(1);
  auto dots = text.find("..");
  auto read = [](std::string_view t) -> std::optional<int> {
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole side must be consumed, and negatives are refused; from_chars for int does not
    // accept a leading '+', so only plain digits pass.
    if (ec != std::errc() || p != t.data() + t.size() || t.empty() || v < 0) return std::nullopt;
    return v;
  };
  if (dots == std::string_view::npos) {
    auto v = read(text);
    if (!v) return std::nullopt;
    return VersionRange{*v, *v};
  }
  auto lo = read(text.substr(0, dots));
  auto hi = read(text.substr(dots + 2));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return VersionRange{*lo, *hi};
}

// Every field, the last one included, is followed by a NUL, which split_fields requires on the
// reading side.
FrameWriter& FrameWriter::add(std::string_view text) {
  buf_.append(text);
  buf_.push_back('\0');
  return *this;
}

// 24 bytes hold any int64 in decimal (at most 20 characters with the sign), so to_chars has room
// and its error code is not consulted.
FrameWriter& FrameWriter::add(std::int64_t value) {
  std::array<char, 24> tmp;
  auto [p, ec] = std::to_chars(tmp.data(), tmp.data() + tmp.size(), value);
  return add(std::string_view(tmp.data(), static_cast<std::size_t>(p - tmp.data())));
}

// NaN goes out as an empty field, and infinities as the words that FieldCursor::number reads back.
// Any other value uses the shortest round-trip form from to_chars, for example 0.1 as "0.1" and
// 1e21 as "1e+21".
FrameWriter& FrameWriter::add(double value) {
  if (std::isnan(value)) return add(std::string_view());
  if (std::isinf(value)) return add(std::string_view(value > 0 ? "Infinity" : "-Infinity"));
  std::array<char, 32> tmp;
  auto [p, ec] = std::to_chars(tmp.data(), tmp.data() + tmp.size(), value);
  return add(std::string_view(tmp.data(), static_cast<std::size_t>(p - tmp.data())));
}

// Rvalue-qualified so the writer is consumed. The length excludes the four prefix bytes, so two
// fields written as "a\0b\0" give a length of 4.
std::string FrameWriter::finish() && {
  put_u32(buf_, 0, static_cast<std::uint32_t>(buf_.size() - 4));
  return std::move(buf_);
}

// Reads the big-endian length at pos_ without consuming it. A partly received frame leaves pos_
// unchanged, so the call after the next feed() starts again from the same header.
FrameReader::Status FrameReader::next(std::string& payload) {
  if (buffered() < 4) return Status::need_more;
  // Casting through unsigned char keeps bytes of 0x80 and above from sign-extending into the upper
  // bits.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buf_[pos_ + i])); };
  std::uint32_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // Checked before waiting for the body, so an oversized prefix is reported at once instead of
  // buffering toward it.
  if (len > max_payload) return Status::bad_length;
  if (buffered() < 4 + static_cast<std::size_t>(len)) return Status::need_more;
  payload.assign(buf_, pos_ + 4, len);
  pos_ += 4 + len;
  // Compact once the consumed prefix dominates, so the buffer does not grow without bound.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    // Erasing only once more than 64 KiB is consumed, and the consumed part is over half the
    // buffer, keeps the cost of moving the tail spread over many frames.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return Status::frame;
}

// The trailing NUL is required, so every find below succeeds and end is never npos. For example,
// "a\0\0" yields two fields: "a" and an empty one.
bool split_fields(std::string_view payload, std::vector<std::string_view>& fields) {
  fields.clear();
  if (payload.empty() || payload.back() != '\0') return false;
  std::size_t start = 0;
  while (start < payload.size()) {
    std::size_t end = payload.find('\0', start);
    fields.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// A single leading '+' is dropped because from_chars does not accept one, while "+-1" and "++1"
// are left as they are and fail. The whole text must be consumed.
std::optional<double> parse_double(std::string_view text) {
  if (text.size() >= 2 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (p != text.data() + text.size()) return std::nullopt;
  // from_chars gives no usable value when the result is out of range, so the sign and the
  // exponent's sign are read from the text: "1e400" gives +inf and "-1e-400" gives -0.0.
  if (ec == std::errc::result_out_of_range) {
    // Overflow saturates to infinity; underflow to zero, as strtod does.
    bool negative = text[0] == '-';
    auto e = text.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Uses the same whole-text rule as parse_double but without the '+' allowance: "+5" and "5 " are
// rejected, and a value past the int64 range fails through ec.
std::optional<std::int64_t> parse_int(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string unescape_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
      if (auto cp = hex4(text, i + 2)) {
        std::uint32_t c = *cp;
        std::size_t used = 6;
        if (c >= 0xD800 && c <= 0xDBFF) {
          std::optional<std::uint32_t> low;
          // i + 7 < size guarantees both indexes exist; hex4 checks for the four digits after
          // them.
          if (i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') low = hex4(text, i + 8);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
            used = 12;
          } else {
            c = 0xFFFD;
          }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
          c = 0xFFFD;
        }
        append_utf8(out, c);
        i += used;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string escape_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto emit = [&](std::uint32_t cp) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", cp);
    }
  };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte sets the sequence length. A stray continuation byte (0x80..0xBF) or a lead
    // byte of 0xF8 or above gets n = 0.
    std::size_t n = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // When n is 0 this value is never used, because valid is false.
    std::uint32_t cp = n == 4 ? c & 0x07u : n == 3 ? c & 0x0Fu : c & 0x1Fu;
    bool valid = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; valid && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // On a bad sequence only the lead byte is replaced and skipped, so the bytes after it are
    // examined again as characters of their own.
    if (!valid || cp > 0x10FFFF) {
      emit(0xFFFD);
      ++i;
      continue;
    }
    emit(cp);
    i += n;
  }
  return out;
}

// Once a failure is recorded, returns nullptr without advancing, so later reads are neutral.
// Running out of fields records a truncation error that gives the field's position and name.
const std::string_view* FieldCursor::take(const char* name) {
  if (!ok()) return nullptr;
  if (pos_ >= fields_.size()) {
    error_ = fmt::format("truncated: field {} ({}) missing", pos_, name);
    return nullptr;
  }
  return &fields_[pos_++];
}

// Keeps only the first reason, so error() points at where decoding first went wrong.
void FieldCursor::fail(std::string reason) {
  if (ok()) error_ = std::move(reason);
}

std::string_view FieldCursor::text(const char* name) {
  const auto* f = take(name);
  return f ? *f : std::string_view();
}

std::string FieldCursor::escaped_text(const char* name) { return unescape_unicode(text(name)); }

// The neutral value is the in-range value closest to zero: 1 for [1, 10], -1 for [-5, -1], and 0
// otherwise. Messages give pos_ - 1 because take has already advanced, and they quote at most 32
// characters of the field.
std::int64_t FieldCursor::integer(const char* name, std::int64_t min, std::int64_t max) {
  const auto* f = take(name);
  if (!f) return min > 0 ? min : (max < 0 ? max : 0);
  // An empty field reads as 0 only when 0 is in range. For [1, 10] an empty field goes on to
  // parse_int and fails as not an integer.
  if (f->empty() && min <= 0 && max >= 0) return 0;
  auto v = parse_int(*f);
  if (!v) {
    fail(fmt::format("field {} ({}): not an integer: '{}'", pos_ - 1, name, f->substr(0, 32)));
    return min > 0 ? min : (max < 0 ? max : 0);
  }
  if (*v < min || *v > max) {
    fail(fmt::format("field {} ({}): {} outside {}..{}", pos_ - 1, name, *v, min, max));
    return min > 0 ? min : (max < 0 ? max : 0);
  }
  return *v;
}

// The infinity words are matched before parse_double, which would also accept forms like "inf". A
// NaN result, for example from "nan", is refused because this reader never returns NaN.
double FieldCursor::number(const char* name) {
  const auto* f = take(name);
  if (!f || f->empty()) return 0;
  if (*f == "Infinity") return std::numeric_limits<double>::infinity();
  if (*f == "-Infinity") return -std::numeric_limits<double>::infinity();
  auto v = parse_double(*f);
  if (!v || std::isnan(*v)) {
    fail(fmt::format("field {} ({}): not a number: '{}'", pos_ - 1, name, f->substr(0, 32)));
    return 0;
  }
  return *v;
}

// Commas are removed anywhere in the text, so "1,234.5" reads as 1234.5. A field made only of
// commas becomes empty and reads as unset instead of failing, and failure messages quote the
// original field.
double FieldCursor::decimal(const char* name) {
  const auto* f = take(name);
  constexpr double unset = std::numeric_limits<double>::quiet_NaN();
  if (!f || f->empty() || is_unset_decimal(*f)) return unset;
  std::string_view t = *f;
  std::string stripped;
  if (t.find(',') != std::string_view::npos) {
    for (char c : t)
      if (c != ',') stripped.push_back(c);
    t = stripped;
  }
  if (t.empty()) return unset;
  auto v = parse_double(t);
  if (!v) {
    fail(fmt::format("field {} ({}): not a decimal: '{}'", pos_ - 1, name, f->substr(0, 32)));
    return unset;
  }
  return *v;
}

// Stops once a failure is recorded, so a truncated message fails on its first missing field and
// names it.
void FieldCursor::skip(const char* name, std::size_t count) {
  for (std::size_t i = 0; i < count && ok(); ++i) take(name);
}

}  // namespace lv::tws
