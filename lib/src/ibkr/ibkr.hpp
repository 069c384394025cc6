// The broker connection with its client-id search, and the market-data subscriptions of one symbol: depth,
// tick-by-tick trades, RT Volume and the company lookup, each turned into market events on a bounded queue.
#pragma once

#include "book/events.hpp"
#include "feed/health.hpp"
#include "ibkr/endpoint.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tws/client.hpp"
#include "tws/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lv::ibkr {

// The one connection of a broker session, owned jointly; the last holder to let go shuts it down.
using SharedClient = std::shared_ptr<tws::Client>;

inline constexpr std::size_t book_queue_capacity = 1000;
inline constexpr std::size_t trade_queue_capacity = 1000;
inline constexpr std::size_t volume_queue_capacity = 200;
inline constexpr int client_id_attempts = 10;

// "host:port".
std::string endpoint_address(const Endpoint& endpoint);

// A failure that means "try the next client id": the broker's own error text (tws::Failure::peer_text, code
// and message) contains "326", "already in use" or "early eof".
bool is_client_id_conflict(std::string_view peer_error);

// Tries client ids client_id .. client_id + 9 in turn, moving on only after a conflict; returns the connected
// client or the error of the last attempt. Logs every attempt (target ladderview::ibkr).
boost::asio::awaitable<tws::Result<SharedClient>> connect_with_retry(rt::Executor ex, const Endpoint& endpoint,
                                                                     tws::ClientOptions options = {});

// A started market-data task: the receiving end of its queue and the handle of the task that feeds it.
template <class T>
struct Subscribed {
  rt::Receiver<T> rx;
  rt::TaskHandle task;
};

// Each logs its "Subscribing" line, starts its task on ex and returns at once. A task ends when its request
// fails, its stream ends, its queue's receiver is gone, or its handle aborts it; ending it releases the
// subscription (the cancel goes to the gateway) and its share of the client. With a health record, every broker
// message counts there, and a stream that ends reports the feed ended.
Subscribed<book::BookUpdate> subscribe_market_depth(rt::Executor ex, SharedClient client, std::string symbol,
                                                    std::int32_t rows, std::shared_ptr<feed::Health> health = {});
Subscribed<book::TradeTick> subscribe_trades(rt::Executor ex, SharedClient client, std::string symbol,
                                             std::shared_ptr<feed::Health> health = {});
Subscribed<book::VolumeUpdate> subscribe_rt_volume(rt::Executor ex, SharedClient client, std::string symbol,
                                                   std::shared_ptr<feed::Health> health = {});

// Contract details of the symbol's US stock; the first record's company fields, or nothing (logged either way).
boost::asio::awaitable<std::optional<book::CompanyInfo>> fetch_company_info(SharedClient client,
                                                                            std::string symbol);

// Conversions, exposed for tests.

// Truncation toward zero with saturation; NaN gives 0.
std::int64_t size_to_int(double size);
// "HH:MM:SS" of a Unix time in UTC.
std::string utc_time_text(std::int64_t epoch_seconds);
// Both depth forms; nullopt for any other message.
std::optional<book::BookUpdate> book_update_from(const tws::Message& m);
std::optional<book::TradeTick> trade_from(const tws::TickByTick& t);
// Volume size tick (8, x100) or RT Volume string tick (48, fifth field as VWAP); nullopt for anything else.
std::optional<book::VolumeUpdate> volume_from(const tws::Message& m);

}  // namespace lv::ibkr
