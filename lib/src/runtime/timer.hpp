// Tick sources for loops that publish on a fixed grid: a real periodic timer that skips missed firings, and a
// manual one that tests fire by hand.
#pragma once

#include "runtime/detail/waiters.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace lv::rt {

using Clock = std::chrono::steady_clock;

// The first point of the grid start + k * period (k >= 1) that lies strictly after now.
Clock::time_point next_grid_point(Clock::time_point start, Clock::duration period, Clock::time_point now);

// A source of ticks, read by one consumer: ready() says a tick is due, wait_ready() waits for one without
// taking it, consume() takes it.
class Ticker {
public:
  virtual ~Ticker() = default;
  virtual bool ready() const = 0;
  virtual boost::asio::awaitable<void> wait_ready() = 0;
  virtual void consume() = 0;
};

// Fires at once, then on the grid start + k * period. When the consumer falls behind, the missed grid points are
// skipped: the next tick is the first grid point after the moment of consume(). Used by one coroutine.
class GridTimer final : public Ticker {
public:
  GridTimer(Executor ex, Clock::duration period);
  bool ready() const override;
  boost::asio::awaitable<void> wait_ready() override;
  void consume() override;
  Clock::time_point next() const { return next_; }

private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

// Ticks only when fire() is called (from any thread); several fires before a consume count as one tick.
class ManualTicker final : public Ticker {
public:
  ManualTicker();
  void fire();
  bool ready() const override;
  boost::asio::awaitable<void> wait_ready() override;
  void consume() override;

  struct State {
    std::mutex mutex;
    bool pending = false;
    detail::WaiterList<std::monostate> waiters;
  };

private:
  std::shared_ptr<State> s_;
};

}  // namespace lv::rt
