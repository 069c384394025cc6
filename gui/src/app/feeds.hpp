// How the session controller starts market-data feeds: one factory per program, keyed by transport. The real
// relay clients, tunnel and broker session plug in here; tests inject their own feeds.
#pragma once

#include "book/events.hpp"
#include "feed/health.hpp"
#include "feed/outputs.hpp"
#include "ibkr/endpoint.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lv::gui {

// What a relay feed (WebSocket or QUIC) is started with. The feed runs until the shutdown signal turns true
// or a required queue's receiver is gone; the session awaits its task when it stops.
struct RelayFeedStart {
  std::string symbol;
  std::string url;                     // for WebSocket: already carries the key as api_key
  std::optional<std::string> api_key;  // for QUIC: sent in the auth line
  rt::ShutdownReceiver shutdown;
  feed::FeedOutputs outputs;
  bool luld_enabled = false;
  std::shared_ptr<feed::Health> health = {};  // where the feed reports its state and counts its messages
};

// The receiving ends a started broker session hands over, and its tasks.
struct BrokerFeeds {
  rt::Receiver<book::BookUpdate> book;
  rt::Receiver<book::TradeTick> trades;
  rt::Receiver<book::VolumeUpdate> volume;
  rt::Receiver<book::CompanyInfoMessage> company;
  std::vector<rt::TaskHandle> tasks = {};
};

struct TunnelStart {
  boost::asio::ip::tcp::endpoint local;  // the loopback listener the broker session connects to
  rt::TaskHandle task = {};
};

// Every start hands back the tasks it left running. The session keeps them and, when it stops, awaits them (they
// end by themselves on the shutdown signal, or when their streams end) within a bound, aborting stragglers, so
// two feeds of one window never overlap.
class FeedFactory {
 public:
  virtual ~FeedFactory() = default;
  virtual rt::TaskHandle start_ws(rt::Executor ex, RelayFeedStart start) = 0;
  virtual rt::TaskHandle start_quic(rt::Executor ex, RelayFeedStart start) = 0;
  // Binds the tunnel's loopback listener and returns its address.
  virtual boost::asio::awaitable<Result<TunnelStart>> start_tunnel(rt::Executor ex, std::string url,
                                                                   std::string api_key, std::string service,
                                                                   rt::ShutdownReceiver shutdown) = 0;
  virtual boost::asio::awaitable<Result<BrokerFeeds>> start_broker_session(
      rt::Executor ex, ibkr::Endpoint endpoint, std::string symbol, rt::ShutdownReceiver shutdown,
      std::shared_ptr<feed::Health> health) = 0;
};

}  // namespace lv::gui
