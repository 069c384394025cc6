/*
 * Reads a recording from a byte Source in three stages. open checks the 14-byte prologue and
 * parses the MessagePack header, next_block pulls one framed zstd block into block_ and verifies
 * it, and next decodes one record at a time through detail::read_record. State carries between
 * calls: offset_ makes the positions in messages file offsets, last_us_ sums the time deltas back
 * into absolute times, and end_, once set, ends every later call.
 */
#include "recording/reader.hpp"

#include "recording/crc32.hpp"
#include "recording/record.hpp"

#include <fmt/format.h>
#include <msgpuck.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace lv::recording {

namespace {

constexpr std::uint32_t max_header_bytes = 64 * 1024;

// Big-endian, like every number in the prologue and frames: bytes 00 00 01 2C give 300.
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The header's map: known keys filled in, unknown ones of a plain type passed over (a later program may add
// some without a new format version).
bool parse_header(const char* p, const char* end, Header& h) {
  // msgpuck's checks return a positive count when the bytes end too soon, so each decode below
  // follows a check against end; the whole buffer must be one map.
  if (p >= end || mp_typeof(*p) != MP_MAP || mp_check_map(p, end) > 0) return false;
  std::uint32_t pairs = mp_decode_map(&p);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (p >= end || mp_typeof(*p) != MP_STR || mp_check_strl(p, end) > 0) return false;
    std::uint32_t klen = mp_decode_strl(&p);
    if (klen > static_cast<std::size_t>(end - p)) return false;
    std::string key(p, klen);
    p += klen;
    if (p >= end) return false;
    // Only strings and integers are accepted as values; any other type, even under an unknown key,
    // makes the header unreadable. A repeated key keeps its last value.
    switch (mp_typeof(*p)) {
      case MP_STR: {
        if (mp_check_strl(p, end) > 0) return false;
        std::uint32_t vlen = mp_decode_strl(&p);
        if (vlen > static_cast<std::size_t>(end - p)) return false;
        std::string value(p, vlen);
        p += vlen;
        if (key == "symbol") h.symbol = std::move(value);
        if (key == "transport") h.transport = std::move(value);
        if (key == "program") h.program_version = std::move(value);
        break;
      }
      case MP_UINT: {
        if (mp_check_uint(p, end) > 0) return false;
        std::uint64_t v = mp_decode_uint(&p);
        if (key == "start_unix_ms") {
          // An unsigned time that does not fit int64 is refused rather than wrapped negative.
          if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
          h.start_unix_ms = static_cast<std::int64_t>(v);
        }
        break;
      }
      case MP_INT: {
        if (mp_check_int(p, end) > 0) return false;
        std::int64_t v = mp_decode_int(&p);
        if (key == "start_unix_ms") h.start_unix_ms = v;
        break;
      }
      default:
        return false;
    }
  }
  return p == end;
}

}  // namespace

void Reader::FreeDecompressor::operator()(void* ctx) const { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx)); }

// Loops because a Source may return fewer bytes than asked. A return of 0 is the end of the file,
// so a short total means the file ended. offset_ grows by what was read.
std::size_t Reader::fill(std::uint8_t* to, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t r = source_(std::span<std::uint8_t>(to + got, n - got));
    if (r == 0) break;
    got += r;
  }
  offset_ += got;
  return got;
}

std::variant<Reader, std::string> Reader::open(Source source) {
  Reader r(std::move(source));
  // 8 bytes of magic, a 2-byte version and a 4-byte header length, both big-endian.
  std::uint8_t start[14];
  std::size_t got = r.fill(start, sizeof start);
  // Too few bytes for the magic, or a mismatch, means not a recording at all; the right magic in
  // fewer than 14 bytes is a damaged one.
  if (got < magic.size() || !std::equal(magic.begin(), magic.end(), start))
    return std::string("Not a ladderview recording: the file does not start with a recording's signature");
  if (got < sizeof start) return std::string("Damaged recording: the file ends inside its header");
  const std::uint16_t version = static_cast<std::uint16_t>((start[8] << 8) | start[9]);
  if (version > format_version)
    return fmt::format(
        "Recording format version {} is newer than this program reads (version {}): open it with "
        "a newer ladderview",
        version, format_version);
  if (version == 0) return std::string("Damaged recording: format version 0");
  const std::uint32_t length = get_u32(start + 10);
  // Zero cannot hold the map, and larger lengths are refused before the vector is allocated.
  if (length == 0 || length > max_header_bytes)
    return fmt::format("Damaged recording: a header of {} bytes", length);
  std::vector<std::uint8_t> header(length);
  if (r.fill(header.data(), length) < length)
    return std::string("Damaged recording: the file ends inside its header");
  const char* p = reinterpret_cast<const char*>(header.data());
  if (!parse_header(p, p + length, r.header_)) return std::string("Damaged recording: its header cannot be read");
  return r;
}

// Emptying block_ sends the next call of next() to next_block, which returns false once end_ is
// not reading, so every call after a stop yields nullopt.
void Reader::stop(End end, std::string message) {
  end_ = end;
  message_ = std::move(message);
  block_.clear();
  at_ = 0;
}

bool Reader::next_block() {
  if (end_ != End::reading) return false;
  // Taken before the frame is read, so messages name where the failing block begins.
  block_offset_ = offset_;
  std::uint8_t frame[12];
  std::size_t got = fill(frame, sizeof frame);
  if (got == 0) {
    stop(End::complete, {});
    return false;
  }
  auto cut_short = [&] {
    stop(End::cut_short,
         fmt::format("Recording cut short: the block at byte {} is incomplete (the file ends at byte {}); read {} "
                     "events, everything before that block",
                     block_offset_, offset_, events_));
    return false;
  };
  auto damaged = [&](const std::string& what) {
    stop(End::damaged, fmt::format("Damaged recording: the block at byte {} {}; read {} events before it",
                                   block_offset_, what, events_));
    return false;
  };
  // A full frame is compressed size, plain size, then the CRC-32 of the plain bytes.
  if (got < sizeof frame) return cut_short();
  const std::uint32_t compressed = get_u32(frame);
  const std::uint32_t plain = get_u32(frame + 4);
  const std::uint32_t crc = get_u32(frame + 8);
  // Sizes are checked before any resize: zero is refused, and the compressed size may not exceed
  // what zstd can make of the largest block.
  if (compressed == 0 || plain == 0 || plain > max_block_bytes || compressed > ZSTD_compressBound(max_block_bytes))
    return damaged(fmt::format("claims {} bytes ({} compressed)", plain, compressed));
  compressed_.resize(compressed);
  if (fill(compressed_.data(), compressed) < compressed) return cut_short();
  if (!decompressor_) decompressor_.reset(ZSTD_createDCtx());
  if (!decompressor_) return damaged("cannot be decompressed here (no memory)");
  block_.resize(plain);
  ZSTD_inBuffer from{compressed_.data(), compressed_.size(), 0};
  ZSTD_outBuffer to{block_.data(), block_.size(), 0};
  // The block must give exactly its records: all of its bytes taken, the output full, nothing more pending.
  while (from.pos < from.size) {
    std::size_t r = ZSTD_decompressStream(decompressor_.get(), &to, &from);
    if (ZSTD_isError(r)) return damaged(fmt::format("does not decompress ({})", ZSTD_getErrorName(r)));
    if (to.pos == to.size && from.pos < from.size) return damaged("holds more than it claims");
  }
  if (to.pos != to.size) return damaged("holds less than it claims");
  // With all input taken and the output full, one more call with no input and a one-byte output
  // shows whether zstd still holds data; any byte out means the block is bigger than it claims.
  std::uint8_t extra = 0;
  ZSTD_outBuffer probe{&extra, 1, 0};
  ZSTD_inBuffer none{nullptr, 0, 0};
  std::size_t r = ZSTD_decompressStream(decompressor_.get(), &probe, &none);
  if (ZSTD_isError(r) || probe.pos != 0) return damaged("holds more than it claims");
  if (detail::crc32(block_.data(), block_.size()) != crc) return damaged("fails its checksum");
  at_ = 0;
  return true;
}

std::optional<Event> Reader::next() {
  while (at_ >= block_.size()) {
    if (!next_block()) return std::nullopt;
  }
  std::uint64_t dt = 0;
  std::string why;
  auto payload = detail::read_record(block_.data(), block_.size(), at_, dt, why);
  if (!payload) {
    stop(End::damaged, fmt::format("Damaged recording: in the block at byte {}, {}; read {} events before it",
                                   block_offset_, why, events_));
    return std::nullopt;
  }
  // last_us_ starts at 0 and only grows, so this keeps the sum inside int64: with last_us_ at
  // INT64_MAX - 5, a dt of 6 stops the reading.
  if (dt > static_cast<std::uint64_t>(INT64_MAX - last_us_)) {
    stop(End::damaged, fmt::format("Damaged recording: in the block at byte {}, a time beyond any clock; read {} "
                                   "events before it",
                                   block_offset_, events_));
    return std::nullopt;
  }
  // Records hold gaps; times are the running sum, so gaps 100, 0, 50 give 100, 100, 150.
  last_us_ += static_cast<std::int64_t>(dt);
  ++events_;
  return Event{last_us_, std::move(*payload)};
}

// Only a failed open is an error here; a cut-short or damaged body still returns every event
// before it, with end and message set.
std::variant<FileContents, std::string> read_all(Reader::Source source) {
  auto opened = Reader::open(std::move(source));
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  auto& reader = std::get<Reader>(opened);
  FileContents out;
  out.header = reader.header();
  while (auto e = reader.next()) out.events.push_back(std::move(*e));
  out.end = reader.end();
  out.message = reader.message();
  return out;
}

}  // namespace lv::recording
