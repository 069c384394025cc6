#include "runtime/timer.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace lv::rt {

namespace asio = boost::asio;

Clock::time_point next_grid_point(Clock::time_point start, Clock::duration period, Clock::time_point now) {
  if (now < start) return start + period;
  auto k = (now - start) / period + 1;
  return start + k * period;
}

GridTimer::GridTimer(Executor ex, Clock::duration period)
    : timer_(std::move(ex)), period_(period), start_(Clock::now()), next_(start_) {}

bool GridTimer::ready() const { return Clock::now() >= next_; }

asio::awaitable<void> GridTimer::wait_ready() {
  if (ready()) co_return;
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
}

void GridTimer::consume() { next_ = next_grid_point(start_, period_, Clock::now()); }

ManualTicker::ManualTicker() : s_(std::make_shared<State>()) {}

void ManualTicker::fire() {
  std::list<detail::WaiterList<std::monostate>::Entry> wake;
  {
    std::lock_guard l(s_->mutex);
    s_->pending = true;
    wake = s_->waiters.take_all();
  }
  for (auto& w : wake) detail::complete(std::move(w), {});
}

bool ManualTicker::ready() const {
  std::lock_guard l(s_->mutex);
  return s_->pending;
}

void ManualTicker::consume() {
  std::lock_guard l(s_->mutex);
  s_->pending = false;
}

asio::awaitable<void> ManualTicker::wait_ready() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [self = this](auto handler) {
        auto& s = self->s_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock l(s->mutex);
        if (s->pending) {
          l.unlock();
          detail::post_completion(std::move(handler), {});
          return;
        }
        auto id = s->waiters.add(std::move(handler));
        detail::connect_cancellation<>(slot, s, id, [](auto& st) -> auto& { return st.waiters; });
      },
      asio::use_awaitable);
}

}  // namespace lv::rt
