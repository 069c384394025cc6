/*
 * Tests that dispatch turns each relay message into the matching item on one of six feed output
 * queues, and reports delivered, dropped or stop depending on which receiver has gone away. Each
 * case builds fresh Queues and runs dispatch to completion through run_with_deadline on a
 * two-thread runtime. It then drains the queue it expects to be used and checks buffered() is
 * zero, so no message also landed somewhere else. The later tests shrink the queues to one or two
 * slots to force dispatch to wait. They then release it by consuming, resetting the receiver or
 * aborting the task.
 */
#include "relay/codec.hpp"
#include "relay/dispatch.hpp"

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include "feed_queues.hpp"
#include "run_async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using lv::book::BookOperation;
using lv::book::BookUpdate;
using lv::book::Side;
using lv::relay::DispatchResult;
using lv::relay::Message;
using lv::test::run_with_deadline;

// The six queues of one feed, each holding `capacity` items.
struct Queues : lv::test::FeedQueues {
  // Every queue gets the same capacity. The default of 64 is far above what any case here sends,
  // so only the tests that pass 1 or 2 can make a send wait.
  explicit Queues(std::size_t capacity = 64) : FeedQueues(lv::test::QueueCapacities::all(capacity)) {}

  // The total of all six queues. Comparing it with zero after draining proves that nothing reached
  // a queue the case did not look at.
  std::size_t buffered() const {
    return book.size() + trades.size() + volume.size() + company.size() + depth_status.size() + luld.size();
  }
};

// Only the operation code and the side text vary. Position 0, price 187.5, size 300 and the
// exchange are fixed, which is why every expected BookUpdate below repeats them.
lv::relay::Depth depth(std::int32_t operation, std::string side) {
  return {"ABAT", 0, operation, std::move(side), 187.5, 300, "NSDQ"};
}

// try_receive_optional never waits, so this collects exactly what is buffered at the moment of the
// call, in queue order, and stops at the first empty result.
std::vector<BookUpdate> drain(lv::rt::Receiver<BookUpdate>& rx) {
  std::vector<BookUpdate> out;
  while (auto u = rx.try_receive_optional()) out.push_back(std::move(*u));
  return out;
}

// The table pins the conversion. Operation 0 is Insert, 2 is Delete, and any other value (1, 7,
// -1) is Update. Side is Bid only for the exact lower-case text "bid"; "BID", "" and "bid " all
// become Ask.
TEST(Dispatch, DepthBecomesOneBookUpdate) {
  struct Case {
    const char* name;
    std::int32_t operation;
    const char* side;
    BookOperation want_operation;
    Side want_side;
  };
  const Case cases[] = {
      {"insert bid", 0, "bid", BookOperation::Insert, Side::Bid},
      {"1 is update", 1, "bid", BookOperation::Update, Side::Bid},
      {"7 is update", 7, "bid", BookOperation::Update, Side::Bid},
      {"negative is update", -1, "bid", BookOperation::Update, Side::Bid},
      {"2 is delete", 2, "ask", BookOperation::Delete, Side::Ask},
      {"upper-case BID is ask", 0, "BID", BookOperation::Insert, Side::Ask},
      {"empty side is ask", 0, "", BookOperation::Insert, Side::Ask},
      {"bid with a trailing space is ask", 0, "bid ", BookOperation::Insert, Side::Ask},
  };
  // One runtime serves every case, while each case builds its own Queues so that no leftover item
  // carries over.
  lv::rt::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queues q;
    EXPECT_EQ(run_with_deadline(rt, lv::relay::dispatch(depth(c.operation, c.side), q.outputs)),
              DispatchResult::delivered);
    // The update copies the position, moves the exchange text into its second field, and keeps
    // price 187.5 and size 300; the symbol is not carried.
    EXPECT_EQ(drain(q.book), (std::vector<BookUpdate>{{0, "NSDQ", c.want_side, c.want_operation, 187.5, 300}}));
    EXPECT_EQ(q.buffered(), 0u);
  }
}

// Five non-book kinds are each delivered to their own queue without touching the book queue. The
// converted forms drop the symbol: a trade becomes a TradeTick of time, exchange, price and size,
// and RtVolume keeps its two numbers. Contract info is wrapped without the symbol, depth status
// becomes its bare text, and LULD keeps only its two prices.
TEST(Dispatch, EachKindReachesItsOwnQueue) {
  lv::rt::Runtime rt(2);
  Queues q;
  auto send = [&](Message m) { return run_with_deadline(rt, lv::relay::dispatch(std::move(m), q.outputs)); };

  EXPECT_EQ(send(lv::relay::Trade{"ABAT", "09:30:01", 187.52, 100, "ARCA"}), DispatchResult::delivered);
  EXPECT_EQ(send(lv::relay::RtVolume{"ABAT", 0, 187.31}), DispatchResult::delivered);
  EXPECT_EQ(send(lv::relay::ContractInfo{"ABAT", "Abat Inc", "Tech", "Semis"}), DispatchResult::delivered);
  EXPECT_EQ(send(lv::relay::DepthStatus{"ABAT", "limited"}), DispatchResult::delivered);
  EXPECT_EQ(send(lv::relay::Luld{"ABAT", 196.85, 178.15, "A"}), DispatchResult::delivered);
  EXPECT_EQ(q.book.size(), 0u);

  EXPECT_EQ(q.trades.try_receive_optional(), (lv::book::TradeTick{"09:30:01", "ARCA", 187.52, 100}));
  EXPECT_EQ(q.volume.try_receive_optional(), (lv::book::VolumeUpdate{0, 187.31}));
  EXPECT_EQ(q.company.try_receive_optional(),
            lv::book::CompanyInfoMessage(lv::book::CompanyInfo{"Abat Inc", "Tech", "Semis"}));
  EXPECT_EQ(q.depth_status.try_receive_optional(), std::string("limited"));
  EXPECT_EQ(q.luld.try_receive_optional(), (lv::book::LuldBand{196.85, 178.15}));
  EXPECT_EQ(q.buffered(), 0u);
}

// Bids then asks, each in array order; the side comes from each row's own text, not from the array it is in.
TEST(Dispatch, SnapshotRowsAreInsertsInOrder) {
  lv::rt::Runtime rt(2);
  Queues q;
  // Every snapshot row becomes an Insert with its position, price, size and exchange copied; an
  // empty exchange stays empty.
  lv::relay::Snapshot s{"ABAT",
                        {{0, "bid", 187.5, 300, "NSDQ"}, {1, "ask", 187.4, 200, ""}},
                        {{0, "ask", 187.6, 100, "ARCA"}, {1, "bid", 188.0, 50, "IEX"}}};
  EXPECT_EQ(run_with_deadline(rt, lv::relay::dispatch(s, q.outputs)), DispatchResult::delivered);
  EXPECT_EQ(drain(q.book), (std::vector<BookUpdate>{{0, "NSDQ", Side::Bid, BookOperation::Insert, 187.5, 300},
                                                    {1, "", Side::Ask, BookOperation::Insert, 187.4, 200},
                                                    {0, "ARCA", Side::Ask, BookOperation::Insert, 187.6, 100},
                                                    {1, "IEX", Side::Bid, BookOperation::Insert, 188.0, 50}}));
}

// Which gone receiver ends the connection: book, trades, volume and LULD do; company info and depth status
// do not. An unset sending end counts as gone.
TEST(Dispatch, GoneReceivers) {
  // lose runs before dispatch and either resets a receiver or replaces the sending end in outputs
  // with a default-constructed one.
  struct Case {
    const char* name;
    std::function<void(Queues&)> lose;
    Message message;
    DispatchResult want;
  };
  // A depth into a gone book asks to stop, but a snapshot into the same gone book only reports
  // dropped. An empty snapshot sends no row, so it is delivered even with the book gone. Losing a
  // queue that the message does not use changes nothing.
  const Case cases[] = {
      {"book", [](Queues& q) { q.book.reset(); }, depth(0, "bid"), DispatchResult::stop},
      {"trades", [](Queues& q) { q.trades.reset(); }, lv::relay::Trade{"A", "t", 1, 1, ""}, DispatchResult::stop},
      {"volume", [](Queues& q) { q.volume.reset(); }, lv::relay::RtVolume{"A", 1, 1}, DispatchResult::stop},
      {"luld", [](Queues& q) { q.luld.reset(); }, lv::relay::Luld{"A", 2, 1, {}}, DispatchResult::stop},
      {"unset book sender", [](Queues& q) { q.outputs.book = {}; }, depth(2, "ask"), DispatchResult::stop},
      {"company", [](Queues& q) { q.company.reset(); }, lv::relay::ContractInfo{"A", "n", "i", "c"},
       DispatchResult::dropped},
      {"depth status", [](Queues& q) { q.depth_status.reset(); }, lv::relay::DepthStatus{"A", "m"},
       DispatchResult::dropped},
      {"unset company sender", [](Queues& q) { q.outputs.company = {}; }, lv::relay::ContractInfo{"A", "", "", ""},
       DispatchResult::dropped},
      {"snapshot into a gone book", [](Queues& q) { q.book.reset(); },
       lv::relay::Snapshot{"A", {{0, "bid", 1, 1, ""}}, {}}, DispatchResult::dropped},
      {"empty snapshot needs no book", [](Queues& q) { q.book.reset(); }, lv::relay::Snapshot{"A", {}, {}},
       DispatchResult::delivered},
      {"another queue's loss does not matter", [](Queues& q) { q.luld.reset(); }, depth(0, "bid"),
       DispatchResult::delivered},
  };
  lv::rt::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queues q;
    c.lose(q);
    EXPECT_EQ(run_with_deadline(rt, lv::relay::dispatch(c.message, q.outputs)), c.want);
  }
}

// A send into a full queue waits for room, and the message is delivered once the consumer takes one.
TEST(Dispatch, FullQueueMakesDispatchWait) {
  lv::rt::Runtime rt(2);
  Queues q(1);
  ASSERT_EQ(run_with_deadline(rt, lv::relay::dispatch(depth(0, "bid"), q.outputs)), DispatchResult::delivered);

  // -1 serves as the "not yet returned" marker, checked while the second send is parked.
  std::atomic<int> result{-1};
  // The coroutine holds q.outputs and result by reference. Both are locals that stay alive until
  // after the task is seen finished.
  auto task = lv::rt::spawn(rt.executor(),
                            [](lv::feed::FeedOutputs& out, std::atomic<int>& result) -> asio::awaitable<void> {
                              Message m = depth(2, "ask");
                              result = static_cast<int>(co_await lv::relay::dispatch(std::move(m), out));
                            }(q.outputs, result));

  // One parked sender shows the dispatch is suspended, waiting for room. The unchanged result
  // shows it has not returned early.
  ASSERT_TRUE(lv::test::eventually([&] { return q.book.parked_senders() == 1; }));
  EXPECT_EQ(result.load(), -1);
  // Taking the first item frees the only slot, which is what lets the parked send complete with
  // the Delete.
  auto first = q.book.try_receive_optional();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->operation, BookOperation::Insert);

  ASSERT_TRUE(lv::test::eventually([&] { return task.finished(); }));
  EXPECT_EQ(result.load(), static_cast<int>(DispatchResult::delivered));
  auto second = q.book.try_receive_optional();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->operation, BookOperation::Delete);
}

// The consumer goes away while a long snapshot is blocked on a full queue: the rest of the snapshot is dropped,
// dispatch returns without hanging, and the rows already taken arrived in order.
TEST(Dispatch, SnapshotStopsAtTheFirstFailedRow) {
  // Two slots against ten bid rows: dispatch fills both slots and then waits with most of the
  // snapshot unsent.
  lv::rt::Runtime rt(2);
  Queues q(2);
  lv::relay::Snapshot s{"ABAT", {}, {}};
  for (int i = 0; i < 10; ++i) s.bids.push_back({i, "bid", 100.0 - i, 10 + i, "X"});

  std::atomic<int> result{-1};
  auto task = lv::rt::spawn(
      rt.executor(),
      [](lv::relay::Snapshot s, lv::feed::FeedOutputs& out, std::atomic<int>& result) -> asio::awaitable<void> {
        result = static_cast<int>(co_await lv::relay::dispatch(std::move(s), out));
      }(s, q.outputs, result));

  std::vector<std::int32_t> taken;
  // Each round waits for the queue to be full again before taking one. Rows 0, 1 and 2 are taken
  // this way, and rows 3 and 4 refill the queue.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(lv::test::eventually([&] { return q.book.size() == 2; }));
    taken.push_back(q.book.try_receive_optional()->position);
  }
  // With rows 3 and 4 queued, dispatch is waiting to place row 5. Resetting the receiver there
  // makes that send fail, and the remaining rows are never sent.
  ASSERT_TRUE(lv::test::eventually([&] { return q.book.size() == 2; }));
  q.book.reset();

  ASSERT_TRUE(lv::test::eventually([&] { return task.finished(); }));
  EXPECT_EQ(result.load(), static_cast<int>(DispatchResult::dropped));
  EXPECT_EQ(taken, (std::vector<std::int32_t>{0, 1, 2}));
  // The next depth message finds the book gone and asks to close.
  EXPECT_EQ(run_with_deadline(rt, lv::relay::dispatch(depth(0, "bid"), q.outputs)), DispatchResult::stop);
}

// Aborting the owner of a dispatch blocked on a full queue ends it promptly.
TEST(Dispatch, AbortWhileBlockedEndsTheTask) {
  lv::rt::Runtime rt(2);
  // One slot, filled by this first dispatch, so the task's send of the same depth must wait.
  Queues q(1);
  ASSERT_EQ(run_with_deadline(rt, lv::relay::dispatch(depth(0, "bid"), q.outputs)), DispatchResult::delivered);
  std::atomic<bool> started{false};
  auto task = lv::rt::spawn(
      rt.executor(),
      [](lv::feed::FeedOutputs& out, std::atomic<bool>& started) -> asio::awaitable<void> {
        // Set before dispatch, so the test only aborts a coroutine that has begun running.
        started = true;
        Message m = depth(0, "bid");
        co_await lv::relay::dispatch(std::move(m), out);
      }(q.outputs, started),
      "blocked dispatch");
  ASSERT_TRUE(lv::test::eventually([&] { return started.load(); }));
  task.abort();
  ASSERT_TRUE(lv::test::eventually([&] { return task.finished(); }));
  // The aborted send added nothing: the queue still holds only the first message.
  EXPECT_EQ(q.book.size(), 1u);
}

}  // namespace
