// Waiting for the first ready of several sources with a fixed priority, without ever losing an element.
// Sources only report readiness (ready() / async_wait_ready()); nothing is taken while waiting, so the caller
// takes from the chosen source afterwards and a source that lost the race keeps what it holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <tuple>

namespace lv::rt {

template <class S>
concept ReadySource = requires(S& s) {
  { s.ready() } -> std::convertible_to<bool>;
  s.async_wait_ready(boost::asio::deferred);
};

// Index of the first source, in argument order, that is ready; waits while none is. A wait parks one waiter in
// each source and costs no coroutine frame or exception per source; cancelling it throws operation_aborted.
template <ReadySource... S>
boost::asio::awaitable<std::size_t> first_ready(S&... sources) {
  constexpr std::size_t none = sizeof...(S);
  auto first = [&] {
    std::size_t index = 0;
    std::size_t found = none;
    ((found == none && sources.ready() ? (void)(found = index) : (void)0, ++index), ...);
    return found;
  };
  // Each wait completes on this coroutine's executor: the group's own handlers carry none, and a completion
  // without one would run on the system executor's threads.
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (std::size_t found = first(); found != none) co_return found;
    auto done = co_await boost::asio::experimental::make_parallel_group(
                    sources.async_wait_ready(boost::asio::bind_executor(ex, boost::asio::deferred))...)
                    .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    // The wait that completed first says why: a source became ready, or the whole wait was cancelled (then
    // every branch reports operation_aborted).
    const std::size_t winner = std::get<0>(done)[0];
    bool aborted = false;
    std::size_t index = 0;
    std::apply(
        [&](const auto&, const auto&... ec) {
          ((aborted = aborted || (index++ == winner && ec == boost::asio::error::operation_aborted)), ...);
        },
        done);
    if (aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace lv::rt
