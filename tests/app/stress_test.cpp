/*
 * Stress-tests session start and stop against a FeedFactory whose relay feeds flood book updates
 * and trades until shut down. StressFixture wires an App on a two-thread runtime with a 1 ms
 * GridTimer ticker. It issues commands and waits for their outcomes for up to 30 seconds. The
 * shared counters count the iterations sent and the floods still running; every flood adds one
 * when it starts and removes one when its frame ends.
 */
#include "app/session.hpp"

#include "app_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using lv::test::AppFixture;

// A feed that floods book updates and trades until its session ends.
boost::asio::awaitable<void> flood(lv::gui::RelayFeedStart s, std::shared_ptr<std::atomic<long>> sent,
                                   std::shared_ptr<std::atomic<int>> running) {
  // The guard decrements the running count when the coroutine frame is destroyed, whichever
  // co_return ends it.
  struct Running {
    std::shared_ptr<std::atomic<int>> n;
    ~Running() { --*n; }
  } guard{running};
  for (std::int32_t i = 0;; ++i) {
    // The shutdown watch is checked before each update, so a flood ends soon after its session
    // stops.
    if (s.shutdown.borrow()) co_return;
    // Each update inserts at level i % 50 with price 100.0 plus 0.01 per level, alternating Ask
    // and Bid.
    lv::book::BookUpdate u{i % 50,
                           "NSDQ",
                           i % 2 ? lv::book::Side::Ask : lv::book::Side::Bid,
                           lv::book::BookOperation::Insert,
                           100.0 + (i % 50) * 0.01,
                           100};
    // A false from send means the receiver is gone, and the flood ends.
    if (!co_await s.outputs.book.send(std::move(u))) co_return;
    lv::book::TradeTick trade{"t", "X", 100.0, 1};
    // The && short-circuits, so a trade is sent only on every 16th iteration.
    if (i % 16 == 0 && !co_await s.outputs.trades.send(std::move(trade))) co_return;
    sent->fetch_add(1);
  }
}

// Both relay transports flood. Tunnel and broker starts always fail with "not here".
class FloodingFeeds final : public lv::gui::FeedFactory {
 public:
  lv::rt::TaskHandle start_ws(lv::rt::Executor ex, lv::gui::RelayFeedStart s) override {
    return start(ex, std::move(s));
  }
  lv::rt::TaskHandle start_quic(lv::rt::Executor ex, lv::gui::RelayFeedStart s) override {
    return start(ex, std::move(s));
  }
  boost::asio::awaitable<lv::Result<lv::gui::TunnelStart>> start_tunnel(lv::rt::Executor, std::string, std::string,
                                                                        std::string,
                                                                        lv::rt::ShutdownReceiver) override {
    co_return lv::Error{"not here"};
  }
  boost::asio::awaitable<lv::Result<lv::gui::BrokerFeeds>> start_broker_session(
      lv::rt::Executor, lv::ibkr::Endpoint, std::string, lv::rt::ShutdownReceiver,
      std::shared_ptr<lv::feed::Health>) override {
    co_return lv::Error{"not here"};
  }
  std::shared_ptr<std::atomic<long>> sent = std::make_shared<std::atomic<long>>(0);
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> starts{0};

 private:
  // The counters are raised before spawning, so running already counts this flood when start
  // returns.
  lv::rt::TaskHandle start(lv::rt::Executor ex, lv::gui::RelayFeedStart s) {
    ++starts;
    ++*running;
    return lv::rt::spawn(ex, flood(std::move(s), sent, running), "flood");
  }
};

struct StressFixture {
  // Members are built in declaration order, so rt, shell, settings and feeds exist before app
  // takes them.
  StressFixture()
      : state(AppFixture::default_init()),
        app{rt.executor(),
            shell,
            state,
            settings,
            feeds,
            "0.9.153 (0123abcd)",
            [](lv::rt::Executor ex) -> std::unique_ptr<lv::rt::Ticker> {
              return std::make_unique<lv::rt::GridTimer>(ex, std::chrono::milliseconds(1));
            }} {
    // The shell stops keeping events.
    shell.record = false;
  }
  // Stops the session while the runtime is still running, so its tasks can end on it.
  ~StressFixture() {
    rt.block_on(lv::gui::stop_session(app));
    rt.stop();
  }
  // Blocks until the command's callback sets the promise. It throws "hung" after 30 seconds.
  lv::gui::CommandOutcome call(std::string_view name, lv::test::Json args) {
    std::promise<lv::gui::CommandOutcome> p;
    auto fut = p.get_future();
    lv::gui::invoke_command(app, name, args, [&p](lv::gui::CommandOutcome o) { p.set_value(std::move(o)); });
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("hung");
    return fut.get();
  }

  // Two threads let commands and session tasks run concurrently.
  lv::rt::Runtime rt{2};
  lv::gui::RecordingShell shell;
  lv::test::FakeSettings settings;
  FloodingFeeds feeds;
  lv::gui::AppState state;
  lv::gui::App app;
};

// Both connects are issued without waiting for either. Each must succeed and start one feed, and
// the book's symbol must match whichever session was left live.
TEST(SessionStress, TwoConnectsInQuickSuccessionSerialise) {
  StressFixture f;
  std::promise<lv::gui::CommandOutcome> a, b;
  lv::gui::invoke_command(f.app, "connect", {{"symbol", "aaa"}, {"depth", 10}}, [&](auto o) { a.set_value(o); });
  lv::gui::invoke_command(f.app, "connect", {{"symbol", "bbb"}, {"depth", 10}}, [&](auto o) { b.set_value(o); });
  EXPECT_TRUE(a.get_future().get().ok);
  EXPECT_TRUE(b.get_future().get().ok);
  EXPECT_EQ(f.feeds.starts.load(), 2);
  // Whichever ran second owns the live session; exactly one publisher runs.
  EXPECT_TRUE(f.state.connected.get());
  auto symbol = f.state.symbol.get();
  ASSERT_TRUE(symbol);
  EXPECT_TRUE(*symbol == "AAA" || *symbol == "BBB");
  EXPECT_EQ(f.state.book.lock()->symbol(), *symbol);
}

// Fifty rounds race a connect against a disconnect. After a final disconnect, no session task slot
// may still hold a task.
TEST(SessionStress, DisconnectRacingAStartLeavesAConsistentState) {
  StressFixture f;
  for (int i = 0; i < 50; ++i) {
    std::promise<lv::gui::CommandOutcome> a, b;
    lv::gui::invoke_command(f.app, "connect", {{"symbol", "abat"}, {"depth", 10}}, [&](auto o) { a.set_value(o); });
    lv::gui::invoke_command(f.app, "disconnect", lv::test::Json::object(), [&](auto o) { b.set_value(o); });
    EXPECT_TRUE(a.get_future().get().ok);
    EXPECT_TRUE(b.get_future().get().ok);
  }
  // The last disconnect may have run before or after the last start; either way one more disconnect ends all.
  ASSERT_TRUE(f.call("disconnect", lv::test::Json::object()).ok);
  EXPECT_FALSE(f.state.connected.get());
  for (auto* slot : f.state.session_tasks.all()) {
    EXPECT_FALSE(slot->get().has_value());
  }
}

// The sanitizers slow each cycle by an order of magnitude; they find a race in far fewer cycles than the plain
// build needs to make one likely.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int stress_cycles = 200;
#else
// This count applies without the sanitizers.
constexpr int stress_cycles = 1000;
#endif

// Each cycle connects with alternating symbols and a depth from 10 to 49. Every third cycle,
// starting with the first, disconnects explicitly; the other cycles are followed by a connect that
// starts a new session over the one already live.
TEST(SessionStress, ThousandCyclesWithAFloodingFeed) {
  StressFixture f;
  for (int i = 0; i < stress_cycles; ++i) {
    ASSERT_TRUE(f.call("connect", {{"symbol", i % 2 ? "abat" : "msft"}, {"depth", 10 + i % 40}}).ok);
    if (i % 3 == 0) {
      ASSERT_TRUE(f.call("disconnect", lv::test::Json::object()).ok);
    }
  }
  ASSERT_TRUE(f.call("disconnect", lv::test::Json::object()).ok);
  // At least one flood iteration must have completed.
  EXPECT_GT(f.feeds.sent->load(), 0);
  // Every flooding feed ends once its session is gone (shutdown fired, its queues' receivers dropped).
  EXPECT_TRUE(lv::test::eventually([&] { return f.feeds.running->load() == 0; }))
      << f.feeds.running->load() << " feeds still running";
}

}  // namespace
