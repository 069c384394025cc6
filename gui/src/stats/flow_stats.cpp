/*
 * Computes order-flow figures, one sample for each publish of the book. Each update sums the bid
 * and ask sizes once. From those sums it derives the pressure ratio and its z-score over the last
 * 20 pressures. It feeds an imbalance into three rolling sums and records a best-bid rise or fall
 * in a ring of 20 moves. mark_break counts how many held samples predate a stream break. Those
 * counts shrink as the old samples leave their rings, and every update reports which figures still
 * span the break. All state sits in fixed inline rings, so updates never allocate.
 */
#include "stats/flow_stats.hpp"

#include <cmath>
#include <limits>

namespace lv::gui {

namespace {

// A best bid that moves by less than this (absolute, in price units) has not moved.
constexpr double tick_tolerance = 0.00001;
// Below five pressures the z-score is not computed, so pressure_z stays absent in the result.
constexpr std::size_t z_min_samples = 5;
// A flat history, such as five equal pressures with a deviation of 0, reports a z-score of 0
// instead of dividing by zero.
constexpr double z_min_std = 1e-9;

// Sizes are feed-supplied; a sum that would overflow sticks at the limit instead.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Signed addition can overflow only when a and b share a sign, so b's sign tells which limit the
  // sum passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t total_size(std::span<const book::AggregatedLevel> levels) {
  std::int64_t total = 0;
  for (const auto& level : levels) total = saturating_add(total, level.total_size);
  return total;
}

}  // namespace

template <std::size_t Bound>
void FlowStats::Window<Bound>::add(double imbalance) {
  values.push_back(imbalance);
  sum += imbalance;
  // The ring holds Bound + 1 values, so this pop restores exactly Bound values. The dropped value
  // is the oldest, which is a pre-break one while any remain.
  if (values.size() > Bound) {
    sum -= values.pop_front();
    if (from_before_break > 0) --from_before_break;
  }
}

void FlowStats::mark_break() {
  pressures_before_break_ = pressure_history_.size();
  window5_.from_before_break = window5_.values.size();
  window20_.from_before_break = window20_.values.size();
  window100_.from_before_break = window100_.values.size();
  ticks_before_break_ = tick_history_.size();
  next_tick_spans_break_ = last_best_bid_.has_value();
}

FlowStatsResult FlowStats::update(std::span<const book::AggregatedLevel> bids,
                                  std::span<const book::AggregatedLevel> asks, std::optional<double> best_bid) {
  FlowStatsResult result;
  const std::int64_t sum_bid = total_size(bids);
  const std::int64_t sum_ask = total_size(asks);

  // Example: bids of 300 and asks of 200 give 1.5. With no ask size the pressure is the neutral
  // 1.0, even when bids exist.
  result.pressure = sum_ask > 0 ? static_cast<double>(sum_bid) / static_cast<double>(sum_ask) : 1.0;
  pressure_history_.push_back(result.pressure);
  if (pressure_history_.size() > pressure_bound) {
    pressure_history_.pop_front();
    if (pressures_before_break_ > 0) --pressures_before_break_;
  }

  // Population statistics over the history, current pressure included, summed oldest to newest.
  const std::size_t n = pressure_history_.size();
  if (n >= z_min_samples) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += pressure_history_[i];
    const double mean = sum / static_cast<double>(n);
    double squares = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = pressure_history_[i] - mean;
      squares += d * d;
    }
    const double std_dev = std::sqrt(squares / static_cast<double>(n));
    // Example: pressures 1, 1, 1, 1 and 2 give a mean of 1.2 and a deviation of 0.4, so the
    // z-score is (2 - 1.2) / 0.4 = 2.
    result.pressure_z = std_dev > z_min_std ? (result.pressure - mean) / std_dev : 0.0;
  }

  const std::int64_t sum_both = saturating_add(sum_bid, sum_ask);
  // When both sides are empty no imbalance is added, and the three sums keep their previous
  // values. Example: bid 300 and ask 100 give (300 - 100) / 400 = 0.5.
  if (sum_both > 0) {
    // In doubles, so that the difference cannot overflow.
    const double imbalance = (static_cast<double>(sum_bid) - static_cast<double>(sum_ask)) /
                             (static_cast<double>(sum_bid) + static_cast<double>(sum_ask));
    window5_.add(imbalance);
    window20_.add(imbalance);
    window100_.add(imbalance);
  }
  result.cum5 = window5_.sum;
  result.cum20 = window20_.sum;
  result.cum100 = window100_.sum;

  if (best_bid) {
    if (last_best_bid_) {
      std::int8_t move = 0;
      // Example: a best bid of 10.00 followed by 10.000005 is within the tolerance and records no
      // move.
      if (*best_bid > *last_best_bid_ + tick_tolerance) {
        move = 1;
      } else if (*best_bid < *last_best_bid_ - tick_tolerance) {
        move = -1;
      }
      if (move != 0) {
        tick_history_.push_back(move);
        if (tick_history_.size() > tick_bound) {
          tick_history_.pop_front();
          if (ticks_before_break_ > 0) --ticks_before_break_;
        }
        if (next_tick_spans_break_) {
          // This move straddles the break: it counts with the samples from before it.
          ++ticks_before_break_;
          next_tick_spans_break_ = false;
        }
      }
    }
    // An absent best bid leaves the previous one in place, so the next move is compared across
    // that gap.
    last_best_bid_ = best_bid;
  }
  // Only +1 and -1 are stored, so every entry that is not positive is a fall. The counts cover the
  // whole ring on every update.
  for (std::size_t i = 0; i < tick_history_.size(); ++i) {
    if (tick_history_[i] > 0) {
      ++result.upticks;
    } else {
      ++result.downticks;
    }
  }
  result.rebuilding =
      Rebuilding{pressures_before_break_ > 0, window5_.from_before_break > 0, window20_.from_before_break > 0,
                 window100_.from_before_break > 0, ticks_before_break_ > 0};
  return result;
}

}  // namespace lv::gui
