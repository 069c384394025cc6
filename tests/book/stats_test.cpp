/*
 * Tests FlowStats::update, which takes bid and ask levels plus an optional best bid. It returns
 * the pressure (bid total over ask total), rolling imbalance sums over the latest 5, 20 and 100
 * samples, a z-score of pressure over the latest 20, and counts of best-bid rises and falls over
 * the latest 20 moves. State carries across calls on one object, and each test creates its own.
 * mark_break flags the figures whose windows still hold samples from before it, and a final test
 * counts heap allocations over many updates.
 */
#include "stats/flow_stats.hpp"

#include "alloc_counter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

using lv::book::AggregatedLevel;
using lv::gui::FlowStats;
using lv::gui::FlowStatsResult;

namespace {

using Levels = std::vector<AggregatedLevel>;

// Only total_size matters to the statistics.
Levels sizes(std::initializer_list<std::int64_t> totals) {
  // Each level gets a rising price and a single exchange holding its whole total.
  Levels out;
  double price = 10.0;
  for (auto t : totals) out.push_back({price += 0.01, t, {{"X", t}}});
  return out;
}

// Bid and ask levels whose imbalance (bids - asks) / (bids + asks) is exactly `tenths` / 10.
std::pair<Levels, Levels> imbalance_of(int tenths) { return {sizes({50 + 5 * tenths}), sizes({50 - 5 * tenths})}; }

// Worked: imbalance_of(2) gives bids 60 and asks 40, so (60 - 40) / 100 = 0.2. imbalance_of(10)
// gives 100 against 0, so 1.0.
FlowStatsResult feed(FlowStats& stats, const std::pair<Levels, Levels>& sides,
                     std::optional<double> best_bid = {}) {
  return stats.update(sides.first, sides.second, best_bid);
}

TEST(FlowStats, PressureAndImbalanceOfOneSample) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Levels bids;
    Levels asks;
    double pressure;
    double imbalance;  // what each rolling sum holds after this first sample; 0 when none was added
  };
  // Worked: 3000 against 1000 gives pressure 3 and imbalance 2000 / 4000 = 0.5. -50 against 20
  // gives pressure -2.5, and its total of -30 adds no imbalance. 100 against -40 has a total of
  // 60, so the imbalance is 140 / 60, while an ask total of zero or less gives pressure 1.
  const Case cases[] = {
      {"three to one", sizes({1000, 2000}), sizes({600, 400}), 3.0, 0.5},
      {"no asks: pressure stays 1, imbalance is full", sizes({500}), {}, 1.0, 1.0},
      {"no bids", {}, sizes({400}), 0.0, -1.0},
      {"both sides empty", {}, {}, 1.0, 0.0},
      {"a total of zero or less adds no imbalance", sizes({-50}), sizes({20}), -2.5, 0.0},
      {"asks summing to zero give pressure 1", sizes({100}), sizes({100, -100}), 1.0, 1.0},
      {"a negative ask total gives pressure 1, not a negative ratio", sizes({100}), sizes({-40}), 1.0,
       140.0 / 60.0},
      {"huge sums saturate instead of overflowing", sizes({max, max}), sizes({max}), 1.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = FlowStats::create();
    const auto r = stats.update(c.bids, c.asks, std::nullopt);
    EXPECT_DOUBLE_EQ(r.pressure, c.pressure);
    EXPECT_DOUBLE_EQ(r.cum5, c.imbalance);
    EXPECT_DOUBLE_EQ(r.cum20, c.imbalance);
    EXPECT_DOUBLE_EQ(r.cum100, c.imbalance);
    EXPECT_FALSE(r.pressure_z);
    EXPECT_EQ(r.upticks, 0u);
    EXPECT_EQ(r.downticks, 0u);
  }
}

TEST(FlowStats, RollingSumsKeepTheirOwnWindows) {
  auto stats = FlowStats::create();
  FlowStatsResult r;
  // Samples 0.1 to 0.6: cum5 keeps the last five (0.2 to 0.6, summing to 2.0), while cum20 and
  // cum100 still hold all six (2.1).
  for (int tenths = 1; tenths <= 6; ++tenths) r = feed(stats, imbalance_of(tenths));
  EXPECT_NEAR(r.cum5, 2.0, 1e-12);  // 0.2 + ... + 0.6
  EXPECT_NEAR(r.cum20, 2.1, 1e-12);
  EXPECT_NEAR(r.cum100, 2.1, 1e-12);

  struct Case {
    const char* name;
    int samples;
    double cum5, cum20, cum100;
  };
  const Case cases[] = {
      {"fewer than five", 3, 3, 3, 3},
      {"past five", 25, 5, 20, 25},
      {"past a hundred", 150, 5, 20, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = FlowStats::create();
    // Each sample adds 1.0, so each sum equals the number of samples, capped by its window.
    for (int i = 0; i < c.samples; ++i) r = feed(s, imbalance_of(10));
    EXPECT_DOUBLE_EQ(r.cum5, c.cum5);
    EXPECT_DOUBLE_EQ(r.cum20, c.cum20);
    EXPECT_DOUBLE_EQ(r.cum100, c.cum100);
  }
}

TEST(FlowStats, EmptySampleLeavesTheWindowsAlone) {
  auto stats = FlowStats::create();
  for (int i = 0; i < 3; ++i) feed(stats, imbalance_of(5));
  // An empty sample gives pressure 1 and leaves cum5 at 3 × 0.5 = 1.5.
  const auto empty = stats.update({}, {}, std::nullopt);
  EXPECT_DOUBLE_EQ(empty.pressure, 1.0);
  EXPECT_DOUBLE_EQ(empty.cum5, 1.5);
  // Had the empty sample entered the windows as a 0, the last five would hold it.
  FlowStatsResult r;
  for (int i = 0; i < 3; ++i) r = feed(stats, imbalance_of(5));
  EXPECT_DOUBLE_EQ(r.cum5, 2.5);
  // Three more samples make six in all, so cum20 is 3.0.
  EXPECT_DOUBLE_EQ(r.cum20, 3.0);
}

TEST(FlowStats, ZScoreOfThePressureHistory) {
  // Pressures 1..5 (bids k*100 against asks 100): mean 3, population std sqrt(2).
  auto stats = FlowStats::create();
  FlowStatsResult r;
  for (int k = 1; k <= 4; ++k) {
    r = stats.update(sizes({k * 100}), sizes({100}), std::nullopt);
    EXPECT_FALSE(r.pressure_z) << "sample " << k;
  }
  // The z-score first appears on the fifth sample: (5 - 3) / sqrt(2).
  r = stats.update(sizes({500}), sizes({100}), std::nullopt);
  ASSERT_TRUE(r.pressure_z);
  EXPECT_NEAR(*r.pressure_z, 2.0 / std::sqrt(2.0), 1e-12);

  // Identical pressures: std 0, z 0 rather than a division by zero.
  auto flat = FlowStats::create();
  for (int i = 0; i < 5; ++i) r = flat.update(sizes({300}), sizes({100}), std::nullopt);
  ASSERT_TRUE(r.pressure_z);
  EXPECT_EQ(*r.pressure_z, 0.0);

  // The history holds the latest 20: one outlier of 2 followed by ones. With it still inside (20 values: mean
  // 1.05, variance 0.0475) the z of a 1 is negative; one sample later it has left and the history is flat.
  auto windowed = FlowStats::create();
  windowed.update(sizes({200}), sizes({100}), std::nullopt);
  for (int i = 0; i < 19; ++i) r = windowed.update(sizes({100}), sizes({100}), std::nullopt);
  ASSERT_TRUE(r.pressure_z);
  EXPECT_NEAR(*r.pressure_z, -0.05 / std::sqrt(0.0475), 1e-9);
  r = windowed.update(sizes({100}), sizes({100}), std::nullopt);
  ASSERT_TRUE(r.pressure_z);
  EXPECT_EQ(*r.pressure_z, 0.0);
}

TEST(FlowStats, CountsBestBidMoves) {
  using Bids = std::vector<std::optional<double>>;
  auto rises = [](int n, double from) {
    Bids out;
    for (int i = 0; i <= n; ++i) out.push_back(from + i * 0.01);
    return out;
  };
  Bids rises_then_falls = rises(20, 10.0);
  for (int i = 1; i <= 5; ++i) rises_then_falls.push_back(10.20 - i * 0.01);

  struct Case {
    const char* name;
    Bids best_bids;
    std::uint32_t upticks, downticks;
  };
  // The creeping case shows that each best bid is compared with the previous one, not with the
  // last counted move. Steps of 0.000008 never count, even though the total drift from the start
  // passes the tolerance. rises(25) makes 25 moves, of which the latest 20 count. rises_then_falls
  // makes 20 rises and then 5 falls, leaving 15 and 5 in the 20-move window.
  const Case cases[] = {
      {"moves inside the tolerance are not moves", {10.00, 10.000005, 10.01, 10.00}, 1, 1},
      {"creeping below the tolerance never adds up", {10.0, 10.000008, 10.000016, 10.000024, 10.000032}, 0, 0},
      {"a move just past the tolerance counts", {10.0, 10.000011, 10.0}, 1, 1},
      {"an absent best bid is skipped, not a reset", {10.00, std::nullopt, std::nullopt, 10.01}, 1, 0},
      {"nothing to compare the first best bid with", {std::nullopt, 10.00, 10.00}, 0, 0},
      {"only the latest 20 moves count", rises(25, 10.0), 20, 0},
      {"falls push the oldest rises out", rises_then_falls, 15, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = FlowStats::create();
    FlowStatsResult r;
    for (auto bid : c.best_bids) r = stats.update(sizes({100}), sizes({100}), bid);
    EXPECT_EQ(r.upticks, c.upticks);
    EXPECT_EQ(r.downticks, c.downticks);
  }
}

// After a break every figure keeps its value but is flagged until its window holds only samples taken after it.
TEST(FlowStats, FiguresSpanningABreakAreFlaggedUntilTheirWindowsRefill) {
  auto broken = FlowStats::create();
  auto twin = FlowStats::create();
  double bid = 10.0;
  // Imbalance cycles through -0.3 to 0.3 and the best bid through three prices, so every figure
  // changes; broken and twin get identical samples.
  auto step = [&](FlowStats& s, int i) { return feed(s, imbalance_of(i % 7 - 3), bid + (i % 3) * 0.01); };
  for (int i = 0; i < 120; ++i) {
    const auto r = step(broken, i);
    step(twin, i);
    EXPECT_FALSE(r.rebuilding.any()) << "no break yet, sample " << i;
  }
  broken.mark_break();

  // The last update after the break (counting from 0) that still shows each flag. Every update moves the best bid.
  struct Clears {
    const char* figure;
    // A pointer to member lets one loop check each flag against its own limit.
    bool lv::gui::Rebuilding::*flag;
    int last_flagged;
  };
  const Clears clears[] = {
      {"cum5", &lv::gui::Rebuilding::cum5, 3},
      {"cum20", &lv::gui::Rebuilding::cum20, 18},
      {"pressure z", &lv::gui::Rebuilding::pressure_z, 18},
      {"ticks: the first move straddles the break", &lv::gui::Rebuilding::ticks, 19},
      {"cum100", &lv::gui::Rebuilding::cum100, 98},
  };
  // Worked for cum5: updates 0 to 3 leave one or more pre-break samples in its five-slot window,
  // and at update 4 the window holds only post-break samples. Ticks clear one update later than
  // cum20, because the first post-break move is measured from a pre-break best bid.
  for (int n = 0; n < 130; ++n) {
    const int i = 120 + n;
    auto r = step(broken, i);
    auto expected = step(twin, i);
    for (const auto& c : clears) EXPECT_EQ(r.rebuilding.*c.flag, n <= c.last_flagged) << c.figure << " at " << n;
    // With the flags cleared, operator== checks that every value matches the twin that never had a
    // break.
    r.rebuilding = {};
    EXPECT_EQ(r, expected) << "values never change with the flag, update " << n;
  }
}

TEST(FlowStats, ABreakBeforeAnySampleFlagsNothing) {
  auto stats = FlowStats::create();
  stats.mark_break();
  // With no earlier samples, no window spans the break.
  EXPECT_FALSE(feed(stats, imbalance_of(2), 10.0).rebuilding.any());
  EXPECT_FALSE(feed(stats, imbalance_of(2), 10.01).rebuilding.any());
}

TEST(FlowStats, UpdateAllocatesNothing) {
  auto stats = FlowStats::create();
  const auto bids = sizes({100, 200, 300});
  const auto asks = sizes({150, 250});
  const std::size_t before = lv::test::allocation_count();
  // 500 updates wrap every window, including the 100-sample one, so the steady state of update
  // must not allocate.
  for (int i = 0; i < 500; ++i) stats.update(bids, asks, 10.0 + (i % 7) * 0.01);
  EXPECT_EQ(lv::test::allocation_count(), before);
}

}  // namespace
