/*
 * Keeps one connection's made-up market moving: step shifts the mid by whole cents at most once
 * per 700 ms and bumps the generation so depth streams redraw, while trade draws a fill that feeds
 * volume and VWAP.
 */
#include "fake_gateway/market.hpp"

#include <algorithm>
#include <cmath>

namespace lv::fake_gateway {

void Market::step() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_move < std::chrono::milliseconds(700)) return;
  last_move = now;
  int move = uniform(-2, 2);
  if (move == 0) return;
  mid = std::max(1.0, std::round((mid + 0.01 * move) * 100) / 100);
  ++generation;
}

void Market::trade() {
  last_price = std::round((mid + 0.01 * uniform(-1, 1)) * 100) / 100;
  last_size = uniform(0, 3) == 0 ? uniform(1, 99) : 100 * uniform(1, 5);
  total_volume += static_cast<double>(last_size);
  turnover += last_price * static_cast<double>(last_size);
}

}  // namespace lv::fake_gateway
