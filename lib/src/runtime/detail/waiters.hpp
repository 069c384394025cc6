// Pending asynchronous operations of the runtime primitives (queue, watch, mutex, ticker, task).
// A list is guarded by its owner's std::mutex; completions are always posted, never run under that lock.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace lv::rt::detail {

using boost::system::error_code;

// One signature void(error_code, Args...) per list; Payload is kept alongside each waiter (e.g. the value a
// blocked sender wants to hand over).
template <class Payload, class... Args>
class WaiterList {
 public:
  using Handler = boost::asio::any_completion_handler<void(error_code, Args...)>;
  struct Entry {
    std::uint64_t id;
    Handler handler;
    boost::asio::any_io_executor executor;  // where the handler runs
    Payload payload;
  };

  // h is the concrete handler: its executor is taken before the handler is type-erased.
  template <class H>
  std::uint64_t add(H&& h, Payload p = Payload{}) {
    std::uint64_t id = ++next_id_;
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
    entries_.push_back(Entry{id, Handler(std::forward<H>(h)), std::move(ex), std::move(p)});
    return id;
  }
  // A handler already erased, with the executor taken from it before.
  std::uint64_t add_erased(Handler h, boost::asio::any_io_executor ex, Payload p = Payload{}) {
    std::uint64_t id = ++next_id_;
    entries_.push_back(Entry{id, std::move(h), std::move(ex), std::move(p)});
    return id;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  Entry& front() { return entries_.front(); }

  std::optional<Entry> take_front() {
    if (entries_.empty()) return std::nullopt;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }
  std::optional<Entry> take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        return e;
      }
    }
    return std::nullopt;
  }
  std::list<Entry> take_all() { return std::exchange(entries_, {}); }

 private:
  std::list<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// A waiting consumer's handler, type-erased for a source behind a virtual interface, with what was taken from
// the concrete handler first: where it runs and the slot that cancels it.
struct ReadyWait {
  boost::asio::any_completion_handler<void(error_code)> handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
};

// Runs a handler later on the given executor. Call without holding the owner's lock.
template <class Handler, class Executor, class... Args>
void post_completion_on(const Executor& ex, Handler h, error_code ec, Args&&... args) {
  boost::asio::post(ex, [h = std::move(h), ec, tup = std::make_tuple(std::forward<Args>(args)...)]() mutable {
    std::apply([&](auto&&... a) { std::move(h)(ec, std::move(a)...); }, std::move(tup));
  });
}

// For a concrete handler that was never stored.
template <class Handler, class... Args>
void post_completion(Handler h, error_code ec, Args&&... args) {
  auto ex = boost::asio::get_associated_executor(h, boost::asio::system_executor());
  post_completion_on(ex, std::move(h), ec, std::forward<Args>(args)...);
}

// For a stored waiter.
template <class Entry, class... Args>
void complete(Entry&& e, error_code ec, Args&&... args) {
  post_completion_on(e.executor, std::move(e.handler), ec, std::forward<Args>(args)...);
}

// Connects a waiter to the cancellation slot of the operation that created it. On cancellation the waiter is
// removed (if it is still pending) and completed with operation_aborted and default-constructed values.
// State must expose `std::mutex mutex` and a list reachable through Select.
template <class State, class Select, class... Args>
struct Canceller {
  std::weak_ptr<State> state;
  std::uint64_t id;
  Select select;

  void operator()(boost::asio::cancellation_type type) {
    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                 boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
      return;
    auto s = state.lock();
    if (!s) return;
    std::unique_lock lock(s->mutex);
    auto e = select(*s).take(id);
    lock.unlock();
    if (e) complete(std::move(*e), boost::asio::error::operation_aborted, Args{}...);
  }
};

template <class... Args, class State, class Select, class Slot>
void connect_cancellation(Slot& slot, const std::shared_ptr<State>& state, std::uint64_t id, Select select) {
  if (slot.is_connected())
    slot.template emplace<Canceller<State, Select, Args...>>(Canceller<State, Select, Args...>{state, id, select});
}

}  // namespace lv::rt::detail
