#include "app/depth_publisher.hpp"

#include "log/log.hpp"
#include "runtime/select.hpp"

namespace lv::gui {

namespace asio = boost::asio;

namespace {

auto& logger() {
  static auto l = log::get("ladderview_gui");
  return l;
}

void publish(App& app, bool& dirty) {
  bool refresh = app.state.refresh.exchange(false);
  if (!refresh && !dirty) return;
  app.shell.emit("depth-update", to_json(build_depth_update(app.state)));
  dirty = false;
}

void report_stream_end(App& app) {
  logger()->info("WS depth stream ended");
  app.state.connected.set(false);
  auto symbol = app.state.symbol.get();
  auto rows = app.state.ibkr_rows.get();
  app.shell.emit("connection-status", connection_status_payload(false, symbol, rows, std::nullopt));
}

asio::awaitable<void> run_publisher(App& app, rt::Receiver<book::BookUpdate> updates,
                                    rt::ShutdownReceiver shutdown) {
  auto ticker = app.make_ticker(co_await asio::this_coro::executor);
  bool dirty = false;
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
        book::BookUpdate u;
        auto status = updates.try_receive(u);
        if (status == rt::Receiver<book::BookUpdate>::Status::closed) {
          report_stream_end(app);
          co_return;
        }
        if (status == rt::Receiver<book::BookUpdate>::Status::value) {
          app.state.book.lock()->apply(u);
          dirty = true;
        }
        break;
      }
      default:
        ticker->consume();
        publish(app, dirty);
        break;
    }
  }
}

}  // namespace

DepthUpdatePayload build_depth_update(AppState& state) {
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
  p.stats = state.stats.lock()->update(p.bids, p.asks, p.best_bid);
  p.total_volume = state.total_volume.get();
  p.vwap = state.vwap.get();
  return p;
}

rt::TaskHandle start_depth_publisher(App& app, rt::Receiver<book::BookUpdate> updates,
                                     rt::ShutdownReceiver shutdown) {
  return rt::spawn(app.executor, run_publisher(app, std::move(updates), std::move(shutdown)), "depth publisher");
}

}  // namespace lv::gui
