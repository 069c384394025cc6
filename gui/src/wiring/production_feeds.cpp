/*
 * Implements FeedFactory by forwarding each request to a client library. The two relay starters
 * put the health handle into that client's options and pass everything else through. Only the QUIC
 * client receives the API key as its own argument. start_tunnel and start_broker_session are
 * coroutines: a failed start comes back as an Error built from the client's error, and a
 * successful one is repackaged into TunnelStart or BrokerFeeds for the caller.
 */
#include "wiring/production_feeds.hpp"

#include "ibkr_client/ibkr_client.hpp"
#include "log/log.hpp"
#include "quic_client/quic_client.hpp"
#include "tunnel_client/tunnel_client.hpp"
#include "ws_client/ws_client.hpp"

namespace lv::gui {

// Every protocol text other than "quic" and "quic-tunnel" lands here; the URL already carries the key.
rt::TaskHandle ProductionFeeds::start_ws(rt::Executor ex, RelayFeedStart start) {
  ws_client::Options options;
  // Health is the only option set here; every other field of Options keeps its default.
  options.health = std::move(start.health);
  return ws_client::start(std::move(ex), std::move(start.symbol), std::move(start.url), std::move(start.shutdown),
                          std::move(start.outputs), start.luld_enabled, std::move(options));
}

rt::TaskHandle ProductionFeeds::start_quic(rt::Executor ex, RelayFeedStart start) {
  quic_client::Options options;
  options.health = std::move(start.health);
  return quic_client::start(std::move(ex), std::move(start.symbol), std::move(start.url), std::move(start.api_key),
                            std::move(start.shutdown), std::move(start.outputs), start.luld_enabled,
                            std::move(options));
}

boost::asio::awaitable<Result<TunnelStart>> ProductionFeeds::start_tunnel(rt::Executor ex, std::string url,
                                                                          std::string api_key, std::string service,
                                                                          rt::ShutdownReceiver shutdown) {
  auto started = tunnel_client::start(std::move(ex), std::move(url), std::move(api_key), std::move(service),
                                      std::move(shutdown));
  // The client's error is wrapped and returned at once; nothing is retried at this level.
  if (!started) co_return Error{started.error()};
  // The tunnel's task handle is moved into the result, so the caller holds it from here on.
  co_return TunnelStart{started->local, std::move(started->task)};
}

boost::asio::awaitable<Result<BrokerFeeds>> ProductionFeeds::start_broker_session(
    rt::Executor ex, ibkr::Endpoint endpoint, std::string symbol, rt::ShutdownReceiver shutdown,
    std::shared_ptr<feed::Health> health) {
  // The empty braces leave that argument default-constructed, in the same way the relay starters
  // leave their other options at the defaults.
  auto started = co_await ibkr_client::start_broker_session(ex, endpoint, std::move(symbol), std::move(shutdown),
                                                            {}, std::move(health));
  if (!started) co_return Error{started.error()};
  auto& f = started.value();
  // Every member is moved out of the started session in the order BrokerFeeds declares them, which
  // leaves f emptied.
  BrokerFeeds feeds{std::move(f.book), std::move(f.trades), std::move(f.volume), std::move(f.company),
                    std::move(f.tasks)};
  co_return feeds;
}

}  // namespace lv::gui
