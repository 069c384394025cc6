#include "app/depth_publisher.hpp"

#include "log/log.hpp"
#include "runtime/select.hpp"

#include <chrono>
#include <utility>
#include <vector>

namespace lv::gui {

namespace asio = boost::asio;

namespace {

auto& logger() {
  static auto l = log::get("ladderview_gui");
  return l;
}

// What the publisher tells the feed's health record: when the updates it applied arrived, run-length coded by
// millisecond (updates come in bursts, so a publish holds a few hundred runs at most), and which breaks of the
// stream the statistics have been told of.
struct Delivery {
  std::shared_ptr<feed::Health> health;
  std::vector<std::pair<std::int64_t, std::uint32_t>> arrivals;  // (arrival in whole ms, count)
  std::uint64_t breaks_seen = 0;
  bool break_pending = false;
  std::string break_reason;

  explicit Delivery(std::shared_ptr<feed::Health> h) : health(std::move(h)) {
    if (health) breaks_seen = health->counters().breaks;
  }
  void applied(std::int64_t arrival_ns) {
    if (!health || arrival_ns <= 0) return;
    const std::int64_t at_ms = arrival_ns / 1'000'000;
    if (!arrivals.empty() && arrivals.back().first == at_ms)
      ++arrivals.back().second;
    else
      arrivals.emplace_back(at_ms, 1);
  }
  // Before a publish: has the stream broken since the statistics last heard?
  void check_breaks() {
    if (!health) return;
    auto c = health->counters();
    if (c.breaks == breaks_seen) return;
    breaks_seen = c.breaks;
    break_pending = true;
    break_reason = std::string(feed::to_string(c.last_break));
  }
  // After a publish: every update it carried was delivered now.
  void published() {
    if (!health) return;
    const auto now = feed::steady_now_ns();
    for (const auto& [at_ms, count] : arrivals) health->published(at_ms * 1'000'000, now, count);
    arrivals.clear();
  }
};

void publish(App& app, bool& dirty, Delivery& delivery) {
  bool refresh = app.state.refresh.exchange(false);
  if (!refresh && !dirty) return;
  delivery.check_breaks();
  auto payload = build_depth_update(app.state, std::exchange(delivery.break_pending, false));
  if (payload.stats.rebuilding.any()) payload.rebuild_reason = delivery.break_reason;
  auto json = to_json(payload);
  if (app.shell.wants_arrival_stamps()) json[arrivals_member] = delivery.arrivals;
  app.shell.emit("depth-update", json);
  delivery.published();
  dirty = false;
}

void report_stream_end(App& app) {
  logger()->info("WS depth stream ended");
  app.state.connected.set(false);
  auto symbol = app.state.symbol.get();
  auto rows = app.state.ibkr_rows.get();
  app.shell.emit("connection-status", connection_status_payload(false, symbol, rows, std::nullopt));
}

// At most this many updates go into the book per turn, so the shutdown signal and the ticks are looked at again
// between batches even when the feed never lets the queue run dry.
constexpr std::size_t max_batch = 1024;

asio::awaitable<void> run_publisher(App& app, rt::Receiver<book::BookUpdate> updates,
                                    rt::ShutdownReceiver shutdown) {
  auto ticker = app.make_ticker(co_await asio::this_coro::executor);
  bool dirty = false;
  Delivery delivery(app.state.health.get());
  std::vector<book::BookUpdate> batch;
  for (;;) {
    switch (co_await rt::first_ready(shutdown, updates, *ticker)) {
      case 0: {
        // A dropped sender can never signal again; treat it like the end of the session.
        bool alive = co_await shutdown.changed();
        if (!alive || shutdown.borrow()) {
          logger()->info("WS depth background task shutting down");
          co_return;
        }
        break;
      }
      case 1: {
        // Everything that is buffered goes into the book under one lock; a burst costs one wake-up.
        batch.clear();
        auto status = updates.try_receive_all(batch, max_batch);
        if (status == rt::Receiver<book::BookUpdate>::Status::closed) {
          report_stream_end(app);
          co_return;
        }
        if (!batch.empty()) {
          if (auto recorder = app.state.recorder.get()) recorder->record_all(batch, feed::steady_now_ns());
          auto book = app.state.book.lock();
          for (const auto& u : batch) {
            book->apply(u);
            delivery.applied(u.arrival_ns);
          }
          dirty = true;
        }
        break;
      }
      default:
        ticker->consume();
        publish(app, dirty, delivery);
        break;
    }
  }
}

}  // namespace

DepthUpdatePayload build_depth_update(AppState& state, bool mark_break) {
  DepthUpdatePayload p;
  auto depth = state.depth.get();
  {
    auto book = state.book.lock();
    p.bids = book->levels(book::Side::Bid, depth);
    p.asks = book->levels(book::Side::Ask, depth);
    p.best_bid = book->best_bid();
    p.best_ask = book->best_ask();
    p.update_count = book->update_count();
  }
  if (p.best_bid && p.best_ask) p.spread = *p.best_ask - *p.best_bid;
  {
    auto stats = state.stats.lock();
    if (mark_break) stats->mark_break();
    p.stats = stats->update(p.bids, p.asks, p.best_bid);
  }
  p.total_volume = state.total_volume.get();
  p.vwap = state.vwap.get();
  return p;
}

rt::TaskHandle start_depth_publisher(App& app, rt::Receiver<book::BookUpdate> updates,
                                     rt::ShutdownReceiver shutdown) {
  return rt::spawn(app.executor, run_publisher(app, std::move(updates), std::move(shutdown)), "depth publisher");
}

}  // namespace lv::gui
