// A feed's six market-event queues, one bounded queue per kind of event: the sending ends go to the feed as one
// bundle, the receiving ends to whoever drains them (the session, or a test).
#pragma once

#include "book/events.hpp"
#include "runtime/channel.hpp"

#include <cstddef>
#include <string>

namespace lv::feed {

struct FeedOutputs {
  rt::Sender<book::BookUpdate> book;
  rt::Sender<book::TradeTick> trades;
  rt::Sender<book::VolumeUpdate> volume;
  rt::Sender<book::CompanyInfoMessage> company;
  rt::Sender<std::string> depth_status;
  rt::Sender<book::LuldBand> luld;
};

struct FeedReceivers {
  rt::Receiver<book::BookUpdate> book;
  rt::Receiver<book::TradeTick> trades;
  rt::Receiver<book::VolumeUpdate> volume;
  rt::Receiver<book::CompanyInfoMessage> company;
  rt::Receiver<std::string> depth_status;
  rt::Receiver<book::LuldBand> luld;
};

// A relay session's capacities by default.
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
  FeedOutputs outputs;
  FeedReceivers receivers;
};

FeedQueues make_feed_queues(const QueueCapacities& capacities = {});

}  // namespace lv::feed
