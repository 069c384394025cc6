// A whole back end without a window or a network: recording shell, in-memory settings, feeds the test drives,
// and a tick source the test fires by hand.
#pragma once

#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/recording_shell.hpp"
#include "app/session.hpp"
#include "runtime/runtime.hpp"

#include "run_async.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace lv::test {

using gui::Json;

class FakeSettings final : public gui::SettingsAccess {
 public:
  std::optional<std::string> save_connection_settings(const gui::ConnectionSettings& s,
                                                      const std::optional<std::string>& file_key) override {
    std::lock_guard l(m);
    saved_connection.push_back(s);
    saved_file_keys.push_back(file_key);
    return save_error;
  }
  void save_depth(std::uint64_t depth) override {
    std::lock_guard l(m);
    saved_depths.push_back(depth);
  }
  bool store_api_key(const std::string& key) override {
    std::lock_guard l(m);
    if (refuse_key) return false;
    stored_key = key;
    return true;
  }
  void delete_api_key() override {
    std::lock_guard l(m);
    stored_key.reset();
    ++deletes;
  }

  std::mutex m;
  std::optional<std::string> save_error;
  bool refuse_key = false;  // store_api_key fails, as a locked or missing keyring does
  std::vector<gui::ConnectionSettings> saved_connection;
  std::vector<std::optional<std::string>> saved_file_keys;  // the key each save put into the file
  std::vector<std::uint64_t> saved_depths;
  std::optional<std::string> stored_key;
  int deletes = 0;
};

// Captures the relay feeds the session starts so the test can feed them; tunnel and broker outcomes are set
// per test.
class FakeFeeds final : public gui::FeedFactory {
 public:
  struct Started {
    std::string transport;  // "ws" or "quic"
    gui::RelayFeedStart start;
  };

  rt::TaskHandle start_ws(rt::Executor, gui::RelayFeedStart start) override {
    record("ws", std::move(start));
    return {};
  }
  rt::TaskHandle start_quic(rt::Executor, gui::RelayFeedStart start) override {
    record("quic", std::move(start));
    return {};
  }

  boost::asio::awaitable<Result<gui::TunnelStart>> start_tunnel(rt::Executor, std::string url, std::string,
                                                                std::string service,
                                                                rt::ShutdownReceiver) override {
    {
      std::lock_guard l(m);
      tunnel_calls.push_back(url + " " + service);
    }
    if (tunnel_error) co_return Error{*tunnel_error};
    co_return gui::TunnelStart{boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40123)};
  }

  boost::asio::awaitable<Result<gui::BrokerFeeds>> start_broker_session(
      rt::Executor, ibkr::Endpoint endpoint, std::string, rt::ShutdownReceiver,
      std::shared_ptr<lv::feed::Health>) override {
    {
      std::lock_guard l(m);
      broker_endpoints.push_back(endpoint);
    }
    if (broker_error) co_return Error{*broker_error};
    // The broker produces four of the six kinds; the other two sending ends are left unset.
    auto [out, rx] = feed::make_feed_queues();
    out.depth_status = {};
    out.luld = {};
    {
      std::lock_guard l(m);
      broker_outputs.push_back(std::move(out));
    }
    co_return gui::BrokerFeeds{std::move(rx.book), std::move(rx.trades), std::move(rx.volume),
                               std::move(rx.company)};
  }

  std::vector<Started> started() {
    std::lock_guard l(m);
    std::vector<Started> out;
    for (auto& s : started_) out.push_back(Started{s.transport, copy_of(s.start)});
    return out;
  }
  std::size_t started_count() {
    std::lock_guard l(m);
    return started_.size();
  }
  // The outputs of the n-th started relay feed (the fake keeps them, as a connected feed would).
  feed::FeedOutputs& outputs(std::size_t n) {
    std::lock_guard l(m);
    return started_.at(n).start.outputs;
  }
  // Drops the sending ends of every started feed, as a feed that ended by itself.
  void end_all_feeds() {
    std::lock_guard l(m);
    for (auto& s : started_) s.start.outputs = {};
  }

  std::mutex m;
  std::optional<std::string> tunnel_error;
  std::optional<std::string> broker_error;
  std::vector<std::string> tunnel_calls;
  std::vector<ibkr::Endpoint> broker_endpoints;
  std::vector<feed::FeedOutputs> broker_outputs;

 private:
  static gui::RelayFeedStart copy_of(const gui::RelayFeedStart& s) {
    return gui::RelayFeedStart{s.symbol, s.url, s.api_key, s.shutdown, {}, s.luld_enabled, s.health};
  }
  void record(std::string transport, gui::RelayFeedStart start) {
    std::lock_guard l(m);
    started_.push_back(Started{std::move(transport), std::move(start)});
  }
  std::vector<Started> started_;
};

// Forwards to a ManualTicker the test keeps, so the test can fire the publisher's ticks.
class SharedTicker final : public rt::Ticker {
 public:
  explicit SharedTicker(std::shared_ptr<rt::ManualTicker> t) : t_(std::move(t)) {}
  bool ready() const override { return t_->ready(); }
  void start_wait(lv::rt::detail::ReadyWait wait) override { t_->start_wait(std::move(wait)); }
  void consume() override { t_->consume(); }

 private:
  std::shared_ptr<rt::ManualTicker> t_;
};

struct AppFixture {
  // settings_access: the persistence the commands use instead of the in-memory fake (which then stays unused).
  explicit AppFixture(gui::InitialState init = default_init(), gui::SettingsAccess* settings_access = nullptr)
      : state(init),
        app{rt.executor(),
            shell,
            state,
            settings_access ? *settings_access : settings,
            feeds,
            "0.9.153 (0123abcd)",
            [this](rt::Executor) -> std::unique_ptr<rt::Ticker> {
              return std::make_unique<SharedTicker>(ticker);
            }} {}

  ~AppFixture() {
    // Stop whatever is running before the state goes away.
    rt.block_on(gui::stop_session(app));
    rt.stop();
  }

  static gui::InitialState default_init() {
    gui::InitialState init;
    init.settings = gui::ConnectionSettings{"wss://relay.test/api/ws/l2", "quic", "quic://relay.test:4433",
                                            "quic://relay.test:4433",     "",     std::nullopt};
    return init;
  }

  // Runs a command and waits for its outcome.
  gui::CommandOutcome call(std::string_view name, Json args = Json::object()) {
    std::promise<gui::CommandOutcome> p;
    auto f = p.get_future();
    gui::invoke_command(app, name, args, [&p](gui::CommandOutcome o) { p.set_value(std::move(o)); });
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("command hung");
    return f.get();
  }

  // Fires one publisher tick and waits until the publisher has consumed it.
  void tick() {
    ticker->fire();
    if (!eventually([&] { return !ticker->ready(); })) throw std::runtime_error("tick not consumed");
  }

  rt::Runtime rt{2};
  gui::RecordingShell shell;
  FakeSettings settings;
  FakeFeeds feeds;
  std::shared_ptr<rt::ManualTicker> ticker = std::make_shared<rt::ManualTicker>();
  gui::AppState state;
  gui::App app;
};

inline book::BookUpdate row(book::Side side, std::int32_t pos, double price, std::int64_t size,
                            std::string mm = "NSDQ", book::BookOperation op = book::BookOperation::Insert) {
  return book::BookUpdate{pos, std::move(mm), side, op, price, size};
}

}  // namespace lv::test
