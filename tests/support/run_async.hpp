// Test helpers for coroutine code: run an awaitable on a multi-threaded runtime with a deadline, wait for a
// condition, take elements from a queue. The default limits only matter when something is really stuck, so a loaded
// machine never hits them.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lv::test {

// Runs body on rt and waits for it; fails the calling test by exception when it takes longer than limit.
template <class T>
T run_with_deadline(lv::rt::Runtime& rt, boost::asio::awaitable<T> body,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // A strand, as for every task: Asio's || and parallel groups are not safe on a bare multi-threaded executor.
  auto fut =
      boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(body), boost::asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("deadline exceeded");
  return fut.get();
}

// Polls pred every millisecond until it holds or limit passes; returns its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The next n elements of a queue; fewer when it closes first.
template <class T>
boost::asio::awaitable<std::vector<T>> take(rt::Receiver<T>& rx, std::size_t n) {
  std::vector<T> got;
  while (got.size() < n) {
    auto v = co_await rx.receive();
    if (!v) break;
    got.push_back(std::move(*v));
  }
  co_return got;
}

}  // namespace lv::test
