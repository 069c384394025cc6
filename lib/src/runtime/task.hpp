// Spawned coroutine tasks with an owner's handle: abort (cancellation reaches the awaited operation) and join
// (wait until the coroutine has really ended). Every task runs on its own strand.
#pragma once

#include "runtime/detail/waiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lv::rt {

using Executor = boost::asio::any_io_executor;

namespace detail {
struct TaskState {
  explicit TaskState(Executor ex) : strand(boost::asio::make_strand(std::move(ex))) {}
  boost::asio::strand<Executor> strand;
  boost::asio::cancellation_signal signal;  // touched only on the strand
  std::mutex mutex;
  bool done = false;
  WaiterList<std::monostate> joiners;
  std::string name;
};
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;

  explicit operator bool() const { return s_ != nullptr; }

  // Requests terminal cancellation; the awaited operation completes with operation_aborted. Thread-safe;
  // harmless after the task has ended.
  void abort() const;

  // Completes once the task has ended, whatever the way. Does not itself cancel anything.
  boost::asio::awaitable<void> join() const;

  // abort() then join().
  boost::asio::awaitable<void> abort_and_join() const {
    abort();
    co_await join();
  }

  bool finished() const;

  // Blocks the calling thread (never a runtime thread) until the task has ended.
  void wait_blocking() const;

 private:
  friend TaskHandle spawn(Executor ex, boost::asio::awaitable<void> body, std::string name);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> s_;
};

// Waits until every task has ended by itself or until `bound` has passed, whichever comes first, then aborts and
// awaits the ones still running. Returns how many had to be aborted. Empty handles count as ended.
boost::asio::awaitable<std::size_t> join_within(std::vector<TaskHandle> tasks,
                                                std::chrono::steady_clock::duration bound);

// Starts body on a new strand of ex. Operation-aborted endings are routine; any other exception escaping the
// body is logged as an error with the task's name.
TaskHandle spawn(Executor ex, boost::asio::awaitable<void> body, std::string name = {});

}  // namespace lv::rt
