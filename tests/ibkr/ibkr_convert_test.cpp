/*
 * Checks the conversions from broker messages to the book's types, all as table-driven cases that
 * print each case's name when an expectation fails. Sizes go from double to a saturating int64,
 * trade times to UTC clock text, depth messages of both forms to book updates, and tick-by-tick
 * records to trade ticks. Size and string ticks become volume updates, or nothing. The endpoint
 * address and the text rule for a client-id conflict are checked too. None of the cases needs a
 * socket or a runtime.
 */
#include "ibkr/ibkr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace lv;
using book::BookOperation;
using book::BookUpdate;
using book::Side;
using book::VolumeUpdate;

namespace {

// Truncation drops the fraction in both directions, so -99.9 gives -99, not -100. NaN maps to 0,
// and anything beyond the int64 range, infinity included, clamps to the nearest limit.
TEST(Convert, SizesTruncateTowardZeroAndSaturate) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    double size;
    std::int64_t want;
  } cases[] = {
      {"whole", 300, 300},
      {"fraction", 99.9, 99},
      {"negative fraction", -99.9, -99},
      {"not a number", NAN, 0},
      {"above range", 1e19, max},
      {"below range", -1e19, min},
      {"infinity", INFINITY, max},
      {"just below 2^63", 9223372036854774784.0, 9223372036854774784},
  };
  // The 2^63 - 1024 case is the largest double below 2^63, since doubles there are 1024 apart. It
  // is exactly representable, so it must convert exactly rather than saturate.
  for (const auto& c : cases) EXPECT_EQ(ibkr::size_to_int(c.size), c.want) << c.name;
}

// Worked example: 1699952587 minus 19675 whole days of 86400 s leaves 32587 s, which is 9 h, 3 min
// and 7 s, so "09:03:07". 86399 s is the last second of a day.
TEST(Convert, TradeTimesAreUtcClockText) {
  struct Case {
    std::int64_t epoch;
    const char* want;
  } cases[] = {{1699952587, "09:03:07"}, {1700000000, "22:13:20"}, {0, "00:00:00"}, {86399, "23:59:59"}};
  // The machine's zone must not matter.
  setenv("TZ", "America/New_York", 1);
  tzset();
  for (const auto& c : cases) EXPECT_EQ(ibkr::utc_time_text(c.epoch), c.want) << c.epoch;
}

// The cases pin the code mapping. Operation 0 is insert, 1 update and 2 delete; side 1 is bid and
// 0 ask. The out-of-range operation 5 and side 7 come out as update and ask. Plain depth messages
// carry an empty market maker.
TEST(Convert, DepthMessagesOfBothForms) {
  struct Case {
    const char* name;
    tws::Message message;
    BookUpdate want;
  } cases[] = {
      {"plain bid insert",
       tws::MarketDepth{1, 0, 0, 1, 10.5, 300},
       {0, "", Side::Bid, BookOperation::Insert, 10.5, 300}},
      {"level II ask update",
       tws::MarketDepthL2{1, 3, "ARCA", 1, 0, 10.6, 200, true},
       {3, "ARCA", Side::Ask, BookOperation::Update, 10.6, 200}},
      {"operation 5 is an update, side 7 an ask",
       tws::MarketDepth{1, 2, 5, 7, 10.7, 100},
       {2, "", Side::Ask, BookOperation::Update, 10.7, 100}},
      {"delete with a fractional size",
       tws::MarketDepthL2{1, 4, "NSDQ", 2, 1, 10.4, 99.9, true},
       {4, "NSDQ", Side::Bid, BookOperation::Delete, 10.4, 99}},
      {"absent size", tws::MarketDepth{1, 0, 1, 1, 10.5, NAN}, {0, "", Side::Bid, BookOperation::Update, 10.5, 0}},
  };
  // ASSERT stops the test at the first case that converts to nothing, so the dereference below is
  // never empty.
  for (const auto& c : cases) {
    auto got = ibkr::book_update_from(c.message);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A size tick is not a depth message, so the converter returns an empty optional instead of
  // failing.
  EXPECT_FALSE(ibkr::book_update_from(tws::TickSize{1, 8, 100}));
}

TEST(Convert, TradeRecord) {
  tws::TickByTick t;
  t.tick_type = 2;
  t.time = 1699952587;
  t.price = 10.55;
  // The size of 100.7 must come out as 100 in the record, the same truncation as size_to_int.
  t.size = 100.7;
  t.exchange = "NASDAQ";
  auto got = ibkr::trade_from(t);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (book::TradeTick{"09:03:07", "NASDAQ", 10.55, 100}));
}

// A size tick of type 8 gives a total volume of 1234 × 100 = 123400. The string tick of type 48
// gives the fifth ';'-separated field as the second value. At least five fields are needed, and
// that field must be a bare number with no surrounding spaces.
TEST(Convert, VolumeFromSizeAndRtVolumeTicks) {
  // Wraps a type-48 string tick into the message variant so the cases can hold it next to other
  // message kinds.
  auto rtv = [](const char* text) { return tws::Message(tws::TickString{1, 48, text}); };
  struct Case {
    const char* name;
    tws::Message message;
    std::optional<VolumeUpdate> want;
  } cases[] = {
      {"volume tick in hundreds", tws::TickSize{1, 8, 1234}, VolumeUpdate{123400, 0}},
      {"bid size tick", tws::TickSize{1, 0, 1234}, std::nullopt},
      {"last size tick", tws::TickSize{1, 5, 1234}, std::nullopt},
      {"six fields", rtv("25.10;100;1700000000000;5000;25.1234;true"), VolumeUpdate{0, 25.1234}},
      {"exactly five fields", rtv(";;1700000000000;5000;25.5"), VolumeUpdate{0, 25.5}},
      {"four fields", rtv("25.10;100;1700000000000;5000"), std::nullopt},
      {"empty fifth field", rtv("25.10;100;1700000000000;5000;;true"), std::nullopt},
      {"leading space", rtv("25.10;100;1700000000000;5000; 25.1234;true"), std::nullopt},
      {"trailing space", rtv("25.10;100;1700000000000;5000;25.1234 ;true"), std::nullopt},
      {"not a number", rtv("25.10;100;1700000000000;5000;abc;true"), std::nullopt},
      {"other string tick", tws::Message(tws::TickString{1, 45, "1;2;3;4;5"}), std::nullopt},
      {"price tick", tws::TickPrice{1, 4, 25.1, 100, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ibkr::volume_from(c.message), c.want) << c.name;
}

TEST(Connect, AddressAndConflictRule) {
  // A default-constructed endpoint addresses loopback port 4001.
  EXPECT_EQ(ibkr::endpoint_address(ibkr::Endpoint{}), "127.0.0.1:4001");
  ibkr::Endpoint tunnel;
  tunnel.host = "127.0.0.1";
  tunnel.port = 40123;
  EXPECT_EQ(ibkr::endpoint_address(tunnel), "127.0.0.1:40123");

  // Matching is on text alone. "326", the code 13265 that contains it, "client id already in use",
  // and a handshake closed with "early eof" all count as conflicts. A bare "Early EOF" and a
  // refused connection do not.
  struct Case {
    const char* text;
    bool conflict;
  } cases[] = {
      {"TWS error 326: Unable to connect as the client id is already in use.", true},
      {"code 13265", true},
      {"client id already in use", true},
      {"connection closed before the API handshake finished (early eof)", true},
      {"Early EOF", false},
      {"cannot connect to 127.0.0.1:4001: Connection refused", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ibkr::is_client_id_conflict(c.text), c.conflict) << c.text;
}

}  // namespace
