// The sending ends of a feed's six market-event queues, one bounded queue per kind of event, handed to a relay
// feed as one bundle. The session owns the receiving ends.
#pragma once

#include "book/events.hpp"
#include "runtime/channel.hpp"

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

}  // namespace lv::feed
