#include "feed/health.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace lv::feed;

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000 * ms;

TEST(DelayHistogram, QuantilesAreUpperBucketEdges) {
  DelayHistogram h;
  EXPECT_FALSE(h.quantile(0.5));
  for (int i = 0; i < 98; ++i) h.add(40);  // 40 ms lands in the bucket [40, 41)
  h.add(120);
  h.add(3'000);  // a long stall: the doubling bucket [2048, 4096)
  EXPECT_EQ(h.quantile(0.5), 41.0);
  EXPECT_EQ(h.quantile(0.99), 121.0);
  EXPECT_EQ(h.quantile(1.0), 4096.0);
  DelayHistogram other;
  other.add(-5);  // clock skew never gives a negative delay
  h.merge(other);
  EXPECT_EQ(h.total(), 101u);
  EXPECT_EQ(h.quantile(0.0), 1.0);
}

// The reported state as the session shows it, at a given moment, with the counters as given.
struct StateCase {
  const char* name;
  State reported;
  std::int64_t last_message_at;  // 0: none yet
  std::int64_t last_gap_at;      // 0: none
  bool sequence_numbers;
  std::int64_t now;
  State shown;
};

TEST(Monitor, LiveBecomesQuietWithoutMessagesAndGappyAfterARecentGap) {
  const StateCase cases[] = {
      {"fresh data", State::live, 9 * s, 0, true, 10 * s, State::live},
      {"4.9 s of silence is still live", State::live, 5 * s + 100 * ms, 0, true, 10 * s, State::live},
      {"5 s of silence is quiet", State::live, 5 * s, 0, true, 10 * s, State::quiet},
      {"no message at all since going live at 0", State::live, 0, 0, true, 6 * s, State::quiet},
      {"a gap 9 s ago", State::live, 10 * s, 1 * s, true, 10 * s, State::gappy},
      {"a gap 10 s ago is history", State::live, 10 * s, 0 * s + 1, true, 10 * s + 1, State::live},
      {"quiet wins over gappy", State::live, 3 * s, 2 * s, true, 9 * s, State::quiet},
      {"no sequence numbers, no gappy", State::live, 10 * s, 9 * s, false, 10 * s, State::live},
      {"reconnecting shows as reported", State::reconnecting, 1 * s, 0, true, 20 * s, State::reconnecting},
      {"refused shows as reported", State::refused, 0, 0, true, 20 * s, State::refused},
  };
  for (const auto& c : cases) {
    Monitor m(0);
    Counters counters;
    counters.messages = c.last_message_at ? 10 : 0;
    counters.last_message_ns = c.last_message_at;
    counters.last_gap_ns = c.last_gap_at;
    counters.gaps = c.last_gap_at ? 1 : 0;
    (void)m.view(Counters{}, Report{c.reported, {}}, c.sequence_numbers, 0);  // the report arrived at 0
    auto v = m.view(counters, Report{c.reported, {}}, c.sequence_numbers, c.now);
    EXPECT_EQ(v.state, c.shown) << c.name;
  }
}

TEST(Monitor, RatesAgesGapWindowsAndDelays) {
  Monitor m(0);
  Counters c;
  Report live{State::live, {}};
  // One tick a second for 70 s: 100 messages a second, one gap of 2 at second 5 and one of 3 at second 65.
  for (std::int64_t t = 1; t <= 70; ++t) {
    c.messages += 100;
    c.last_message_ns = t * s - 20 * ms;
    if (t == 5 || t == 65) {
      c.gaps += 1;
      c.missed += t == 5 ? 2 : 3;
      c.last_gap_ns = t * s;
    }
    DelayHistogram d;
    d.add(t == 70 ? 90 : 50, 100);
    m.tick(c, d, t * s);
  }
  auto v = m.view(c, live, true, 70 * s);
  EXPECT_DOUBLE_EQ(v.messages_per_second, 100.0);
  EXPECT_EQ(v.last_message_age_ms, 20);
  EXPECT_EQ(v.gaps, 2u);
  EXPECT_EQ(v.missed, 5u);
  EXPECT_EQ(v.gaps_60s, 1u);  // the gap at second 5 left the minute
  EXPECT_EQ(v.missed_60s, 3u);
  EXPECT_EQ(v.latency_median_ms, 51.0);
  EXPECT_EQ(v.latency_p99_ms, 91.0);
  EXPECT_EQ(v.state, State::gappy);

  // Between ticks the rate still covers a full second back.
  c.messages += 40;
  auto between = m.view(c, live, true, 70 * s + 400 * ms);
  EXPECT_NEAR(between.messages_per_second, 140.0 / 1.4, 0.01);
}

TEST(Monitor, TheStateAgeCountsFromTheLastChangeOfWhatIsShown) {
  Monitor m(0);
  Counters c;
  auto v = m.view(c, Report{State::connecting, {}}, true, 2 * s);
  EXPECT_EQ(v.state_age_ms, 2'000);
  c.messages = 1;
  c.last_message_ns = 3 * s;
  v = m.view(c, Report{State::live, {}}, true, 3 * s);
  EXPECT_EQ(v.state, State::live);
  EXPECT_EQ(v.state_age_ms, 0);
  v = m.view(c, Report{State::live, {}}, true, 9 * s);
  EXPECT_EQ(v.state, State::quiet);
  EXPECT_EQ(v.state_age_ms, 0);
  v = m.view(c, Report{State::live, {}}, true, 21 * s);
  EXPECT_EQ(v.state_age_ms, 12'000);
}

TEST(Health, ReportsReachTheWatchOnlyWhenTheyChangeSomethingAndRefusedSticks) {
  Health h(true);
  auto rx = h.reports();
  h.report(State::connecting);  // the initial state: no change
  EXPECT_FALSE(rx.has_changed());
  h.report(State::refused, "QUIC auth failed: no");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_mark_seen(), (Report{State::refused, "QUIC auth failed: no"}));
  h.report(State::connecting);  // a retry of a refused feed is no news
  h.report(State::reconnecting, "again");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(h.current().state, State::refused);
  h.report(State::live);
  EXPECT_EQ(rx.borrow_and_mark_seen().state, State::live);
  EXPECT_EQ(h.counters().reconnects, 1u);  // the retry above still counted
}

TEST(Health, BreaksCountGapsReconnectsAndLaterSnapshotsButNotTheFirstData) {
  Health h(true);
  h.message(1 * s);
  h.snapshot();  // the session's first data: nothing to break
  EXPECT_EQ(h.counters().breaks, 0u);
  h.message(2 * s);
  h.gap(4);
  auto c = h.counters();
  EXPECT_EQ(c.breaks, 1u);
  EXPECT_EQ(c.last_break, Break::gap);
  EXPECT_EQ(c.missed, 4u);
  EXPECT_EQ(c.last_gap_ns, 2 * s);
  h.report(State::reconnecting, "lost");
  EXPECT_EQ(h.counters().last_break, Break::reconnect);
  h.message(3 * s);
  h.snapshot();
  c = h.counters();
  EXPECT_EQ(c.breaks, 3u);
  EXPECT_EQ(c.last_break, Break::snapshot);
  EXPECT_EQ(to_string(c.last_break), "new snapshot");
}

TEST(Health, TheObserverHearsEverySnapshotGapAndReconnectTheFirstSnapshotIncluded) {
  std::vector<std::pair<Break, std::uint64_t>> heard;
  Health h(true, [&heard](Break b, std::uint64_t missed) { heard.emplace_back(b, missed); });
  h.message(1 * s);
  h.snapshot();
  h.message(2 * s);
  h.gap(4);
  h.report(State::live);
  h.report(State::reconnecting, "lost");
  h.report(State::refused, "no");
  h.report(State::reconnecting, "lost");  // still refused, but a reconnect all the same
  const std::vector<std::pair<Break, std::uint64_t>> expected = {
      {Break::snapshot, 0}, {Break::gap, 4}, {Break::reconnect, 0}, {Break::reconnect, 0}};
  EXPECT_EQ(heard, expected);
}

TEST(Health, PublishedDelaysAreTakenOnce) {
  Health h(true);
  h.published(1 * s, 1 * s + 30 * ms, 5);
  h.published(0, 2 * s);  // an update without an arrival time is not counted
  DelayHistogram d;
  h.take_delays(d);
  EXPECT_EQ(d.total(), 5u);
  EXPECT_EQ(d.quantile(0.5), 31.0);
  DelayHistogram again;
  h.take_delays(again);
  EXPECT_EQ(again.total(), 0u);
}

}  // namespace
