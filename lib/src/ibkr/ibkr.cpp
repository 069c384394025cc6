/*
 * Connects to the broker's gateway and turns three of its subscriptions (market depth,
 * tick-by-tick trades and volume ticks) into queued book events for one symbol. connect_with_retry
 * walks client ids upward while the broker reports a conflict. Each subscribe_ function makes a
 * bounded channel, spawns a coroutine that owns the sending end, and returns the receiving end
 * with the task. The coroutines translate messages with book_update_from, trade_from or
 * volume_from and count them in the shared feed::Health when one is given. They also log notices
 * and errors and report the feed ended when their stream ends. fetch_company_info is a one-shot
 * contract-details query.
 */
#include "ibkr/ibkr.hpp"

#include "log/log.hpp"
#include "tws/wire.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace lv::ibkr {

namespace asio = boost::asio;
using book::BookUpdate;
using book::TradeTick;
using book::VolumeUpdate;

namespace {

auto logger() { return lv::log::get("ladderview::ibkr"); }

constexpr int volume_tick = 8;
constexpr int rt_volume_tick = 48;

// The client hands over two kinds of notice: the warning band 2100..2199 (farm status and the like) and a few
// market-data permission messages (10089, 10090, 10167, 10285). The latter say why a stream stays empty, so the
// streams log them with their error wording instead of passing them over.
bool is_warning_band(const tws::Notice& n) { return n.code >= 2100 && n.code <= 2199; }
// Renders a notice in the same wording as a stream error with the same code and text.
std::string as_error(const tws::Notice& n) { return tws::StreamError{n.code, n.text, false}.render(); }

// A stream's end ends the feed: the broker tasks never restart (the log line says which stream went first).
void stream_ended(feed::Health* health, std::string line) {
  // Health is optional throughout; without it, the end is only logged.
  if (health) health->report(feed::State::ended, std::move(line));
}

asio::awaitable<void> depth_task(SharedClient client, std::string symbol, std::int32_t rows,
                                 rt::Sender<BookUpdate> tx, std::shared_ptr<feed::Health> health) {
  auto log = logger();
  auto contract = tws::stock(symbol);
  auto sub = co_await client->market_depth(contract, rows, true);
  // A failed subscription logs and ends the task; health is not told.
  if (!sub) {
    log->error("Failed to subscribe to market depth for {}: {}", symbol, sub.error());
    co_return;
  }
  log->info("Market depth subscription active for {}", symbol);
  for (;;) {
    tws::Item item = co_await sub->next();
    if (auto* m = std::get_if<tws::Message>(&item)) {
      auto update = book_update_from(*m);
      if (!update) continue;
      // The arrival time is stamped before queueing and travels with the update; health records
      // the same value as the message time.
      update->arrival_ns = feed::steady_now_ns();
      if (health) health->message(update->arrival_ns);
      bool sent = co_await tx.send(std::move(*update));
      // send returns false once the receiver is gone; the task then ends without reporting the
      // feed ended.
      if (!sent) {
        log->debug("Depth receiver dropped for {}", symbol);
        co_return;
      }
    } else if (auto* n = std::get_if<tws::Notice>(&item)) {
      if (is_warning_band(*n))
        log->warn("Depth notice for {}: {}", symbol, n->render());
      else
        log->warn("Depth error for {}: {}", symbol, as_error(*n));
    } else if (auto* e = std::get_if<tws::StreamError>(&item)) {
      log->warn("Depth error for {}: {}", symbol, e->render());
    } else {
      auto line = fmt::format("Market depth stream ended for {}", symbol);
      log->warn("{}", line);
      stream_ended(health.get(), std::move(line));
      co_return;
    }
  }
}

asio::awaitable<void> trades_task(SharedClient client, std::string symbol, rt::Sender<TradeTick> tx,
                                  std::shared_ptr<feed::Health> health) {
  auto log = logger();
  auto contract = tws::stock(symbol);
  auto sub = co_await client->tick_by_tick(contract, "AllLast", 0, false);
  if (!sub) {
    log->error("Failed to subscribe to trades for {}: {}", symbol, sub.error());
    co_return;
  }
  log->info("Trade tick subscription active for {}", symbol);
  for (;;) {
    tws::Item item = co_await sub->next();
    if (auto* m = std::get_if<tws::Message>(&item)) {
      auto* t = std::get_if<tws::TickByTick>(m);
      // Only tick types 1 and 2 are forwarded; other tick-by-tick kinds and other messages are
      // skipped without being counted.
      if (!t || (t->tick_type != 1 && t->tick_type != 2)) continue;
      // trade_from always returns a value, so value() cannot throw here.
      TradeTick trade = trade_from(*t).value();
      if (health) health->message(feed::steady_now_ns());
      bool sent = co_await tx.send(std::move(trade));
      if (!sent) {
        log->debug("Trade receiver dropped for {}", symbol);
        co_return;
      }
    } else if (auto* n = std::get_if<tws::Notice>(&item)) {
      // This stream knows trades and errors only; a notice is reported as what it is, without ending anything.
      log->warn("Trade tick error for {}: {}", symbol, n->render());
    } else if (auto* e = std::get_if<tws::StreamError>(&item)) {
      log->warn("Trade tick error for {}: {}", symbol, e->render());
    } else {
      auto line = fmt::format("Trade tick stream ended for {}", symbol);
      log->warn("{}", line);
      stream_ended(health.get(), std::move(line));
      co_return;
    }
  }
}

asio::awaitable<void> rt_volume_task(SharedClient client, std::string symbol, rt::Sender<VolumeUpdate> tx,
                                     std::shared_ptr<feed::Health> health) {
  auto log = logger();
  auto contract = tws::stock(symbol);
  // volume_from keeps two kinds of message from this subscription: the size tick of type
  // volume_tick and the string tick of type rt_volume_tick.
  auto sub = co_await client->market_data(contract, "233", false, false);
  if (!sub) {
    log->error("Failed to subscribe to RT Volume for {}: {}", symbol, sub.error());
    co_return;
  }
  log->info("RT Volume subscription active for {}", symbol);
  for (;;) {
    tws::Item item = co_await sub->next();
    if (auto* m = std::get_if<tws::Message>(&item)) {
      auto update = volume_from(*m);
      if (!update) continue;
      if (health) health->message(feed::steady_now_ns());
      // The flag only chooses the log wording when the receiver is gone.
      bool from_size_tick = std::holds_alternative<tws::TickSize>(*m);
      bool sent = co_await tx.send(*update);
      if (!sent) {
        if (from_size_tick)
          log->debug("Volume receiver dropped for {}", symbol);
        else
          log->debug("RtVolume receiver dropped for {}", symbol);
        co_return;
      }
    } else if (auto* e = std::get_if<tws::StreamError>(&item)) {
      log->warn("RT Volume tick error for {}: {}", symbol, e->render());
    } else if (auto* n = std::get_if<tws::Notice>(&item)) {
      // Warning-band notices are routine here and pass without a line.
      if (!is_warning_band(*n)) log->warn("RT Volume tick error for {}: {}", symbol, as_error(*n));
    } else if (std::holds_alternative<tws::End>(item)) {
      auto line = fmt::format("RT Volume stream ended for {}", symbol);
      log->warn("{}", line);
      stream_ended(health.get(), std::move(line));
      co_return;
    }
  }
}

}  // namespace

std::string endpoint_address(const Endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

bool is_client_id_conflict(std::string_view error) {
  // A plain substring match on any of three texts, so it is only meaningful on the broker's own
  // error text.
  return error.find("326") != std::string_view::npos || error.find("already in use") != std::string_view::npos ||
         error.find("early eof") != std::string_view::npos;
}

asio::awaitable<tws::Result<SharedClient>> connect_with_retry(rt::Executor ex, const Endpoint& endpoint,
                                                              tws::ClientOptions options) {
  auto log = logger();
  const std::string address = endpoint_address(endpoint);
  // Ids are computed in 64 bits so base + n cannot overflow. With client_id at INT32_MAX, the
  // second id exceeds it and the loop stops with the first attempt's errors.
  const std::int64_t base = endpoint.client_id;
  std::string last_error, last_peer_error;
  for (int n = 0; n < client_id_attempts; ++n) {
    const std::int64_t id = base + n;
    if (id > INT32_MAX) break;  // no further ids exist; report the last failure
    // Attempts are counted from 1 in the log, so the second attempt reads "retry 2/" followed by
    // client_id_attempts.
    std::string suffix = n == 0 ? std::string() : fmt::format(", retry {}/{}", n + 1, client_id_attempts);
    log->info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
    auto client = co_await tws::Client::connect(ex, address, static_cast<std::int32_t>(id), options);
    if (client) {
      if (n > 0)
        log->warn("Connected with alternate client_id={} (original {} was in use)", id, base);
      else
        log->info("Connected to IBKR at {}", address);
      co_return std::move(client).value();
    }
    last_error = client.error();
    last_peer_error = client.peer_error();
    // Only the broker's own words count: our error texts name the address, whose port may well contain "326".
    if (!is_client_id_conflict(client.peer_error()) || n == client_id_attempts - 1) break;
    log->warn("Client ID {} in use, trying {}", id, id + 1);
  }
  // Reached after a non-conflict failure, the last attempt or running out of ids; the errors of
  // the latest attempt are returned.
  co_return tws::fail(std::move(last_error), std::move(last_peer_error));
}

Subscribed<BookUpdate> subscribe_market_depth(rt::Executor ex, SharedClient client, std::string symbol,
                                              std::int32_t rows, std::shared_ptr<feed::Health> health) {
  logger()->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  // Each subscription has its own bounded channel. The spawned task owns the sender, so dropping
  // the returned receiver makes the task's next send fail and the task end.
  auto [tx, rx] = rt::make_channel<BookUpdate>(book_queue_capacity);
  auto task = rt::spawn(
      ex, depth_task(std::move(client), std::move(symbol), rows, std::move(tx), std::move(health)), "ibkr depth");
  return {std::move(rx), std::move(task)};
}

Subscribed<TradeTick> subscribe_trades(rt::Executor ex, SharedClient client, std::string symbol,
                                       std::shared_ptr<feed::Health> health) {
  logger()->info("Subscribing to tick-by-tick trades for {}", symbol);
  auto [tx, rx] = rt::make_channel<TradeTick>(trade_queue_capacity);
  auto task = rt::spawn(ex, trades_task(std::move(client), std::move(symbol), std::move(tx), std::move(health)),
                        "ibkr trades");
  return {std::move(rx), std::move(task)};
}

Subscribed<VolumeUpdate> subscribe_rt_volume(rt::Executor ex, SharedClient client, std::string symbol,
                                             std::shared_ptr<feed::Health> health) {
  logger()->info("Subscribing to RT Volume for {}", symbol);
  auto [tx, rx] = rt::make_channel<VolumeUpdate>(volume_queue_capacity);
  auto task = rt::spawn(ex, rt_volume_task(std::move(client), std::move(symbol), std::move(tx), std::move(health)),
                        "ibkr rt volume");
  return {std::move(rx), std::move(task)};
}

asio::awaitable<std::optional<book::CompanyInfo>> fetch_company_info(SharedClient client, std::string symbol) {
  auto log = logger();
  auto contract = tws::stock(symbol);
  auto list = co_await client->contract_details(contract);
  // A failed query and an empty list both give nothing, with a warning. Otherwise only the first
  // contract's details are used.
  if (!list) {
    log->warn("Failed to fetch contract details for {}: {}", symbol, list.error());
    co_return std::nullopt;
  }
  if (list.value().empty()) {
    log->warn("No contract details found for {}", symbol);
    co_return std::nullopt;
  }
  const auto& first = list.value().front();
  book::CompanyInfo info{first.long_name, first.industry, first.category};
  log->info("{}: {} | {} / {}", symbol, info.long_name, info.industry, info.category);
  co_return info;
}

std::int64_t size_to_int(double size) {
  // 2^63 is exactly representable as a double. Values at or beyond the int64 range saturate,
  // because a cast of them would be undefined. Examples: 12.9 gives 12, -3.7 gives -3 and 1e19
  // gives the int64 maximum.
  constexpr double two_pow_63 = 9223372036854775808.0;
  if (std::isnan(size)) return 0;
  if (size >= two_pow_63) return std::numeric_limits<std::int64_t>::max();
  if (size <= -two_pow_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(size);  // truncates toward zero
}

std::string utc_time_text(std::int64_t epoch_seconds) {
  // C++ % keeps the dividend's sign, so negative seconds are shifted into range: -1 becomes 86399
  // and prints "23:59:59", while 3661 prints "01:01:01". The date is dropped.
  std::int64_t of_day = epoch_seconds % 86400;
  if (of_day < 0) of_day += 86400;
  return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, (of_day / 60) % 60, of_day % 60);
}

std::optional<BookUpdate> book_update_from(const tws::Message& m) {
  // MarketDepth carries no market maker, so its updates keep market_maker empty.
  BookUpdate u;
  std::int32_t side = 0, operation = 0;
  if (const auto* d = std::get_if<tws::MarketDepth>(&m)) {
    u.position = d->position;
    u.price = d->price;
    u.size = size_to_int(d->size);
    side = d->side;
    operation = d->operation;
  } else if (const auto* l2 = std::get_if<tws::MarketDepthL2>(&m)) {
    u.position = l2->position;
    u.market_maker = l2->market_maker;
    u.price = l2->price;
    u.size = size_to_int(l2->size);
    side = l2->side;
    operation = l2->operation;
  } else {
    return std::nullopt;
  }
  // Only side code 1 is a bid; any other value, not just 0, is read as an ask.
  u.side = side == 1 ? book::Side::Bid : book::Side::Ask;
  u.operation = book::operation_from_code(operation);
  return u;
}

std::optional<TradeTick> trade_from(const tws::TickByTick& t) {
  return TradeTick{utc_time_text(t.time), t.exchange, t.price, size_to_int(t.size)};
}

std::optional<VolumeUpdate> volume_from(const tws::Message& m) {
  if (const auto* s = std::get_if<tws::TickSize>(&m)) {
    if (s->tick_type != volume_tick) return std::nullopt;
    // The gateway reports the day's volume of US stocks in hundreds.
    return VolumeUpdate{std::isnan(s->size) ? 0.0 : s->size * 100, 0};
  }
  if (const auto* s = std::get_if<tws::TickString>(&m)) {
    if (s->tick_type != rt_volume_tick) return std::nullopt;
    // price;size;time;totalVolume;vwap;singleTrade; only the VWAP is used, read exactly as sent.
    std::string_view text = s->value;
    std::size_t start = 0;
    // Skips four semicolons to reach the fifth field. For "10.5;100;123;5000;10.42;true" the start
    // lands on "10.42" and the end on the semicolon after it. Fewer than four semicolons gives
    // nothing.
    for (int field = 0; field < 4; ++field) {
      auto semi = text.find(';', start);
      if (semi == std::string_view::npos) return std::nullopt;
      start = semi + 1;
    }
    auto end = text.find(';', start);
    // With no semicolon after the field, npos as the length takes the rest of the text.
    auto vwap = tws::parse_double(text.substr(start, end == std::string_view::npos ? end : end - start));
    // A field that does not parse gives no update at all.
    if (!vwap) return std::nullopt;
    return VolumeUpdate{0, *vwap};
  }
  return std::nullopt;
}

}  // namespace lv::ibkr
