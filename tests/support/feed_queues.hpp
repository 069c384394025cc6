// The six queues of one feed for a test: the sending ends as a feed takes them (outputs), and the receiving ends
// (book, trades, ...) for the test to read.
#pragma once

#include "feed/outputs.hpp"

#include <cstddef>
#include <utility>

namespace lv::test {

using feed::QueueCapacities;

struct FeedQueues : feed::FeedReceivers {
  explicit FeedQueues(const QueueCapacities& capacities = {}) {
    auto queues = feed::make_feed_queues(capacities);
    outputs = std::move(queues.outputs);
    static_cast<feed::FeedReceivers&>(*this) = std::move(queues.receivers);
  }

  // Takes whatever is waiting in every queue, so that a feed never waits on a full one; returns how much.
  std::size_t drain() {
    std::size_t n = 0;
    while (book.try_receive_optional()) ++n;
    while (trades.try_receive_optional()) ++n;
    while (volume.try_receive_optional()) ++n;
    while (company.try_receive_optional()) ++n;
    while (depth_status.try_receive_optional()) ++n;
    while (luld.try_receive_optional()) ++n;
    return n;
  }

  feed::FeedOutputs outputs;  // moved into the feed
};

}  // namespace lv::test
