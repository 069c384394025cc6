// The feeds the programs use: the relay clients over QUIC and WebSocket, the QUIC tunnel and the broker
// session behind it.
#pragma once

#include "app/feeds.hpp"

namespace lv::gui {

class ProductionFeeds final : public FeedFactory {
 public:
  rt::TaskHandle start_ws(rt::Executor ex, RelayFeedStart start) override;
  rt::TaskHandle start_quic(rt::Executor ex, RelayFeedStart start) override;
  boost::asio::awaitable<Result<TunnelStart>> start_tunnel(rt::Executor ex, std::string url, std::string api_key,
                                                           std::string service,
                                                           rt::ShutdownReceiver shutdown) override;
  boost::asio::awaitable<Result<BrokerFeeds>> start_broker_session(rt::Executor ex, ibkr::Endpoint endpoint,
                                                                   std::string symbol,
                                                                   rt::ShutdownReceiver shutdown,
                                                                   std::shared_ptr<feed::Health> health) override;
};

}  // namespace lv::gui
