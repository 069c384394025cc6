// Order-flow statistics of the displayed book: pressure and its z-score, rolling bid/ask imbalance sums over 5,
// 20 and 100 samples, and recent best-bid rises and falls. One sample per publish of the book.
#pragma once

#include "book/order_book.hpp"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lv::gui {

// Which figures' windows still hold samples taken before the last break of the stream (a sequence gap, a
// reconnect, a new snapshot): their values are computed as always, but span that event.
struct Rebuilding {
  bool pressure_z = false;
  bool cum5 = false;
  bool cum20 = false;
  bool cum100 = false;
  bool ticks = false;
  bool any() const { return pressure_z || cum5 || cum20 || cum100 || ticks; }
  friend bool operator==(const Rebuilding&, const Rebuilding&) = default;
};

// What one update reports; copied into the depth-update payload.
struct FlowStatsResult {
  double pressure = 1.0;
  std::optional<double> pressure_z;  // absent until five pressures have been seen
  double cum5 = 0;
  double cum20 = 0;
  double cum100 = 0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
  Rebuilding rebuilding;
  friend bool operator==(const FlowStatsResult&, const FlowStatsResult&) = default;
};

namespace detail {

// First-in-first-out ring of fixed room, stored inline so that FlowStats never allocates.
template <class T, std::size_t Room>
class FixedRing {
 public:
  std::size_t size() const { return size_; }
  void push_back(T value) {
    assert(size_ < Room);
    slots_[(head_ + size_) % Room] = value;
    ++size_;
  }
  T pop_front() {
    assert(size_ > 0);
    T value = slots_[head_];
    head_ = (head_ + 1) % Room;
    --size_;
    return value;
  }
  // i = 0 is the oldest element; i < size().
  T operator[](std::size_t i) const {
    const std::size_t at = head_ + i;
    return slots_[at < Room ? at : at - Room];
  }

 private:
  std::array<T, Room> slots_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

// Lives for one session; the owner serialises calls (it sits behind an async mutex). Its size is constant.
class FlowStats {
 public:
  static FlowStats create() { return FlowStats(); }

  // bids and asks are the levels as published (already limited to the display depth); best_bid is the best
  // bid over all bid rows, or absent. Cannot fail and allocates nothing.
  FlowStatsResult update(std::span<const book::AggregatedLevel> bids, std::span<const book::AggregatedLevel> asks,
                         std::optional<double> best_bid);

  // The stream broke continuity (a gap, a reconnect, a new snapshot) before the next update: every sample held
  // now, and the first best-bid move after it, count as older than the break until they leave their windows.
  // The values themselves are unchanged.
  void mark_break();

 private:
  // Each ring has room for one more than its bound: a value is appended before the oldest is dropped.
  static constexpr std::size_t pressure_bound = 20;
  static constexpr std::size_t tick_bound = 20;

  template <std::size_t Bound>
  struct Window {
    detail::FixedRing<double, Bound + 1> values;
    double sum = 0;                     // maintained only by adding and subtracting, never recomputed
    std::size_t from_before_break = 0;  // how many of the oldest values predate the last break
    void add(double imbalance);
  };

  std::optional<double> last_best_bid_;
  detail::FixedRing<double, pressure_bound + 1> pressure_history_;
  Window<5> window5_;
  Window<20> window20_;
  Window<100> window100_;
  detail::FixedRing<std::int8_t, tick_bound + 1> tick_history_;
  std::size_t pressures_before_break_ = 0;
  std::size_t ticks_before_break_ = 0;
  bool next_tick_spans_break_ = false;  // the first move after a break compares with a best bid from before it
};

}  // namespace lv::gui
