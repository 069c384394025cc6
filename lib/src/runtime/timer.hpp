// Tick sources for loops that publish on a fixed grid: a real periodic timer that skips missed firings, and a
// manual one that tests fire by hand.
#pragma once

#include "runtime/detail/waiters.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace lv::rt {

using Clock = std::chrono::steady_clock;

// The first point of the grid start + k * period (k >= 1) that lies strictly after now.
Clock::time_point next_grid_point(Clock::time_point start, Clock::duration period, Clock::time_point now);

// A source of ticks, read by one consumer: ready() says a tick is due, async_wait_ready() waits for one without
// taking it, consume() takes it.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool ready() const = 0;
  virtual void consume() = 0;

  // An Asio operation with signature void(error_code); operation_aborted when cancelled.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = this](auto handler) {
          boost::asio::any_io_executor ex =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          self->start_wait(detail::ReadyWait{std::move(handler), std::move(ex), slot});
        },
        token);
  }

  boost::asio::awaitable<void> wait_ready() { return async_wait_ready(boost::asio::use_awaitable); }

  // Completes the wait once a tick is due, or with operation_aborted when its cancellation slot fires.
  virtual void start_wait(detail::ReadyWait wait) = 0;
};

// Fires at once, then on the grid start + k * period. When the consumer falls behind, the missed grid points are
// skipped: the next tick is the first grid point after the moment of consume(). Used by one coroutine.
// The underlying timer is armed once per grid point: a wait that is cancelled (because another source of a
// first_ready won) leaves it running, so a consumer woken by other sources many times a period costs no timer
// changes.
class GridTimer final : public Ticker {
 public:
  GridTimer(Executor ex, Clock::duration period);
  ~GridTimer() override;
  bool ready() const override;
  void consume() override;
  void start_wait(detail::ReadyWait wait) override;
  Clock::time_point next() const;

  struct State {
    explicit State(Executor ex) : timer(std::move(ex)) {}
    std::mutex mutex;
    boost::asio::steady_timer timer;  // touched under the mutex only
    Clock::time_point armed_for{};    // the expiry of the wait in flight, if any
    bool armed = false;
    Clock::time_point next{};
    detail::WaiterList<std::monostate> waiters;
  };

 private:
  static void arm_locked(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
  Clock::duration period_;
  Clock::time_point start_;
};

// Ticks only when fire() is called (from any thread); several fires before a consume count as one tick.
class ManualTicker final : public Ticker {
 public:
  ManualTicker();
  void fire();
  bool ready() const override;
  void consume() override;
  void start_wait(detail::ReadyWait wait) override;

  struct State {
    std::mutex mutex;
    bool pending = false;
    detail::WaiterList<std::monostate> waiters;
  };

 private:
  std::shared_ptr<State> s_;
};

}  // namespace lv::rt
