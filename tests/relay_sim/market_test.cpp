/*
 * Tests the simulator's Market, which produces an opening snapshot and a stream of messages from
 * next(), and exposes its current rows through book(). The main check replays the snapshot and
 * every depth message into a client OrderBook and compares it with the market after each step. The
 * other tests check the opening book's shape, that output depends only on seed and symbol, the mix
 * of message kinds with cumulative volume, LULD bands and contract info.
 */
#include "relay_sim/market.hpp"

#include "book/order_book.hpp"
#include "relay/codec.hpp"
#include "relay/to_book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace lv::relay_sim {
namespace {

// One market configuration. rows is the number of positions per side, and the one-row case covers
// the smallest book.
struct Setup {
  const char* name;
  const char* symbol;
  std::uint64_t seed;
  std::int32_t rows;
};

const Setup setups[] = {
    {"default book", "ABAT", 1, 15}, {"another seed", "ABAT", 77, 15}, {"deep book", "XYZQ", 3, 40},
    {"one row a side", "LOW", 5, 1}, {"small book", "MSFU", 9, 5},
};

// Checks the price against a whole number of cents within 1e-6, which absorbs binary rounding. For
// example 187.52 * 100 may come out just under 18752 and still passes.
bool on_cent_grid(double price) { return std::fabs(price * 100 - std::round(price * 100)) < 1e-6; }

// Prices never improve with a deeper position, and the sides never cross.
void expect_sound(const SimBook& b, std::int32_t rows, const std::string& where) {
  // Each row is compared with the one before it in the order the side yields them: bids may never
  // rise and asks may never fall.
  for (const auto* side : {&b.bids, &b.asks}) {
    const bool bids = side == &b.bids;
    const BookRow* before = nullptr;
    for (const auto& [position, row] : *side) {
      ASSERT_GE(position, 0) << where;
      ASSERT_LT(position, rows) << where;
      ASSERT_GT(row.size, 0) << where;
      ASSERT_GT(row.price, 0) << where;
      ASSERT_TRUE(on_cent_grid(row.price)) << where << " price " << row.price;
      ASSERT_FALSE(row.exchange.empty()) << where;
      if (before) {
        if (bids) {
          ASSERT_LE(row.price, before->price) << where << " bid position " << position;
        }
        if (!bids) {
          ASSERT_GE(row.price, before->price) << where << " ask position " << position;
        }
      }
      before = &row;
    }
  }
  // Only the first row of each side is compared: the best bid must be strictly below the best ask.
  if (!b.bids.empty() && !b.asks.empty()) {
    ASSERT_LT(b.bids.begin()->second.price, b.asks.begin()->second.price) << where;
  }
}

// A client's book built from the messages alone must hold exactly the market's rows, at every step.
TEST(Market, ClientReplayingTheMessagesHoldsTheMarketsBook) {
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    Market m(s.symbol, MarketOptions{s.seed, s.rows, 20});
    book::OrderBook replica(s.symbol);
    auto snap = m.snapshot();
    // The replica starts from the snapshot rows alone. After that only Depth messages change it,
    // so other kinds are ignored.
    for (auto r : snap.bids) replica.apply(relay::book_update(std::move(r)));
    for (auto r : snap.asks) replica.apply(relay::book_update(std::move(r)));
    for (int i = 0; i < 4000; ++i) {
      auto msg = m.next();
      // The Depth is copied into book_update so that msg itself stays intact.
      if (auto* d = std::get_if<relay::Depth>(&msg)) replica.apply(relay::book_update(relay::Depth(*d)));
      auto b = m.book();
      auto where = "after message " + std::to_string(i);
      expect_sound(b, s.rows, where);
      // A failed ASSERT inside expect_sound returns only from that helper, so the test stops here
      // rather than repeat the failure for the remaining messages.
      if (HasFatalFailure()) return;
      // An equal row count plus every market row found with equal fields means the replica holds
      // exactly the market's rows.
      for (auto [side, rows] : {std::pair{book::Side::Bid, &b.bids}, std::pair{book::Side::Ask, &b.asks}}) {
        ASSERT_EQ(replica.row_count(side), rows->size()) << where;
        for (const auto& [position, row] : *rows) {
          const auto* e = replica.find(side, position);
          ASSERT_NE(e, nullptr) << where;
          ASSERT_EQ(*e, (book::BookEntry{row.exchange, row.price, row.size})) << where;
        }
      }
    }
  }
}

TEST(Market, OpeningBookHasTheRequestedRowsAcrossSeveralExchanges) {
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    Market m(s.symbol, MarketOptions{s.seed, s.rows, 20});
    auto snap = m.snapshot();
    EXPECT_EQ(snap.symbol, s.symbol);
    EXPECT_EQ(snap.bids.size(), static_cast<std::size_t>(s.rows));
    EXPECT_EQ(snap.asks.size(), static_cast<std::size_t>(s.rows));
    std::set<std::string> exchanges;
    for (const auto& r : snap.bids) {
      EXPECT_EQ(r.side, "bid");
      exchanges.insert(r.exchange);
    }
    for (const auto& r : snap.asks) {
      EXPECT_EQ(r.side, "ask");
      exchanges.insert(r.exchange);
    }
    // Three or more exchanges are required only when each side has at least five rows.
    if (s.rows >= 5) {
      EXPECT_GE(exchanges.size(), 3u);
    }
    expect_sound(m.book(), s.rows, "opening");
  }
}

// Messages are encoded with sequence 0 so that byte streams can be compared whole. Another seed,
// or a symbol differing in one letter, must change them.
TEST(Market, SameSeedAndSymbolGiveTheSameMessages) {
  auto run = [](const char* symbol, std::uint64_t seed) {
    Market m(symbol, MarketOptions{seed, 15, 20});
    std::vector<std::vector<std::uint8_t>> out;
    out.push_back(relay::encode({0, m.snapshot()}));
    for (int i = 0; i < 500; ++i) out.push_back(relay::encode({0, m.next()}));
    return out;
  };
  EXPECT_EQ(run("ABAT", 1), run("ABAT", 1));
  EXPECT_NE(run("ABAT", 1), run("ABAT", 2));
  EXPECT_NE(run("ABAT", 1), run("ABAU", 1));
}

TEST(Market, LiveMarketMixesEveryKindAndTracksVolume) {
  Market m("ABAT", MarketOptions{1, 15, 20});
  std::set<std::int32_t> operations;
  std::set<std::size_t> kinds;
  // -1 marks "no report yet", so the first report only sets the baseline. traded sums trade sizes
  // since the last report.
  double volume = -1;
  std::int64_t traded = 0;
  for (int i = 0; i < 5000; ++i) {
    auto msg = m.next();
    kinds.insert(msg.index());
    if (auto* d = std::get_if<relay::Depth>(&msg)) operations.insert(d->operation);
    if (auto* t = std::get_if<relay::Trade>(&msg)) {
      traded += t->size;
      EXPECT_EQ(t->time.size(), 8u) << t->time;
      EXPECT_GT(t->size, 0);
    }
    if (auto* v = std::get_if<relay::RtVolume>(&msg)) {
      // Cumulative: each report adds exactly what was traded since the one before.
      if (volume >= 0) {
        EXPECT_DOUBLE_EQ(v->total_volume - volume, static_cast<double>(traded));
      }
      volume = v->total_volume;
      traded = 0;
      EXPECT_GT(v->vwap, 0);
    }
  }
  EXPECT_EQ(operations, (std::set<std::int32_t>{0, 1, 2}));
  // Alternative 6 (LULD) must be absent because enable_luld was never called.
  EXPECT_EQ(kinds, (std::set<std::size_t>{0, 1, 2, 5})) << "depth, trade, rt_volume, depth_status; no LULD unasked";
}

TEST(Market, LuldBandComesRightAfterItIsAskedForAndBracketsTheLastTrade) {
  Market m("ABAT", MarketOptions{1, 15, 20});
  double last_trade = 0;
  for (int i = 0; i < 50; ++i)
    if (auto msg = m.next(); auto* t = std::get_if<relay::Trade>(&msg)) last_trade = t->price;
  m.enable_luld();
  // A trade's follow-ups come first, then the band.
  relay::Message msg;
  // At most three messages are read, stopping at the first band. Trades read on the way update
  // last_trade, so the band must bracket the latest price.
  for (int i = 0; i < 3 && !std::holds_alternative<relay::Luld>(msg = m.next()); ++i) {
    if (auto* t = std::get_if<relay::Trade>(&msg)) last_trade = t->price;
  }
  ASSERT_TRUE(std::holds_alternative<relay::Luld>(msg));
  const auto& band = std::get<relay::Luld>(msg);
  ASSERT_GT(last_trade, 0);
  EXPECT_LT(band.limit_down, last_trade);
  EXPECT_GT(band.limit_up, last_trade);
  int bands = 0;
  // Once enabled, bands keep coming: at least two more within the next 1000 messages.
  for (int i = 0; i < 1000; ++i) bands += std::holds_alternative<relay::Luld>(m.next()) ? 1 : 0;
  EXPECT_GE(bands, 2);
}

TEST(Market, ContractInfoDependsOnTheSymbolOnly) {
  auto a = contract_info_for("ABAT");
  EXPECT_EQ(a, contract_info_for("ABAT"));
  EXPECT_EQ(a.symbol, "ABAT");
  // For this symbol the long name begins with "Abat " (note the space).
  EXPECT_EQ(a.long_name.rfind("Abat ", 0), 0u) << a.long_name;
  EXPECT_FALSE(a.industry.empty());
  EXPECT_FALSE(a.category.empty());
  EXPECT_NE(a.long_name, contract_info_for("XYZQ").long_name);
}

}  // namespace
}  // namespace lv::relay_sim
