// Framing and field coding of the broker's socket API: the opening handshake, length-prefixed frames of
// NUL-terminated text fields, and checked field readers. Pure functions and values, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::tws {

// The client announces v100..200 and refuses any negotiated version below 176. 200 is the last version whose
// frames are plain text in both directions; every layout decoded here is known for 176..200.
inline constexpr int announced_min_version = 100;
inline constexpr int announced_max_version = 200;
inline constexpr int supported_min_version = 176;

// Largest payload either side may send (16 MiB - 1); a larger length prefix is a fatal framing error.
inline constexpr std::size_t max_payload = 0xFFFFFF;

// "API\0" followed by one frame holding "v<min>..<max>" (or "v<n>" when both are equal).
std::string encode_handshake(int min_version, int max_version);

struct VersionRange {
  int min = 0;
  int max = 0;
};
// Parses the handshake text "v<min>..<max>" or "v<n>", ignoring anything after a space.
std::optional<VersionRange> parse_version_range(std::string_view text);

// Builds one frame: a big-endian u32 length, then each field followed by NUL.
class FrameWriter {
 public:
  FrameWriter() : buf_(4, '\0') {}
  FrameWriter& add(std::string_view text);
  FrameWriter& add(const char* text) { return add(std::string_view(text)); }
  FrameWriter& add(std::int64_t value);
  FrameWriter& add(int value) { return add(static_cast<std::int64_t>(value)); }
  FrameWriter& add(double value);  // shortest text that reads back to the same value
  FrameWriter& add(bool value) { return add(std::string_view(value ? "1" : "0")); }
  std::string finish() &&;

 private:
  std::string buf_;
};

// Accumulates stream bytes and hands out whole frame payloads in order.
class FrameReader {
 public:
  enum class Status { frame, need_more, bad_length };
  void feed(std::string_view bytes) { buf_.append(bytes); }
  // On `frame`, payload holds the next payload. `bad_length` is fatal: the stream cannot be resynchronised.
  Status next(std::string& payload);
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
};

// Splits a payload into its NUL-terminated fields. False when the payload is empty or does not end in NUL.
bool split_fields(std::string_view payload, std::vector<std::string_view>& fields);

// Reads fields strictly in wire order, checking each one. The first failure is remembered (error()) and later
// reads return neutral values, so a decoder reads on and checks ok() once at the end.
class FieldCursor {
 public:
  explicit FieldCursor(std::span<const std::string_view> fields) : fields_(fields) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t remaining() const { return pos_ < fields_.size() ? fields_.size() - pos_ : 0; }

  std::string_view text(const char* name);
  // Free text from the gateway: \uXXXX escapes become UTF-8.
  std::string escaped_text(const char* name);
  // Decimal integer in [min, max]; an empty field reads as 0 when 0 is in range.
  std::int64_t integer(const char* name, std::int64_t min, std::int64_t max);
  std::int32_t int32(const char* name, std::int32_t min = INT32_MIN, std::int32_t max = INT32_MAX) {
    return static_cast<std::int32_t>(integer(name, min, max));
  }
  // Floating-point number, never NaN; empty reads as 0, "Infinity" as +inf.
  double number(const char* name);
  // Decimal size: empty or one of the "unset" sentinels reads as NaN; thousands separators are dropped.
  double decimal(const char* name);
  bool flag(const char* name) { return integer(name, INT32_MIN, INT32_MAX) > 0; }
  void skip(const char* name, std::size_t count = 1);

  // Marks the message malformed with a reason of the caller's.
  void fail(std::string reason);

 private:
  const std::string_view* take(const char* name);
  std::span<const std::string_view> fields_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Parses a whole text as a floating-point number (optional sign, digits, point, exponent, inf, nan); nothing
// may precede or follow it.
std::optional<double> parse_double(std::string_view text);
std::optional<std::int64_t> parse_int(std::string_view text);

// \uXXXX escaping both ways: the gateway escapes every non-ASCII character of free text.
std::string unescape_unicode(std::string_view text);
std::string escape_unicode(std::string_view utf8);

}  // namespace lv::tws
