// The relay's wire format, shared by the QUIC and WebSocket feeds: MessagePack L2Envelope decode and encode, the
// per-connection sequence check, dispatch of decoded messages to the market-event queues, and the JSON commands.
#pragma once

#include "book/events.hpp"
#include "relay/codec.hpp"
#include "relay/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace lv::relay {

enum class DispatchResult {
  delivered,  // every event reached its queue
  dropped,    // company-info or depth-status receiver gone, or a snapshot cut short: carry on
  stop,       // the book, trade, volume or LULD receiver is gone (or unset): close the connection cleanly
};

// Sends the message's market events to their queues in order, waiting while a queue is full. A snapshot goes
// out as one Insert per row, bids then asks; the first failed row ends that snapshot. The envelope's symbol is
// not looked at. Book updates carry arrival_ns (when the message arrived, steady clock). `outputs` must outlive
// the returned awaitable. Cancellation propagates as operation_aborted.
boost::asio::awaitable<DispatchResult> dispatch(Message message, book::FeedOutputs& outputs,
                                                std::int64_t arrival_ns = 0);

// "bid" exactly is Bid; any other text, "BID" included, is Ask.
constexpr book::Side side_from_text(std::string_view side) {
  return side == "bid" ? book::Side::Bid : book::Side::Ask;
}

// The book row change a depth message or a snapshot row stands for (a snapshot row is always an Insert). The
// exchange text is moved out.
book::BookUpdate book_update(Depth&& depth);
book::BookUpdate book_update(SnapshotEntry&& row);

// Client-to-relay commands. `argument` is the API key for auth (empty when the user has none) and the symbol for
// the two subscriptions; pong has none.
enum class Action { auth, subscribe, subscribe_luld, pong };
struct Command {
  Action action = Action::pong;
  std::string argument;
};

// One WebSocket text frame: compact JSON, members in ascending order of their names, standard escaping.
std::string ws_text(const Command& command);
// One QUIC control-stream line: compact JSON, "action" first, then "api_key" or "symbol", then "\n".
std::string quic_line(const Command& command);

// What a WebSocket text frame from the relay is. "type" is compared exactly, case included.
enum class Notice {
  ping,      // {"type":"Ping"}: answer with the pong command
  status,    // {"type":"Status"}
  unknown,   // JSON, but no "type" string or another value
  not_json,  // ignored without a log line
};
Notice classify_notice(std::string_view text);

}  // namespace lv::relay
