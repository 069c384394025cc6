// Asynchronous mutual exclusion for coroutines, fair (first come, first served), safe to hold across awaits.
#pragma once

#include "runtime/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

namespace lv::rt {

class AsyncMutex;

// Ownership of an AsyncMutex; releases it when destroyed, handing it to the next waiter if there is one.
class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(AsyncLock&& o) noexcept : s_(std::move(o.s_)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept {
    unlock();
    s_ = std::move(o.s_);
    return *this;
  }
  ~AsyncLock() { unlock(); }
  explicit operator bool() const { return s_ != nullptr; }
  void unlock();

 private:
  friend class AsyncMutex;
  struct State;
  explicit AsyncLock(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

struct AsyncLock::State {
  std::mutex mutex;
  bool locked = false;
  detail::WaiterList<std::monostate, AsyncLock> waiters;
};

class AsyncMutex {
 public:
  AsyncMutex() : s_(std::make_shared<AsyncLock::State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Cancelling the wait leaves the mutex untouched.
  boost::asio::awaitable<AsyncLock> lock() {
    {
      std::lock_guard l(s_->mutex);
      if (!s_->locked && s_->waiters.empty()) {
        s_->locked = true;
        co_return AsyncLock(s_);
      }
    }
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(boost::system::error_code, AsyncLock)>(
        [self = this](auto handler) {
          auto& s = self->s_;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock l(s->mutex);
          if (!s->locked) {
            s->locked = true;
            l.unlock();
            detail::post_completion(std::move(handler), {}, AsyncLock(s));
            return;
          }
          auto id = s->waiters.add(std::move(handler));
          detail::connect_cancellation<AsyncLock>(
              slot, s, id, [](auto& st) -> auto& { return st.waiters; });
        },
        boost::asio::use_awaitable);
  }

  // lock() calls parked until the mutex is handed to them. A snapshot under the lock, for tests that must know
  // a coroutine really waits before they act on it.
  std::size_t parked_lockers() const {
    std::lock_guard l(s_->mutex);
    return s_->waiters.size();
  }

  std::optional<AsyncLock> try_lock() {
    std::lock_guard l(s_->mutex);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return AsyncLock(s_);
  }

 private:
  std::shared_ptr<AsyncLock::State> s_;
};

inline void AsyncLock::unlock() {
  if (!s_) return;
  auto s = std::move(s_);
  std::unique_lock l(s->mutex);
  if (auto next = s->waiters.take_front()) {
    l.unlock();
    // The mutex stays locked: ownership passes straight to the next waiter.
    detail::complete(std::move(*next), {}, AsyncLock(s));
  } else {
    s->locked = false;
  }
}

}  // namespace lv::rt
