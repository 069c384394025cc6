// The six queues of one feed, made in one place: the sending ends as a feed takes them, and the receiving ends
// for the test to read.
#pragma once

#include "book/events.hpp"
#include "feed/outputs.hpp"
#include "runtime/channel.hpp"

#include <cstddef>
#include <string>
#include <utility>

namespace lv::test {

struct QueueCapacities {
  std::size_t book = 1000;
  std::size_t trades = 1000;
  std::size_t volume = 200;
  std::size_t company = 4;
  std::size_t depth_status = 16;
  std::size_t luld = 50;

  static QueueCapacities all(std::size_t n) { return {n, n, n, n, n, n}; }
};

struct FeedQueues {
  explicit FeedQueues(QueueCapacities capacities = {}) {
    auto [b, rb] = rt::make_channel<book::BookUpdate>(capacities.book);
    auto [t, rt_] = rt::make_channel<book::TradeTick>(capacities.trades);
    auto [v, rv] = rt::make_channel<book::VolumeUpdate>(capacities.volume);
    auto [c, rc] = rt::make_channel<book::CompanyInfoMessage>(capacities.company);
    auto [d, rd] = rt::make_channel<std::string>(capacities.depth_status);
    auto [l, rl] = rt::make_channel<book::LuldBand>(capacities.luld);
    outputs = {std::move(b), std::move(t), std::move(v), std::move(c), std::move(d), std::move(l)};
    book = std::move(rb);
    trades = std::move(rt_);
    volume = std::move(rv);
    company = std::move(rc);
    depth_status = std::move(rd);
    luld = std::move(rl);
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
  rt::Receiver<book::BookUpdate> book;
  rt::Receiver<book::TradeTick> trades;
  rt::Receiver<book::VolumeUpdate> volume;
  rt::Receiver<book::CompanyInfoMessage> company;
  rt::Receiver<std::string> depth_status;
  rt::Receiver<book::LuldBand> luld;
};

}  // namespace lv::test
