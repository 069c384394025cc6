// Bounded multi-producer, single-consumer queue for coroutines.
// A send waits while the queue is full and fails only once the receiver is gone; when every sender is gone the
// receiver still gets what is buffered, in order, and then "closed". All members are thread-safe.
#pragma once

#include "runtime/detail/waiters.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace lv::rt {

enum class SendResult { sent, full, closed };

namespace detail {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t cap) : slots_(cap) {}
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  bool full() const { return size_ == slots_.size(); }
  void push(T v) {
    slots_[(head_ + size_) % slots_.size()] = std::move(v);
    ++size_;
  }
  T pop() {
    T v = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return v;
  }
  void clear() {
    while (size_ > 0) pop();
  }

 private:
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : buffer(cap) {}
  std::mutex mutex;
  Ring<T> buffer;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaiterList<std::monostate> ready_waiters;      // the receiver waiting for an element or the close
  WaiterList<std::optional<T>> blocked_senders;  // senders waiting for room, each with its value

  // Under the lock: true when the receiver has something to react to.
  bool ready_locked() const { return buffer.size() > 0 || senders == 0; }
  auto take_ready_waiters() { return ready_waiters.take_all(); }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mutex);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Drops this sending end; the last one to go closes the queue.
  void reset() {
    if (!s_) return;
    decltype(s_->take_ready_waiters()) wake;
    {
      std::lock_guard l(s_->mutex);
      if (--s_->senders == 0) wake = s_->take_ready_waiters();
    }
    for (auto& w : wake) detail::complete(std::move(w), {});
    s_.reset();
  }

  // Never waits. `full` leaves v untouched.
  SendResult try_send(T& v) {
    std::list<typename detail::WaiterList<std::monostate>::Entry> wake;
    {
      std::lock_guard l(s_->mutex);
      if (!s_->receiver_alive) return SendResult::closed;
      if (s_->buffer.full() || !s_->blocked_senders.empty()) return SendResult::full;
      s_->buffer.push(std::move(v));
      if (!s_->ready_waiters.empty()) wake = s_->take_ready_waiters();
    }
    for (auto& w : wake) detail::complete(std::move(w), {});
    return SendResult::sent;
  }

  // Waits while the queue is full. Returns false when the receiver is gone (the value is dropped).
  boost::asio::awaitable<bool> send(T v) {
    switch (try_send(v)) {
      case SendResult::sent:
        co_return true;
      case SendResult::closed:
        co_return false;
      case SendResult::full:
        break;
    }
    auto [ec] = co_await async_send_blocked(&v, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return !ec;
  }

 private:
  // The value is moved out of *v when the operation starts; v lives in the calling coroutine's frame.
  // Initiations here capture only raw pointers: g++ 12 miscounts copies of non-trivial objects handed to
  // Asio's coroutine-based initiation, so shared_ptr captures or by-value arguments there are unsafe.
  template <class Token>
  auto async_send_blocked(T* v, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = this, v](auto handler) {
          auto& s = self->s_;
          T value = std::move(*v);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock l(s->mutex);
          if (!s->receiver_alive) {
            l.unlock();
            detail::post_completion(std::move(handler), boost::asio::error::broken_pipe);
            return;
          }
          if (!s->buffer.full() && s->blocked_senders.empty()) {
            s->buffer.push(std::move(value));
            auto wake = s->take_ready_waiters();
            l.unlock();
            for (auto& w : wake) detail::complete(std::move(w), {});
            detail::post_completion(std::move(handler), {});
            return;
          }
          auto id = s->blocked_senders.add(std::move(handler), std::optional<T>(std::move(value)));
          detail::connect_cancellation<>(
              slot, s, id, [](auto& st) -> auto& { return st.blocked_senders; });
        },
        token);
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Drops the receiving end: buffered elements are discarded and every waiting sender fails.
  void reset() {
    if (!s_) return;
    std::list<typename detail::WaiterList<std::optional<T>>::Entry> blocked;
    {
      std::lock_guard l(s_->mutex);
      s_->receiver_alive = false;
      s_->buffer.clear();
      blocked = s_->blocked_senders.take_all();
    }
    for (auto& b : blocked) detail::complete(std::move(b), boost::asio::error::broken_pipe);
    s_.reset();
  }

  enum class Status { value, empty, closed };

  // Never waits.
  Status try_receive(T& out) {
    std::optional<typename detail::WaiterList<std::optional<T>>::Entry> unblocked;
    {
      std::lock_guard l(s_->mutex);
      if (s_->buffer.size() == 0) return s_->senders == 0 ? Status::closed : Status::empty;
      out = s_->buffer.pop();
      if (!s_->blocked_senders.empty()) {
        unblocked = s_->blocked_senders.take_front();
        s_->buffer.push(std::move(*unblocked->payload));
      }
    }
    if (unblocked) detail::complete(std::move(*unblocked), {});
    return Status::value;
  }

  // Never waits; nullopt when empty or closed.
  std::optional<T> try_receive_optional() {
    T v;
    if (try_receive(v) == Status::value) return std::optional<T>(std::move(v));
    return std::nullopt;
  }

  // True once every sender is gone and nothing is left.
  bool closed() const {
    std::lock_guard l(s_->mutex);
    return s_->buffer.size() == 0 && s_->senders == 0;
  }

  // The next element, or nullopt once every sender is gone and the buffer is drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> v = try_receive_optional();
      if (v) co_return v;
      if (closed()) co_return std::nullopt;
      co_await wait_ready();
    }
  }

  // True when receive() would not wait: an element is buffered or the queue is closed.
  bool ready() const {
    std::lock_guard l(s_->mutex);
    return s_->ready_locked();
  }

  // The same as an Asio operation with signature void(error_code); operation_aborted when cancelled.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = this](auto handler) {
          auto& s = self->s_;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock l(s->mutex);
          if (s->ready_locked()) {
            l.unlock();
            detail::post_completion(std::move(handler), {});
            return;
          }
          auto id = s->ready_waiters.add(std::move(handler));
          detail::connect_cancellation<>(
              slot, s, id, [](auto& st) -> auto& { return st.ready_waiters; });
        },
        token);
  }

  // Completes once ready() is true, without taking anything.
  boost::asio::awaitable<void> wait_ready() { return async_wait_ready(boost::asio::use_awaitable); }

  // Moves everything buffered (at most max elements) to the back of out, in order: one lock and at most one
  // wake-up per parked sender for the whole batch. Senders parked for room are let in as room is made, so their
  // values come in the same call, after what was buffered. `value` when anything was taken.
  Status try_receive_all(std::vector<T>& out, std::size_t max = static_cast<std::size_t>(-1)) {
    std::vector<typename detail::WaiterList<std::optional<T>>::Entry> unblocked;
    std::size_t taken = 0;
    {
      std::lock_guard l(s_->mutex);
      while (taken < max && s_->buffer.size() > 0) {
        out.push_back(s_->buffer.pop());
        ++taken;
        if (!s_->blocked_senders.empty()) {
          auto entry = s_->blocked_senders.take_front();
          s_->buffer.push(std::move(*entry->payload));
          unblocked.push_back(std::move(*entry));
        }
      }
      if (taken == 0) return s_->senders == 0 ? Status::closed : Status::empty;
    }
    for (auto& u : unblocked) detail::complete(std::move(u), {});
    return Status::value;
  }

  std::size_t size() const {
    std::lock_guard l(s_->mutex);
    return s_->buffer.size();
  }
  std::size_t capacity() const { return s_->buffer.capacity(); }

  // Sends parked until there is room, and waits (receive(), wait_ready()) parked until an element or the close
  // comes. Snapshots under the lock: tests use them to know a coroutine really waits before they act on it.
  std::size_t parked_senders() const {
    std::lock_guard l(s_->mutex);
    return s_->blocked_senders.size();
  }
  std::size_t parked_receivers() const {
    std::lock_guard l(s_->mutex);
    return s_->ready_waiters.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// capacity >= 1: the number of elements buffered before a send has to wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  assert(capacity >= 1);
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace lv::rt
