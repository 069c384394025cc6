// The made-up market of one connection: a random walk shared by every stream of that connection, so the depth,
// trades and market data a client sees agree with each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace lv::fake_gateway {

struct Market {
  explicit Market(std::uint32_t seed) : rng(seed) {}
  std::mt19937 rng;
  double mid = 100;
  double total_volume = 0;
  double turnover = 0;
  double last_price = 0;
  std::int64_t last_size = 0;
  std::uint64_t generation = 0;  // bumps whenever mid moves
  std::chrono::steady_clock::time_point last_move{};
  int trade_streams = 0;

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  // Moves the mid by up to two cents, at most once every 700 ms however many streams ask.
  void step();
  // A trade near the mid; it counts towards the volume and the VWAP.
  void trade();
  double vwap() const { return total_volume > 0 ? turnover / total_volume : 0; }
};

}  // namespace lv::fake_gateway
