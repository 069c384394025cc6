/*
 * Exercises the order book through its public calls. apply stores, replaces or removes one row per
 * side and position. levels groups rows by price_key into aggregated levels, sorts them best first
 * and cuts them to a depth. best_bid and best_ask report the extreme raw price on each side.
 * Table-driven cases replay updates on a fresh book and compare its rows or levels with expected
 * values. A random test checks levels against a std::map model grouped by sorting, and an
 * allocation test counts heap allocations around a second, warm call to levels.
 */
#include "book/order_book.hpp"

#include "alloc_counter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

using lv::book::AggregatedLevel;
using lv::book::BookEntry;
using lv::book::BookOperation;
using lv::book::BookUpdate;
using lv::book::OrderBook;
using lv::book::price_key;
using lv::book::Side;

namespace {

constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The braces follow BookUpdate's member order: position, market maker, side, operation, price,
// size. Insert and change differ only in the operation they carry.
BookUpdate insert(Side side, std::int32_t position, double price, std::int64_t size, std::string mm = "NSDQ") {
  return {position, std::move(mm), side, BookOperation::Insert, price, size};
}
BookUpdate change(Side side, std::int32_t position, double price, std::int64_t size, std::string mm = "NSDQ") {
  return {position, std::move(mm), side, BookOperation::Update, price, size};
}
// The empty market maker and zero price and size are filler; a case in RowsAreKeyedByPosition
// builds a Delete with a real price and size by hand to show these fields are ignored.
BookUpdate remove(Side side, std::int32_t position) { return {position, "", side, BookOperation::Delete, 0, 0}; }

using Exchanges = std::vector<std::pair<std::string, std::int64_t>>;

// Exchanges must be largest first; rows of equal size may come in any order, so compare as multisets.
void expect_exchanges(const AggregatedLevel& level, Exchanges want) {
  // A comparator using > accepts runs of equal sizes in any order, so this checks only that no
  // size rises; the sorted comparison below then checks the contents whatever the order among
  // ties.
  EXPECT_TRUE(std::is_sorted(level.exchanges.begin(), level.exchanges.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; }))
      << "exchanges of the level at " << level.price << " are not largest first";
  // Both sides are sorted by (name, size) pairs, so equal-sized rows listed in a different order
  // still compare equal.
  Exchanges got = level.exchanges;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << "exchanges of the level at " << level.price;
}

// ---------------------------------------------------------------------------------------------------------------

TEST(PriceKey, RoundsHalvesAwayFromZeroAndSaturates) {
  // The key is the price scaled to ten-thousandths: 10.0001 gives 100001. Halves go away from
  // zero, not to even, so 0.00025 gives 2.5, which becomes 3, and -0.00005 gives -0.5, which
  // becomes -1. Past the int64 range the key clamps to its ends, and NaN maps to 0.
  struct Case {
    const char* name;
    double price;
    std::int64_t key;
  };
  const Case cases[] = {
      {"whole tick", 10.0001, 100001},
      {"below a half rounds down", 10.00004, 100000},
      {"half rounds up", 10.00005, 100001},
      {"half above an even key still rounds up", 0.00025, 3},
      {"another half", 0.12345, 1235},
      {"negative half rounds down", -0.00005, -1},
      {"zero", 0.0, 0},
      {"negative zero", -0.0, 0},
      {"large but in range", 9.2e14, 9200000000000000000},
      {"first value past the top", 922337203685477.6, i64_max},
      {"far past the top", 1e300, i64_max},
      {"positive infinity", inf, i64_max},
      {"far past the bottom", -1e300, i64_min},
      {"negative infinity", -inf, i64_min},
      {"not a number", nan, 0},
  };
  // Each case prints its name on failure, so one failing row does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(price_key(c.price), c.key) << c.name;
}

// ---------------------------------------------------------------------------------------------------------------

TEST(OrderBookApply, RowsAreKeyedByPosition) {
  // The expected maps list every row that must remain on each side; row_count must also match, so
  // any extra or leftover row fails the case.
  struct Case {
    const char* name;
    std::vector<BookUpdate> updates;
    std::map<std::int32_t, BookEntry> bids;
    std::map<std::int32_t, BookEntry> asks;
  };
  const Case cases[] = {
      {"insert stores one row per position and side",
       {insert(Side::Bid, 0, 10.00, 100, "ARCA"), insert(Side::Bid, 1, 9.99, 200),
        insert(Side::Ask, 0, 10.01, 300)},
       {{0, {"ARCA", 10.00, 100}}, {1, {"NSDQ", 9.99, 200}}},
       {{0, {"NSDQ", 10.01, 300}}}},
      {"insert at an occupied position replaces only that row",
       {insert(Side::Bid, 0, 10.00, 100, "ARCA"), insert(Side::Bid, 1, 9.99, 200),
        insert(Side::Bid, 0, 9.98, 50, "EDGX")},
       {{0, {"EDGX", 9.98, 50}}, {1, {"NSDQ", 9.99, 200}}},
       {}},
      {"update with size 0 removes the row",
       {insert(Side::Bid, 0, 10.00, 100), insert(Side::Bid, 1, 9.99, 200), change(Side::Bid, 0, 10.00, 0)},
       {{1, {"NSDQ", 9.99, 200}}},
       {}},
      {"insert with size 0 removes the row",
       {insert(Side::Ask, 2, 10.02, 100), insert(Side::Ask, 2, 10.02, 0)},
       {},
       {}},
      {"size 0 at an empty position stores nothing",
       {insert(Side::Bid, 7, 10.00, 0), change(Side::Ask, 7, 10.0, 0)},
       {},
       {}},
      {"update of an absent position stores it",
       {change(Side::Ask, 4, 10.04, 10, "IEX")},
       {},
       {{4, {"IEX", 10.04, 10}}}},
      {"delete removes only its position; nothing shifts",
       {insert(Side::Bid, 0, 10.00, 1), insert(Side::Bid, 1, 9.99, 2), insert(Side::Bid, 2, 9.98, 3),
        remove(Side::Bid, 1)},
       {{0, {"NSDQ", 10.00, 1}}, {2, {"NSDQ", 9.98, 3}}},
       {}},
      {"delete ignores the price and size it carries",
       {insert(Side::Bid, 0, 10.00, 100), {0, "NSDQ", Side::Bid, BookOperation::Delete, 10.00, 100}},
       {},
       {}},
      {"delete of an absent position changes no row",
       {insert(Side::Bid, 0, 10.00, 100), remove(Side::Bid, 5), remove(Side::Ask, 0)},
       {{0, {"NSDQ", 10.00, 100}}},
       {}},
      {"sides are separate",
       {insert(Side::Bid, 0, 10.00, 100), insert(Side::Ask, 0, 10.01, 200), remove(Side::Ask, 0)},
       {{0, {"NSDQ", 10.00, 100}}},
       {}},
      {"negative and extreme positions are ordinary keys",
       {insert(Side::Bid, -1, 10.00, 1), insert(Side::Bid, i32_min, 9.99, 2), insert(Side::Bid, i32_max, 9.98, 3),
        remove(Side::Bid, -1)},
       {{i32_min, {"NSDQ", 9.99, 2}}, {i32_max, {"NSDQ", 9.98, 3}}},
       {}},
      {"negative sizes are stored", {insert(Side::Ask, 0, 10.01, -5)}, {}, {{0, {"NSDQ", 10.01, -5}}}},
      {"empty market maker is kept", {insert(Side::Bid, 0, 10.00, 100, "")}, {{0, {"", 10.00, 100}}}, {}},
  };
  // Each case uses a fresh book, so rows from one case cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = OrderBook::create("ABAT");
    for (const auto& u : c.updates) book.apply(u);
    // Every applied update counts, removals of absent rows included.
    EXPECT_EQ(book.update_count(), c.updates.size());
    // The maps are taken by pointer so the initializer list does not copy them.
    for (auto [side, want] : {std::pair{Side::Bid, &c.bids}, std::pair{Side::Ask, &c.asks}}) {
      EXPECT_EQ(book.row_count(side), want->size());
      for (const auto& [position, entry] : *want) {
        const BookEntry* got = book.find(side, position);
        // ASSERT stops this case before the null pointer would be dereferenced on the next line.
        ASSERT_NE(got, nullptr) << "position " << position;
        EXPECT_EQ(*got, entry) << "position " << position;
      }
    }
  }
}

// A new book reports no levels even for a depth above zero, and both best prices are empty
// optionals rather than 0.
TEST(OrderBook, StartsEmpty) {
  auto book = OrderBook::create("ABAT");
  EXPECT_EQ(book.symbol(), "ABAT");
  EXPECT_EQ(book.update_count(), 0u);
  EXPECT_FALSE(book.best_bid());
  EXPECT_FALSE(book.best_ask());
  EXPECT_TRUE(book.levels(Side::Bid, 10).empty());
  EXPECT_TRUE(book.levels(Side::Ask, 10).empty());
}

// ---------------------------------------------------------------------------------------------------------------

struct LevelWant {
  // The key is checked instead of an exact price because the level's price is the raw price of one
  // of its rows, not a rounded value.
  std::int64_t key;  // the level's price must have this key and be the price of one of its rows
  std::int64_t total_size;
  Exchanges exchanges;
};

struct LevelsCase {
  const char* name;
  Side side;
  std::vector<BookUpdate> rows;
  std::size_t depth;
  std::vector<LevelWant> levels;
};

// Replays the rows on a fresh book, then checks each level's key, that its price equals some row's
// price exactly, its saturated total, and its exchanges through expect_exchanges.
void check_levels(const LevelsCase& c) {
  SCOPED_TRACE(c.name);
  auto book = OrderBook::create("ABAT");
  for (const auto& u : c.rows) book.apply(u);
  const auto got = book.levels(c.side, c.depth);
  ASSERT_EQ(got.size(), c.levels.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("level " + std::to_string(i));
    EXPECT_EQ(price_key(got[i].price), c.levels[i].key);
    EXPECT_TRUE(
        std::any_of(c.rows.begin(), c.rows.end(), [&](const BookUpdate& u) { return u.price == got[i].price; }))
        << got[i].price << " is not the price of any row";
    EXPECT_EQ(got[i].total_size, c.levels[i].total_size);
    expect_exchanges(got[i], c.levels[i].exchanges);
  }
}

// Worked keys: 10.00001 and 10.00004 scale to 100000.1 and 100000.4 and share key 100000.
// 10.0000499 stays at 100000, while 10.00005 rounds to 100001. In the saturation case i64_max + 5
// stays at i64_max and i64_min - 5 stays at i64_min. 1e300 and inf both clamp to i64_max and share
// one level of total 3. -0.5 gives -5000.
TEST(OrderBookLevels, GroupsRowsByPriceKey) {
  const LevelsCase cases[] = {
      {"prices within one key share a level",
       Side::Bid,
       {insert(Side::Bid, 0, 10.00001, 100, "ARCA"), insert(Side::Bid, 1, 10.00004, 200, "EDGX")},
       10,
       {{100000, 300, {{"EDGX", 200}, {"ARCA", 100}}}}},
      {"prices one key apart are two levels, bids highest first",
       Side::Bid,
       {insert(Side::Bid, 0, 10.00004, 200, "EDGX"), insert(Side::Bid, 1, 10.0001, 100, "ARCA")},
       10,
       {{100001, 100, {{"ARCA", 100}}}, {100000, 200, {{"EDGX", 200}}}}},
      {"the same on the ask side, lowest first",
       Side::Ask,
       {insert(Side::Ask, 0, 10.0001, 100, "ARCA"), insert(Side::Ask, 1, 10.00004, 200, "EDGX")},
       10,
       {{100000, 200, {{"EDGX", 200}}}, {100001, 100, {{"ARCA", 100}}}}},
      {"a half tick rounds away from zero into the next level",
       Side::Ask,
       {insert(Side::Ask, 0, 10.00005, 1, "A"), insert(Side::Ask, 1, 10.0000499, 2, "B")},
       10,
       {{100000, 2, {{"B", 2}}}, {100001, 1, {{"A", 1}}}}},
      {"exchanges largest first, total is their sum",
       Side::Bid,
       {insert(Side::Bid, 0, 10.00, 100, "ARCA"), insert(Side::Bid, 1, 10.00, 300, "EDGX"),
        insert(Side::Bid, 2, 10.00, 200, "IEX")},
       10,
       {{100000, 600, {{"EDGX", 300}, {"IEX", 200}, {"ARCA", 100}}}}},
      {"a market maker at two positions is listed twice",
       Side::Ask,
       {insert(Side::Ask, 0, 10.01, 100, "ARCA"), insert(Side::Ask, 3, 10.01, 100, "ARCA")},
       10,
       {{100100, 200, {{"ARCA", 100}, {"ARCA", 100}}}}},
      {"negative sizes sort below positive ones",
       Side::Bid,
       {insert(Side::Bid, 0, 10.00, -50, "A"), insert(Side::Bid, 1, 10.00, 20, "B")},
       10,
       {{100000, -30, {{"B", 20}, {"A", -50}}}}},
      {"totals saturate instead of overflowing",
       Side::Bid,
       {insert(Side::Bid, 0, 10.00, i64_max, "A"), insert(Side::Bid, 1, 10.00, 5, "B"),
        insert(Side::Bid, 2, 9.00, i64_min, "C"), insert(Side::Bid, 3, 9.00, -5, "D")},
       10,
       {{100000, i64_max, {{"A", i64_max}, {"B", 5}}}, {90000, i64_min, {{"D", -5}, {"C", i64_min}}}}},
      {"prices beyond the key range collapse into the end levels",
       Side::Bid,
       {insert(Side::Bid, 0, 1e300, 1, "A"), insert(Side::Bid, 1, inf, 2, "B"), insert(Side::Bid, 2, 10.00, 3, "C"),
        insert(Side::Bid, 3, -1e300, 4, "D"), insert(Side::Bid, 4, -0.5, 5, "E")},
       10,
       {{i64_max, 3, {{"B", 2}, {"A", 1}}},
        {100000, 3, {{"C", 3}}},
        {-5000, 5, {{"E", 5}}},
        {i64_min, 4, {{"D", 4}}}}},
  };
  for (const auto& c : cases) check_levels(c);
}

TEST(OrderBookLevels, DepthKeepsTheBestLevels) {
  // Sizes 100 to 104 follow insertion order, so each level's size tells which price it came from.
  auto five = [](Side side) {
    std::vector<BookUpdate> rows;
    // Met in no particular price order.
    const double prices[] = {10.02, 10.00, 10.04, 10.01, 10.03};
    for (int i = 0; i < 5; ++i) rows.push_back(insert(side, i, prices[i], 100 + i, "X"));
    return rows;
  };
  auto want = [](std::initializer_list<int> ticks) {
    std::vector<LevelWant> out;
    for (int t : ticks) {
      // Maps a tick back to the size its price received in five(): tick 2 (10.02) got 100, tick 0
      // got 101, tick 4 got 102, tick 1 got 103 and tick 3 got 104. Its key is 100000 + 100 *
      // tick.
      const std::int64_t size = t == 2 ? 100 : t == 0 ? 101 : t == 4 ? 102 : t == 1 ? 103 : 104;
      out.push_back({100000 + 100 * t, size, {{"X", size}}});
    }
    return out;
  };
  const LevelsCase cases[] = {
      {"bids, depth 3", Side::Bid, five(Side::Bid), 3, want({4, 3, 2})},
      {"asks, depth 3", Side::Ask, five(Side::Ask), 3, want({0, 1, 2})},
      {"bids, depth 1", Side::Bid, five(Side::Bid), 1, want({4})},
      {"asks, depth equal to the level count", Side::Ask, five(Side::Ask), 5, want({0, 1, 2, 3, 4})},
      {"bids, depth above the level count", Side::Bid, five(Side::Bid), 10, want({4, 3, 2, 1, 0})},
      {"asks, depth 0", Side::Ask, five(Side::Ask), 0, {}},
  };
  for (const auto& c : cases) check_levels(c);
}

TEST(OrderBookLevels, LongLevelIsSortedLargestFirst) {
  // More rows at one price than a short level has, with many equal sizes.
  auto book = OrderBook::create("ABAT");
  Exchanges want;
  std::int64_t total = 0;
  for (int i = 0; i < 40; ++i) {
    // Sizes cycle through 1 to 13, so the 40 rows hold many ties for the largest-first sort.
    const std::int64_t size = (i * 7) % 13 + 1;
    const std::string mm = "M" + std::to_string(i);
    book.apply(insert(Side::Ask, i, 10.01, size, mm));
    want.emplace_back(mm, size);
    total += size;
  }
  const auto got = book.levels(Side::Ask, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].total_size, total);
  expect_exchanges(got[0], want);
}

// Which row is met first is unspecified, but with equal sizes the stable sort keeps the rows in the order met,
// so the first exchange names the row that must have given the level its price.
TEST(OrderBookLevels, LevelPriceIsThatOfTheFirstRowMet) {
  for (int rows : {2, 5, 40}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    auto book = OrderBook::create("ABAT");
    std::map<std::string, double> price_of;
    for (int i = 0; i < rows; ++i) {
      const std::string mm = "M" + std::to_string(i);
      // 40 rows reach at most 10.0000039, which scales to 100000.039, so every row falls in one
      // level.
      const double price = 10.00 + i * 0.0000001;  // distinct, all within key 100000
      book.apply(insert(Side::Bid, i, price, 100, mm));
      price_of[mm] = price;
    }
    const auto got = book.levels(Side::Bid, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].exchanges.size(), static_cast<std::size_t>(rows));
    // With equal sizes, the first exchange's market maker identifies the row met first, and
    // price_of gives that row's price.
    EXPECT_EQ(got[0].price, price_of[got[0].exchanges[0].first]);
  }
}

// Depth 0 yields no levels, yet the best prices are still found. best_bid is the raw highest price
// 10.00004, not the price chosen for its level, and the ask position -3 is an ordinary key.
TEST(OrderBook, BestPricesIgnoreDepthAndGrouping) {
  auto book = OrderBook::create("ABAT");
  book.apply(insert(Side::Bid, 0, 10.00001, 100));
  book.apply(insert(Side::Bid, 1, 10.00004, 100));  // same level as the row above, but the higher price
  book.apply(insert(Side::Bid, 2, 9.50, 100));
  book.apply(insert(Side::Ask, 5, 10.20, 100));
  book.apply(insert(Side::Ask, -3, 10.10, 100));
  EXPECT_TRUE(book.levels(Side::Bid, 0).empty());
  EXPECT_TRUE(book.levels(Side::Ask, 0).empty());
  EXPECT_EQ(book.best_bid(), 10.00004);
  EXPECT_EQ(book.best_ask(), 10.10);

  book.apply(remove(Side::Ask, 5));
  book.apply(remove(Side::Ask, -3));
  EXPECT_EQ(book.best_ask(), std::nullopt);
  EXPECT_EQ(book.best_bid(), 10.00004);
}

// A bid above the ask passes through unchanged in both best prices and levels.
TEST(OrderBook, CrossedBookIsReportedAsIs) {
  auto book = OrderBook::create("ABAT");
  book.apply(insert(Side::Bid, 0, 10.05, 100));
  book.apply(insert(Side::Ask, 0, 10.00, 200));
  EXPECT_EQ(book.best_bid(), 10.05);
  EXPECT_EQ(book.best_ask(), 10.00);
  ASSERT_EQ(book.levels(Side::Bid, 5).size(), 1u);
  ASSERT_EQ(book.levels(Side::Ask, 5).size(), 1u);
  EXPECT_EQ(book.levels(Side::Bid, 5)[0].price, 10.05);
  EXPECT_EQ(book.levels(Side::Ask, 5)[0].price, 10.00);
}

// NaN prices are stored and counted as rows, but are left out of levels and best prices. -nan
// behaves the same.
TEST(OrderBook, NanPricedRowsAreKeptButNeitherShownNorBest) {
  auto book = OrderBook::create("ABAT");
  book.apply(insert(Side::Bid, 0, nan, 100, "BAD"));
  book.apply(insert(Side::Bid, 1, 10.00, 200));
  book.apply(insert(Side::Bid, 2, -nan, 300, "BAD"));
  book.apply(insert(Side::Bid, 3, 10.05, 50));
  book.apply(insert(Side::Bid, 4, 9.99, 70));
  book.apply(insert(Side::Ask, 0, nan, 10, "BAD"));

  EXPECT_EQ(book.row_count(Side::Bid), 5u);
  ASSERT_NE(book.find(Side::Bid, 0), nullptr);
  EXPECT_TRUE(std::isnan(book.find(Side::Bid, 0)->price));

  const auto bids = book.levels(Side::Bid, 10);
  ASSERT_EQ(bids.size(), 3u);
  EXPECT_EQ(bids[0].price, 10.05);
  EXPECT_EQ(bids[1].price, 10.00);
  EXPECT_EQ(bids[2].price, 9.99);
  EXPECT_EQ(bids[1].total_size, 200);  // not merged with the NaN rows, whose key would be 0 anyway
  EXPECT_EQ(book.best_bid(), 10.05);
  EXPECT_TRUE(book.levels(Side::Ask, 10).empty());
  EXPECT_EQ(book.best_ask(), std::nullopt);

  // A NaN row near zero-priced rows must not join their level.
  book.apply(insert(Side::Ask, 1, 0.0, 5, "ZERO"));
  const auto asks = book.levels(Side::Ask, 10);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].total_size, 5);

  // The rows still take part in updates and deletes, and every update counts.
  book.apply(remove(Side::Bid, 0));
  book.apply(change(Side::Bid, 2, 10.10, 300, "GOOD"));
  EXPECT_EQ(book.row_count(Side::Bid), 4u);
  // Nine updates: six inserts, one more insert on the ask side, one delete and one change.
  EXPECT_EQ(book.update_count(), 9u);
  EXPECT_EQ(book.best_bid(), 10.10);
  // The change at position 2 replaced a NaN row with a real one, so it now leads the bids.
  EXPECT_EQ(book.levels(Side::Bid, 1)[0].exchanges, (Exchanges{{"GOOD", 300}}));
}

// ---------------------------------------------------------------------------------------------------------------

// A plain model of the book, grouped by sorting, to compare against over many random changes. Each round
// changes the book between two builds, so stale scratch state from the previous build would show.
TEST(OrderBookLevels, MatchesASimpleModelOverRandomChanges) {
  // A fixed seed makes each run replay the same sequence. model[0] mirrors the bids and model[1]
  // the asks.
  std::mt19937 rng(20240611);
  const char* makers[] = {"ARCA", "EDGX", "NSDQ", "IEX", "BATS", ""};
  std::map<std::int32_t, BookEntry> model[2];
  auto book = OrderBook::create("ABAT");
  std::uint64_t applied = 0;

  for (int round = 0; round < 40; ++round) {
    const int changes = 50 + round * 10;  // the book grows, so the scratch table has to grow too
    for (int i = 0; i < changes; ++i) {
      const Side side = rng() % 2 ? Side::Bid : Side::Ask;
      // The position range widens every round and is shifted down by 10, so negative positions and
      // more rows appear over time.
      const auto position = static_cast<std::int32_t>(rng() % (20 + round * 8)) - 10;
      const int tick = static_cast<int>(rng() % 60);
      double price = 10.0 + tick * 0.01;
      if (rng() % 7 == 0) price += 0.00002;  // same key, different price
      if (rng() % 50 == 0) price = nan;
      const std::int64_t size = rng() % 10 == 0 ? 0 : static_cast<std::int64_t>(rng() % 1000) + 1;
      // Picks one of the operation values 0, 1 and 2 at random.
      const auto op = static_cast<BookOperation>(rng() % 3);
      const std::string mm = makers[rng() % 6];
      book.apply({position, mm, side, op, price, size});
      ++applied;
      auto& rows = model[side == Side::Bid ? 0 : 1];
      // This is the rule the book is expected to follow: a non-delete with a nonzero size stores
      // the row, and anything else removes it.
      if (op != BookOperation::Delete && size != 0) {
        rows[position] = {mm, price, size};
      } else {
        rows.erase(position);
      }
    }
    ASSERT_EQ(book.update_count(), applied);

    for (Side side : {Side::Bid, Side::Ask}) {
      const auto& rows = model[side == Side::Bid ? 0 : 1];
      std::map<std::int64_t, std::vector<const BookEntry*>> groups;
      std::optional<double> best;
      for (const auto& [position, entry] : rows) {
        // NaN rows are skipped for both the expected levels and the best price.
        if (std::isnan(entry.price)) continue;
        groups[price_key(entry.price)].push_back(&entry);
        if (!best || (side == Side::Bid ? entry.price > *best : entry.price < *best)) best = entry.price;
      }
      EXPECT_EQ(side == Side::Bid ? book.best_bid() : book.best_ask(), best);
      ASSERT_EQ(book.row_count(side), rows.size());

      std::vector<std::int64_t> keys;
      for (const auto& g : groups) keys.push_back(g.first);
      // std::map orders keys ascending, which is best first for asks; bids are reversed to put the
      // highest first.
      if (side == Side::Bid) std::reverse(keys.begin(), keys.end());

      for (std::size_t depth : {std::size_t{1}, std::size_t{7}, std::size_t{50}, std::size_t{1000}}) {
        SCOPED_TRACE("round " + std::to_string(round) + " depth " + std::to_string(depth));
        const auto got = book.levels(side, depth);
        // Depth 1000 exceeds any key count here, so the whole side must come back.
        ASSERT_EQ(got.size(), std::min(depth, keys.size()));
        for (std::size_t i = 0; i < got.size(); ++i) {
          const auto& members = groups[keys[i]];
          ASSERT_EQ(price_key(got[i].price), keys[i]);
          EXPECT_TRUE(
              std::any_of(members.begin(), members.end(), [&](auto* e) { return e->price == got[i].price; }));
          Exchanges want;
          std::int64_t total = 0;
          for (const auto* e : members) {
            want.emplace_back(e->market_maker, e->size);
            total += e->size;
          }
          EXPECT_EQ(got[i].total_size, total);
          expect_exchanges(got[i], want);
        }
      }
    }
  }
}

TEST(OrderBookLevels, AWarmBuildAllocatesOnlyItsResult) {
  auto book = OrderBook::create("ABAT");
  const char* makers[] = {"ARCA", "EDGX", "NSDQ", "IEX"};
  // 400 rows over 80 prices (i % 80) give 80 levels of five rows each, more than the depth of 10.
  for (int i = 0; i < 400; ++i) book.apply(insert(Side::Bid, i, 10.0 - (i % 80) * 0.01, 100 + i, makers[i % 4]));
  (void)book.levels(Side::Bid, 10);  // sizes the scratch buffers

  const std::size_t before = lv::test::allocation_count();
  const auto levels = book.levels(Side::Bid, 10);
  const std::size_t used = lv::test::allocation_count() - before;
  ASSERT_EQ(levels.size(), 10u);
  // The level vector plus one exchange vector per level; market-maker codes fit the small-string buffer.
  EXPECT_EQ(used, 1 + levels.size());
}

}  // namespace
