/*
 * Checks the replay path end to end. Sessions are built in memory with recording::Writer, written
 * to a temporary file, read back by ReplaySource, mapped to relay messages, and paced and numbered
 * by Feed. Small helpers build book rows, whole recording files and one short session that the
 * later tests replay. The tests cover how each event kind maps to a message, due times scaled by
 * speed, looping, cut-short or unreadable files, and Feed's sequence numbers and idling.
 */
#include "relay_sim/feed.hpp"
#include "relay_sim/replay.hpp"

#include "child_process.hpp"
#include "recording/writer.hpp"
#include "relay/codec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace lv::relay_sim {
namespace {

using recording::Event;
using recording::Marker;
using recording::MarkerKind;

// Every field is set from the arguments; the market maker defaults to NSDQ, so cases pass "" or
// "ARCA" to tell rows apart.
book::BookUpdate row(book::Side side, std::int32_t position, book::BookOperation op, double price,
                     std::int64_t size, std::string mm = "NSDQ") {
  book::BookUpdate u;
  u.side = side;
  u.position = position;
  u.operation = op;
  u.price = price;
  u.size = size;
  u.market_maker = std::move(mm);
  return u;
}

// Writes events as a recording of ABAT, one block per `per_block` events; returns the file's bytes.
std::vector<std::uint8_t> recording_bytes(const std::vector<Event>& events, std::size_t per_block = 1000) {
  // The header's first field is the symbol that ReplaySource reports and stamps on every message
  // it yields.
  recording::Writer w({"ABAT", "quic", 1'765'000'000'000, "test"});
  auto bytes = w.prologue();
  for (std::size_t i = 0; i < events.size(); ++i) {
    w.add(events[i]);
    // A block is taken after every per_block events; with 7 events and per_block 3, blocks close
    // after the 3rd and 6th events.
    if ((i + 1) % per_block == 0) {
      auto b = w.take_block();
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
  }
  // Takes whatever remains after the last full block, such as the 7th event in the example above.
  auto b = w.take_block();
  bytes.insert(bytes.end(), b.begin(), b.end());
  return bytes;
}

std::string write_file(const test::TempDir& dir, const std::vector<std::uint8_t>& bytes) {
  auto path = dir.path() + "/session.lvrec";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A session start, a two-row book, a trade that takes the bid away and the volume after it.
std::vector<Event> short_session() {
  using book::BookOperation;
  using book::Side;
  // Times are in microseconds, as the due times in the tests show: the trade's 500'000 after the
  // first message is 0.5 s.
  return {
      {0, Marker{MarkerKind::session_start, 0}},
      {1'000, Marker{MarkerKind::snapshot, 0}},
      {1'000, row(Side::Bid, 0, BookOperation::Insert, 10.01, 300)},
      {1'000, row(Side::Ask, 0, BookOperation::Insert, 10.03, 200, "ARCA")},
      {501'000, book::TradeTick{"09:30:00.500", "NSDQ", 10.01, 300}},
      {501'000, row(Side::Bid, 0, BookOperation::Delete, 10.01, 0)},
      {2'001'000, book::VolumeUpdate{300, 10.01}},
  };
}

TEST(Replay, EveryEventKindBecomesItsRelayMessageUnderTheRecordingsSymbol) {
  using book::BookOperation;
  using book::Side;
  struct Case {
    recording::Payload payload;
    std::optional<relay::Message> expected;
  };
  // Depth operations map to 0, 1 and 2 for insert, update and delete. A missing company info and a
  // marker give no message.
  const std::vector<Case> cases = {
      {row(Side::Bid, 3, BookOperation::Insert, 1.5, 100), relay::Depth{"ABAT", 3, 0, "bid", 1.5, 100, "NSDQ"}},
      {row(Side::Ask, 4, BookOperation::Update, 1.6, 50, ""), relay::Depth{"ABAT", 4, 1, "ask", 1.6, 50, ""}},
      {row(Side::Ask, 4, BookOperation::Delete, 1.6, 0), relay::Depth{"ABAT", 4, 2, "ask", 1.6, 0, "NSDQ"}},
      {book::TradeTick{"10:00:01", "EDGX", 1.55, 7}, relay::Trade{"ABAT", "10:00:01", 1.55, 7, "EDGX"}},
      {book::VolumeUpdate{1200, 1.52}, relay::RtVolume{"ABAT", 1200, 1.52}},
      {book::CompanyInfoMessage(book::CompanyInfo{"Abat Corp", "Tech", "Chips"}),
       relay::ContractInfo{"ABAT", "Abat Corp", "Tech", "Chips"}},
      {book::CompanyInfoMessage(std::nullopt), std::nullopt},
      {recording::DepthStatus{"Depth delayed"}, relay::DepthStatus{"ABAT", "Depth delayed"}},
      {book::LuldBand{2.0, 1.0}, relay::Luld{"ABAT", 2.0, 1.0, std::nullopt}},
      {Marker{MarkerKind::sequence_gap, 3}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Tags a failing case with its payload's variant index.
    SCOPED_TRACE(c.payload.index());
    EXPECT_EQ(relay_message(c.payload, "ABAT"), c.expected);
  }
}

TEST(Replay, MessagesAreDueAtTheirRecordedTimesOverTheSpeedFromTheFirstOne) {
  test::TempDir dir;
  ReplaySource source({write_file(dir, recording_bytes(short_session())), 2, false});
  EXPECT_EQ(source.symbol(), "ABAT");
  std::vector<std::pair<double, std::size_t>> got;  // (due, kind)
  while (auto item = source.next()) got.emplace_back(item->due_s, item->message.index());
  // The first message, at 1'000, is due at 0. The trade is 500'000 later, which at speed 2 gives
  // 0.25. The volume is 2'000'000 later, which gives 1.0. Kinds are 0 for depth, 1 for trade and 2
  // for volume.
  const std::vector<std::pair<double, std::size_t>> expected = {{0, 0}, {0, 0}, {0.25, 1}, {0.25, 0}, {1.0, 2}};
  EXPECT_EQ(got, expected);
  // The trade's delete removed the only bid, so the ARCA ask is all that stands.
  EXPECT_TRUE(source.book().bids.empty());
  ASSERT_EQ(source.book().asks.size(), 1u);
  EXPECT_EQ(source.book().asks.at(0), (BookRow{"ARCA", 10.03, 200, 0}));
}

TEST(Replay, ALoopEmptiesTheBookAndPlaysAgainFromWhereThePassEnded) {
  test::TempDir dir;
  ReplaySource source({write_file(dir, recording_bytes(short_session())), 1, true});
  std::vector<std::pair<double, relay::Message>> got;
  for (int i = 0; i < 12; ++i) {
    auto item = source.next();
    ASSERT_TRUE(item);
    got.emplace_back(item->due_s, item->message);
  }
  // First pass: 5 messages ending at 2 s; then the ask still standing is deleted; then the pass again from 2 s.
  EXPECT_EQ(got[5].first, 2.0);
  // At the end of a pass, the row still standing is deleted (operation 2), due at the time the
  // pass ended.
  EXPECT_EQ(got[5].second, (relay::Message{relay::Depth{"ABAT", 0, 2, "ask", 10.03, 0, "ARCA"}}));
  EXPECT_EQ(got[6].second, got[0].second);
  // The second pass is offset by 2 s, so its trade lands at 2.5 and its volume at 4.0.
  EXPECT_EQ(got[6].first, 2.0);
  EXPECT_EQ(got[8].first, 2.5);
  EXPECT_EQ(got[10].first, 4.0);
  EXPECT_EQ(got[11].second, got[5].second);
  EXPECT_EQ(source.passes(), 2u);
}

TEST(Replay, AFileCutShortPlaysItsWholeBlocksAndAnUnreadableOneNothing) {
  test::TempDir dir;
  auto bytes = recording_bytes(short_session(), 3);  // blocks of 3, 3 and 1 events
  bytes.resize(bytes.size() - 5);                    // the last block loses its end
  // Only the first two blocks decode. The first yields the bid insert, and the second yields the
  // ask insert, the trade and the bid delete, which makes four messages.
  ReplaySource cut({write_file(dir, bytes), 0, false});
  std::size_t n = 0;
  while (cut.next()) ++n;
  EXPECT_EQ(n, 4u) << "the messages of the two whole blocks";
  ReplaySource looped({write_file(dir, bytes), 0, true});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(looped.next());
  auto first_again = looped.next();  // the bid is gone, the ask is deleted, then the first insert again
  ASSERT_TRUE(first_again);
  EXPECT_EQ(first_again->message, (relay::Message{relay::Depth{"ABAT", 0, 2, "ask", 10.03, 0, "ARCA"}}));
  EXPECT_EQ(looped.passes(), 1u);

  // A missing file yields no messages and leaves the symbol empty.
  ReplaySource missing({dir.path() + "/nothing.lvrec", 1, true});
  EXPECT_FALSE(missing.next());
  EXPECT_EQ(missing.symbol(), "");
  // Five bytes that are not a recording are refused with a readable reason instead of a book.
  auto refused = check_recording(write_file(dir, {'h', 'e', 'l', 'l', 'o'}));
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_NE(std::get<std::string>(refused).find("Not a ladderview recording"), std::string::npos);
}

TEST(Replay, TheFeedNumbersTheReplayFromOnePacesItAndThenIdles) {
  test::TempDir dir;
  FeedOptions options;
  options.replay = ReplayOptions{write_file(dir, recording_bytes(short_session())), 1, false};
  Feed feed(options);
  // The replay's own symbol is kept even after a different one is subscribed.
  feed.subscribe("OTHER");
  EXPECT_EQ(feed.symbol(), "ABAT");
  // At speed 1, the two inserts are due at 0 and the trade and delete at 0.5, so 0.4 finds none
  // and 0.6 finds two.
  EXPECT_EQ(feed.due(0.0), 2u);
  EXPECT_EQ(feed.due(0.0), 2u) << "what is due stays due until it is taken";
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 2; ++i) seqs.push_back(feed.next().seq);
  EXPECT_EQ(feed.due(0.4), 0u);
  EXPECT_EQ(feed.due(0.6), 2u);
  for (int i = 0; i < 2; ++i) seqs.push_back(feed.next().seq);
  EXPECT_EQ(feed.due(5.0), 2u) << "the volume, and the end";
  auto volume = feed.next();
  seqs.push_back(volume.seq);
  // Replayed messages are numbered from 1 in the order they are taken.
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  auto decoded = relay::decode(volume.bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().message, (relay::Message{relay::RtVolume{"ABAT", 300, 10.01}}));
  EXPECT_EQ(feed.next().kind, Outgoing::Kind::idle);
  EXPECT_EQ(feed.trades_sent(), 1u);
  EXPECT_EQ(feed.last_volume(), (std::pair{300.0, 10.01}));
  ASSERT_TRUE(feed.book());
  // The ask's row carries seq 2, the number of the message that inserted it.
  EXPECT_EQ(feed.book()->asks.at(0).seq, 2u);
}

}  // namespace
}  // namespace lv::relay_sim
