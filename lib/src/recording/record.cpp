#include "recording/record.hpp"

#include <msgpuck.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace lv::recording::detail {

namespace {

enum Kind : std::uint8_t { book_kind, trade_kind, volume_kind, company_kind, status_kind, luld_kind, marker_kind };

// Prices are sent in hundredths or ten-thousandths of a dollar: as an integer count of ten-thousandths they take
// 3-5 bytes instead of 9, and decode to the very same double. Anything else stays a double.
constexpr double price_scale = 10000.0;

class Packer {
 public:
  explicit Packer(std::vector<std::uint8_t>& out) : out_(out) {}
  void array(std::uint32_t n) {
    put(mp_sizeof_array(n), [&](char* p) { return mp_encode_array(p, n); });
  }
  void uint(std::uint64_t v) {
    put(mp_sizeof_uint(v), [&](char* p) { return mp_encode_uint(p, v); });
  }
  void integer(std::int64_t v) {
    if (v >= 0)
      uint(static_cast<std::uint64_t>(v));
    else
      put(mp_sizeof_int(v), [&](char* p) { return mp_encode_int(p, v); });
  }
  void real(double v) {
    put(mp_sizeof_double(v), [&](char* p) { return mp_encode_double(p, v); });
  }
  void text(const std::string& s) {
    auto n = static_cast<std::uint32_t>(s.size());
    put(mp_sizeof_str(n), [&](char* p) { return mp_encode_str(p, s.data(), n); });
  }
  void price(double v) {
    if (std::isfinite(v) && std::fabs(v) < 1e14) {
      auto ticks = std::llround(v * price_scale);
      if (static_cast<double>(ticks) / price_scale == v) return integer(ticks);
    }
    real(v);
  }

 private:
  template <class Encode>
  void put(std::size_t n, Encode encode) {
    auto at = out_.size();
    out_.resize(at + n);
    encode(reinterpret_cast<char*>(out_.data() + at));
  }
  std::vector<std::uint8_t>& out_;
};

void encode(Packer& p, std::uint64_t dt, const Payload& payload) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, book::BookUpdate>) {
          p.array(8);
          p.uint(book_kind);
          p.uint(dt);
          p.integer(e.position);
          p.uint(static_cast<std::uint8_t>(e.side));
          p.uint(static_cast<std::uint8_t>(e.operation));
          p.price(e.price);
          p.integer(e.size);
          p.text(e.market_maker);
        } else if constexpr (std::is_same_v<T, book::TradeTick>) {
          p.array(6);
          p.uint(trade_kind);
          p.uint(dt);
          p.text(e.time);
          p.text(e.exchange);
          p.price(e.price);
          p.integer(e.size);
        } else if constexpr (std::is_same_v<T, book::VolumeUpdate>) {
          p.array(4);
          p.uint(volume_kind);
          p.uint(dt);
          p.real(e.total_volume);
          p.real(e.vwap);
        } else if constexpr (std::is_same_v<T, book::CompanyInfoMessage>) {
          p.array(e ? 5 : 2);
          p.uint(company_kind);
          p.uint(dt);
          if (e) {
            p.text(e->long_name);
            p.text(e->industry);
            p.text(e->category);
          }
        } else if constexpr (std::is_same_v<T, DepthStatus>) {
          p.array(3);
          p.uint(status_kind);
          p.uint(dt);
          p.text(e.text);
        } else if constexpr (std::is_same_v<T, book::LuldBand>) {
          p.array(4);
          p.uint(luld_kind);
          p.uint(dt);
          p.price(e.limit_up);
          p.price(e.limit_down);
        } else {
          static_assert(std::is_same_v<T, Marker>);
          p.array(4);
          p.uint(marker_kind);
          p.uint(dt);
          p.uint(static_cast<std::uint8_t>(e.kind));
          p.uint(e.count);
        }
      },
      payload);
}

// Walks one record's MessagePack bytes, checking every length against the end before it reads.
class Cursor {
 public:
  Cursor(const char* p, const char* end) : p_(p), end_(end) {}
  bool done() const { return p_ == end_; }

  bool array(std::uint32_t& n) {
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

void append_record(std::vector<std::uint8_t>& out, std::uint64_t dt_us, const Payload& payload) {
  // Encoded aside first (its length goes in front); the buffer is kept, so a record costs no allocation.
  thread_local std::vector<std::uint8_t> record;
  record.clear();
  Packer packer(record);
  encode(packer, dt_us, payload);
  for (auto n = record.size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<std::uint8_t>(n));
      break;
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | (n & 0x7f)));
  }
  out.insert(out.end(), record.begin(), record.end());
}

std::optional<Payload> read_record(const std::uint8_t* data, std::size_t size, std::size_t& at,
                                   std::uint64_t& dt_us, std::string& why) {
  std::uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    if (at >= size || shift > 28) {
      why = "a record's length is cut short or too long";
      return std::nullopt;
    }
    auto b = data[at++];
    length |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  if (length == 0 || length > size - at) {
    why = "a record's length runs past its block";
    return std::nullopt;
  }
  const char* begin = reinterpret_cast<const char*>(data + at);
  Cursor c(begin, begin + length);
  at += length;
  std::uint32_t fields = 0;
  std::uint64_t kind = 0;
  if (!c.array(fields) || fields < 2 || !c.uint(kind) || !c.uint(dt_us)) {
    why = "a record does not start with its kind and time";
    return std::nullopt;
  }
  auto payload = decode(c, fields, kind, why);
  if (payload && !c.done()) {
    why = "a record of kind " + std::to_string(kind) + " has bytes after its last field";
    return std::nullopt;
  }
  return payload;
}

}  // namespace lv::recording::detail
