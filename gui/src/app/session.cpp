#include "app/session.hpp"

#include "app/depth_publisher.hpp"
#include "app/payloads.hpp"
#include "app/recording_control.hpp"
#include "app/transport.hpp"
#include "log/log.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>

namespace lv::gui {

namespace asio = boost::asio;

namespace {

auto& logger() {
  static auto l = log::get("ladderview_gui");
  return l;
}

// Waits for the next element of rx or a change of stop. Returns nullopt when the task should end: stop turned
// true (or can no longer change) or the queue closed.
template <class T>
asio::awaitable<std::optional<T>> next_or_stop(rt::Receiver<T>& rx, rt::ShutdownReceiver& stop) {
  for (;;) {
    if (co_await rt::first_ready(stop, rx) == 0) {
      bool alive = co_await stop.changed();
      if (!alive || stop.borrow()) co_return std::nullopt;
      continue;
    }
    T v;
    switch (rx.try_receive(v)) {
      case rt::Receiver<T>::Status::value:
        co_return std::optional<T>(std::move(v));
      case rt::Receiver<T>::Status::closed:
        co_return std::nullopt;
      case rt::Receiver<T>::Status::empty:
        break;
    }
  }
}

// Trades that arrived together go to the shell together (the tape of a fast market gets one write, not one per
// trade); the stop signal is looked at again before every batch.
asio::awaitable<void> forward_trades(App& app, rt::Receiver<book::TradeTick> rx, rt::ShutdownReceiver stop) {
  constexpr std::size_t max_batch = 256;
  std::vector<book::TradeTick> more;
  std::vector<Json> payloads;
  while (auto t = co_await next_or_stop(rx, stop)) {
    payloads.clear();
    payloads.push_back(trade_update_payload(*t));
    more.clear();
    rx.try_receive_all(more, max_batch - 1);
    for (const auto& m : more) payloads.push_back(trade_update_payload(m));
    if (auto recorder = app.state.recorder.get()) {
      const auto now = feed::steady_now_ns();
      recorder->record(now, *t);
      recorder->record_all(more, now);
    }
    if (payloads.size() == 1)
      app.shell.emit("trade-update", payloads.front());
    else
      app.shell.emit_all("trade-update", payloads);
  }
}

asio::awaitable<void> forward_volume(App& app, rt::Receiver<book::VolumeUpdate> rx, rt::ShutdownReceiver stop) {
  while (auto v = co_await next_or_stop(rx, stop)) {
    record(app, *v);
    if (v->total_volume > 0) app.state.total_volume.set(v->total_volume);
    if (v->vwap > 0) app.state.vwap.set(v->vwap);
  }
}

asio::awaitable<void> forward_company(App& app, rt::Receiver<book::CompanyInfoMessage> rx,
                                      rt::ShutdownReceiver stop) {
  while (auto msg = co_await next_or_stop(rx, stop)) {
    record(app, *msg);
    if (!*msg) co_return;  // the lookup found nothing: nothing more will come
    app.state.company_info.set(**msg);
    app.shell.emit("company-info", company_info_payload(**msg));
  }
}

asio::awaitable<void> forward_depth_status(App& app, rt::Receiver<std::string> rx, rt::ShutdownReceiver stop) {
  while (auto text = co_await next_or_stop(rx, stop)) {
    record(app, recording::DepthStatus{*text});
    app.shell.emit("depth-status", Json(*text));
  }
}

asio::awaitable<void> forward_luld(App& app, rt::Receiver<book::LuldBand> rx, rt::ShutdownReceiver stop,
                                   std::string symbol) {
  if (app.state.luld_enabled.get()) {
    app.state.luld_connected.set(true);
    app.shell.emit("luld-connection-status", luld_connection_status_payload(true));
  }
  while (auto band = co_await next_or_stop(rx, stop)) {
    record(app, *band);
    app.shell.emit("luld-update", luld_update_payload(symbol, *band));
  }
  app.state.luld_connected.set(false);
  app.shell.emit("luld-connection-status", luld_connection_status_payload(false));
}

// How long stop_session waits for the feed's tasks to end by themselves.
constexpr auto feed_stop_bound = std::chrono::seconds(3);

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string live_title(const App& app, const std::string& symbol) {
  return symbol + " \u2014 Ladderview v" + app.version;
}

std::string idle_title(const App& app) { return "Ladderview v" + app.version; }

std::string url_with_api_key(const std::string& url, const std::optional<std::string>& api_key) {
  if (!api_key) return url;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = url;
  out += url.find('?') != std::string::npos ? "&api_key=" : "?api_key=";
  for (unsigned char c : *api_key) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

namespace {

// "feed-health" once a second, and at once when the feed reports a change, until told to stop.
asio::awaitable<void> report_health(App& app, std::shared_ptr<feed::Health> health, rt::WatchReceiver<bool> stop) {
  feed::Monitor monitor(feed::steady_now_ns());
  auto reports = health->reports();
  rt::GridTimer second(co_await asio::this_coro::executor, std::chrono::seconds(1));
  for (;;) {
    switch (co_await rt::first_ready(stop, reports, second)) {
      case 0: {
        bool alive = co_await stop.changed();
        if (!alive || stop.borrow()) co_return;
        continue;
      }
      case 1:
        reports.borrow_and_mark_seen();
        break;
      default: {
        second.consume();
        feed::DelayHistogram delays;
        health->take_delays(delays);
        monitor.tick(health->counters(), delays, feed::steady_now_ns());
        break;
      }
    }
    const auto now = feed::steady_now_ns();
    auto view = monitor.view(health->counters(), health->current(), health->sequence_numbers(), now);
    app.shell.emit("feed-health", feed_health_payload(view));
  }
}

// The last "feed-health" of a session: the feed's final state (ended, unless it ended refused) and its totals.
void report_health_end(App& app, const feed::Health& health, bool keep_refusal) {
  const auto c = health.counters();
  auto last = health.current();
  feed::View v;
  v.state = keep_refusal && last.state == feed::State::refused ? feed::State::refused : feed::State::ended;
  if (last.state == feed::State::refused || last.state == feed::State::ended) v.reason = std::move(last.reason);
  v.sequence_numbers = health.sequence_numbers();
  if (c.last_message_ns > 0) v.last_message_age_ms = (feed::steady_now_ns() - c.last_message_ns) / 1'000'000;
  v.gaps = c.gaps;
  v.missed = c.missed;
  v.reconnects = c.reconnects;
  app.shell.emit("feed-health", feed_health_payload(v));
}

// Stops the health task and sends the session's last health event.
asio::awaitable<void> end_health(App& app, bool keep_refusal) {
  auto& s = app.state;
  if (auto stop = s.health_stop_sender.exchange(std::nullopt)) stop->send(true);
  if (auto task = s.health_task.exchange(std::nullopt)) co_await task->abort_and_join();
  if (auto health = s.health.exchange(nullptr)) report_health_end(app, *health, keep_refusal);
}

// The feed's tasks end by themselves once the shutdown signal fired (a relay client closes its connection
// politely, the tunnel closes its connection and sessions, the broker streams end with it); a straggler is
// aborted after the bound.
asio::awaitable<void> end_feed_tasks(AppState& s) {
  if (auto aborted = co_await rt::join_within(s.feed_tasks.exchange({}), feed_stop_bound))
    logger()->warn("{} feed task(s) did not stop within {} ms and were aborted", aborted,
                   std::chrono::duration_cast<std::chrono::milliseconds>(feed_stop_bound).count());
}
}  // namespace

asio::awaitable<void> stop_session(App& app) {
  auto& s = app.state;
  if (auto sender = s.shutdown_sender.exchange(std::nullopt)) {
    sender->send(true);
    sender.reset();
  }
  for (auto* slot : s.session_tasks.all()) {
    if (auto task = slot->exchange(std::nullopt)) co_await task->abort_and_join();
  }
  if (auto luld_stop = s.luld_stop_sender.exchange(std::nullopt)) luld_stop->send(true);
  if (auto luld_task = s.luld_task.exchange(std::nullopt)) co_await luld_task->abort_and_join();
  co_await end_feed_tasks(s);
  co_await stop_recording(app);
  co_await end_health(app, false);
  s.luld_connected.set(false);
  logger()->info("LULD WS disconnected");
  s.connected.set(false);
  s.total_volume.set(0.0);
  s.vwap.set(0.0);
}

// The transport part of a start; on failure the session stays stopped.
asio::awaitable<Result<void>> start_feed_and_go_live(App& app, const std::string& symbol);

asio::awaitable<Result<void>> start_session(App& app, std::string symbol) {
  auto& s = app.state;
  auto connect_lock = co_await s.connect_lock.lock();

  bool was_live = s.connected.get();
  co_await stop_session(app);
  auto result = co_await start_feed_and_go_live(app, symbol);
  if (!result) {
    // A start that failed half way (a tunnel whose broker session did not come up) leaves nothing running, and
    // its health says why: refused when the broker turned every client id away, ended with the error otherwise.
    if (auto sender = s.shutdown_sender.exchange(std::nullopt)) sender->send(true);
    co_await end_feed_tasks(s);
    if (auto health = s.health.get(); health && health->current().state != feed::State::refused)
      health->report(feed::State::ended, result.error());
    co_await end_health(app, true);
  }
  if (!result && was_live) {
    // A restart (new settings, LULD switch) that fails has ended the live session: tell the page so, or it
    // would go on showing a connection that no longer exists.
    app.shell.emit("connection-status",
                   connection_status_payload(false, s.symbol.get(), s.ibkr_rows.get(), std::nullopt));
    if (app.shell.has_main_window()) app.shell.set_main_title(idle_title(app));
  }
  co_return result;
}

asio::awaitable<Result<void>> start_feed_and_go_live(App& app, const std::string& symbol) {
  auto& s = app.state;
  s.refresh.store(false);
  s.book.set(book::OrderBook(symbol));
  s.stats.set(FlowStats());
  s.symbol.set(symbol);
  s.company_info.set(std::nullopt);
  ConnectionSettings settings = s.settings.get();
  auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
  s.shutdown_sender.set(std::move(shutdown_tx));
  bool luld_enabled = s.luld_enabled.get();

  // The broker path has no sequence numbers; the relay paths do.
  const Transport transport = transport_for(settings.protocol);
  // What breaks the stream goes into a running recording as a marker, with the time the feed met it.
  auto mark = [&app](feed::Break b, std::uint64_t missed) {
    using recording::MarkerKind;
    auto kind = b == feed::Break::gap        ? MarkerKind::sequence_gap
                : b == feed::Break::snapshot ? MarkerKind::snapshot
                                             : MarkerKind::reconnect;
    record(app, recording::Marker{kind, b == feed::Break::gap ? missed : 0});
  };
  auto health = std::make_shared<feed::Health>(transport != Transport::broker_tunnel, mark);
  s.health.set(health);
  auto [health_stop_tx, health_stop_rx] = rt::make_watch(false);
  s.health_stop_sender.set(std::move(health_stop_tx));
  s.health_task.set(rt::spawn(app.executor, report_health(app, health, std::move(health_stop_rx)), "feed health"));

  feed::FeedReceivers rx;
  if (transport == Transport::broker_tunnel) {
    std::string key = settings.api_key.value_or("");
    if (key.empty()) co_return Error{"API key is required for quic-tunnel mode"};
    if (settings.tunnel_ibkr_host.empty()) co_return Error{"Tunnel IBKR Host is required for quic-tunnel mode"};
    auto tunnel = co_await app.feeds.start_tunnel(app.executor, settings.tunnel_quic_url, key, "ibkr", shutdown_rx);
    if (!tunnel) co_return Error{"Failed to start tunnel: " + tunnel.error()};
    const auto local = tunnel->local;
    s.feed_tasks.lock()->push_back(std::move(tunnel->task));
    logger()->info("L2 GUI: tunnel started on {}:{} -> {} -> {}", local.address().to_string(), local.port(),
                   settings.tunnel_quic_url, settings.tunnel_ibkr_host);
    ibkr::Endpoint endpoint;  // the client id and the row count keep their defaults
    endpoint.host = local.address().to_string();
    endpoint.port = local.port();
    auto feeds =
        co_await app.feeds.start_broker_session(app.executor, std::move(endpoint), symbol, shutdown_rx, health);
    if (!feeds) co_return Error{"IBKR connect via tunnel failed: " + feeds.error()};
    for (auto& t : feeds->tasks) s.feed_tasks.lock()->push_back(std::move(t));
    rx.book = std::move(feeds->book);
    rx.trades = std::move(feeds->trades);
    rx.volume = std::move(feeds->volume);
    rx.company = std::move(feeds->company);
    // The broker produces neither depth-status texts nor LULD bands: their queues close once the session is live.
    auto [ds_tx, ds_rx] = rt::make_channel<std::string>(1);
    auto [luld_tx, luld_rx] = rt::make_channel<book::LuldBand>(1);
    rx.depth_status = std::move(ds_rx);
    rx.luld = std::move(luld_rx);
  } else {
    auto [outputs, receivers] = feed::make_feed_queues();
    rx = std::move(receivers);
    RelayFeedStart start{symbol, {}, settings.api_key, shutdown_rx, std::move(outputs), luld_enabled, health};
    if (transport == Transport::quic) {
      logger()->info("L2 GUI: connecting via QUIC to {} for {}", settings.quic_url, symbol);
      start.url = settings.quic_url;
      s.feed_tasks.lock()->push_back(app.feeds.start_quic(app.executor, std::move(start)));
    } else {
      start.url = url_with_api_key(settings.remote, settings.api_key);
      start.api_key.reset();
      s.feed_tasks.lock()->push_back(app.feeds.start_ws(app.executor, std::move(start)));
    }
  }

  // Live.
  s.connected.set(true);
  app.shell.emit("connection-status",
                 connection_status_payload(true, symbol, s.ibkr_rows.get(), settings.protocol));
  if (app.shell.has_main_window()) app.shell.set_main_title(live_title(app, symbol));
  if (s.recording_wanted.get()) {
    // Before the forwarders start, so the file has the session from its first event.
    if (auto error = co_await start_recording(app, symbol, settings.protocol))
      logger()->warn("Recording not started: {}", *error);
  }
  auto& tasks = s.session_tasks;
  tasks.publisher.set(start_depth_publisher(app, std::move(rx.book), shutdown_rx));
  tasks.trades.set(rt::spawn(app.executor, forward_trades(app, std::move(rx.trades), shutdown_rx), "trades"));
  tasks.volume.set(rt::spawn(app.executor, forward_volume(app, std::move(rx.volume), shutdown_rx), "volume"));
  tasks.company.set(rt::spawn(app.executor, forward_company(app, std::move(rx.company), shutdown_rx), "company"));
  tasks.depth_status.set(
      rt::spawn(app.executor, forward_depth_status(app, std::move(rx.depth_status), shutdown_rx), "depth status"));
  auto [luld_tx, luld_rx] = rt::make_watch(false);
  s.luld_stop_sender.set(std::move(luld_tx));
  s.luld_task.set(
      rt::spawn(app.executor, forward_luld(app, std::move(rx.luld), std::move(luld_rx), symbol), "luld"));
  co_return Result<void>{};
}

}  // namespace lv::gui
