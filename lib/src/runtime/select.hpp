// Waiting for the first ready of several sources with a fixed priority, without ever losing an element.
// Sources only report readiness (ready() / wait_ready()); nothing is taken while waiting, so the caller takes
// from the chosen source afterwards and a source that lost the race keeps what it holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include "runtime/detail/waiters.hpp"

#include <cstddef>

namespace lv::rt {

template <class S>
concept ReadySource = requires(S& s) {
  { s.ready() } -> std::convertible_to<bool>;
  s.wait_ready();
};

// Index of the first source, in argument order, that is ready; waits while none is.
template <ReadySource... S>
boost::asio::awaitable<std::size_t> first_ready(S&... sources) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = [&] {
    std::size_t index = 0;
    std::size_t found = sizeof...(S);
    ((found == sizeof...(S) && sources.ready() ? (void)(found = index) : (void)0, ++index), ...);
    return found;
  };
  for (;;) {
    std::size_t found = first();
    if (found == sizeof...(S) && detail::spin_until([&] { return first() != sizeof...(S); })) found = first();
    if (found != sizeof...(S)) co_return found;
    try {
      co_await (... || sources.wait_ready());
    } catch (const boost::asio::multiple_exceptions& e) {
      // Cancelling the whole wait cancels every branch; report it as the one cancellation it is.
      std::rethrow_exception(e.first_exception());
    }
  }
}

}  // namespace lv::rt
