/*
 * Tests the depth publisher, which applies book updates from a session's book queue and emits
 * "depth-update" events when a timer tick finds a change. PublisherTest connects a session for
 * "abat" at depth 10 in SetUp. Each test then pushes rows into that session's book queue through
 * the runtime, fires ticks on the fixture and reads the recorded events back from the shell. The
 * last test builds the queue and the stop watch by hand, so it can make shutdown, an update and a
 * tick all ready before the publisher starts.
 */
#include "app/depth_publisher.hpp"

#include "app_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using lv::book::Side;
using lv::test::AppFixture;
using lv::test::Json;
using lv::test::row;

struct PublisherTest : ::testing::Test {
  // An ASSERT in SetUp aborts the test, so no test body runs without a live session.
  void SetUp() override { ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok); }
  // The fixture keeps the queues of each started feed by start order; index 0 belongs to the
  // session opened in SetUp.
  lv::feed::FeedOutputs& feed() { return f.feeds.outputs(0); }
  void send(std::vector<lv::book::BookUpdate> rows) {
    // block_on returns only when every row has been queued, and each co_await send waits while the
    // channel is full, so rows arrive in order and none are dropped.
    f.rt.block_on(
        [](lv::feed::FeedOutputs& o, std::vector<lv::book::BookUpdate> rows) -> boost::asio::awaitable<void> {
          for (auto& r : rows) co_await o.book.send(r);
        }(feed(), std::move(rows)));
    // Everything sent is applied before the next tick is served: updates come before the timer.
  }
  // Returns the payloads of every "depth-update" recorded so far, in the order they were emitted.
  std::vector<Json> depth_updates() {
    std::vector<Json> out;
    for (auto& e : f.shell.events_named("depth-update")) out.push_back(e.payload);
    return out;
  }
  AppFixture f;
};

// An untouched book must stay silent however many ticks fire.
TEST_F(PublisherTest, NothingIsPublishedWithoutAChange) {
  f.tick();
  f.tick();
  f.tick();
  EXPECT_EQ(f.shell.count("depth-update"), 0u);
}

// The first publish fixes a baseline update_count. After that, 500 updates are applied, and only
// one more publish may follow, carrying the final count. For example, a baseline of 1 must be
// followed by exactly one payload with 501.
TEST_F(PublisherTest, ManyUpdatesBetweenTwoFiringsCoalesceIntoOnePublish) {
  send({row(Side::Bid, 0, 10.0, 100)});
  f.tick();
  ASSERT_TRUE(f.shell.wait_count("depth-update", 1));
  auto first = depth_updates()[0]["update_count"].get<std::uint64_t>();

  std::vector<lv::book::BookUpdate> rows;
  for (int i = 0; i < 500; ++i)
    rows.push_back(row(i % 2 ? Side::Ask : Side::Bid, i % 40, 10.0 + (i % 40) * 0.01, 100 + i));
  send(rows);
  // Waits until all 500 rows are applied; a tick taken earlier could publish an intermediate
  // count.
  ASSERT_TRUE(lv::test::eventually([&] { return f.state.book.lock()->update_count() == first + 500; }));
  f.tick();
  f.tick();  // the second tick proves the first one's publish is done, and publishes nothing new
  auto updates = depth_updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1]["update_count"].get<std::uint64_t>(), first + 500);
}

// The book holds 30 bid levels. A depth change alone, with no new rows, must republish at the new
// depth while keeping the same update_count.
TEST_F(PublisherTest, ADepthChangeAloneRepublishesAtTheNewDepth) {
  std::vector<lv::book::BookUpdate> rows;
  // Bid prices fall by 1.0 per level, from 100.0 down to 71.0.
  for (int i = 0; i < 30; ++i) rows.push_back(row(Side::Bid, i, 100.0 - i, 10));
  send(rows);
  f.tick();
  ASSERT_TRUE(f.shell.wait_count("depth-update", 1));
  EXPECT_EQ(depth_updates()[0]["bids"].size(), 10u);
  ASSERT_TRUE(f.call("set_depth", {{"depth", 25}}).ok);
  f.tick();
  ASSERT_TRUE(f.shell.wait_count("depth-update", 2));
  EXPECT_EQ(depth_updates()[1]["bids"].size(), 25u);
  EXPECT_EQ(depth_updates()[1]["update_count"], depth_updates()[0]["update_count"]);
}

// Two bids at 10.5 from different exchanges merge into one level of 300 + 500 = 800 with both
// exchanges listed. With no asks, spread and best_ask are null, and update_count is 2, one per
// row.
TEST_F(PublisherTest, PayloadShapeEmptyAskSideAndCrossedBook) {
  send({row(Side::Bid, 0, 10.5, 300, "NSDQ"), row(Side::Bid, 1, 10.5, 500, "ARCA")});
  f.tick();
  ASSERT_TRUE(f.shell.wait_count("depth-update", 1));
  auto p = depth_updates()[0];
  EXPECT_EQ(p.dump(),
            R"({"bids":[{"price":10.5,"total_size":800,"exchanges":[["ARCA",500],["NSDQ",300]]}],"asks":[],)"
            R"("spread":null,"best_bid":10.5,"best_ask":null,"update_count":2,"pressure":1.0,"pressure_z":null,)"
            R"("cum100":1.0,"cum20":1.0,"cum5":1.0,"upticks":0,"downticks":0,"total_volume":0.0,"vwap":0.0,)"
            R"("rebuilding":{"pressure_z":false,"cum5":false,"cum20":false,"cum100":false,"ticks":false},)"
            R"("rebuild_reason":null})");

  // An ask at 10.25 sits below the 10.5 bid, so the spread is 10.25 - 10.5 = -0.25.
  send({row(Side::Ask, 0, 10.25, 100, "BATS")});
  f.tick();
  ASSERT_TRUE(f.shell.wait_count("depth-update", 2));
  p = depth_updates()[1];
  EXPECT_DOUBLE_EQ(p["spread"].get<double>(), -0.25) << "a crossed book publishes a negative spread";
}

// When the feed ends by itself, the publisher first applies the row already queued and then
// reports one disconnect. That gives exactly two "connection-status" events: the one from connect,
// then connected:false with a null protocol.
TEST_F(PublisherTest, AFeedThatEndsByItselfReportsDisconnectedOnce) {
  send({row(Side::Bid, 0, 10.0, 100)});
  f.feeds.end_all_feeds();
  // The publisher's task slot finishing marks the end of the session.
  ASSERT_TRUE(lv::test::eventually([&] { return f.state.session_tasks.publisher.lock()->value().finished(); }));
  auto status = f.shell.events_named("connection-status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].payload.dump(), R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})");
  EXPECT_FALSE(f.state.connected.get());
  EXPECT_EQ(f.state.book.lock()->update_count(), 1u) << "the buffered update was applied before the end";
}

// Queues one update, sets the stop flag and fires the ticker, all before the publisher starts.
// With all three ready at its first wait, it must stop without applying the row or publishing.
TEST(DepthPublisher, ShutdownAndAnUpdateReadyTogetherEndWithoutApplying) {
  AppFixture f;
  // The channel has capacity 4, so the single try_send cannot block.
  auto [tx, rx] = lv::rt::make_channel<lv::book::BookUpdate>(4);
  auto [stop_tx, stop_rx] = lv::rt::make_watch(false);
  auto u = row(Side::Bid, 0, 10.0, 100);
  ASSERT_EQ(tx.try_send(u), lv::rt::SendResult::sent);
  stop_tx.send(true);
  f.ticker->fire();
  auto task = lv::gui::start_depth_publisher(f.app, std::move(rx), stop_rx);
  // This call would hang if the publisher kept waiting after stop.
  task.wait_blocking();
  EXPECT_EQ(f.state.book.lock()->update_count(), 0u);
  EXPECT_EQ(f.shell.count("depth-update"), 0u);
}

}  // namespace
