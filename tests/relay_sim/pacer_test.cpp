#include "relay_sim/pacer.hpp"

#include <gtest/gtest.h>

namespace {

using lv::relay_sim::Pacer;
using namespace std::chrono_literals;

TEST(Pacer, ReleasesWhatIsDueAndSkipsTheBacklogOfAStall) {
  // One pacer at 1,000 messages a second, looked at again and again: (seconds since the start, messages now).
  struct Step {
    double at;
    std::uint64_t release;
  } steps[] = {
      {0.0, 0},                                 // nothing is due at the start
      {0.0105, 10},                             // whole messages only
      {0.0105, 0},                              // the same moment again releases nothing
      {0.020, 10},  {0.050, 30}, {0.150, 100},  // exactly a tenth of a second's worth: all of it
      {1.150, 100},  // a one-second stall: a tenth of a second's worth, the rest skipped for good
      {1.160, 10},   // and the pace goes on from there, not from the skipped messages
      {1.140, 0},    // a clock reading from before the last one releases nothing
  };
  Pacer pacer(1000);
  for (const auto& s : steps) EXPECT_EQ(pacer.release(std::chrono::duration<double>(s.at)), s.release) << s.at;
}

TEST(Pacer, LooksOncePerMessageWithinItsBounds) {
  struct Case {
    double rate;
    std::chrono::steady_clock::duration period;
  } cases[] = {
      {100, 10ms}, {20, 50ms},  // slow rates are still looked at every 50 ms
      {0, 50ms},                // and a rate of zero is a very slow one, not a division by zero
      {1e6, 1ms},               // fast ones every millisecond, in bursts
      {500, 2ms},
  };
  for (const auto& c : cases) EXPECT_EQ(Pacer(c.rate).period(), c.period) << c.rate;
}

TEST(Pacer, ASlowRateStillReleasesOneAtATime) {
  Pacer pacer(2);  // a tenth of a second's worth rounds down to nothing: one message is the least burst
  EXPECT_EQ(pacer.release(std::chrono::duration<double>(0.4)), 0u);
  EXPECT_EQ(pacer.release(std::chrono::duration<double>(0.5)), 1u);
  EXPECT_EQ(pacer.release(std::chrono::duration<double>(10.0)), 1u);
}

}  // namespace
