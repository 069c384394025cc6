/*
 * Runs broker sessions against a fake gateway on loopback and checks the results through the log
 * lines and the feed queues they produce. The connect path retries on client-id conflicts, moving
 * to the next id, and stops at once on other failures. A started session carries four queues
 * (book, trades, volume, company) that are filled with converted events while notices and errors
 * go only to the log. A test starts the gateway before it connects. It ends a session by
 * signalling shutdown, then winding down so every queue closes and the connection is released
 * before the runtime is torn down. Assertions compare exact log texts, levels and targets captured
 * in the fixture's sink.
 */
#include "ibkr_client/ibkr_client.hpp"

#include "fake_gateway/fake_gateway.hpp"
#include "ibkr/ibkr.hpp"
#include "log/log.hpp"
#include "log_capture.hpp"
#include "run_async.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace lv;
using fake_gateway::FakeGateway;
using fake_gateway::Scenario;
using ibkr_client::BrokerFeeds;
using test::eventually;
using test::run_with_deadline;

namespace {

// Options with a 300 ms refusal window and a one-second close grace. Every connect and start below
// uses them unless a test passes its own.
tws::ClientOptions fast() {
  tws::ClientOptions o;
  o.refusal_window = 300ms;
  o.close_grace = 1s;
  return o;
}

// Wraps the retrying connect in a coroutine that run_with_deadline can drive to a result.
asio::awaitable<tws::Result<ibkr::SharedClient>> connect(rt::Executor ex, ibkr::Endpoint args,
                                                         tws::ClientOptions options = fast()) {
  auto r = co_await ibkr::connect_with_retry(ex, args, options);
  co_return r;
}

// Starts a full session for one symbol with the fast options. The shutdown receiver passed in
// decides when the session releases its connection.
asio::awaitable<tws::Result<BrokerFeeds>> start(rt::Executor ex, ibkr::Endpoint args, std::string symbol,
                                                rt::ShutdownReceiver shutdown) {
  auto r = co_await ibkr_client::start_broker_session(ex, args, std::move(symbol), std::move(shutdown), fast());
  co_return r;
}

// Fixture shared by all session tests: a log sink, a runtime, an optional fake gateway, and the
// endpoint that start_gateway points at it.
struct Session : ::testing::Test {
  std::shared_ptr<lv::test::LogSink> sink = std::make_shared<lv::test::LogSink>();
  rt::Runtime rt{2};
  // Stays null until start_gateway or a case installs one; TearDown stops it only when set.
  std::unique_ptr<FakeGateway> gw;
  ibkr::Endpoint args;

  // Debug level is needed because the "receiver dropped" lines checked below are logged at debug.
  void SetUp() override { log::set_sink(sink, spdlog::level::debug); }
  // Binding port 0 lets the system pick a free port, which is then copied into args. The ASSERT
  // returns only from this helper, so callers go on after a failed bind.
  void start_gateway(Scenario s) {
    gw = std::make_unique<FakeGateway>(rt.executor(), std::move(s));
    auto bound = gw->listen("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error();
    args.host = "127.0.0.1";
    args.port = gw->port();
  }
  void TearDown() override {
    if (gw) gw->stop();
  }
  // With the default empty filter every line of the level matches, because find of an empty string
  // returns 0.
  std::vector<std::string> texts(spdlog::level::level_enum level, std::string_view contains = {}) {
    std::vector<std::string> out;
    for (const auto& l : sink->lines())
      if (l.level == level && l.text.find(contains) != std::string::npos) out.push_back(l.text);
    return out;
  }
  // Needs an exact text match and a matching target, so a line from another module with the same
  // words does not count.
  bool logged(spdlog::level::level_enum level, const std::string& text, const char* target = "ladderview::ibkr") {
    for (const auto& l : sink->lines())
      if (l.level == level && l.text == text && l.target == target) return true;
    return false;
  }
  // The address as it appears in the expected "Connecting to IBKR at ..." lines.
  std::string address() const { return fmt::format("127.0.0.1:{}", gw->port()); }

  // Ends a session whose streams went silent: the gateway goes away, so every stream ends, every task closes
  // its queue and the last holder closes the connection before the runtime is torn down.
  void wind_down(BrokerFeeds& f) {
    // Stopping the gateway ends every stream. Taking SIZE_MAX items from each queue then reads
    // until its task closes it, so all holders of the connection have let go before the fixture's
    // runtime goes away.
    gw->stop();
    run_with_deadline(rt, lv::test::take(f.book, SIZE_MAX));
    run_with_deadline(rt, lv::test::take(f.trades, SIZE_MAX));
    run_with_deadline(rt, lv::test::take(f.volume, SIZE_MAX));
    run_with_deadline(rt, lv::test::take(f.company, SIZE_MAX));
  }
  // Each released session logs one line, so the count must reach the number of sessions started.
  void wait_released(std::size_t sessions) {
    ASSERT_TRUE(eventually(
        [&] { return texts(spdlog::level::info, "IBKR direct connection released").size() == sessions; }));
  }
};

// Only id 1100 is taken, so the first attempt conflicts and the second, with 1101, succeeds. The
// retry counter in the log numbers attempts from 1 out of 10.
TEST_F(Session, AConflictMovesToTheNextClientId) {
  Scenario s;
  s.live = false;
  s.ids_in_use = {1100};
  start_gateway(s);
  auto r = run_with_deadline(rt, connect(rt.executor(), args));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()->client_id(), 1101);
  auto connecting = texts(spdlog::level::info, "Connecting to IBKR");
  ASSERT_EQ(connecting.size(), 2u);
  EXPECT_EQ(connecting[0], fmt::format("Connecting to IBKR at {} (client_id=1100)", address()));
  EXPECT_EQ(connecting[1], fmt::format("Connecting to IBKR at {} (client_id=1101, retry 2/10)", address()));
  EXPECT_TRUE(logged(spdlog::level::warn, "Client ID 1100 in use, trying 1101"));
  EXPECT_TRUE(logged(spdlog::level::warn, "Connected with alternate client_id=1101 (original 1100 was in use)"));
  // A success on an alternate id is reported by the warning above instead of the plain info line.
  EXPECT_TRUE(texts(spdlog::level::info, "Connected to IBKR").empty());
}

TEST_F(Session, TenConflictsReturnTheLastError) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> setup;
    const char* error;
  } cases[] = {
      {"every id in use",
       [](Scenario& s) {
         // Ids 1100 to 1109 are exactly the ten ids the ten attempts use, so every attempt
         // conflicts.
         for (int id = 1100; id < 1110; ++id) s.ids_in_use.insert(id);
       },
       "326"},
      {"endpoint closes every handshake", [](Scenario& s) { s.close_on_handshake = true; }, "early eof"},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.live = false;
    c.setup(s);
    start_gateway(s);
    // A fresh sink per case keeps the counts below from including the previous case's lines.
    sink = std::make_shared<lv::test::LogSink>();
    log::set_sink(sink, spdlog::level::debug);
    auto r = run_with_deadline(rt, connect(rt.executor(), args));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    auto connecting = texts(spdlog::level::info, "Connecting to IBKR");
    ASSERT_EQ(connecting.size(), 10u) << c.name;
    EXPECT_EQ(connecting[9], fmt::format("Connecting to IBKR at {} (client_id=1109, retry 10/10)", address()));
    // Nine warnings for ten attempts: after the last conflict there is no next id to try.
    EXPECT_EQ(texts(spdlog::level::warn, "in use, trying").size(), 9u) << c.name;
    EXPECT_TRUE(logged(spdlog::level::warn, "Client ID 1108 in use, trying 1109")) << c.name;
    // Stopped here because the next case's start_gateway replaces gw.
    gw->stop();
  }
}

// A free loopback port whose number contains "326": the failures below name the address in their texts, and
// only the broker's own words may read as a client-id conflict.
std::uint16_t port_containing_326(asio::io_context& io) {
  // Each candidate is probed by binding it; on return the acceptor is destroyed, which closes it
  // and leaves the port free for the case. If none binds, the test fails with the exception.
  for (std::uint16_t port : {32600, 32601, 32602, 13260, 13261, 23260, 23261, 43260, 43261, 53260, 53261, 63260}) {
    boost::system::error_code ec;
    asio::ip::tcp::acceptor probe(io);
    probe.open(asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  throw std::runtime_error("no free port containing 326");
}

TEST_F(Session, FailuresOnAPortContaining326AreNotConflicts) {
  struct Case {
    const char* name;
    std::function<void(std::uint16_t)> serve;  // what listens on the port, if anything
    const char* error;
  } cases[] = {
      {"nothing listens: refused", [](std::uint16_t) {}, "cannot connect to 127.0.0.1:"},
      {"unsupported version",
       [this](std::uint16_t port) {
         Scenario s;
         s.live = false;
         s.max_version = 150;  // above what we announce as the least, below what we accept
         s.min_version = 100;
         // Stored in gw so the loop's tail stops it like any other gateway.
         gw = std::make_unique<FakeGateway>(rt.executor(), s);
         ASSERT_TRUE(gw->listen(fmt::format("127.0.0.1:{}", port)).ok());
       },
       "is not supported"},
  };
  for (const auto& c : cases) {
    sink = std::make_shared<lv::test::LogSink>();
    log::set_sink(sink, spdlog::level::debug);
    const auto port = port_containing_326(rt.context());
    c.serve(port);
    args.host = "127.0.0.1";
    args.port = port;
    auto r = run_with_deadline(rt, connect(rt.executor(), args));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    // The error names the port, which contains "326". Yet only one attempt is made and no "in use"
    // warning is logged, so the address text must not trigger the conflict rule.
    EXPECT_NE(r.error().find(std::to_string(port)), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(texts(spdlog::level::info, "Connecting to IBKR").size(), 1u) << c.name;
    EXPECT_TRUE(texts(spdlog::level::warn, "in use").empty()) << c.name;
    if (gw) gw->stop();
    // Reset so TearDown and the next case see no stale gateway.
    gw.reset();
  }
}

TEST_F(Session, ASilentEndpointTimesOutOnceEvenOnAPortContaining326) {
  const auto port = port_containing_326(rt.context());
  // The system completes the TCP connect from the backlog, but no handshake bytes ever come back.
  asio::ip::tcp::acceptor silent(rt.context(),
                                 {asio::ip::make_address("127.0.0.1"), port});  // accepts, never answers
  args.host = "127.0.0.1";
  args.port = port;
  auto options = fast();
  // A short handshake timeout keeps the test quick; a timeout is not retried, so one connect line
  // is logged.
  options.handshake_timeout = 300ms;
  auto r = run_with_deadline(rt, connect(rt.executor(), args, options));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_EQ(texts(spdlog::level::info, "Connecting to IBKR").size(), 1u);
}

TEST_F(Session, ARefusedConnectionIsTriedOnce) {
  // Binding port 0 and closing at once yields a port with no listener, so the connect is refused.
  asio::ip::tcp::acceptor probe(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  args.host = "127.0.0.1";
  args.port = probe.local_endpoint().port();
  probe.close();
  auto r = run_with_deadline(rt, connect(rt.executor(), args));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(texts(spdlog::level::info, "Connecting to IBKR").size(), 1u);
  EXPECT_TRUE(texts(spdlog::level::warn).empty());
}

// With live off the gateway sends only these scripted events. The expected outputs are 2 book
// updates and 1 trade. Volume gives 123400 from the type-8 size tick and 25.1234 from the one
// six-field string tick; the four-field tick and the one with " 25.5" are dropped. Only the first
// of the two AAPL records reaches the company queue.
Scenario scripted() {
  Scenario s;
  s.live = false;
  s.depth = {{"l2", {"0", "ARCA", "0", "1", "10.5", "300"}},
             {"notice", {"2152", "Exchanges - Depth: ARCA; Top: BYX"}},
             {"notice", {"10089", "Requested market data requires additional subscription for API."}},
             {"error", {"317", "Market depth data has been RESET. Please empty deep book contents."}},
             {"depth", {"1", "5", "7", "10.6", "99.9"}}};
  s.trades = {{"error", {"10225", "Bust event occurred, current subscription is deactivated."}},
              {"trade", {"1699952587", "10.55", "100", "NASDAQ"}}};
  s.market_data = {{"tick_price", {"1", "10.49", "300"}},
                   {"tick_size", {"0", "300"}},
                   {"tick_size", {"8", "1234"}},
                   {"notice", {"10167", "Displaying delayed market data."}},
                   {"notice", {"2104", "Market data farm connection is OK:usfarm"}},
                   {"tick_string", {"48", "1;2;3;4"}},
                   {"tick_string", {"48", "1;2;3;4; 25.5;true"}},
                   {"error", {"162", "Historical market data Service error message"}},
                   {"tick_generic", {"49", "0"}},
                   {"tick_string", {"48", "10.55;100;1699952587000;5000;25.1234;true"}}};
  s.contracts["AAPL"] = {{"APPLE INC", "Technology", "Computers"}, {"APPLE INC (MX)", "Technology", "Computers"}};
  return s;
}

TEST_F(Session, FeedsCarryConvertedEventsAndSkipNoticesAndErrors) {
  start_gateway(scripted());
  // The shutdown watch starts at false; sending true later tells the session to release its
  // connection.
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  auto feeds = run_with_deadline(rt, start(rt.executor(), args, "AAPL", std::move(stop_rx)));
  ASSERT_TRUE(feeds.ok()) << feeds.error();
  auto& f = feeds.value();

  auto book = run_with_deadline(rt, lv::test::take(f.book, 2));
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book[0], (book::BookUpdate{0, "ARCA", book::Side::Bid, book::BookOperation::Insert, 10.5, 300}));
  // The plain depth message has position 1, operation 5 and side 7, which become an ask update.
  // Its size of 99.9 truncates to 99.
  EXPECT_EQ(book[1], (book::BookUpdate{1, "", book::Side::Ask, book::BookOperation::Update, 10.6, 99}));
  auto trades = run_with_deadline(rt, lv::test::take(f.trades, 1));
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0], (book::TradeTick{"09:03:07", "NASDAQ", 10.55, 100}));
  auto volume = run_with_deadline(rt, lv::test::take(f.volume, 2));
  ASSERT_EQ(volume.size(), 2u);
  EXPECT_EQ(volume[0], (book::VolumeUpdate{123400, 0}));
  EXPECT_EQ(volume[1], (book::VolumeUpdate{0, 25.1234}));
  // Two are asked for but one arrives, because the company task closes its queue after sending the
  // first record.
  auto company = run_with_deadline(rt, lv::test::take(f.company, 2));
  ASSERT_EQ(company.size(), 1u);  // one message, then the queue closes
  EXPECT_EQ(company[0], (book::CompanyInfo{"APPLE INC", "Technology", "Computers"}));

  EXPECT_TRUE(logged(spdlog::level::info, "Subscribing to market depth for AAPL (10 rows, smart_depth=true)"));
  EXPECT_TRUE(logged(spdlog::level::info, "Subscribing to tick-by-tick trades for AAPL"));
  EXPECT_TRUE(logged(spdlog::level::info, "Subscribing to RT Volume for AAPL"));
  EXPECT_TRUE(logged(spdlog::level::info, "Market depth subscription active for AAPL"));
  EXPECT_TRUE(logged(spdlog::level::info, "Trade tick subscription active for AAPL"));
  EXPECT_TRUE(logged(spdlog::level::info, "RT Volume subscription active for AAPL"));
  EXPECT_TRUE(logged(spdlog::level::info, "AAPL: APPLE INC | Technology / Computers"));
  // Notices on the depth stream are logged as warnings with their code, and they do not enter the
  // book queue.
  EXPECT_TRUE(
      logged(spdlog::level::warn, "Depth notice for AAPL: TWS notice 2152: Exchanges - Depth: ARCA; Top: BYX"));
  EXPECT_TRUE(logged(spdlog::level::warn,
                     "Depth error for AAPL: TWS error 317: Market depth data has been RESET. "
                     "Please empty deep book contents."));
  EXPECT_EQ(texts(spdlog::level::warn, "Trade tick error for AAPL: TWS error 10225").size(), 1u);
  EXPECT_EQ(texts(spdlog::level::warn, "RT Volume tick error for AAPL: TWS error 162").size(), 1u);
  // Permission notices outside the warning band say why a stream stays empty: logged as the stream's errors.
  EXPECT_TRUE(logged(spdlog::level::warn,
                     "Depth error for AAPL: TWS error 10089: Requested market data requires additional "
                     "subscription for API."));
  EXPECT_TRUE(logged(spdlog::level::warn,
                     "RT Volume tick error for AAPL: TWS error 10167: Displaying delayed market data."));
  // No warning mentions 2104, so that notice on the RT Volume stream is not logged at warn.
  EXPECT_TRUE(texts(spdlog::level::warn, "2104").empty());  // warning-band notices on RT Volume stay silent
  // The gateway is still up here, so no stream may have reported its end.
  EXPECT_TRUE(texts(spdlog::level::warn, "stream ended").empty());
  // Release order: signal shutdown, drain the queues once the gateway stops, then wait for the
  // single release line.
  stop_tx.send(true);
  wind_down(f);
  wait_released(1);
}

TEST_F(Session, ARefusedSubscriptionEndsOnlyItsOwnTask) {
  auto s = scripted();
  // Only the trades subscription is refused, with code 10197; the gateway's own error text appears
  // in the logged line.
  s.refuse = {{"trades", 10197}};
  start_gateway(s);
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  auto feeds = run_with_deadline(rt, start(rt.executor(), args, "AAPL", std::move(stop_rx)));
  ASSERT_TRUE(feeds.ok()) << feeds.error();
  auto& f = feeds.value();
  // A refused subscription ends its task, which closes the trades queue without sending anything.
  EXPECT_TRUE(run_with_deadline(rt, lv::test::take(f.trades, 1)).empty());  // its task ended: the queue closed
  EXPECT_EQ(run_with_deadline(rt, lv::test::take(f.book, 2)).size(), 2u);
  EXPECT_EQ(run_with_deadline(rt, lv::test::take(f.volume, 2)).size(), 2u);
  EXPECT_TRUE(
      logged(spdlog::level::err,
             "Failed to subscribe to trades for AAPL: TWS error 10197: No market data during competing live "
             "session"));
  EXPECT_TRUE(texts(spdlog::level::info, "Trade tick subscription active").empty());
  // No cancel is sent for the refused subscription while the session is still running.
  EXPECT_EQ(gw->count("cancel"), 0u);
  stop_tx.send(true);
  wind_down(f);
  wait_released(1);
}

// An empty contract list and an unknown symbol both end in one empty company record plus a
// warning. The unknown symbol's warning carries the gateway's error 200.
TEST_F(Session, CompanyLookupWithoutARecordSendsOneAbsentRecord) {
  struct Case {
    const char* symbol;
    const char* warning;
  } cases[] = {{"EMPTY", "No contract details found for EMPTY"},
               {"ZZZZ",
                "Failed to fetch contract details for ZZZZ: TWS error 200: No security definition has been "
                "found for the request"}};
  auto s = scripted();
  // An empty list gives the lookup no record to send, unlike an unknown symbol, which fails with
  // an error.
  s.contracts["EMPTY"] = {};
  start_gateway(s);
  std::vector<BrokerFeeds> sessions;
  for (const auto& c : cases) {
    auto [stop_tx, stop_rx] = rt::make_watch(false);
    auto feeds = run_with_deadline(rt, start(rt.executor(), args, c.symbol, std::move(stop_rx)));
    ASSERT_TRUE(feeds.ok()) << feeds.error();
    auto company = run_with_deadline(rt, lv::test::take(feeds.value().company, 2));
    ASSERT_EQ(company.size(), 1u) << c.symbol;
    EXPECT_FALSE(company[0].has_value()) << c.symbol;
    EXPECT_TRUE(logged(spdlog::level::warn, c.warning)) << c.symbol;
    stop_tx.send(true);
    // Keeping each session's feeds alive lets both connections stay held until wind_down drains
    // them together.
    sessions.push_back(std::move(feeds).value());
  }
  for (auto& f : sessions) wind_down(f);
  wait_released(2);
}

// Only a shutdown value of true, or the sender being dropped, releases the connection; a send of
// false leaves it held.
TEST_F(Session, TheHolderKeepsTheConnectionUntilShutdownOrItsOwnerIsGone) {
  start_gateway(scripted());
  // Held in an optional so the test can drop the sender on its own while the receiver lives on in
  // the session.
  std::optional<rt::ShutdownSender> stop_tx;
  auto [tx, rx] = rt::make_watch(false);
  stop_tx.emplace(std::move(tx));
  auto feeds = run_with_deadline(rt, start(rt.executor(), args, "AAPL", std::move(rx)));
  ASSERT_TRUE(feeds.ok());
  const std::string released = "IBKR direct connection released for AAPL";
  stop_tx->send(false);
  std::this_thread::sleep_for(100ms);  // a change to false must not release; nothing to wait for here
  EXPECT_FALSE(logged(spdlog::level::info, released, "ladderview::ibkr_client"));
  stop_tx.reset();  // the owner drops the signal
  EXPECT_TRUE(eventually([&] { return logged(spdlog::level::info, released, "ladderview::ibkr_client"); }));
  wind_down(feeds.value());
}

// The default scenario is live, so each stream keeps sending and each task sees its queue gone on
// the next send.
TEST_F(Session, ReleasingTheSessionCancelsEverySubscriptionAndClosesTheSocket) {
  Scenario s;  // the live market: every stream keeps sending, so each task notices its dropped queue
  start_gateway(s);
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  auto feeds = run_with_deadline(rt, start(rt.executor(), args, "AAPL", std::move(stop_rx)));
  ASSERT_TRUE(feeds.ok()) << feeds.error();
  {
    // Moved into this block so the queues are destroyed at its closing brace.
    BrokerFeeds f = std::move(feeds).value();
    EXPECT_EQ(run_with_deadline(rt, lv::test::take(f.book, 5)).size(), 5u);
    EXPECT_EQ(run_with_deadline(rt, lv::test::take(f.trades, 1)).size(), 1u);
    EXPECT_EQ(run_with_deadline(rt, lv::test::take(f.volume, 1)).size(), 1u);
    EXPECT_EQ(run_with_deadline(rt, lv::test::take(f.company, 1)).size(), 1u);
    stop_tx.send(true);
    ASSERT_TRUE(eventually([&] {
      return logged(spdlog::level::info, "IBKR direct connection released for AAPL", "ladderview::ibkr_client");
    }));
    // The release is logged first, but the socket stays open while the stream tasks still hold the
    // connection.
    EXPECT_EQ(gw->count("closed"), 0u);  // the tasks still hold the connection
  }
  // Once the block's queues are gone, each task ends and the last holder closes the socket exactly
  // once.
  ASSERT_TRUE(eventually([&] { return gw->count("closed") == 1; }));
  EXPECT_EQ(gw->count("cancel", "mkt_depth"), 1u);
  EXPECT_EQ(gw->count("cancel", "tick_by_tick"), 1u);
  EXPECT_EQ(gw->count("cancel", "mkt_data"), 1u);
  // Three cancels, one for each streaming subscription; the company lookup has nothing to cancel.
  EXPECT_EQ(gw->count("cancel"), 3u);
  EXPECT_TRUE(logged(spdlog::level::debug, "Depth receiver dropped for AAPL"));
  EXPECT_TRUE(logged(spdlog::level::debug, "Trade receiver dropped for AAPL"));
  // Matching "olume" catches the line whether it begins with "Volume" or "volume".
  EXPECT_EQ(texts(spdlog::level::debug, "olume receiver dropped for AAPL").size(), 1u);
}

TEST_F(Session, AConnectFailureStartsNothing) {
  Scenario s;
  s.live = false;
  // Every handshake is closed early, so the retries run out and start fails before any
  // subscription.
  s.close_on_handshake = true;
  start_gateway(s);
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  auto feeds = run_with_deadline(rt, start(rt.executor(), args, "AAPL", std::move(stop_rx)));
  ASSERT_FALSE(feeds.ok());
  EXPECT_NE(feeds.error().find("early eof"), std::string::npos);
  EXPECT_TRUE(texts(spdlog::level::info, "Subscribing").empty());
  // The gateway never saw a request, so nothing was subscribed on the failed connection.
  EXPECT_EQ(gw->count("request"), 0u);
}

}  // namespace
