// Watched value: one sender publishes a value, any number of receivers read the current one and wait for the
// next change. Used as the session's shutdown signal. All members are thread-safe.
#pragma once

#include "runtime/detail/waiters.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace lv::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaiterList<std::monostate> waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Stores v and wakes every waiting receiver; each sees one change however many sends happened meanwhile.
  void send(T v) {
    std::list<typename detail::WaiterList<std::monostate>::Entry> wake;
    {
      std::lock_guard l(s_->mutex);
      s_->value = std::move(v);
      ++s_->version;
      wake = s_->waiters.take_all();
    }
    for (auto& w : wake) detail::complete(std::move(w), {});
  }

  WatchReceiver<T> subscribe() const;

  // Waits of every receiver (changed(), wait_ready()) parked until the next change. A snapshot under the lock,
  // for tests that must know a receiver really waits before they send.
  std::size_t parked_receivers() const {
    std::lock_guard l(s_->mutex);
    return s_->waiters.size();
  }

  // Drops the sending end; waiting receivers learn that no further change can come.
  void reset() {
    if (!s_) return;
    std::list<typename detail::WaiterList<std::monostate>::Entry> wake;
    {
      std::lock_guard l(s_->mutex);
      s_->sender_alive = false;
      wake = s_->waiters.take_all();
    }
    for (auto& w : wake) detail::complete(std::move(w), {});
    s_.reset();
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // The current value (a copy).
  T borrow() const {
    std::lock_guard l(s_->mutex);
    return s_->value;
  }

  // Marks the current value as seen and returns it.
  T borrow_and_mark_seen() {
    std::lock_guard l(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }

  bool has_changed() const {
    std::lock_guard l(s_->mutex);
    return s_->version != seen_;
  }

  // True when changed() would not wait: an unseen change, or the sender is gone.
  bool ready() const {
    std::lock_guard l(s_->mutex);
    return s_->version != seen_ || !s_->sender_alive;
  }

  // Waits for a change not yet seen by this receiver and marks it seen. Returns false once the sender is gone
  // and no unseen change is left.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard l(s_->mutex);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (!s_->sender_alive) co_return false;
      }
      co_await wait_ready();
    }
  }

  // The same as an Asio operation with signature void(error_code); operation_aborted when cancelled.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = this](auto handler) {
          auto& s = self->s_;
          auto seen = self->seen_;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock l(s->mutex);
          if (s->version != seen || !s->sender_alive) {
            l.unlock();
            detail::post_completion(std::move(handler), {});
            return;
          }
          auto id = s->waiters.add(std::move(handler));
          detail::connect_cancellation<>(
              slot, s, id, [](auto& st) -> auto& { return st.waiters; });
        },
        token);
  }

  // Completes once ready() is true, without marking anything seen.
  boost::asio::awaitable<void> wait_ready() { return async_wait_ready(boost::asio::use_awaitable); }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard l(s_->mutex);
  return WatchReceiver<T>(s_, s_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// The session's shutdown signal: false while running, true to stop.
using ShutdownSender = WatchSender<bool>;
using ShutdownReceiver = WatchReceiver<bool>;

}  // namespace lv::rt
