// The simulator's pace: how many messages are due at a moment, at a steady rate from the start. After a stall
// (a connection pushing back) the backlog beyond a tenth of a second's worth is skipped instead of sent in one
// burst. Time is passed in.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace lv::relay_sim {

class Pacer {
 public:
  explicit Pacer(double rate)
      : rate_(std::max(rate, 0.001)), max_burst_(static_cast<std::uint64_t>(std::max(1.0, rate_ / 10))) {}

  // How often to look: one message's interval, kept between 1 ms and 50 ms.
  std::chrono::steady_clock::duration period() const {
    auto p =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate_));
    return std::clamp<std::chrono::steady_clock::duration>(p, std::chrono::milliseconds(1),
                                                           std::chrono::milliseconds(50));
  }

  // The messages to send now, `elapsed` after the start; what was skipped counts as released.
  std::uint64_t release(std::chrono::duration<double> elapsed) {
    auto due = static_cast<std::uint64_t>(elapsed.count() * rate_);
    std::uint64_t budget = due > released_ ? due - released_ : 0;
    if (budget > max_burst_) {
      released_ += budget - max_burst_;
      budget = max_burst_;
    }
    released_ += budget;
    return budget;
  }

 private:
  double rate_;
  std::uint64_t max_burst_;
  std::uint64_t released_ = 0;
};

}  // namespace lv::relay_sim
