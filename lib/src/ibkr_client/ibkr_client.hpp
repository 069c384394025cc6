// The broker session of one viewing session: connect with the client-id search, start the market-data tasks
// and the company lookup on the one shared connection, and hold that connection until the session stops.
#pragma once

#include "book/events.hpp"
#include "feed/health.hpp"
#include "ibkr/endpoint.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "tws/client.hpp"
#include "tws/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace lv::ibkr_client {

inline constexpr std::size_t company_queue_capacity = 4;

// What a started broker session hands to the session controller; each queue is fed by one task.
struct BrokerFeeds {
  rt::Receiver<book::BookUpdate> book;             // 1000
  rt::Receiver<book::TradeTick> trades;            // 1000
  rt::Receiver<book::VolumeUpdate> volume;         // 200
  rt::Receiver<book::CompanyInfoMessage> company;  // 4; exactly one message is ever sent
  // The depth, trades, RT Volume and company tasks and the connection holder, for the owner to end and await.
  std::vector<rt::TaskHandle> tasks = {};
};

// Connects (lv::ibkr::connect_with_retry) and starts on ex: the depth, trades and RT Volume tasks, the
// company-information task and the connection holder. Returns without waiting for market data; on a connect
// failure nothing is started and the connect error's text is returned. The holder lets go of the connection
// when shutdown turns true or its sender is dropped; the connection closes once the tasks have let go too (each
// at its next message after its queue's receiver is gone, or at once when its handle aborts it).
// With a health record, the session's state goes there: connecting, then live once subscribed; refused when
// every client id was in use (or the endpoint closed every handshake), ended on any other connect failure and
// when a stream ends.
boost::asio::awaitable<tws::Result<BrokerFeeds>> start_broker_session(
    rt::Executor ex, const ibkr::Endpoint& endpoint, std::string symbol, rt::ShutdownReceiver shutdown,
    tws::ClientOptions options = {}, std::shared_ptr<feed::Health> health = {});

}  // namespace lv::ibkr_client
