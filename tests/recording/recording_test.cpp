/*
 * Round-trip tests of the recording format. A Writer produces a prologue holding the header, then
 * blocks of events, and read_all rebuilds the header and events from a byte source. The source
 * built over a byte vector hands out at most seven bytes per call, so every test also crosses
 * record and block boundaries between reads. Further tests cut the file inside its last block,
 * overwrite header fields or flip bits in a block, and check the end state and message the reader
 * reports. The last two read a file produced by another encoder and format the header's start time
 * as UTC text.
 */
#include "recording/reader.hpp"
#include "recording/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace lv::recording;
using lv::book::BookOperation;
using lv::book::BookUpdate;
using lv::book::Side;
using Bytes = std::vector<std::uint8_t>;

// The read offset lives in a shared_ptr, so copies of the returned callback advance one shared
// position; bytes is captured by reference and must outlive the reads. Returning 0 signals the end
// of input.
Reader::Source from(const Bytes& bytes) {
  auto at = std::make_shared<std::size_t>(0);
  return [&bytes, at](std::span<std::uint8_t> to) {
    // A few bytes at a time, so that reads across calls are exercised.
    std::size_t n = std::min({to.size(), bytes.size() - *at, std::size_t{7}});
    if (n > 0) std::memcpy(to.data(), bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

// Throws with the reader's text only when the file is refused outright; cut or damaged files still
// return FileContents with their end state and message.
FileContents read(const Bytes& bytes) {
  auto r = read_all(from(bytes));
  if (auto* e = std::get_if<std::string>(&r)) throw std::runtime_error(*e);
  return std::get<FileContents>(std::move(r));
}

// "(read)" marks input the reader accepted, so a mismatch against an expected refusal text prints
// a readable value.
std::string refusal(const Bytes& bytes) {
  auto r = read_all(from(bytes));
  auto* e = std::get_if<std::string>(&r);
  return e ? *e : "(read)";
}

// Every file these tests write carries this header, and each read compares the header with it as a
// whole.
Header header() { return {"ABAT", "quic", 1'765'980'000'123, "ladderview 0.9 (test)"}; }

// Every kind of event, with the values that take other encodings: negative and odd prices, sizes past 32 bits, an
// absent company record, non-ASCII text, equal times.
std::vector<Event> every_kind() {
  return {
      {0, Marker{MarkerKind::session_start, 0}},
      {10, Marker{MarkerKind::snapshot, 0}},
      {10, BookUpdate{0, "NSDQ", Side::Bid, BookOperation::Insert, 100.01, 300}},
      {10, BookUpdate{1, "", Side::Ask, BookOperation::Update, 100.12345678, 5'000'000'000}},
      {11, BookUpdate{-3, "ARCA", Side::Ask, BookOperation::Delete, -0.0001, 0}},
      {11, BookUpdate{7, "EDGX", Side::Bid, BookOperation::Update, 1e300, 1}},
      {250, lv::book::TradeTick{"14:30:01.250", "NYSE", 100.02, 100}},
      {251, lv::book::VolumeUpdate{1'234'567, 100.0153}},
      {300, lv::book::CompanyInfoMessage{lv::book::CompanyInfo{"Abat Ltd — ADR", "Mining", "Lithium"}}},
      {301, lv::book::CompanyInfoMessage{}},
      {400, DepthStatus{"Depth: 10 levels"}},
      {401, lv::book::LuldBand{110.25, 90.2}},
      {1'000'000, Marker{MarkerKind::sequence_gap, 17}},
      {1'000'500, Marker{MarkerKind::reconnect, 0}},
      {1'000'500, Marker{MarkerKind::skipped, 4096}},
  };
}

struct Written {
  Bytes bytes;
  std::vector<std::size_t> block_starts;  // where each block begins
};

// The events in blocks of `per_block`.
Written write(const std::vector<Event>& events, std::size_t per_block) {
  // take_block runs after every per_block events and after the last one. Each block's offset is
  // noted before it is appended, so block_starts[k] is where block k begins in the file.
  Writer w(header());
  Written out{w.prologue(), {}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    w.add(events[i]);
    if ((i + 1) % per_block == 0 || i + 1 == events.size()) {
      out.block_starts.push_back(out.bytes.size());
      auto block = w.take_block();
      out.bytes.insert(out.bytes.end(), block.begin(), block.end());
    }
  }
  return out;
}

TEST(Recording, EveryKindOfEventReadsBackAsWritten) {
  auto events = every_kind();
  events.push_back({2'000'000, DepthStatus{std::string(200, 'x')}});  // a record whose length takes two bytes ...
  events.push_back({2'000'000, DepthStatus{std::string(20'000, 'y')}});  // ... and three
  events.push_back({2'000'001, Marker{MarkerKind::snapshot, 0}});
  // One event per block, four per block and all in one block must give the same events back, so
  // the result does not depend on where blocks split.
  for (std::size_t per_block : {std::size_t{1}, std::size_t{4}, std::size_t{100}}) {
    auto file = write(events, per_block);
    auto got = read(file.bytes);
    EXPECT_EQ(got.header, header());
    EXPECT_EQ(got.end, Reader::End::complete) << got.message;
    EXPECT_EQ(got.events, events) << per_block << " per block";
  }
}

TEST(Recording, TimesNeverRunBackwards) {
  Writer w(header());
  w.add({500, Marker{}});
  w.add({200, Marker{}});  // a clock step back is recorded as no time passing
  auto bytes = w.prologue();
  auto block = w.take_block();
  bytes.insert(bytes.end(), block.begin(), block.end());
  // The second event reads back at 500, the time of the event before it.
  auto got = read(bytes);
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.events[1].at_us, 500);
  EXPECT_TRUE(w.take_block().empty()) << "nothing pending, no block";
}

TEST(Recording, AFileCutInsideItsLastBlockReadsUpToThePreviousBlockAndSaysSo) {
  auto events = every_kind();
  auto file = write(events, 8);  // two blocks: 8 events, then 7
  ASSERT_EQ(file.block_starts.size(), 2u);
  const std::size_t last = file.block_starts.back();
  // Tries every cut from the first byte of the last block to one byte short of the whole file.
  for (std::size_t cut = last; cut < file.bytes.size(); ++cut) {
    Bytes bytes(file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    auto got = read(bytes);
    // A cut at last leaves the prologue and the whole first block.
    if (cut == last) {
      EXPECT_EQ(got.end, Reader::End::complete) << "a cut exactly between blocks is a whole file";
    } else {
      EXPECT_EQ(got.end, Reader::End::cut_short) << "cut at " << cut;
      EXPECT_NE(got.message.find("Recording cut short: the block at byte " + std::to_string(last)),
                std::string::npos)
          << got.message;
      // The 8 events named in the message are the first block's, and they are all that come back
      // for every cut.
      EXPECT_NE(got.message.find("read 8 events"), std::string::npos) << got.message;
    }
    EXPECT_EQ(got.events, std::vector<Event>(events.begin(), events.begin() + 8)) << "cut at " << cut;
  }
}

TEST(Recording, ForeignNewerAndDamagedFilesAreRefusedOrStoppedWithTheirMessages) {
  auto file = write(every_kind(), 100);
  // Copies the file and overwrites bytes from offset at onwards, damaging one field while keeping
  // the length.
  auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> values) {
    Bytes b = file.bytes;
    std::copy(values.begin(), values.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const std::string text = "date,price,size\n2026-12-17,100.01,300\n";
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  } refused[] = {
      {"empty", {}, "Not a ladderview recording: the file does not start with a recording's signature"},
      {"a text file", Bytes(text.begin(), text.end()),
       "Not a ladderview recording: the file does not start with a recording's signature"},
      {"signature only", Bytes(magic.begin(), magic.end()), "Damaged recording: the file ends inside its header"},
      {"version 2", with(8, {0, 2}),
       "Recording format version 2 is newer than this program reads (version 1): open it with a newer ladderview"},
      {"version 0", with(8, {0, 0}), "Damaged recording: format version 0"},
      {"a huge header", with(10, {0x7f, 0, 0, 0}), "Damaged recording: a header of 2130706432 bytes"},
  };
  // The version sits in the two bytes at offset 8, read most significant first, so 0,2 is version
  // 2. The header length sits in the four bytes at offset 10, so 0x7f,0,0,0 reads as 2130706432.
  for (const auto& c : refused) EXPECT_EQ(refusal(c.bytes), c.message) << c.name;

  // Damage after the header: the events before it stay readable and the end says where.
  const std::size_t block = file.block_starts[0];
  for (std::size_t at :
       {block + 8, block + 12, file.bytes.size() - 1}) {  // the checksum, the stream's start, its end
    auto flipped = file.bytes;
    // Flipping one bit changes a byte without changing the file's length.
    flipped[at] ^= 0x40;
    auto got = read(flipped);
    EXPECT_EQ(got.end, Reader::End::damaged) << at;
    // rfind at position 0 checks that the message starts with this text.
    EXPECT_EQ(got.message.rfind("Damaged recording: the block at byte " + std::to_string(block) + " ", 0), 0u)
        << got.message;
    EXPECT_NE(got.message.find("read 0 events before it"), std::string::npos) << got.message;
    EXPECT_TRUE(got.events.empty());
  }

  // Overwriting the first byte of the block's plain-size field makes the block claim a size that
  // does not match its contents.
  auto oversized = with(block + 4, {0x7f});  // the block's plain size
  auto got = read(oversized);
  EXPECT_EQ(got.end, Reader::End::damaged);
  EXPECT_NE(got.message.find("claims"), std::string::npos) << got.message;
}

// A file made by another program (Python's MessagePack and the zstd command, following docs/recording.md), kept
// as a fuzzing seed: the layout as documented is the layout this reader reads.
TEST(Recording, AFileMadeFromTheDocumentedLayoutReads) {
  // LV_SOURCE_DIR must point to the source tree, where the seed file is kept.
  const char* source = std::getenv("LV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/fuzz/corpus/recording_read/two_blocks", std::ios::binary);
  // The extra parentheses stop the declaration from being parsed as a function declaration.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  auto got = read(bytes);
  EXPECT_EQ(got.end, Reader::End::complete) << got.message;
  EXPECT_EQ(got.header, (Header{"ABAT", "quic", 1'765'980'000'123, "seed"}));
  ASSERT_EQ(got.events.size(), 12u);
  // Spot checks on four of the twelve events, including a negative position and an empty exchange.
  EXPECT_EQ(got.events[2], (Event{20, BookUpdate{0, "NSDQ", Side::Bid, BookOperation::Insert, 100.01, 300}}));
  EXPECT_EQ(got.events[4], (Event{125, lv::book::TradeTick{"14:30:01", "NYSE", 100.02, 100}}));
  EXPECT_EQ(got.events[9], (Event{182, lv::book::LuldBand{110.25, 90.2}}));
  EXPECT_EQ(got.events[10], (Event{191, Marker{MarkerKind::sequence_gap, 17}}));
  EXPECT_EQ(got.events[11], (Event{192, BookUpdate{-3, "", Side::Ask, BookOperation::Delete, 100.12345, 0}}));
}

TEST(Recording, TheHeaderCarriesTheStartAsUtcText) {
  // utc_text formats epoch milliseconds as ISO 8601 UTC text with three fractional digits; 0 gives
  // the epoch itself.
  EXPECT_EQ(utc_text(1'765'980'000'123), "2025-12-17T14:00:00.123Z");
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00.000Z");
}

}  // namespace
