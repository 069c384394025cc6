/*
 * Decodes one relay message from MessagePack bytes into an L2Envelope, or produces a one-sentence
 * error that names the field and what was wrong with it. decode_into first walks the whole
 * envelope map once in collect_envelope. That walk checks every header against the buffer end and
 * files where each known key's value starts in a Slots table. Record then reads seq, the kind and
 * that kind's fields straight from those positions with msgpuck's decoders, which take no end
 * pointer. Errors travel through one why string that each reader overwrites, and the kind's name
 * is known only after "type" is read, so earlier failures carry no kind in their text.
 */
#include "relay/codec.hpp"
#include "relay/wire.hpp"

#include <msgpuck.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace lv::relay {

namespace {

// Field names of every kind, and of SnapshotEntry, in one table so one pass over the envelope map can file each
// value under its name without knowing the kind yet.
enum Field : std::uint8_t {
  f_seq,
  f_type,
  f_symbol,
  f_position,
  f_operation,
  f_side,
  f_price,
  f_size,
  f_exchange,
  f_time,
  f_total_volume,
  f_vwap,
  f_long_name,
  f_industry,
  f_category,
  f_bids,
  f_asks,
  f_message,
  f_limit_up,
  f_limit_down,
  f_indicator,
  // field_count sizes both field_names and Slots::at; with 21 fields, every bit 1u << f still fits
  // in the 32-bit duplicate mask.
  field_count,
  // Marks keys that no kind reads; Slots::file drops them, so unknown keys in a message are
  // ignored.
  f_none = 0xff,
};

// Indexed by Field, so the order must match the enum; used only to word error messages.
constexpr std::string_view field_names[field_count] = {
    "seq",      "type",     "symbol", "position",     "operation", "side",       "price",
    "size",     "exchange", "time",   "total_volume", "vwap",      "long_name",  "industry",
    "category", "bids",     "asks",   "message",      "limit_up",  "limit_down", "indicator"};

// Finds the Field by switching on the length, then on the first byte where several names share a
// length, and only then comparing bytes. Each candidate has exactly len bytes, so memcmp never
// reads past the key. Example: "size" (length 4, 's') fails "side" and matches f_size; any
// unlisted key gives f_none.
Field field_of(const char* key, std::uint32_t len) {
  auto is = [key](std::string_view name) { return std::memcmp(key, name.data(), name.size()) == 0; };
  switch (len) {
    case 3:
      return is("seq") ? f_seq : f_none;
    case 4:
      switch (key[0]) {
        case 't':
          // "type" and "time" share both length and first letter, so both are tried.
          return is("type") ? f_type : is("time") ? f_time : f_none;
        case 's':
          return is("side") ? f_side : is("size") ? f_size : f_none;
        case 'v':
          return is("vwap") ? f_vwap : f_none;
        case 'b':
          return is("bids") ? f_bids : f_none;
        case 'a':
          return is("asks") ? f_asks : f_none;
        default:
          return f_none;
      }
    case 5:
      return is("price") ? f_price : f_none;
    case 6:
      return is("symbol") ? f_symbol : f_none;
    case 7:
      return is("message") ? f_message : f_none;
    case 8:
      switch (key[0]) {
        case 'p':
          return is("position") ? f_position : f_none;
        case 'e':
          return is("exchange") ? f_exchange : f_none;
        case 'i':
          return is("industry") ? f_industry : f_none;
        case 'c':
          return is("category") ? f_category : f_none;
        case 'l':
          return is("limit_up") ? f_limit_up : f_none;
        default:
          return f_none;
      }
    case 9:
      switch (key[0]) {
        case 'o':
          return is("operation") ? f_operation : f_none;
        case 'l':
          return is("long_name") ? f_long_name : f_none;
        case 'i':
          return is("indicator") ? f_indicator : f_none;
        default:
          return f_none;
      }
    case 10:
      return is("limit_down") ? f_limit_down : f_none;
    case 12:
      return is("total_volume") ? f_total_volume : f_none;
    default:
      return f_none;
  }
}

// Wraps a field name in double quotes for error text, e.g. price becomes "price".
std::string quoted(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 2);
  s += '"';
  s += name;
  s += '"';
  return s;
}

// Where each known key's value starts within a validated map; the first occurrence wins and later ones are
// remembered as duplicates, which count as errors only for the fields of the kind being read.
struct Slots {
  // Pointers into the message buffer at each value's first byte; null means the key was absent.
  const char* at[field_count] = {};
  // Bit f is set when field f appeared more than once, e.g. a second "price" (f_price = 6) sets
  // 64.
  std::uint32_t duplicates = 0;

  void file(Field f, const char* value) {
    if (f == f_none) return;
    if (at[f] == nullptr) {
      at[f] = value;
    } else {
      duplicates |= 1u << f;
    }
  }

  // Files every pair of the already validated map whose header starts at p. Fails (with why) only on a key that
  // is not a string.
  bool collect(const char*& p, std::string& why) {
    // Uses msgpuck's unchecked decoders, so it is only called on maps inside an envelope that the
    // walk has already validated, such as snapshot rows.
    std::uint32_t n = mp_decode_map(&p);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (mp_typeof(*p) != MP_STR) {
        why = "map keys must be strings, found " + wire::describe(p);
        return false;
      }
      std::uint32_t len = 0;
      const char* key = mp_decode_str(&p, &len);
      file(field_of(key, len), p);
      // Skips the value whether or not its key was known, so the next iteration starts at the next
      // key.
      mp_next(&p);
    }
    return true;
  }
};

// Value readers: true on success; otherwise why says what was expected and what was found.
bool read_text(const char* v, std::string& out, std::string& why) {
  // Only the string format is accepted; a binary value fails even when its bytes are text.
  if (mp_typeof(*v) != MP_STR) {
    why = "expected a string, found " + wire::describe(v);
    return false;
  }
  std::uint32_t len = 0;
  const char* s = mp_decode_str(&v, &len);
  // Every string field is checked for UTF-8, so out never receives invalid bytes.
  if (!wire::valid_utf8(s, len)) {
    why = "expected a string, found bytes that are not valid UTF-8: " + wire::preview(s, len);
    return false;
  }
  // clear + append takes libstdc++'s short path; assign() goes through the general replace.
  out.clear();
  out.append(s, len);
  return true;
}

// Any numeric format is accepted and widened to double; integers beyond 2^53 round to the nearest
// double.
bool read_number(const char* v, double& out, std::string& why) {
  switch (mp_typeof(*v)) {
    case MP_DOUBLE:
      out = mp_decode_double(&v);
      return true;
    case MP_FLOAT:
      out = mp_decode_float(&v);
      return true;
    case MP_UINT:
      out = static_cast<double>(mp_decode_uint(&v));
      return true;
    case MP_INT:
      out = static_cast<double>(mp_decode_int(&v));
      return true;
    default:
      why = "expected a number, found " + wire::describe(v);
      return false;
  }
}

// Integers may come in any MessagePack integer format; a non-negative value in a signed format is fine.
template <class Int>
bool read_integer(const char* v, Int& out, const char* expected, std::string& why) {
  constexpr auto lo = std::numeric_limits<Int>::min();
  constexpr auto hi = std::numeric_limits<Int>::max();
  // Worked case for Int = int32_t: an unsigned 3000000000 exceeds hi (2147483647) and fails, and a
  // signed -5 passes the lo/hi test. For an unsigned Int, any signed-format value of 0 or more
  // fits, since it is at most INT64_MAX.
  switch (mp_typeof(*v)) {
    case MP_UINT: {
      std::uint64_t u = mp_decode_uint(&v);
      // For the Int types used here, the cast of hi to uint64 is exact, so the comparison happens
      // in 64 bits.
      if (u <= static_cast<std::uint64_t>(hi)) {
        out = static_cast<Int>(u);
        return true;
      }
      why = "integer " + std::to_string(u) + " out of range, expected " + expected;
      return false;
    }
    case MP_INT: {
      std::int64_t i = mp_decode_int(&v);
      if constexpr (std::is_signed_v<Int>) {
        if (i >= static_cast<std::int64_t>(lo) && i <= static_cast<std::int64_t>(hi)) {
          out = static_cast<Int>(i);
          return true;
        }
      } else {
        if (i >= 0) {
          out = static_cast<Int>(i);
          return true;
        }
      }
      why = "integer " + std::to_string(i) + " out of range, expected " + expected;
      return false;
    }
    default:
      // Strings, floats, nil and other non-integer values are rejected, even a float that holds a
      // whole number.
      why = std::string("expected ") + expected + ", found " + wire::describe(v);
      return false;
  }
}

bool read_int32(const char* v, std::int32_t& out, std::string& why) {
  return read_integer(v, out, "a signed 32-bit integer", why);
}
bool read_int64(const char* v, std::int64_t& out, std::string& why) {
  return read_integer(v, out, "a signed 64-bit integer", why);
}

// Reads the fields of one record (a kind, or a SnapshotEntry in map form) out of its slots. The first failure
// leaves its sentence in error, prefixed with where it happened.
class Record {
 public:
  // Holds references only, so slots and error must outlive the Record.
  Record(const Slots& slots, std::string& error) : slots_(slots), error_(error) {}

  template <class Read>
  bool field(Field f, bool required, Read&& read) {
    // Duplicates are checked before presence, so a repeated field fails even when its first value
    // would read fine.
    if (slots_.duplicates & (1u << f)) return fail("duplicate field " + quoted(field_names[f]));
    const char* v = slots_.at[f];
    // An absent optional field returns true and leaves out unchanged.
    if (v == nullptr) return !required || fail("missing field " + quoted(field_names[f]));
    std::string why;
    // Example wording: field "size": expected a signed 64-bit integer, found followed by
    // wire::describe's text.
    if (!read(v, why)) return fail("field " + quoted(field_names[f]) + ": " + why);
    return true;
  }

  bool text(Field f, std::string& out, bool required = true) {
    return field(f, required, [&](const char* v, std::string& why) { return read_text(v, out, why); });
  }
  bool number(Field f, double& out) {
    return field(f, true, [&](const char* v, std::string& why) { return read_number(v, out, why); });
  }
  bool int32(Field f, std::int32_t& out) {
    return field(f, true, [&](const char* v, std::string& why) { return read_int32(v, out, why); });
  }
  bool int64(Field f, std::int64_t& out) {
    return field(f, true, [&](const char* v, std::string& why) { return read_int64(v, out, why); });
  }

 private:
  // Overwrites any earlier text; callers chain fields with &&, so only the first failure is kept.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  const Slots& slots_;
  std::string& error_;
};

// Shared by both of read_entry's shape errors, so map and array rows are described alike.
constexpr const char* entry_shape = "struct SnapshotEntry with 5 elements";

bool read_entry(const char* v, SnapshotEntry& e, std::string& why) {
  // Map form: the row's own keys are filed in a fresh Slots and read by name with exchange
  // optional, so duplicate keys inside a row are reported as they are for the envelope.
  if (mp_typeof(*v) == MP_MAP) {
    Slots slots;
    if (!slots.collect(v, why)) return false;
    Record r(slots, why);
    return r.int32(f_position, e.position) && r.text(f_side, e.side) && r.number(f_price, e.price) &&
           r.int64(f_size, e.size) && r.text(f_exchange, e.exchange, false);
  }
  if (mp_typeof(*v) != MP_ARRAY) {
    why = std::string("expected ") + entry_shape + " as a map or an array, found " + wire::describe(v);
    return false;
  }
  std::uint32_t n = mp_decode_array(&v);
  // Four elements omit exchange and five include it; a 3-element row yields invalid length 3,
  // expected struct SnapshotEntry with 5 elements.
  if (n < 4 || n > 5) {
    why = "invalid length " + std::to_string(n) + ", expected " + entry_shape;
    return false;
  }
  // Positional form: same readers, same wording as the map form, the element named by its field.
  auto element = [&](Field f, auto read) {
    std::string inner;
    if (read(v, inner)) {
      // Steps v to the next element only after a successful read, keeping the positional order
      // position, side, price, size, exchange.
      mp_next(&v);
      return true;
    }
    why = "field " + quoted(field_names[f]) + ": " + inner;
    return false;
  };
  return element(f_position, [&](const char* p, std::string& w) { return read_int32(p, e.position, w); }) &&
         element(f_side, [&](const char* p, std::string& w) { return read_text(p, e.side, w); }) &&
         element(f_price, [&](const char* p, std::string& w) { return read_number(p, e.price, w); }) &&
         element(f_size, [&](const char* p, std::string& w) { return read_int64(p, e.size, w); }) &&
         (n == 4 ||
          element(f_exchange, [&](const char* p, std::string& w) { return read_text(p, e.exchange, w); }));
}

// end only bounds the reservation; the rows themselves are read from the already validated buffer.
bool read_entries(const char* v, const char* end, std::vector<SnapshotEntry>& out, std::string& why) {
  if (mp_typeof(*v) != MP_ARRAY) {
    why = "expected an array of SnapshotEntry, found " + wire::describe(v);
    return false;
  }
  std::uint32_t n = mp_decode_array(&v);
  // The smallest valid row takes 5 bytes, so a header claiming more rows than that cannot be honest; cap the
  // reservation instead of trusting it.
  out.reserve(std::min<std::size_t>(n, static_cast<std::size_t>(end - v) / 5));
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string inner;
    // The row's index prefixes the error, e.g. entry 2: field "side": expected a string, found
    // followed by the described value.
    if (!read_entry(v, out.emplace_back(), inner)) {
      why = "entry " + std::to_string(i) + ": " + inner;
      return false;
    }
    mp_next(&v);
  }
  return true;
}

// Builds the list from kind_names, giving expected one of depth, trade, and so on to luld, then
// (or their numbers 0 to 6).
std::string expected_kinds() {
  std::string s = "expected one of ";
  for (std::size_t i = 0; i < std::size(kind_names); ++i) {
    if (i > 0) s += ", ";
    s += kind_names[i];
  }
  s += " (or their numbers 0 to " + std::to_string(std::size(kind_names) - 1) + ")";
  return s;
}

// The kind's number, or nullopt with why.
std::optional<std::size_t> read_kind(const char* v, std::string& why) {
  // Names match exactly, case included.
  if (mp_typeof(*v) == MP_STR) {
    std::uint32_t len = 0;
    const char* s = mp_decode_str(&v, &len);
    std::string_view name(s, len);
    for (std::size_t i = 0; i < std::size(kind_names); ++i) {
      if (kind_names[i] == name) return i;
    }
    why = "unknown message type " + wire::preview(s, len) + ", " + expected_kinds();
    return std::nullopt;
  }
  std::uint64_t number = 0;
  // Reads any integer format into uint64_t, so a negative number fails with out of range, expected
  // a kind name or number.
  if (!read_integer(v, number, "a kind name or number", why)) return std::nullopt;
  // Numbers are the variant indexes: 4 means snapshot, while 7 or more falls through to unknown
  // message type.
  if (number < std::size(kind_names)) return static_cast<std::size_t>(number);
  why = "unknown message type " + std::to_string(number) + ", " + expected_kinds();
  return std::nullopt;
}

// The message as kind T, reusing what it holds when it already is one (a fresh envelope holds a Depth).
template <class T>
T& hold(Message& m) {
  if (auto* held = std::get_if<T>(&m)) return *held;
  return m.template emplace<T>();
}

// Each case number matches Message's variant order, so kind 0 fills a Depth and 6 fills a Luld.
// The && chains read fields in order, which decides which failure is reported first; exchange and
// indicator are the only optional fields.
bool read_message(std::size_t kind, const Slots& slots, const char* end, Message& m, std::string& why) {
  Record r(slots, why);
  switch (kind) {
    case 0: {
      auto& d = hold<Depth>(m);
      return r.text(f_symbol, d.symbol) && r.int32(f_position, d.position) && r.int32(f_operation, d.operation) &&
             r.text(f_side, d.side) && r.number(f_price, d.price) && r.int64(f_size, d.size) &&
             r.text(f_exchange, d.exchange, false);
    }
    case 1: {
      auto& t = hold<Trade>(m);
      return r.text(f_symbol, t.symbol) && r.text(f_time, t.time) && r.number(f_price, t.price) &&
             r.int64(f_size, t.size) && r.text(f_exchange, t.exchange, false);
    }
    case 2: {
      auto& v = hold<RtVolume>(m);
      return r.text(f_symbol, v.symbol) && r.number(f_total_volume, v.total_volume) && r.number(f_vwap, v.vwap);
    }
    case 3: {
      auto& c = hold<ContractInfo>(m);
      return r.text(f_symbol, c.symbol) && r.text(f_long_name, c.long_name) && r.text(f_industry, c.industry) &&
             r.text(f_category, c.category);
    }
    case 4: {
      auto& s = hold<Snapshot>(m);
      // Returns a reader bound to one side's vector, so bids and asks share one code path; end
      // passes through for read_entries' reservation cap.
      auto entries = [end](std::vector<SnapshotEntry>& out) {
        return [&out, end](const char* v, std::string& w) { return read_entries(v, end, out, w); };
      };
      return r.text(f_symbol, s.symbol) && r.field(f_bids, true, entries(s.bids)) &&
             r.field(f_asks, true, entries(s.asks));
    }
    case 5: {
      auto& d = hold<DepthStatus>(m);
      return r.text(f_symbol, d.symbol) && r.text(f_message, d.message);
    }
    case 6: {
      auto& l = hold<Luld>(m);
      auto indicator = [&l](const char* v, std::string& w) {
        // A nil indicator is accepted and leaves the optional empty, the same as an absent key.
        if (mp_typeof(*v) == MP_NIL) return true;
        if (mp_typeof(*v) != MP_STR) {
          w = "expected a string or nil, found " + wire::describe(v);
          return false;
        }
        return read_text(v, l.indicator.emplace(), w);
      };
      return r.text(f_symbol, l.symbol) && r.number(f_limit_up, l.limit_up) &&
             r.number(f_limit_down, l.limit_down) && r.field(f_indicator, false, indicator);
    }
    default:
      return false;
  }
}

// Example: kind snapshot with why entry 0: … gives invalid snapshot message: entry 0: …; before
// the type is known, kind is empty and the text starts invalid message: .
std::string failure_text(std::string_view kind, std::string_view why) {
  std::string text = "invalid ";
  if (!kind.empty()) {
    text += kind;
    text += ' ';
  }
  text += "message: ";
  text += why;
  return text;
}

constexpr std::string_view malformed = "not valid MessagePack (truncated or malformed)";

// Files the envelope map's pairs while validating every byte it steps over, so the buffer is walked once. Returns
// false with why on any fault; a malformed buffer is reported as such even when another fault comes first.
bool collect_envelope(const char* start, const char* end, Slots& slots, std::string& why) {
  const char* p = start;
  // Rechecks the entire buffer with value_end. If the buffer does not parse, the message is
  // reported as malformed whatever text was given, so a truncated buffer does not surface as a
  // type error.
  auto fault = [&](std::string text) {
    why = wire::value_end(start, end) == nullptr ? std::string(malformed) : std::move(text);
    return false;
  };
  auto c = static_cast<std::uint8_t>(*p);
  std::uint32_t pairs = 0;
  // MessagePack map headers: fixmap 0x80 to 0x8f keeps the count in its low nibble, 0xde carries a
  // 16-bit count and 0xdf a 32-bit one. The end - p tests make sure the count bytes exist before
  // they are loaded.
  if (c >= 0x80 && c <= 0x8f) {
    pairs = c & 0x0f;
    ++p;
  } else if (c == 0xde && end - p >= 3) {
    ++p;
    pairs = mp_load_u16(&p);
  } else if (c == 0xdf && end - p >= 5) {
    ++p;
    pairs = mp_load_u32(&p);
  } else {
    if (wire::value_end(start, end) == nullptr) return fault({});
    return fault("expected a map, found " + wire::describe(start));
  }
  // Every pair needs at least one byte for its key and one for its value, so a count above half
  // the remaining bytes cannot fit; 7 bytes left allow at most 3 pairs.
  if (pairs > static_cast<std::size_t>(end - p) / 2) return fault({});
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (p >= end) return fault({});
    c = static_cast<std::uint8_t>(*p);
    std::uint32_t len = 0;
    // Keys must be strings: fixstr 0xa0 to 0xbf keeps the length in its low five bits, and 0xd9,
    // 0xda and 0xdb carry 8-, 16- and 32-bit lengths.
    if (c >= 0xa0 && c <= 0xbf) {
      len = c & 0x1f;
      ++p;
    } else if (c == 0xd9 && end - p >= 2) {
      ++p;
      len = mp_load_u8(&p);
    } else if (c == 0xda && end - p >= 3) {
      ++p;
      len = mp_load_u16(&p);
    } else if (c == 0xdb && end - p >= 5) {
      ++p;
      len = mp_load_u32(&p);
    } else {
      if (wire::value_end(p, end) == nullptr) return fault({});
      return fault("map keys must be strings, found " + wire::describe(p));
    }
    // The key's bytes must lie inside the buffer before p moves past them.
    if (len > static_cast<std::size_t>(end - p)) return fault({});
    const char* key = p;
    p += len;
    const char* value = p;
    // skip_value steps over the whole value and returns null when it cannot, which ends the walk
    // as malformed.
    p = wire::skip_value(p, end);
    if (p == nullptr) return fault({});
    // Unknown keys file to f_none and are dropped; duplicates are only recorded here, and judged
    // when a kind reads them.
    slots.file(field_of(key, len), value);
  }
  return true;
}

bool decode_into(std::span<const std::uint8_t> bytes, L2Envelope& envelope, std::string_view& kind,
                 std::string& why) {
  // Checked first because collect_envelope reads the first byte without a bounds test.
  if (bytes.empty()) {
    why = "empty input, expected a MessagePack map";
    return false;
  }
  // The size limit applies before any byte is walked.
  if (bytes.size() > wire::max_message_bytes) {
    why = "too large (" + std::to_string(bytes.size()) + " bytes)";
    return false;
  }
  const char* start = reinterpret_cast<const char*>(bytes.data());
  const char* end = start + bytes.size();
  Slots slots;
  if (!collect_envelope(start, end, slots, why)) return false;

  Record fields(slots, why);
  auto seq = [&](const char* v, std::string& w) {
    return read_integer(v, envelope.seq, "an unsigned 64-bit integer", w);
  };
  // seq is read before type, so a message missing both reports seq; any unsigned 64-bit value is
  // accepted.
  if (!fields.field(f_seq, true, seq)) return false;
  std::optional<std::size_t> number;
  auto type = [&](const char* v, std::string& w) {
    number = read_kind(v, w);
    return number.has_value();
  };
  if (!fields.field(f_type, true, type)) return false;
  // Set only here, so failures above produce text with no kind, while field failures below name
  // the kind.
  kind = kind_names[*number];
  return read_message(*number, slots, end, envelope.message, why);
}

}  // namespace

DecodeResult decode(std::span<const std::uint8_t> bytes) {
  // One result object, filled in place and returned by name, so a decoded message is never moved.
  DecodeResult result;
  std::string why;
  std::string_view kind;
  // decode_into writes straight into result.value(), and on failure the full sentence is stored on
  // that same result.
  if (!decode_into(bytes, result.value(), kind, why)) result.set_error(failure_text(kind, why));
  return result;
}

}  // namespace lv::relay
