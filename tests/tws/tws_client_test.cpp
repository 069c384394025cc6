/*
 * Drives the TWS client against a scripted fake gateway over real loopback sockets. Each test
 * builds a Scenario, starts the gateway on a free port, connects with shortened timeouts and runs
 * coroutines to completion under run_with_deadline. Handshake tests check version negotiation and
 * the text of each failure. Stream tests check that each subscription gets only its own items in
 * order, that releasing a subscription sends its cancel once, that dropping the last client
 * pointer closes the socket after queued cancels, and that a lost connection ends the stream.
 * Effects on the gateway side land asynchronously, so they are read through gw->count inside
 * eventually.
 */
#include "tws/client.hpp"

#include "fake_gateway/fake_gateway.hpp"
#include "run_async.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lv::fake_gateway::FakeGateway;
using lv::fake_gateway::Scenario;
using lv::fake_gateway::Step;
using lv::test::eventually;
using lv::test::run_with_deadline;
using namespace lv::tws;

namespace {

using ClientPtr = std::shared_ptr<Client>;

// Built on the first call and returned by reference, so every subscription in these tests names
// the same contract object.
const Contract& aapl() {
  static const Contract c = stock("AAPL");
  return c;
}

// Shortened limits make a stalled handshake or close fail within seconds. Tests that need a
// tighter limit copy this and change one field.
ClientOptions fast() {
  ClientOptions o;
  o.handshake_timeout = 3s;
  o.refusal_window = 300ms;
  o.close_grace = 1s;
  return o;
}

// Takes its arguments by value, so the address string lives in the coroutine frame for as long as
// the connect runs.
asio::awaitable<Result<ClientPtr>> connect(lv::rt::Executor ex, std::string address, std::int32_t id,
                                           ClientOptions o = fast()) {
  auto client = co_await Client::connect(ex, std::move(address), id, o);
  co_return client;
}

// Reads items until n messages arrived or the stream ended; notices and errors are kept too.
asio::awaitable<std::vector<Item>> take(Subscription& sub, std::size_t messages) {
  std::vector<Item> items;
  std::size_t seen = 0;
  // Only Message items count toward the limit, so notices and errors are collected on top of it.
  // Asking for 3 from the depth script in EachSubscription... yields 5 items.
  while (seen < messages) {
    Item it = co_await sub.next();
    bool end = std::holds_alternative<End>(it);
    if (std::holds_alternative<Message>(it)) ++seen;
    items.push_back(std::move(it));
    // End is stored before breaking, so callers can tell a closed stream from one that merely
    // stopped short.
    if (end) break;
  }
  co_return items;
}

// Each test gets its own runtime and gateway. gw stays null until start() runs, which is why
// TearDown checks it.
struct Fixture : ::testing::Test {
  lv::rt::Runtime rt{2};
  std::unique_ptr<FakeGateway> gw;
  std::string address;

  // Binding to port 0 lets the OS pick a free port, and address receives the bound host:port the
  // client must dial. A failed bind reports through ASSERT_TRUE, which returns only from start
  // itself.
  void start(Scenario s) {
    // Assigning gw destroys any previous gateway; loops that call start again stop the old one
    // first.
    gw = std::make_unique<FakeGateway>(rt.executor(), std::move(s));
    auto bound = gw->listen("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error();
    address = bound.value();
  }
  void TearDown() override {
    // Stops the last gateway even when an assertion ended the test early.
    if (gw) gw->stop();
  }
  // Every scenario here starts from this one with live cleared, and tests add only the rows they
  // read.
  Scenario quiet() {
    Scenario s;
    s.live = false;
    return s;
  }
};

using Handshake = Fixture;

TEST_F(Handshake, NegotiatesTheGatewaysVersionInsideTheSupportedBand) {
  // For each gateway maximum, the negotiated server version must equal the value the gateway
  // offers.
  for (int gateway_max : {200, 193, 187, 176}) {
    auto s = quiet();
    s.max_version = gateway_max;
    start(s);
    auto c = run_with_deadline(rt, connect(rt.executor(), address, 1));
    ASSERT_TRUE(c.ok()) << gateway_max << ": " << c.error();
    EXPECT_EQ(c.value()->server_version(), gateway_max);
    EXPECT_TRUE(c.value()->connected());
    // Stopped before the next iteration's start() replaces the gateway.
    gw->stop();
  }
}

// Each case breaks the handshake a different way and checks only for a substring of the resulting
// error text.
TEST_F(Handshake, FailuresRenderAsText) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> setup;
    const char* expect;
  } cases[] = {
      {"client id in use", [](Scenario& s) { s.ids_in_use = {5}; }, "326"},
      {"closed during the handshake", [](Scenario& s) { s.close_on_handshake = true; }, "early eof"},
      {"version below the floor",
       [](Scenario& s) {
         // The gateway's whole range lies below 176, the lowest version the negotiation test
         // accepts, so no shared version exists.
         s.max_version = 175;
         s.min_version = 100;
       },
       "not supported"},
  };
  for (const auto& c : cases) {
    auto s = quiet();
    c.setup(s);
    start(s);
    // Client id 5 is chosen so that it collides with the first case's ids_in_use entry.
    auto r = run_with_deadline(rt, connect(rt.executor(), address, 5));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.expect), std::string::npos) << c.name << ": " << r.error();
    gw->stop();
  }
}

TEST_F(Handshake, RefusedPortAndSilentPeer) {
  // A port that was just free: nothing listens there.
  asio::ip::tcp::acceptor probe(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  // The port number is kept after the close, which leaves an address the client can dial with
  // nothing listening behind it.
  auto port = probe.local_endpoint().port();
  probe.close();
  auto refused = run_with_deadline(rt, connect(rt.executor(), "127.0.0.1:" + std::to_string(port), 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();

  // Accepts (the backlog does) and never answers: the handshake times out.
  asio::ip::tcp::acceptor silent(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  // Nothing ever accepts on the silent acceptor, so only the handshake timeout can end the
  // connect. 200ms keeps that wait short.
  auto o = fast();
  o.handshake_timeout = 200ms;
  auto timed_out = run_with_deadline(
      rt, connect(rt.executor(), "127.0.0.1:" + std::to_string(silent.local_endpoint().port()), 1, o));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
}

using Streams = Fixture;

// Opens both subscriptions before reading either, so both are live at once and the client must
// route each incoming item to its own request.
asio::awaitable<void> two_streams(ClientPtr c, std::vector<Item>* depth, std::vector<Item>* trades) {
  auto d = co_await c->market_depth(aapl(), 5, true);
  auto t = co_await c->tick_by_tick(aapl(), "AllLast", 0, false);
  // Throwing stops the coroutine before value() is called on a failed Result.
  if (!d.ok() || !t.ok()) throw std::runtime_error("subscription failed");
  *depth = co_await take(d.value(), 3);
  *trades = co_await take(t.value(), 2);
}

// The depth script yields five items in order: l2, notice 2152, error 317, depth and l2. The
// malformed raw row produces nothing on the stream.
TEST_F(Streams, EachSubscriptionSeesOnlyItsOwnItemsInOrder) {
  auto s = quiet();
  s.depth = {{"l2", {"0", "ARCA", "0", "1", "10.5", "300"}},
             {"notice", {"2152", "Exchanges - Depth: ARCA; Top: BYX"}},
             {"raw", {"12", "1", "{req}", "-4", "0", "1", "x", "y"}},  // malformed: skipped
             {"error", {"317", "Market depth data has been RESET. Please empty deep book contents."}},
             {"depth", {"1", "1", "0", "10.6", "200"}},
             {"l2", {"2", "NSDQ", "2", "0", "10.7", "100"}}};
  s.trades = {{"trade", {"1700000000", "10.55", "100", "NASDAQ"}}, {"trade", {"1700000001", "10.56", "7", "ARCA"}}};
  start(s);
  auto c = run_with_deadline(rt, connect(rt.executor(), address, 1));
  ASSERT_TRUE(c.ok()) << c.error();
  std::vector<Item> depth, trades;
  run_with_deadline(rt, two_streams(c.value(), &depth, &trades));

  // Five items from take(…, 3): three messages plus the notice and the error, with no trace of the
  // malformed row.
  ASSERT_EQ(depth.size(), 5u);
  EXPECT_EQ(std::get<MarketDepthL2>(std::get<Message>(depth[0])).market_maker, "ARCA");
  EXPECT_EQ(std::get<Notice>(depth[1]).code, 2152);
  const auto& reset = std::get<StreamError>(depth[2]);
  EXPECT_EQ(reset.code, 317);
  // Code 317 arrives as a StreamError whose request stays live, which matches its stream_error
  // route in the classification test.
  EXPECT_FALSE(reset.request_failed);
  EXPECT_EQ(std::get<MarketDepth>(std::get<Message>(depth[3])).position, 1);
  EXPECT_EQ(std::get<MarketDepthL2>(std::get<Message>(depth[4])).operation, 2);

  ASSERT_EQ(trades.size(), 2u);
  EXPECT_DOUBLE_EQ(std::get<TickByTick>(std::get<Message>(trades[0])).price, 10.55);
  EXPECT_EQ(std::get<TickByTick>(std::get<Message>(trades[1])).exchange, "ARCA");
}

// The refusal text is returned rather than thrown, so the test can inspect it while the market
// data stream is still read normally.
asio::awaitable<std::string> refused_then_other(ClientPtr c, std::vector<Item>* other) {
  auto d = co_await c->market_depth(aapl(), 5, true);
  auto m = co_await c->market_data(aapl(), "233", false, false);
  if (!m.ok()) throw std::runtime_error(m.error());
  *other = co_await take(m.value(), 3);
  co_return d.ok() ? std::string("accepted") : d.error();
}

TEST_F(Streams, ARefusedRequestFailsAloneAndIsNeverCancelled) {
  auto s = quiet();
  s.refuse = {{"depth", 10092}};
  s.market_data = {{"tick_size", {"8", "1234"}}};
  start(s);
  auto c = run_with_deadline(rt, connect(rt.executor(), address, 1));
  ASSERT_TRUE(c.ok());
  std::vector<Item> other;
  auto refusal = run_with_deadline(rt, refused_then_other(c.value(), &other));
  EXPECT_NE(refusal.find("10092"), std::string::npos) << refusal;
  ASSERT_EQ(other.size(), 3u);  // tick parameters, market data type, then the size tick
  EXPECT_EQ(std::get<TickSize>(std::get<Message>(other[2])).tick_type, 8);
  // The market data subscription is destroyed at the end of the coroutine, and its cancel goes out
  // asynchronously. A count of exactly one shows the refused depth request was never cancelled.
  ASSERT_TRUE(eventually([&] { return gw->count("cancel") == 1; }));
  EXPECT_EQ(gw->count("cancel", "mkt_data"), 1u);
  EXPECT_EQ(gw->count("cancel", "mkt_depth"), 0u);
}

// Releases all three subscriptions when the coroutine returns. moved, t and m cancel their
// requests, while d is moved-from and sends nothing, so each request is cancelled exactly once.
asio::awaitable<void> subscribe_and_release(ClientPtr c) {
  auto d = co_await c->market_depth(aapl(), 5, false);
  auto t = co_await c->tick_by_tick(aapl(), "AllLast", 0, false);
  auto m = co_await c->market_data(aapl(), "233", false, false);
  if (!d.ok() || !t.ok() || !m.ok()) throw std::runtime_error("subscription failed");
  Subscription moved = std::move(d.value());  // a moved-from subscription cancels nothing
  // Awaits the scripted depth row before the coroutine ends and releases everything.
  co_await moved.next();
}

TEST_F(Streams, ReleasingSendsEachCancelOnceAndTheLastHolderClosesTheSocket) {
  auto s = quiet();
  s.depth = {{"depth", {"0", "0", "1", "10.5", "300"}}};
  start(s);
  auto c = run_with_deadline(rt, connect(rt.executor(), address, 1));
  ASSERT_TRUE(c.ok());
  ClientPtr client = c.value();
  run_with_deadline(rt, subscribe_and_release(client));
  ASSERT_TRUE(eventually([&] { return gw->count("cancel") == 3; }));
  EXPECT_EQ(gw->count("cancel", "mkt_depth"), 1u);
  EXPECT_EQ(gw->count("cancel", "tick_by_tick"), 1u);
  EXPECT_EQ(gw->count("cancel", "mkt_data"), 1u);
  // The client is still held through both client and c, so the cancels alone must not close the
  // socket.
  EXPECT_EQ(gw->count("closed"), 0u);

  // Overwriting the Result drops its pointer, and client.reset() drops the last one the test
  // holds. After that the gateway must record one close and no further cancel.
  c = fail("dropped");
  client.reset();
  ASSERT_TRUE(eventually([&] { return gw->count("closed") == 1; }));
  EXPECT_EQ(gw->count("cancel"), 3u);
}

// Reads one item so the depth subscription is known to be live before it and the client pointer
// are released.
asio::awaitable<void> hold_then_drop(ClientPtr c, std::vector<Item>* items) {
  auto d = co_await c->market_depth(aapl(), 5, true);
  if (!d.ok()) throw std::runtime_error(d.error());
  *items = co_await take(d.value(), 1);
  d = fail("released");  // queues the cancel ...
  c.reset();             // ... and the last holder lets go at once: the cancel must still go out
}

TEST_F(Streams, ACancelQueuedAtShutdownIsFlushedBeforeTheSocketCloses) {
  auto s = quiet();
  s.depth = {{"l2", {"0", "ARCA", "0", "1", "10.5", "300"}}};
  start(s);
  auto c = run_with_deadline(rt, connect(rt.executor(), address, 1));
  ASSERT_TRUE(c.ok());
  std::vector<Item> items;
  // The pointer is moved out of the Result and into the coroutine, so the reset inside
  // hold_then_drop releases the test's hold.
  ClientPtr client = std::move(c).value();
  run_with_deadline(rt, hold_then_drop(std::move(client), &items));
  // Both the close and the depth cancel queued just before it must reach the gateway.
  ASSERT_TRUE(eventually([&] { return gw->count("closed") == 1; }));
  EXPECT_EQ(gw->count("cancel", "mkt_depth"), 1u);
}

// Asks for far more messages than the script holds, so take returns only when End arrives.
asio::awaitable<std::vector<Item>> until_end(ClientPtr c) {
  auto d = co_await c->market_depth(aapl(), 5, true);
  if (!d.ok()) throw std::runtime_error(d.error());
  co_return co_await take(d.value(), 100);
}

TEST_F(Streams, ALostConnectionEndsEveryStream) {
  auto s = quiet();
  s.depth = {{"l2", {"0", "ARCA", "0", "1", "10.5", "300"}}, {"close", {}}};
  start(s);
  auto c = run_with_deadline(rt, connect(rt.executor(), address, 1));
  ASSERT_TRUE(c.ok());
  auto items = run_with_deadline(rt, until_end(c.value()));
  // One l2 row, then the End caused by the scripted close.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<End>(items[1]));
  // connected() changes asynchronously after the socket drops, hence the polling.
  EXPECT_TRUE(eventually([&] { return !c.value()->connected(); }));
}

// The symbol is taken by value and moved into a contract local to the frame, so it outlives the
// suspension in contract_details.
asio::awaitable<Result<std::vector<ContractDetails>>> details(ClientPtr c, std::string symbol) {
  auto contract = stock(std::move(symbol));
  auto list = co_await c->contract_details(contract);
  co_return list;
}

// Three outcomes at each version: a two-entry list in gateway order, an empty list for a symbol
// with no rows, and an error whose text contains 200, a code routed as request_failed.
TEST_F(Streams, ContractDetailsCollectTheWholeListOrFail) {
  auto s = quiet();
  s.contracts["AAPL"] = {{"APPLE INC", "Technology", "Computers"}, {"APPLE INC (MX)", "Technology", "Computers"}};
  s.contracts["EMPTY"] = {};
  // 185 and 200 fall on either side of the 186 layout change for contract data, so both decoder
  // paths run end to end.
  for (int version : {200, 185}) {
    s.max_version = version;
    start(s);
    auto c = run_with_deadline(rt, connect(rt.executor(), address, 1));
    ASSERT_TRUE(c.ok());
    auto two = run_with_deadline(rt, details(c.value(), "AAPL"));
    ASSERT_TRUE(two.ok()) << two.error();
    ASSERT_EQ(two.value().size(), 2u);
    EXPECT_EQ(two.value()[0].long_name, "APPLE INC");
    EXPECT_EQ(two.value()[1].long_name, "APPLE INC (MX)");
    auto none = run_with_deadline(rt, details(c.value(), "EMPTY"));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
    auto unknown = run_with_deadline(rt, details(c.value(), "ZZZZ"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().find("200"), std::string::npos) << unknown.error();
    gw->stop();
  }
}

}  // namespace
