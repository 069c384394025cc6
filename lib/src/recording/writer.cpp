/*
 * Turns events into the file's bytes: a prologue once, then framed zstd blocks. add() encodes one
 * event into the open block, and add_records() appends records already encoded elsewhere.
 * take_block() compresses the open block and empties it. All blocks go through one compression
 * stream, so blocks must be written and read in the order they were taken.
 */
#include "recording/writer.hpp"

#include "recording/crc32.hpp"
#include "recording/record.hpp"

#include <msgpuck.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace lv::recording {

namespace {

// Big-endian, high byte first: 0x0102 is written as 01 02. put_u32 uses the same order.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Appends a MessagePack string key and a string value. The buffer grows by exactly their two
// encoded sizes, and both are then encoded in place.
void put_text(std::vector<char>& out, const char* key, const std::string& value) {
  auto k = static_cast<std::uint32_t>(std::strlen(key));
  auto v = static_cast<std::uint32_t>(value.size());
  auto at = out.size();
  out.resize(at + mp_sizeof_str(k) + mp_sizeof_str(v));
  char* p = mp_encode_str(out.data() + at, key, k);
  mp_encode_str(p, value.data(), v);
}

}  // namespace

// The milliseconds come from unix_ms % 1000, so 1500 ends in ":01.500Z".
std::string utc_text(std::int64_t unix_ms) {
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(unix_ms % 1000));
  return text;
}

struct Writer::Compressor {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ~Compressor() { ZSTD_freeCCtx(ctx); }
};

Writer::Writer(Header header, int level)
    : header_(std::move(header)), level_(level), compressor_(std::make_unique<Compressor>()) {
  // Without a context no block can be compressed, so construction fails at once rather than at the
  // first take_block().
  if (!compressor_->ctx) throw std::runtime_error("zstd: cannot create a compression context");
  ZSTD_CCtx_setParameter(compressor_->ctx, ZSTD_c_compressionLevel, level_);
  // One stream for the whole file, flushed at the end of each block: a block can be read once those before it
  // were, and small blocks still compress against everything before them.
}

Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

std::vector<std::uint8_t> Writer::prologue() const {
  std::vector<char> map;
  map.resize(mp_sizeof_map(5));
  // The count of 5 must match the five entries put in below: the four texts and start_unix_ms.
  mp_encode_map(map.data(), 5);
  put_text(map, "symbol", header_.symbol);
  put_text(map, "transport", header_.transport);
  {
    const char* key = "start_unix_ms";
    const auto k = static_cast<std::uint32_t>(std::strlen(key));
    const std::int64_t v = header_.start_unix_ms;
    const auto at = map.size();
    // A negative start time is sized and encoded as a signed int, any other as an unsigned one.
    // The size must match the encoding that follows.
    map.resize(at + mp_sizeof_str(k) + (v < 0 ? mp_sizeof_int(v) : mp_sizeof_uint(static_cast<std::uint64_t>(v))));
    char* p = mp_encode_str(map.data() + at, key, k);
    if (v < 0)
      mp_encode_int(p, v);
    else
      mp_encode_uint(p, static_cast<std::uint64_t>(v));
  }
  put_text(map, "start_utc", utc_text(header_.start_unix_ms));
  put_text(map, "program", header_.program_version);

  std::vector<std::uint8_t> out(magic.begin(), magic.end());
  put_u16(out, format_version);
  put_u32(out, static_cast<std::uint32_t>(map.size()));
  out.insert(out.end(), map.begin(), map.end());
  return out;
}

void Writer::add(const Event& event) {
  detail::append_record(records_, last_us_, event);
  ++pending_events_;
}

void Writer::add_records(std::span<const std::uint8_t> records, std::size_t events, std::int64_t last_us) {
  records_.insert(records_.end(), records.begin(), records.end());
  pending_events_ += events;
  // Taking the larger keeps time from going back: a later add() counts its dt from the latest time
  // either path has seen.
  last_us_ = std::max(last_us_, last_us);
}

std::vector<std::uint8_t> Writer::take_block() {
  std::vector<std::uint8_t> out;
  if (records_.empty()) return out;
  // The first 12 bytes are left free for the frame header. The compressed data goes after them,
  // with the bound plus some spare room.
  out.resize(12 + ZSTD_compressBound(records_.size()) + 64);
  ZSTD_outBuffer to{out.data() + 12, out.size() - 12, 0};
  ZSTD_inBuffer from{records_.data(), records_.size(), 0};
  for (;;) {
    // With ZSTD_e_flush, a non-zero result is what is still to be flushed. The buffer grows and
    // dst is pointed at it again, while to.pos keeps the output already written.
    std::size_t left = ZSTD_compressStream2(compressor_->ctx, &to, &from, ZSTD_e_flush);
    if (ZSTD_isError(left)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(left));
    if (left == 0) break;
    out.resize(out.size() + left + 64);  // the flush needs more room than the bound allowed for
    to.dst = out.data() + 12;
    to.size = out.size() - 12;
  }
  // The frame holds the compressed length, the raw length and the raw bytes' CRC-32, each as a
  // big-endian u32.
  out.resize(12 + to.pos);
  std::vector<std::uint8_t> frame;
  put_u32(frame, static_cast<std::uint32_t>(to.pos));
  put_u32(frame, static_cast<std::uint32_t>(records_.size()));
  put_u32(frame, detail::crc32(records_.data(), records_.size()));
  std::copy(frame.begin(), frame.end(), out.begin());
  // last_us_ is not reset, so the next block's first dt counts on from this block's last event.
  records_.clear();
  pending_events_ = 0;
  return out;
}

}  // namespace lv::recording
