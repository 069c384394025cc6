/*
 * Serializes an L2Envelope to MessagePack as one map: "seq" as an unsigned integer, "type" as the
 * kind's name, then the kind's own fields, with snapshot rows written as five-key maps. Writer
 * appends each value to the output vector by growing it to the largest size the value can take,
 * then trimming to what msgpuck wrote. FieldCount gives the map header's pair count before Fields
 * writes the pairs, so the two must agree for every kind or the header will not match the map's
 * contents.
 */
#include "relay/codec.hpp"

#include <msgpuck.h>

#include <cassert>
#include <type_traits>

namespace lv::relay {

namespace {

// Appends MessagePack values to a byte vector. Each write reserves the largest size its header can take, then
// trims to what msgpuck wrote.
class Writer {
 public:
  // Borrows out; every write appends at its end.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void map(std::uint32_t n) {
    // 5 bytes covers the largest map or array header, a marker plus a 32-bit count.
    put(5, [n](char* p) { return mp_encode_map(p, n); });
  }
  void array(std::uint32_t n) {
    put(5, [n](char* p) { return mp_encode_array(p, n); });
  }
  void text(std::string_view s) {
    assert(s.size() <= UINT32_MAX);
    auto n = static_cast<std::uint32_t>(s.size());
    // A string needs at most a 5-byte header plus its bytes; "seq" reserves 8 bytes and keeps 4.
    put(5 + s.size(), [&s, n](char* p) { return mp_encode_str(p, s.data(), n); });
  }
  void uint(std::uint64_t v) {
    // 9 bytes is a marker plus an 8-byte value, the largest integer or double encoding.
    put(9, [v](char* p) { return mp_encode_uint(p, v); });
  }
  // msgpuck's int encoder takes negative values only.
  void integer(std::int64_t v) {
    // Non-negative values take the compact unsigned formats, so 7 is one byte; -5 goes through
    // mp_encode_int.
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    put(9, [v](char* p) { return mp_encode_int(p, v); });
  }
  void number(double v) {
    // Doubles are always written as 64-bit floats, even when they hold whole numbers.
    put(9, [v](char* p) { return mp_encode_double(p, v); });
  }

  void pair(std::string_view key, std::string_view value) {
    text(key);
    text(value);
  }
  template <class T>
  requires std::is_arithmetic_v<T>
  void pair(std::string_view key, T value) {
    text(key);
    // The C++ type picks the MessagePack type: position (int32_t) becomes an integer and price
    // (double) a float64.
    if constexpr (std::is_floating_point_v<T>) {
      number(value);
    } else {
      integer(value);
    }
  }

 private:
  template <class Encode>
  void put(std::size_t most, Encode&& encode) {
    std::size_t at = out_.size();
    // resize may reallocate, so the write pointer is taken only after it.
    out_.resize(at + most);
    char* start = reinterpret_cast<char*>(out_.data() + at);
    char* stop = encode(start);
    // Trims the unused tail of the reservation, leaving exactly the encoded bytes.
    out_.resize(at + static_cast<std::size_t>(stop - start));
  }
  std::vector<std::uint8_t>& out_;
};

void write_entries(Writer& w, std::string_view key, const std::vector<SnapshotEntry>& entries) {
  w.text(key);
  w.array(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    // Rows always use map form with all five keys, exchange included even when empty.
    w.map(5);
    w.pair("position", e.position);
    w.pair("side", e.side);
    w.pair("price", e.price);
    w.pair("size", e.size);
    w.pair("exchange", e.exchange);
  }
}

// The number of fields each kind writes after "seq" and "type".
struct FieldCount {
  std::uint32_t operator()(const Depth&) const { return 7; }
  std::uint32_t operator()(const Trade&) const { return 5; }
  std::uint32_t operator()(const RtVolume&) const { return 3; }
  std::uint32_t operator()(const ContractInfo&) const { return 4; }
  std::uint32_t operator()(const Snapshot&) const { return 3; }
  std::uint32_t operator()(const DepthStatus&) const { return 2; }
  // A Luld writes indicator only when it is set, hence 4 or 3; the decoder reads an absent
  // indicator as nullopt.
  std::uint32_t operator()(const Luld& l) const { return l.indicator ? 4 : 3; }
};

struct Fields {
  Writer& w;
  void operator()(const Depth& d) const {
    w.pair("symbol", d.symbol);
    w.pair("position", d.position);
    w.pair("operation", d.operation);
    w.pair("side", d.side);
    w.pair("price", d.price);
    w.pair("size", d.size);
    w.pair("exchange", d.exchange);
  }
  void operator()(const Trade& t) const {
    w.pair("symbol", t.symbol);
    w.pair("time", t.time);
    w.pair("price", t.price);
    w.pair("size", t.size);
    w.pair("exchange", t.exchange);
  }
  void operator()(const RtVolume& v) const {
    w.pair("symbol", v.symbol);
    w.pair("total_volume", v.total_volume);
    w.pair("vwap", v.vwap);
  }
  void operator()(const ContractInfo& c) const {
    w.pair("symbol", c.symbol);
    w.pair("long_name", c.long_name);
    w.pair("industry", c.industry);
    w.pair("category", c.category);
  }
  void operator()(const Snapshot& s) const {
    w.pair("symbol", s.symbol);
    write_entries(w, "bids", s.bids);
    write_entries(w, "asks", s.asks);
  }
  void operator()(const DepthStatus& d) const {
    w.pair("symbol", d.symbol);
    w.pair("message", d.message);
  }
  void operator()(const Luld& l) const {
    w.pair("symbol", l.symbol);
    w.pair("limit_up", l.limit_up);
    w.pair("limit_down", l.limit_down);
    if (l.indicator) w.pair("indicator", *l.indicator);
  }
};

}  // namespace

std::vector<std::uint8_t> encode(const L2Envelope& envelope) {
  std::vector<std::uint8_t> out;
  // Initial capacity only; larger messages grow the vector.
  out.reserve(128);
  Writer w(out);
  // Two pairs for seq and type, plus the kind's own fields.
  w.map(2 + std::visit(FieldCount{}, envelope.message));
  w.text("seq");
  w.uint(envelope.seq);
  // The type goes out as its name, indexed by the variant's index; read_kind accepts names as well
  // as numbers.
  w.pair("type", kind_names[envelope.message.index()]);
  std::visit(Fields{w}, envelope.message);
  return out;
}

}  // namespace lv::relay
