/*
 * Turns one event into a length-prefixed MessagePack record and back. append_record sizes its room
 * from the event's Shape, lets Packer write an array of kind, time gap and the kind's fields, then
 * puts a base-128 length in front. read_record reads that length, and Cursor with decode checks
 * and rebuilds the payload. Both sides must agree on kind numbers, field counts (a Shape's fields
 * plus two), field order and the price encoding.
 */
#include "recording/record.hpp"

#include <msgpuck.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>

namespace lv::recording::detail {

namespace {

// The order fixes the numbers on disk (book_kind is 0, marker_kind 6), so reordering changes what
// existing files decode to.
enum Kind : std::uint8_t { book_kind, trade_kind, volume_kind, company_kind, status_kind, luld_kind, marker_kind };

// Prices are sent in hundredths or ten-thousandths of a dollar: as an integer count of ten-thousandths they take
// 3-5 bytes instead of 9, and decode to the very same double. Anything else stays a double.
constexpr double price_scale = 10000.0;

// Writes MessagePack into room the caller made beforehand (see Shape); nothing here allocates.
class Packer {
 public:
  explicit Packer(char* p) : p_(p) {}
  char* end() const { return p_; }

  void uint(std::uint64_t v) { p_ = mp_encode_uint(p_, v); }
  // Non-negative values use the unsigned form and negatives the signed one; Cursor::integer reads
  // either.
  void integer(std::int64_t v) {
    if (v >= 0)
      uint(static_cast<std::uint64_t>(v));
    else
      p_ = mp_encode_int(p_, v);
  }
  void real(double v) { p_ = mp_encode_double(p_, v); }
  void text(const std::string& s) { p_ = mp_encode_str(p_, s.data(), static_cast<std::uint32_t>(s.size())); }
  void price(double v) {
    // Below 1e14 the scaled value stays under 1e18, inside int64 for llround. The integer is kept
    // only if it divides back to exactly v: 1.5 becomes 15000 (three bytes), while 0.00001 rounds
    // to 0 ticks, does not match, and stays a double, as do NaN and infinities.
    if (std::isfinite(v) && std::fabs(v) < 1e14) {
      auto ticks = std::llround(v * price_scale);
      if (static_cast<double>(ticks) / price_scale == v) return integer(ticks);
    }
    real(v);
  }

 private:
  char* p_;
};

// The most bytes a field of each kind can take.
constexpr std::size_t number_room = 9;
// Like number_room (a type byte and up to 8 data bytes), a string's room is a header of at most 5
// bytes plus its bytes.
std::size_t text_room(const std::string& s) { return 5 + s.size(); }

// What append_record needs before writing: the field count after kind and dt, the kind number, and
// an upper bound on the fields' bytes so the buffer is sized once.
struct Shape {
  std::uint8_t fields;  // after kind and dt
  Kind kind;
  std::size_t room;
};

Shape shape(const book::BookUpdate& e) { return {6, book_kind, 5 * number_room + text_room(e.market_maker)}; }
Shape shape(const book::TradeTick& e) {
  return {4, trade_kind, 2 * number_room + text_room(e.time) + text_room(e.exchange)};
}
Shape shape(const book::VolumeUpdate&) { return {2, volume_kind, 2 * number_room}; }
// An empty message writes no fields, a two-element record that decode turns back into an empty
// message.
Shape shape(const book::CompanyInfoMessage& e) {
  return {static_cast<std::uint8_t>(e ? 3 : 0), company_kind,
          e ? text_room(e->long_name) + text_room(e->industry) + text_room(e->category) : 0};
}
Shape shape(const DepthStatus& e) { return {1, status_kind, text_room(e.text)}; }
Shape shape(const book::LuldBand&) { return {2, luld_kind, 2 * number_room}; }
Shape shape(const Marker&) { return {2, marker_kind, 2 * number_room}; }

// The order of fields written for each kind must match the order decode reads them in.
void fields(Packer& p, const book::BookUpdate& e) {
  p.integer(e.position);
  p.uint(static_cast<std::uint8_t>(e.side));
  p.uint(static_cast<std::uint8_t>(e.operation));
  p.price(e.price);
  p.integer(e.size);
  p.text(e.market_maker);
}
void fields(Packer& p, const book::TradeTick& e) {
  p.text(e.time);
  p.text(e.exchange);
  p.price(e.price);
  p.integer(e.size);
}
void fields(Packer& p, const book::VolumeUpdate& e) {
  // Volume and VWAP are always written as doubles, never scaled like prices.
  p.real(e.total_volume);
  p.real(e.vwap);
}
void fields(Packer& p, const book::CompanyInfoMessage& e) {
  if (!e) return;
  p.text(e->long_name);
  p.text(e->industry);
  p.text(e->category);
}
void fields(Packer& p, const DepthStatus& e) { p.text(e.text); }
void fields(Packer& p, const book::LuldBand& e) {
  p.price(e.limit_up);
  p.price(e.limit_down);
}
void fields(Packer& p, const Marker& e) {
  p.uint(static_cast<std::uint8_t>(e.kind));
  p.uint(e.count);
}

// Walks one record's MessagePack bytes, checking every length against the end before it reads.
class Cursor {
 public:
  Cursor(const char* p, const char* end) : p_(p), end_(end) {}
  bool done() const { return p_ == end_; }

  bool array(std::uint32_t& n) {
    // Each read checks the type byte first, then through msgpuck's check that the value's bytes
    // end before end_.
    if (!is(MP_ARRAY) || mp_check_array(p_, end_) > 0) return false;
    n = mp_decode_array(&p_);
    return true;
  }
  bool uint(std::uint64_t& v) {
    if (!is(MP_UINT) || mp_check_uint(p_, end_) > 0) return false;
    v = mp_decode_uint(&p_);
    return true;
  }
  bool integer(std::int64_t& v) {
    if (is(MP_UINT)) {
      std::uint64_t u = 0;
      // Unsigned values above INT64_MAX are refused, so a huge uint cannot come out negative.
      if (!uint(u) || u > static_cast<std::uint64_t>(INT64_MAX)) return false;
      v = static_cast<std::int64_t>(u);
      return true;
    }
    if (!is(MP_INT) || mp_check_int(p_, end_) > 0) return false;
    v = mp_decode_int(&p_);
    return true;
  }
  template <class T>
  bool small(T& v) {
    std::int64_t x = 0;
    // Range-checks into the narrower type: for std::uint8_t, 300 or -1 fails instead of being
    // truncated.
    if (!integer(x) || x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(x);
    return true;
  }
  bool real(double& v) {
    if (is(MP_DOUBLE)) {
      if (mp_check_double(p_, end_) > 0) return false;
      v = mp_decode_double(&p_);
      return true;
    }
    if (is(MP_FLOAT)) {
      if (mp_check_float(p_, end_) > 0) return false;
      v = mp_decode_float(&p_);
      return true;
    }
    return false;
  }
  bool price(double& v) {
    // Integers are tick counts divided back by price_scale (15000 gives 1.5); doubles and floats
    // are taken as they are.
    if (is(MP_UINT) || is(MP_INT)) {
      std::int64_t ticks = 0;
      if (!integer(ticks)) return false;
      v = static_cast<double>(ticks) / price_scale;
      return true;
    }
    return real(v);
  }
  bool text(std::string& s) {
    if (!is(MP_STR) || mp_check_strl(p_, end_) > 0) return false;
    std::uint32_t n = mp_decode_strl(&p_);
    if (n > static_cast<std::size_t>(end_ - p_)) return false;
    s.assign(p_, n);
    p_ += n;
    return true;
  }

 private:
  bool is(mp_type t) const { return p_ < end_ && mp_typeof(*p_) == t; }
  const char* p_;
  const char* end_;
};

// fields counts the whole array, kind and dt included, so each case wants its Shape's fields plus
// two: a book update is 2 + 6 = 8. why names the kind and what failed.
std::optional<Payload> decode(Cursor& c, std::uint32_t fields, std::uint64_t kind, std::string& why) {
  auto want = [&](std::uint32_t n) {
    if (fields == n) return true;
    why = "a record of kind " + std::to_string(kind) + " has " + std::to_string(fields) + " fields";
    return false;
  };
  auto bad = [&](const char* what) {
    why = std::string("a record of kind ") + std::to_string(kind) + " has a bad " + what;
    return std::nullopt;
  };
  switch (kind) {
    case book_kind: {
      if (!want(8)) return std::nullopt;
      book::BookUpdate u;
      std::uint8_t side = 0, op = 0;
      if (!c.small(u.position)) return bad("position");
      // side and operation are checked against their enum ranges before the casts below.
      if (!c.small(side) || side > 1) return bad("side");
      if (!c.small(op) || op > 2) return bad("operation");
      if (!c.price(u.price)) return bad("price");
      if (!c.integer(u.size)) return bad("size");
      if (!c.text(u.market_maker)) return bad("market maker");
      u.side = static_cast<book::Side>(side);
      u.operation = static_cast<book::BookOperation>(op);
      return u;
    }
    case trade_kind: {
      if (!want(6)) return std::nullopt;
      book::TradeTick t;
      if (!c.text(t.time)) return bad("time");
      if (!c.text(t.exchange)) return bad("exchange");
      if (!c.price(t.price)) return bad("price");
      if (!c.integer(t.size)) return bad("size");
      return t;
    }
    case volume_kind: {
      if (!want(4)) return std::nullopt;
      book::VolumeUpdate v;
      if (!c.real(v.total_volume) || !c.real(v.vwap)) return bad("volume");
      return v;
    }
    case company_kind: {
      // Two elements means no company info; otherwise all three texts must be there.
      if (fields == 2) return book::CompanyInfoMessage{};
      if (!want(5)) return std::nullopt;
      book::CompanyInfo info;
      if (!c.text(info.long_name) || !c.text(info.industry) || !c.text(info.category)) return bad("company text");
      return book::CompanyInfoMessage{std::move(info)};
    }
    case status_kind: {
      if (!want(3)) return std::nullopt;
      DepthStatus s;
      if (!c.text(s.text)) return bad("status text");
      return s;
    }
    case luld_kind: {
      if (!want(4)) return std::nullopt;
      book::LuldBand band;
      if (!c.price(band.limit_up) || !c.price(band.limit_down)) return bad("band");
      return band;
    }
    case marker_kind: {
      if (!want(4)) return std::nullopt;
      Marker m;
      std::uint8_t k = 0;
      // Numbers past skipped are refused, so the cast below yields only named kinds.
      if (!c.small(k) || k > static_cast<std::uint8_t>(MarkerKind::skipped)) return bad("marker kind");
      if (!c.uint(m.count)) return bad("marker count");
      m.kind = static_cast<MarkerKind>(k);
      return m;
    }
    default:
      why = "a record has the unknown kind " + std::to_string(kind);
      return std::nullopt;
  }
}

}  // namespace

template <class T>
void append_record(std::vector<std::uint8_t>& out, std::int64_t& last_us, std::int64_t at_us, const T& event) {
  // Times never run backwards in a file: an event stamped before the one ahead of it counts as simultaneous.
  const std::uint64_t dt = at_us > last_us ? static_cast<std::uint64_t>(at_us - last_us) : 0;
  // last_us only moves forward: after 100 then 90 it stays 100, and a following 150 gets dt 50.
  if (at_us > last_us) last_us = at_us;
  const Shape s = shape(event);
  // One byte is kept for the length, enough for all but long texts; the record moves up when it needs more.
  // Room: the length (up to 5 bytes), the array's header and the kind (one byte each), dt, the fields.
  const auto at = out.size();
  out.resize(at + 5 + 2 + number_room + s.room);
  char* body = reinterpret_cast<char*>(out.data() + at + 1);
  Packer p(mp_encode_array(body, 2u + s.fields));  // arrays here are short: a one-byte header
  p.uint(s.kind);
  p.uint(dt);
  fields(p, event);
  // The record's length counts its MessagePack bytes only, not the prefix.
  const auto length = static_cast<std::size_t>(p.end() - body);
  std::uint8_t prefix[5];
  std::size_t prefix_bytes = 0;
  // Base-128, low seven bits first, high bit set on every byte but the last: 300 becomes 0xAC
  // 0x02.
  for (auto n = length;; n >>= 7) {
    if (n < 0x80) {
      prefix[prefix_bytes++] = static_cast<std::uint8_t>(n);
      break;
    }
    prefix[prefix_bytes++] = static_cast<std::uint8_t>(0x80 | (n & 0x7f));
  }
  // A prefix longer than the kept byte moves the body up; memmove because source and target
  // overlap. For 300 bytes the body moves up one.
  if (prefix_bytes > 1) std::memmove(out.data() + at + prefix_bytes, out.data() + at + 1, length);
  std::memcpy(out.data() + at, prefix, prefix_bytes);
  // Trims the unused room, leaving exactly the prefix and the body.
  out.resize(at + prefix_bytes + length);
}
// Explicit instantiations, so other translation units can call the template defined here for each
// payload type.
template void append_record(std::vector<std::uint8_t>&, std::int64_t&, std::int64_t, const book::BookUpdate&);
template void append_record(std::vector<std::uint8_t>&, std::int64_t&, std::int64_t, const book::TradeTick&);
template void append_record(std::vector<std::uint8_t>&, std::int64_t&, std::int64_t, const book::VolumeUpdate&);
template void append_record(std::vector<std::uint8_t>&, std::int64_t&, std::int64_t,
                            const book::CompanyInfoMessage&);
template void append_record(std::vector<std::uint8_t>&, std::int64_t&, std::int64_t, const DepthStatus&);
template void append_record(std::vector<std::uint8_t>&, std::int64_t&, std::int64_t, const book::LuldBand&);
template void append_record(std::vector<std::uint8_t>&, std::int64_t&, std::int64_t, const Marker&);

void append_record(std::vector<std::uint8_t>& out, std::int64_t& last_us, const Event& event) {
  std::visit([&](const auto& e) { append_record(out, last_us, event.at_us, e); }, event.payload);
}

std::optional<Payload> read_record(const std::uint8_t* data, std::size_t size, std::size_t& at,
                                   std::uint64_t& dt_us, std::string& why) {
  std::uint64_t length = 0;
  // Reads append_record's base-128 length; shift stops at 28, so at most five bytes, as many as
  // the writer can produce.
  for (int shift = 0;; shift += 7) {
    if (at >= size || shift > 28) {
      why = "a record's length is cut short or too long";
      return std::nullopt;
    }
    auto b = data[at++];
    length |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  // Zero cannot hold the array, and a length past the block's remaining bytes is refused; at never
  // passes size here, so size - at does not wrap.
  if (length == 0 || length > size - at) {
    why = "a record's length runs past its block";
    return std::nullopt;
  }
  const char* begin = reinterpret_cast<const char*>(data + at);
  // The cursor ends at this record's last byte, and at already moves past it, so decoding cannot
  // read into the next record.
  Cursor c(begin, begin + length);
  at += length;
  std::uint32_t fields = 0;
  std::uint64_t kind = 0;
  // Every record starts with at least two elements, the kind and dt, both unsigned.
  if (!c.array(fields) || fields < 2 || !c.uint(kind) || !c.uint(dt_us)) {
    why = "a record does not start with its kind and time";
    return std::nullopt;
  }
  auto payload = decode(c, fields, kind, why);
  // Bytes left after the last expected field count as damage too.
  if (payload && !c.done()) {
    why = "a record of kind " + std::to_string(kind) + " has bytes after its last field";
    return std::nullopt;
  }
  return payload;
}

}  // namespace lv::recording::detail
