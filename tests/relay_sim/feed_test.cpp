/*
 * Tests the simulator's Feed, which after subscribe hands out one Outgoing item per next() call.
 * Each item carries a kind, its bytes, a sequence number, a reliable flag and a dump_book flag.
 * The tests decode the bytes with relay::decode and check four things: numbering from 1, the
 * reliable opening pair of snapshot then contract info, where injected faults fall, and how the
 * feed tracks which message last wrote each book row. FeedOptions and FaultOptions set the faults.
 * One Feed keeps its numbering and state across calls and across new subscriptions.
 */
#include "relay_sim/feed.hpp"

#include "relay/codec.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lv::relay_sim {
namespace {

using Kind = Outgoing::Kind;

// One letter per item: m message, x malformed, o oversized frame, c close, i idle.
char letter(Kind k) {
  switch (k) {
    case Kind::message:
      return 'm';
    case Kind::malformed:
      return 'x';
    case Kind::oversized_frame:
      return 'o';
    case Kind::close:
      return 'c';
    case Kind::idle:
      return 'i';
  }
  // Reached only if the kind holds a value outside the listed enumerators. The '?' then shows up
  // as a pattern mismatch.
  return '?';
}

// The Feed's state advances with each call, so a later take continues where this one stopped.
std::vector<Outgoing> take(Feed& f, std::size_t n) {
  std::vector<Outgoing> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(f.next());
  return out;
}

std::string pattern(const std::vector<Outgoing>& items) {
  std::string s;
  for (const auto& o : items) s += letter(o.kind);
  return s;
}

// With no faults all 300 items are messages. The envelope's number and the item's number are both
// i + 1. Only the first two, the snapshot (alternative 4) and the contract info (alternative 3),
// are reliable.
TEST(Feed, NumbersEveryMessageFromOneAndOpensWithSnapshotAndContractInfoOnStreams) {
  Feed f(FeedOptions{});
  f.subscribe("ABAT");
  auto items = take(f, 300);
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(items[i].kind, Kind::message);
    auto env = relay::decode(items[i].bytes);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env.value().seq, i + 1);
    EXPECT_EQ(items[i].seq, i + 1);
    EXPECT_EQ(items[i].reliable, i < 2) << "seq " << i + 1;
    if (i == 0) {  // snapshot
      EXPECT_EQ(env.value().message.index(), 4u);
    }
    if (i == 1) {  // contract_info
      EXPECT_EQ(env.value().message.index(), 3u);
    }
    if (i >= 2) {
      EXPECT_LE(items[i].bytes.size(), 200u) << "live messages should fit a datagram easily";
    }
  }
  EXPECT_EQ(f.last_seq(), 300u);
}

TEST(Feed, FaultsComeAtTheirPlaces) {
  struct Case {
    const char* name;
    FaultOptions faults;
    std::uint64_t count;
    std::string expected;  // first items, one letter each
  };
  // With malformed_every 3, an x follows messages 3, 6 and so on. When both faults fall on the
  // same message, the malformed item comes before the oversized one. Close and silence repeat
  // their letter on every later call. A count of 2 idles right after the opening pair. A fault due
  // at message 3 still comes before the close at 3.
  const Case cases[] = {
      {"malformed after every 3rd", {.malformed_every = 3}, 0, "mmmxmmmxmm"},
      {"oversized after every 4th", {.oversized_every = 4}, 0, "mmmmommmmom"},
      {"both after the same message", {.malformed_every = 2, .oversized_every = 2}, 0, "mmxommxom"},
      {"close after 3", {.close_after = 3}, 0, "mmmccc"},
      {"a fault due at the last message still comes", {.malformed_every = 3, .close_after = 3}, 0, "mmmxcc"},
      {"silent after 4", {.silent_after = 4}, 0, "mmmmiii"},
      {"count of 2 stops after the opening pair", {}, 2, "mmii"},
      {"the earlier of close and silence wins", {.close_after = 5, .silent_after = 2}, 0, "mmiiiiii"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedOptions options;
    options.faults = c.faults;
    options.count = c.count;
    Feed f(options);
    f.subscribe("ABAT");
    auto items = take(f, c.expected.size());
    EXPECT_EQ(pattern(items), c.expected);
    // Faults are never numbered: the messages around them are consecutive.
    std::uint64_t seq = 0;
    for (const auto& o : items)
      if (o.kind == Kind::message) {
        EXPECT_EQ(o.seq, ++seq);
      }
  }
}

// malformed_every 1 puts a malformed item after every message, and oversized_every 5 adds an
// oversized frame after every fifth. Malformed items are unreliable unless malformed_on_stream is
// set. Oversized frames are reliable and always the same four bytes.
TEST(Feed, MalformedMessagesNeverDecodeAndOversizedFramesAnnounceOneByteTooMany) {
  FeedOptions options;
  options.faults.malformed_every = 1;
  options.faults.oversized_every = 5;
  Feed f(options);
  f.subscribe("ABAT");
  int malformed = 0, oversized = 0;
  for (int i = 0; i < 60; ++i) {
    auto o = f.next();
    if (o.kind == Kind::malformed) {
      ++malformed;
      EXPECT_FALSE(o.reliable);
      EXPECT_FALSE(relay::decode(o.bytes)) << "variant " << malformed;
    }
    if (o.kind == Kind::oversized_frame) {
      ++oversized;
      EXPECT_TRUE(o.reliable);
      EXPECT_EQ(o.bytes, (std::vector<std::uint8_t>{0x00, 0x0f, 0x42, 0x41}));
    }
  }
  EXPECT_GE(malformed, 8);  // every variant, twice
  EXPECT_GE(oversized, 3);

  options.faults.malformed_on_stream = true;
  Feed on_streams(options);
  on_streams.subscribe("ABAT");
  for (int i = 0; i < 10; ++i)
    if (auto o = on_streams.next(); o.kind == Kind::malformed) {
      EXPECT_TRUE(o.reliable);
    }
}

// drop_datagram keeps its own count, independent of the subscription: every third call answers
// true, and default options never drop. dump_book_after 7 marks only message 7.
TEST(Feed, DropsEveryNthDatagramAndMarksTheDumpedMessage) {
  FeedOptions options;
  options.faults.drop_datagram_every = 3;
  options.dump_book_after = 7;
  Feed f(options);
  std::string drops;
  for (int i = 0; i < 9; ++i) drops += f.drop_datagram() ? 'd' : '.';
  EXPECT_EQ(drops, "..d..d..d");

  f.subscribe("ABAT");
  for (std::uint64_t seq = 1; seq <= 10; ++seq) {
    EXPECT_EQ(f.next().dump_book, seq == 7) << seq;
  }
  EXPECT_FALSE(Feed(FeedOptions{}).drop_datagram());
}

// Subscribing again to the same symbol sends no new snapshot, and number 21 follows 20. A new
// symbol gets a fresh snapshot (22) and contract info, and the market switches to it.
TEST(Feed, ANewSymbolStartsAfreshWhileNumbersGoOn) {
  Feed f(FeedOptions{});
  f.subscribe("ABAT");
  take(f, 20);
  f.subscribe("ABAT");  // the same symbol again changes nothing
  auto same = relay::decode(f.next().bytes);
  ASSERT_TRUE(same);
  EXPECT_EQ(same.value().seq, 21u);
  EXPECT_NE(same.value().message.index(), 4u);

  f.subscribe("XYZQ");
  auto snap = relay::decode(f.next().bytes);
  auto info = relay::decode(f.next().bytes);
  ASSERT_TRUE(snap && info);
  EXPECT_EQ(snap.value().seq, 22u);
  ASSERT_EQ(snap.value().message.index(), 4u);
  EXPECT_EQ(std::get<relay::Snapshot>(snap.value().message).symbol, "XYZQ");
  EXPECT_EQ(std::get<relay::ContractInfo>(info.value().message).symbol, "XYZQ");
  EXPECT_EQ(f.market()->symbol(), "XYZQ");
}

// What a lossy client needs to judge its book: for every position, the message that last wrote it, worked out
// here from the decoded messages themselves. A second symbol's snapshot starts the record afresh.
TEST(Feed, RemembersTheMessageThatLastWroteEachRow) {
  Feed f(FeedOptions{});
  for (const char* symbol : {"ABAT", "XYZQ"}) {
    SCOPED_TRACE(symbol);
    f.subscribe(symbol);
    // Keyed by (0 for a "bid" row and 1 for any other side text, position), holding the number of
    // the message that last wrote that row.
    std::map<std::pair<int, std::int32_t>, std::uint64_t> expected;
    for (int i = 0; i < 400; ++i) {
      auto env = relay::decode(f.next().bytes);
      ASSERT_TRUE(env) << env.error();
      const auto seq = env.value().seq;
      if (const auto* d = std::get_if<relay::Depth>(&env.value().message)) {
        expected[{d->side == "bid" ? 0 : 1, d->position}] = seq;
      } else if (const auto* snap = std::get_if<relay::Snapshot>(&env.value().message)) {
        // A snapshot replaces the whole book, so earlier writes no longer count.
        expected.clear();
        for (const auto& r : snap->bids) expected[{0, r.position}] = seq;
        for (const auto& r : snap->asks) expected[{1, r.position}] = seq;
      }
    }
    // More than 20 tracked rows ensures the comparison covers a real book. A position never
    // written, such as 10,000, reports 0.
    ASSERT_GT(expected.size(), 20u);
    for (const auto& [key, seq] : expected)
      EXPECT_EQ(f.last_write(key.first, key.second), seq) << "side " << key.first << " position " << key.second;
    EXPECT_EQ(f.last_write(0, 10'000), 0u);
    // Every row the market holds now was written by a message the feed numbered.
    auto book = f.market()->book();
    for (const auto& [position, row] : book.bids) EXPECT_GT(f.last_write(0, position), 0u) << position;
    for (const auto& [position, row] : book.asks) EXPECT_GT(f.last_write(1, position), 0u) << position;
  }
}

// LULD requested before the subscription waits for the opening pair, then arrives as the third
// message (alternative 6).
TEST(Feed, LuldAskedBeforeTheSubscriptionFollowsTheOpeningPair) {
  Feed f(FeedOptions{});
  f.subscribe_luld();
  f.subscribe("ABAT");
  take(f, 2);
  auto third = relay::decode(f.next().bytes);
  ASSERT_TRUE(third);
  EXPECT_EQ(third.value().message.index(), 6u);
}

}  // namespace
}  // namespace lv::relay_sim
