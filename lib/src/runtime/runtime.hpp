// The shared multi-threaded async runtime: one io_context run by a small thread pool, plus sleeps and a helper
// to run a coroutine to completion from an outside thread.
#pragma once

#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace lv::rt {

class Runtime {
 public:
  // threads >= 1. The pool starts at once.
  explicit Runtime(unsigned threads = 2);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // stop()

  Executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

  // Stops the io_context and joins the pool. Pending work is abandoned (its handlers are destroyed).
  void stop();

  // Runs body on the pool and blocks the calling thread (never a pool thread) until it finishes; rethrows.
  template <class T>
  T block_on(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(boost::asio::make_strand(executor()), std::move(body), boost::asio::use_future)
        .get();
  }

 private:
  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Suspends the calling coroutine for d (cancellable).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace lv::rt
