// The producers behind a client's requests: each plays the scenario's script for its kind, then (when the
// scenario is live) the connection's made-up market, as frames on the connection's queue. A stream ends when its
// task is aborted (cancel, connection gone) or the queue is closed.
#pragma once

#include "fake_gateway/request.hpp"
#include "runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace lv::fake_gateway {

struct Conn;

// Depth rows: plain or with market makers as the request asked (smart depth); then a blast of back-to-back
// updates if the scenario asks for one; then the live book.
boost::asio::awaitable<void> depth_stream(std::shared_ptr<Conn> c, Request r, rt::Sender<std::string> out);
// Tick-by-tick trades; the live part only for "Last" and "AllLast".
boost::asio::awaitable<void> trades_stream(std::shared_ptr<Conn> c, Request r, rt::Sender<std::string> out);
// The request's parameters and data type, then ticks; volume reports only when generic tick 233 was asked for.
boost::asio::awaitable<void> market_data_stream(std::shared_ptr<Conn> c, Request r, rt::Sender<std::string> out);
// Not a stream: the details of the scenario's contracts for the symbol (or made-up ones when live), then the
// end marker; error 200 when there are none.
boost::asio::awaitable<void> answer_contract(std::shared_ptr<Conn> c, Request r, rt::Sender<std::string>& out);

// The gateway's wording for a refused request's error code.
std::string refusal_text(std::int32_t code);

}  // namespace lv::fake_gateway
