/*
 * Runs one io_context on a pool of threads that a work guard keeps alive until stop(), and
 * implements the cancellable sleep as a steady_timer wait on the calling coroutine's executor.
 */
#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lv::rt {

Runtime::Runtime(unsigned threads) : ctx_(static_cast<int>(threads)) {
  guard_.emplace(ctx_.get_executor());
  // threads == 0 still starts one thread.
  for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // Releasing the guard lets run() return, and stop() ends it at once; clearing threads_ makes the
  // destructor's second stop() do nothing.
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace lv::rt
