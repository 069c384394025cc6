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
    : s_(std::make_shared<State>(std::move(ex))), period_(period), start_(Clock::now()) {
  s_->next = start_;
}

GridTimer::~GridTimer() {
  std::list<detail::WaiterList<std::monostate>::Entry> waiters;
  {
    std::lock_guard l(s_->mutex);
    s_->timer.cancel();
    waiters = s_->waiters.take_all();
  }
  for (auto& w : waiters) detail::complete(std::move(w), asio::error::operation_aborted);
}

bool GridTimer::ready() const {
  std::lock_guard l(s_->mutex);
  return Clock::now() >= s_->next;
}

Clock::time_point GridTimer::next() const {
  std::lock_guard l(s_->mutex);
  return s_->next;
}

void GridTimer::consume() {
  std::lock_guard l(s_->mutex);
  s_->next = next_grid_point(start_, period_, Clock::now());
}

// Under the lock: makes sure a timer wait ends no later than the next grid point. A wait already in flight for
// that point (or an earlier one, which re-arms itself when it fires) is left alone.
void GridTimer::arm_locked(const std::shared_ptr<State>& s) {
  if (s->armed && s->armed_for <= s->next) return;
  s->armed = true;
  s->armed_for = s->next;
  s->timer.expires_at(s->next);
  std::weak_ptr<State> weak = s;
  const auto armed_for = s->next;
  s->timer.async_wait([weak, armed_for](boost::system::error_code ec) {
    auto st = weak.lock();
    if (!st) return;
    std::list<detail::WaiterList<std::monostate>::Entry> wake;
    {
      std::lock_guard l(st->mutex);
      if (!st->armed || st->armed_for != armed_for) return;  // replaced by a newer wait
      st->armed = false;
      if (ec) return;
      if (Clock::now() < st->next) {
        if (!st->waiters.empty()) arm_locked(st);  // consumed meanwhile: wait for the new point
        return;
      }
      wake = st->waiters.take_all();
    }
    for (auto& w : wake) detail::complete(std::move(w), {});
  });
}

namespace {

// Under the state's lock l: completes the wait at once when a tick is due, otherwise parks it in the state's
// waiters, cancellable through its slot. Returns whether it parked.
template <class State>
bool complete_or_park(const std::shared_ptr<State>& s, std::unique_lock<std::mutex>& l, bool due,
                      detail::ReadyWait& wait) {
  if (due) {
    l.unlock();
    detail::post_completion_on(wait.executor, std::move(wait.handler), {});
    return false;
  }
  auto id = s->waiters.add_erased(std::move(wait.handler), std::move(wait.executor));
  detail::connect_cancellation<>(
      wait.slot, s, id, [](auto& st) -> auto& { return st.waiters; });
  return true;
}

}  // namespace

void GridTimer::start_wait(detail::ReadyWait wait) {
  std::unique_lock l(s_->mutex);
  if (complete_or_park(s_, l, Clock::now() >= s_->next, wait)) arm_locked(s_);
}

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

void ManualTicker::start_wait(detail::ReadyWait wait) {
  std::unique_lock l(s_->mutex);
  complete_or_park(s_, l, s_->pending, wait);
}

}  // namespace lv::rt
