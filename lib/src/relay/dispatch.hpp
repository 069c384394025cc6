// Dispatch of decoded relay messages to a feed's market-event queues, the one part of the relay library that
// waits (on a full queue) and so needs the runtime.
#pragma once

#include "book/events.hpp"
#include "feed/outputs.hpp"
#include "relay/messages.hpp"
#include "runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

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
boost::asio::awaitable<DispatchResult> dispatch(Message message, feed::FeedOutputs& outputs,
                                                std::int64_t arrival_ns = 0);

// Sends the Deletes RowTracker::record returned, in order, waiting while the queue is full. delivered when all
// went out, stop when the book receiver is gone (or unset).
boost::asio::awaitable<DispatchResult> send_deletes(std::vector<book::BookUpdate> deletes,
                                                    rt::Sender<book::BookUpdate>& book);

}  // namespace lv::relay
