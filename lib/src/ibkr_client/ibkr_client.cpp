/*
 * Connects to the broker, then starts everything that needs the connection on the given executor:
 * the depth, trades and RT Volume subscriptions, a one-shot company lookup and a holder task. Each
 * task gets its own copy of the shared client, so the connection stays open until the holder and
 * every feed task have let go. The holder keeps its share until shutdown. With a health record the
 * state moves to connecting, then to live, or to refused or ended when the connect fails.
 */
#include "ibkr_client/ibkr_client.hpp"

#include "ibkr/ibkr.hpp"
#include "log/log.hpp"

namespace lv::ibkr_client {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> company_task(ibkr::SharedClient client, std::string symbol,
                                   rt::Sender<book::CompanyInfoMessage> tx) {
  // The lookup's result is sent whether it found the company or not, so this task sends one
  // message in either case.
  auto info = co_await ibkr::fetch_company_info(std::move(client), symbol);
  co_await tx.send(std::move(info));  // a receiver that is gone is not an error here
}

asio::awaitable<void> hold_connection(ibkr::SharedClient client, std::string symbol,
                                      rt::ShutdownReceiver shutdown) {
  // Only changes count; a change back to false keeps the connection.
  for (;;) {
    // A false from changed() means the sender was dropped; that ends the wait just as a true value
    // does.
    bool changed = co_await shutdown.changed();
    if (!changed || shutdown.borrow()) break;
  }
  // Dropping this share does not close the connection by itself; it closes once the feed and
  // company tasks have dropped theirs too.
  client.reset();
  lv::log::get("ladderview::ibkr_client")->info("IBKR direct connection released for {}", symbol);
}

}  // namespace

asio::awaitable<tws::Result<BrokerFeeds>> start_broker_session(rt::Executor ex, const ibkr::Endpoint& endpoint,
                                                               std::string symbol, rt::ShutdownReceiver shutdown,
                                                               tws::ClientOptions options,
                                                               std::shared_ptr<feed::Health> health) {
  if (health) health->report(feed::State::connecting);
  auto connected = co_await ibkr::connect_with_retry(ex, endpoint, options);
  if (!connected) {
    if (health) {
      // Only the last attempt's error is seen here; a client-id conflict there means the whole id
      // search failed, which is reported as refused.
      const bool refused = ibkr::is_client_id_conflict(connected.peer_error());
      health->report(refused ? feed::State::refused : feed::State::ended, connected.error());
    }
    co_return tws::fail(connected.error(), connected.peer_error());
  }
  ibkr::SharedClient client = std::move(connected).value();

  BrokerFeeds feeds;
  auto depth = ibkr::subscribe_market_depth(ex, client, symbol, endpoint.rows, health);
  auto trades = ibkr::subscribe_trades(ex, client, symbol, health);
  auto volume = ibkr::subscribe_rt_volume(ex, client, symbol, health);
  // Live is reported as soon as the tasks are started, before any data arrives, because the
  // subscribe calls return at once.
  if (health) health->report(feed::State::live);
  feeds.book = std::move(depth.rx);
  feeds.trades = std::move(trades.rx);
  feeds.volume = std::move(volume.rx);
  feeds.tasks = {std::move(depth.task), std::move(trades.task), std::move(volume.task)};

  auto [company_tx, company_rx] = rt::make_channel<book::CompanyInfoMessage>(company_queue_capacity);
  feeds.company = std::move(company_rx);
  // This copy of client must be taken before the next line moves client into the holder, which
  // must stay the last use.
  feeds.tasks.push_back(rt::spawn(ex, company_task(client, symbol, std::move(company_tx)), "ibkr company info"));
  feeds.tasks.push_back(
      rt::spawn(ex, hold_connection(std::move(client), symbol, std::move(shutdown)), "ibkr connection holder"));
  co_return std::move(feeds);
}

}  // namespace lv::ibkr_client
