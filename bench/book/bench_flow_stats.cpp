// Flow statistics: one update per publish, fed with levels as the publisher passes them.
#include "stats/flow_stats.hpp"

#include <benchmark/benchmark.h>

#include <vector>

using lv::book::AggregatedLevel;
using lv::gui::FlowStats;

namespace {

std::vector<AggregatedLevel> levels(std::size_t count, double from, double step) {
  std::vector<AggregatedLevel> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto size = static_cast<std::int64_t>(100 + (i * 37) % 900);
    out.push_back({from + static_cast<double>(i) * step, size, {{"NSDQ", size}}});
  }
  return out;
}

void BM_FlowStatsUpdate(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const auto bids = levels(depth, 10.00, -0.01);
  const auto asks = levels(depth, 10.01, 0.01);
  auto stats = FlowStats::create();
  // Histories are full after the first hundred updates; the best bid wanders so ticks are recorded.
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = stats.update(bids, asks, 10.00 + static_cast<double>(i++ % 5) * 0.01);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FlowStatsUpdate)->ArgName("depth")->Arg(10)->Arg(50);

}  // namespace
