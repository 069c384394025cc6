/*
 * Creates a feed's six bounded channels, each sized from capacities, and splits their ends into
 * the feed's sending bundle and the drainer's receiving bundle.
 */
#include "feed/outputs.hpp"

#include <utility>

namespace lv::feed {

FeedQueues make_feed_queues(const QueueCapacities& capacities) {
  auto [book_tx, book_rx] = rt::make_channel<book::BookUpdate>(capacities.book);
  auto [trade_tx, trade_rx] = rt::make_channel<book::TradeTick>(capacities.trades);
  auto [volume_tx, volume_rx] = rt::make_channel<book::VolumeUpdate>(capacities.volume);
  auto [company_tx, company_rx] = rt::make_channel<book::CompanyInfoMessage>(capacities.company);
  auto [status_tx, status_rx] = rt::make_channel<std::string>(capacities.depth_status);
  auto [luld_tx, luld_rx] = rt::make_channel<book::LuldBand>(capacities.luld);
  // The initialisers follow the member order of FeedOutputs and FeedReceivers, so each sender is
  // paired with its own receiver.
  return {FeedOutputs{std::move(book_tx), std::move(trade_tx), std::move(volume_tx), std::move(company_tx),
                      std::move(status_tx), std::move(luld_tx)},
          FeedReceivers{std::move(book_rx), std::move(trade_rx), std::move(volume_rx), std::move(company_rx),
                        std::move(status_rx), std::move(luld_rx)}};
}

}  // namespace lv::feed
