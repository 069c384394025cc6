/*
 * Tests the lv::rt building blocks: a bounded channel with copyable senders and one receiver, task
 * handles with abort and join, a watch value, an async mutex, first_ready over several sources,
 * and a grid-aligned timer. Coroutines run on a Runtime and are driven either by
 * run_with_deadline, by co_spawn with a future, or by a TaskHandle's wait_blocking. Before a step
 * that depends on a coroutine being suspended, tests poll the parked-waiter counts with
 * eventually, so the step runs only once the wait really exists.
 */
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"

#include "run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lv::rt::make_channel;
using lv::rt::Receiver;
using lv::rt::Sender;
using lv::test::run_with_deadline;

namespace {

// Sends count consecutive values starting at from, each send waiting while the queue is full; the
// Sender is taken by value, so this copy is dropped when the coroutine ends and counts toward
// closing the channel.
asio::awaitable<void> produce(Sender<int> tx, int from, int count) {
  for (int i = 0; i < count; ++i) co_await tx.send(from + i);
}

// Collects values until receive yields an empty optional, which happens only once every sender is
// gone and the buffer is drained.
asio::awaitable<std::vector<int>> drain(Receiver<int>& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.receive()) got.push_back(*v);
  co_return got;
}

TEST(Channel, FourProducersOnTwoThreadsDeliverEveryElementInPerProducerOrder) {
  lv::rt::Runtime rt(2);
  auto [tx, rx] = make_channel<int>(8);
  // Producer p sends p*20000 up to p*20000+19999, so v / per recovers the producer and each
  // producer's values must arrive strictly increasing.
  constexpr int per = 20000;
  for (int p = 0; p < 4; ++p) lv::rt::spawn(rt.executor(), produce(tx, p * per, per));
  // Drops the test's own sender; without this the channel never closes and drain never returns.
  tx.reset();
  auto got = run_with_deadline(rt, drain(rx));
  ASSERT_EQ(got.size(), 4u * per);
  std::vector<int> last(4, -1);
  for (int v : got) {
    int p = v / per;
    EXPECT_GT(v, last[p]);
    last[p] = v;
  }
}

TEST(Channel, CapacityIsExactAndAFullQueueMakesTheSenderWait) {
  lv::rt::Runtime rt(2);
  auto [tx, rx] = make_channel<int>(3);
  for (int i = 0; i < 3; ++i) {
    int v = i;
    ASSERT_EQ(tx.try_send(v), lv::rt::SendResult::sent);
  }
  int extra = 99;
  // A failed try_send leaves its argument untouched, which the check on extra confirms.
  EXPECT_EQ(tx.try_send(extra), lv::rt::SendResult::full);
  EXPECT_EQ(extra, 99);

  std::atomic<bool> sent{false};
  auto blocked = lv::rt::spawn(rt.executor(), [](Sender<int> tx, std::atomic<bool>& sent) -> asio::awaitable<void> {
    co_await tx.send(3);
    sent = true;
  }(tx, sent));
  // The spawned send must be parked for room before a place is freed, or the test would not
  // exercise the wake-up.
  ASSERT_TRUE(lv::test::eventually([&] { return rx.parked_senders() == 1; }));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.size(), 3u);

  int v = -1;
  ASSERT_EQ(rx.try_receive(v), Receiver<int>::Status::value);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(lv::test::eventually([&] { return sent.load(); }));
  // Size is 3 again: the two old values plus the parked sender's 3, moved in once a place was
  // free.
  EXPECT_EQ(rx.size(), 3u);
  blocked.wait_blocking();
}

TEST(Channel, ClosedOnlyAfterBufferedElementsWhenEverySenderIsGone) {
  // Two senders share the channel; it reports closed only after both are gone and both buffered
  // values have been taken.
  auto [tx, rx] = make_channel<int>(4);
  auto tx2 = tx;
  int a = 1, b = 2;
  tx.try_send(a);
  tx2.try_send(b);
  tx.reset();
  int v;
  EXPECT_EQ(rx.try_receive(v), Receiver<int>::Status::value);
  EXPECT_EQ(rx.try_receive(v), Receiver<int>::Status::value);
  EXPECT_EQ(rx.try_receive(v), Receiver<int>::Status::empty) << "one sender is still alive";
  tx2.reset();
  EXPECT_EQ(rx.try_receive(v), Receiver<int>::Status::closed);
}

TEST(Channel, SendFailsOnlyOnceTheReceiverIsGoneAndWakesBlockedSenders) {
  lv::rt::Runtime rt(2);
  // Capacity 1 and one value already queued, so the co_spawned send below must park.
  auto [tx, rx] = make_channel<int>(1);
  int a = 1;
  ASSERT_EQ(tx.try_send(a), lv::rt::SendResult::sent);
  auto fut =
      asio::co_spawn(asio::make_strand(rt.executor()), tx.send(2), asio::use_future);  // waits: queue is full
  ASSERT_TRUE(lv::test::eventually([&] { return rx.parked_senders() == 1; }));
  rx.reset();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  // send yields false when the receiver is dropped while it waits, and try_send afterwards reports
  // closed.
  EXPECT_FALSE(fut.get());
  int b = 3;
  EXPECT_EQ(tx.try_send(b), lv::rt::SendResult::closed);
}

TEST(Channel, WaitingReceiverIsWokenByTheLastSenderGoing) {
  lv::rt::Runtime rt(2);
  auto [tx, rx] = make_channel<int>(2);
  // receive yields an optional; with no values and the only sender dropped it wakes with an empty
  // one.
  auto fut = asio::co_spawn(asio::make_strand(rt.executor()), rx.receive(), asio::use_future);
  ASSERT_TRUE(lv::test::eventually([&] { return rx.parked_receivers() == 1; }));
  tx.reset();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(fut.get().has_value());
}

// A receiver taking everything at once: buffered elements first, then the values of senders parked for room, in
// the order they parked; a limit cuts the batch and leaves the rest in order for the next one.
TEST(Channel, TakingAllAtOnceKeepsOrderAndLetsParkedSendersIn) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int buffered;
    int parked;  // senders waiting for room, each with one value
    std::size_t max;
    std::vector<int> expect;
    std::size_t left;  // still buffered afterwards
  } cases[] = {
      {"everything buffered", 4, 3, 0, 100, {0, 1, 2}, 0},
      {"full queue and two parked senders", 2, 2, 2, 100, {0, 1, 2, 3}, 0},
      {"a limit inside the buffered part", 4, 4, 0, 2, {0, 1}, 2},
      {"a limit that lets both parked senders in", 2, 2, 2, 3, {0, 1, 2}, 1},
  };
  for (const auto& c : cases) {
    // A fresh single-thread runtime and channel per case, so no case sees another's parked
    // senders.
    lv::rt::Runtime rt(1);
    auto [tx, rx] = make_channel<int>(c.capacity);
    for (int i = 0; i < c.buffered; ++i) {
      int v = i;
      ASSERT_EQ(tx.try_send(v), lv::rt::SendResult::sent) << c.name;
    }
    std::vector<lv::rt::TaskHandle> senders;
    // Senders are spawned one at a time and each is awaited until parked, which fixes the parking
    // order the expected output relies on.
    for (int i = 0; i < c.parked; ++i) {
      senders.push_back(lv::rt::spawn(rt.executor(), produce(tx, c.buffered + i, 1)));
      ASSERT_TRUE(lv::test::eventually([&] { return rx.parked_senders() == static_cast<std::size_t>(i + 1); }))
          << c.name;
    }
    std::vector<int> got;
    EXPECT_EQ(rx.try_receive_all(got, c.max), Receiver<int>::Status::value) << c.name;
    EXPECT_EQ(got, c.expect) << c.name;
    EXPECT_EQ(rx.size(), c.left) << c.name;
    std::vector<int> rest;
    // A second batch without a limit takes the rest; together the two batches must be 0 up to
    // buffered+parked-1 in order.
    rx.try_receive_all(rest);
    got.insert(got.end(), rest.begin(), rest.end());
    std::vector<int> all(static_cast<std::size_t>(c.buffered + c.parked));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    EXPECT_EQ(got, all) << c.name << ": lost or reordered across two batches";
    // Each sender is joined so its coroutine has finished before the case's runtime is destroyed.
    for (auto& s : senders) run_with_deadline(rt, s.join());
  }
}

TEST(Channel, TakingAllFromAnEmptyQueueSaysEmptyThenClosed) {
  auto [tx, rx] = make_channel<int>(2);
  std::vector<int> got;
  // empty means no values but a sender alive; closed comes only after the buffered 7 has been
  // taken with every sender gone.
  EXPECT_EQ(rx.try_receive_all(got), Receiver<int>::Status::empty);
  int v = 7;
  tx.try_send(v);
  tx.reset();
  EXPECT_EQ(rx.try_receive_all(got), Receiver<int>::Status::value) << "buffered elements outlive the sender";
  EXPECT_EQ(rx.try_receive_all(got), Receiver<int>::Status::closed);
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Task, AbortReachesTheAwaitedOperationAndJoinWaitsForTheEnd) {
  lv::rt::Runtime rt(2);
  std::atomic<int> stage{0};
  // tx lives until the end of the test, so the receive below can end only through the abort.
  auto [tx, rx] = make_channel<int>(1);
  auto body = [](Receiver<int> rx, std::atomic<int>& stage) -> asio::awaitable<void> {
    stage = 1;
    struct OnExit {
      std::atomic<int>& s;
      // Runs when the coroutine frame is destroyed, so stage 2 shows the aborted task unwound
      // rather than being left suspended.
      ~OnExit() { s = 2; }
    } on_exit{stage};
    co_await rx.receive();  // never satisfied: the sender is kept alive below
    stage = 3;
  };
  auto h = lv::rt::spawn(rt.executor(), body(std::move(rx), stage));
  ASSERT_TRUE(lv::test::eventually([&] { return stage.load() == 1; }));
  EXPECT_FALSE(h.finished());
  run_with_deadline(rt, h.abort_and_join());
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(stage.load(), 2);
  h.abort();  // harmless after the end
  run_with_deadline(rt, h.join());
}

TEST(Task, AbortOfASleepingTaskAndOfAFinishedTask) {
  lv::rt::Runtime rt(2);
  // An hour's sleep and a task that finishes at once: abort must end the first and be a no-op on
  // the second.
  auto sleeper = lv::rt::spawn(rt.executor(), lv::rt::sleep_for(1h));
  auto quick = lv::rt::spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; }());
  quick.wait_blocking();
  // An hour's sleep ends within run_with_deadline's bound only through the abort.
  run_with_deadline(rt, sleeper.abort_and_join());
  EXPECT_TRUE(sleeper.finished());
  run_with_deadline(rt, quick.abort_and_join());
}

TEST(Watch, CurrentValueChangesAndSenderGone) {
  lv::rt::Runtime rt(2);
  // The watch starts at false with no change pending; changed() waits for a send and borrow()
  // reads the current value.
  auto [tx, rx] = lv::rt::make_watch(false);
  EXPECT_FALSE(rx.borrow());
  EXPECT_FALSE(rx.has_changed());
  auto waiter = asio::co_spawn(
      asio::make_strand(rt.executor()),
      [](lv::rt::ShutdownReceiver rx) -> asio::awaitable<std::pair<bool, bool>> {
        bool ok = co_await rx.changed();
        co_return std::pair{ok, rx.borrow()};
      }(rx),
      asio::use_future);
  // The waiter must be parked before the send, and parked_receivers reads 0 right after send
  // returns.
  ASSERT_TRUE(lv::test::eventually([&] { return tx.parked_receivers() == 1; }));
  tx.send(true);
  EXPECT_EQ(tx.parked_receivers(), 0u);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), (std::pair{true, true}));

  // Two sends before a wait are one change; then the sender going away ends every wait.
  auto rx2 = tx.subscribe();
  tx.send(false);
  tx.send(true);
  EXPECT_TRUE(run_with_deadline(rt, rx2.changed()));
  tx.reset();
  EXPECT_FALSE(run_with_deadline(rt, rx2.changed()));
  EXPECT_TRUE(rx2.borrow());
}

TEST(AsyncMutex, SerialisesHoldersAcrossAwaitsOnTwoThreads) {
  lv::rt::Runtime rt(2);
  lv::rt::AsyncMutex m;
  // Plain ints shared across two threads, protected only by the mutex; 8 tasks times 50 rounds
  // gives 400.
  int inside = 0, max_inside = 0, total = 0;
  std::vector<lv::rt::TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(
        lv::rt::spawn(rt.executor(),
                      [](lv::rt::AsyncMutex& m, int& inside, int& max_inside, int& total) -> asio::awaitable<void> {
                        for (int k = 0; k < 50; ++k) {
                          auto lock = co_await m.lock();
                          max_inside = std::max(max_inside, ++inside);
                          // Sleeping while holding the lock forces a suspension inside it, so
                          // max_inside of 1 shows no other task got in meanwhile.
                          co_await lv::rt::sleep_for(10us);
                          ++total;
                          --inside;
                        }
                      }(m, inside, max_inside, total)));
  }
  for (auto& t : tasks) t.wait_blocking();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 400);
}

TEST(AsyncMutex, CancelledWaitDoesNotTakeTheLock) {
  lv::rt::Runtime rt(2);
  lv::rt::AsyncMutex m;
  // try_lock yields an optional guard; holding it forces the spawned lock below to park.
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  auto waiter = lv::rt::spawn(
      rt.executor(), [](lv::rt::AsyncMutex& m) -> asio::awaitable<void> { auto l = co_await m.lock(); }(m));
  ASSERT_TRUE(lv::test::eventually([&] { return m.parked_lockers() == 1; }));
  run_with_deadline(rt, waiter.abort_and_join());
  EXPECT_EQ(m.parked_lockers(), 0u) << "the cancelled wait stayed in line";
  // Releasing the only guard must leave the lock free, showing the cancelled waiter was not handed
  // it.
  held.reset();
  EXPECT_TRUE(m.try_lock().has_value());
}

// Sources for first_ready in the order the publisher serves them: shutdown, data, timer.
asio::awaitable<std::vector<std::string>> serve_in_priority(lv::rt::ShutdownReceiver& srx, Receiver<int>& rx,
                                                            lv::rt::ManualTicker& ticker) {
  std::vector<std::string> seen;
  for (;;) {
    // first_ready yields the index of a ready source, preferring the earlier argument when several
    // are ready, and does not consume anything itself.
    auto which = co_await lv::rt::first_ready(srx, rx, ticker);
    if (which == 0) {
      // The watch change is consumed here; a false value is recorded as "noop" and serving
      // continues.
      co_await srx.changed();
      seen.push_back(srx.borrow() ? "stop" : "noop");
      if (srx.borrow()) co_return seen;
    } else if (which == 1) {
      int v;
      // The data branch takes at most one value per wake-up, so each queued value costs one
      // first_ready.
      if (rx.try_receive(v) == Receiver<int>::Status::value) seen.push_back(std::to_string(v));
    } else {
      ticker.consume();
      seen.push_back("tick");
    }
  }
}

TEST(FirstReady, ServesTheHighestPriorityReadySourceAndLosesNothing) {
  struct Case {
    const char* name;
    bool stop_ready_at_start;
    std::vector<std::string> expect;
    std::size_t left_queued;
  } cases[] = {
      {"data before timer, then a later stop", false, {"0", "1", "2", "tick", "stop"}, 0},
      {"stop, data and timer ready together: stop wins and the data stays", true, {"stop"}, 3},
  };
  for (auto& c : cases) {
    lv::rt::Runtime rt(2);
    auto [stx, srx] = lv::rt::make_watch(false);
    auto [tx, rx] = make_channel<int>(16);
    lv::rt::ManualTicker ticker;
    for (int i = 0; i < 3; ++i) {
      int v = i;
      tx.try_send(v);
    }
    // Fires the ticker before the coroutine starts, so its tick competes with the queued data from
    // the first round.
    ticker.fire();
    if (c.stop_ready_at_start) stx.send(true);
    auto fut =
        asio::co_spawn(asio::make_strand(rt.executor()), serve_in_priority(srx, rx, ticker), asio::use_future);
    if (!c.stop_ready_at_start) {
      ASSERT_TRUE(lv::test::eventually([&] { return !ticker.ready(); })) << c.name;
      stx.send(true);
    }
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(fut.get(), c.expect) << c.name;
    EXPECT_EQ(rx.size(), c.left_queued) << c.name;
  }
}

TEST(FirstReady, RacingWaitsNeverDropAnElementUnderLoad) {
  lv::rt::Runtime rt(2);
  auto [tx_a, rx_a] = make_channel<int>(4);
  auto [tx_b, rx_b] = make_channel<int>(4);
  constexpr int n = 20000;
  // Two producers send 0..19999 and 20000..39999 through four-place queues, so first_ready races
  // often; the sum of 0..39999 is 40000*39999/2 = 799980000.
  lv::rt::spawn(rt.executor(), produce(tx_a, 0, n));
  lv::rt::spawn(rt.executor(), produce(tx_b, n, n));
  tx_a.reset();
  tx_b.reset();
  auto body = [](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<long> {
    long sum = 0;
    bool a_open = true, b_open = true;
    lv::rt::ManualTicker never;
    while (a_open || b_open) {
      int v;
      if (a_open && b_open) {
        // A won race may still find the queue empty, which is simply skipped; closed marks that
        // source done.
        auto which = co_await lv::rt::first_ready(a, b);
        auto& r = which == 0 ? a : b;
        auto st = r.try_receive(v);
        if (st == Receiver<int>::Status::value)
          sum += v;
        else if (st == Receiver<int>::Status::closed)
          (which == 0 ? a_open : b_open) = false;
      } else {
        // Once one source is closed, the other is drained with a plain receive.
        auto& r = a_open ? a : b;
        if (auto x = co_await r.receive())
          sum += *x;
        else
          (a_open ? a_open : b_open) = false;
      }
    }
    co_return sum;
  };
  long sum = run_with_deadline(rt, body(rx_a, rx_b));
  EXPECT_EQ(sum, static_cast<long>(2 * n) * (2 * n - 1) / 2);
}

TEST(FirstReady, AbortingAWaitIsAPlainCancellation) {
  lv::rt::Runtime rt(2);
  auto [tx_a, rx_a] = make_channel<int>(1);
  auto [tx_b, rx_b] = make_channel<int>(1);
  std::atomic<bool> plain_abort{false};
  auto h = lv::rt::spawn(rt.executor(),
                         [](Receiver<int>& a, Receiver<int>& b, std::atomic<bool>& plain) -> asio::awaitable<void> {
                           try {
                             co_await lv::rt::first_ready(a, b);
                           } catch (const boost::system::system_error& e) {
                             // The abort must surface as operation_aborted and is rethrown so the
                             // task ends as cancelled.
                             plain = e.code() == asio::error::operation_aborted;
                             throw;
                           }
                         }(rx_a, rx_b, plain_abort));
  ASSERT_TRUE(lv::test::eventually([&] { return rx_a.parked_receivers() == 1 && rx_b.parked_receivers() == 1; }));
  run_with_deadline(rt, h.abort_and_join());
  EXPECT_TRUE(plain_abort.load());
  // Cancelling first_ready must withdraw the wait from both receivers, not just the one that would
  // have won.
  EXPECT_EQ(rx_a.parked_receivers() + rx_b.parked_receivers(), 0u) << "a cancelled branch stayed parked";
}

TEST(GridTimer, NextGridPointSkipsMissedFirings) {
  using lv::rt::Clock;
  auto t0 = Clock::time_point{} + 1s;
  auto p = std::chrono::milliseconds(100);
  struct Case {
    const char* name;
    Clock::duration now;
    Clock::duration expect;
  } cases[] = {
      {"just after start", 1ms, 100ms},
      {"exactly on a grid point", 100ms, 200ms},
      {"late by three periods", 350ms, 400ms},
      {"far behind", 10'001ms, 10'100ms},
  };
  for (auto& c : cases) EXPECT_EQ(lv::rt::next_grid_point(t0, p, t0 + c.now) - t0, c.expect) << c.name;
}

// Judged against the timer's own grid (next()), never against how soon a loaded machine resumes the coroutine.
TEST(GridTimer, FiresAtOnceThenOnTheGridWithoutBunching) {
  using lv::rt::Clock;
  struct Seen {
    bool ready_at_start = false;
    Clock::time_point first_grid, second_woke;
    bool overdue_ready = false;
    Clock::time_point before_overdue_consume, after_overdue_consume, after_overdue, third_woke;
  };
  lv::rt::Runtime rt(2);
  auto body = []() -> asio::awaitable<Seen> {
    Seen seen;
    lv::rt::GridTimer timer(co_await asio::this_coro::executor, 50ms);
    // A new timer has a tick due at once; consume takes it and next() then gives the following
    // grid point.
    seen.ready_at_start = timer.ready();
    co_await timer.wait_ready();
    timer.consume();
    seen.first_grid = timer.next();
    co_await timer.wait_ready();
    seen.second_woke = Clock::now();
    timer.consume();
    // Blocks the runtime thread itself rather than suspending, so the timer falls more than three
    // 50 ms periods behind.
    std::this_thread::sleep_for(170ms);  // a stall: the consumer falls behind by more than three periods
    seen.overdue_ready = timer.ready();
    co_await timer.wait_ready();
    seen.before_overdue_consume = Clock::now();
    timer.consume();
    seen.after_overdue_consume = Clock::now();
    seen.after_overdue = timer.next();
    co_await timer.wait_ready();
    seen.third_woke = Clock::now();
    co_return seen;
  };
  auto seen = run_with_deadline(rt, body());
  EXPECT_TRUE(seen.ready_at_start) << "the first tick is due at once";
  EXPECT_GE(seen.second_woke, seen.first_grid);
  EXPECT_TRUE(seen.overdue_ready) << "the overdue tick is due at once after the stall";
  // The missed grid points are not replayed: the next tick is the first grid point after the overdue one was
  // taken, and no sooner.
  EXPECT_GT(seen.after_overdue, seen.before_overdue_consume) << "missed firings were replayed";
  EXPECT_LE(seen.after_overdue, seen.after_overdue_consume + 50ms);
  // The next point must lie after the overdue tick was consumed, within one period of it and a
  // whole number of periods from the first grid point.
  EXPECT_EQ((seen.after_overdue - seen.first_grid) % 50ms, Clock::duration::zero()) << "off the grid";
  EXPECT_GE(seen.third_woke, seen.after_overdue);
}

// The grid timer keeps its timer running when a wait on it loses a race, so a consumer woken by another source
// over and over within one period still gets its tick, on the grid.
TEST(GridTimer, WaitsLostToAnotherSourceDoNotDelayOrLoseTheTick) {
  using lv::rt::Clock;
  // One runtime thread runs the body, while the feeder is a separate OS thread using only
  // try_send.
  lv::rt::Runtime rt(1);
  auto [tx, rx] = make_channel<int>(1);
  auto body = [](Receiver<int>& rx) -> asio::awaitable<std::pair<int, bool>> {
    lv::rt::GridTimer timer(co_await asio::this_coro::executor, 200ms);
    timer.consume();  // the tick due at once is taken; the next one is a period away
    const auto due = timer.next();
    int items = 0;
    for (;;) {
      // The timer is listed first, so it wins whenever its tick is due; items counts the rounds
      // the channel won first.
      auto which = co_await lv::rt::first_ready(timer, rx);
      if (which == 0) co_return std::pair{items, Clock::now() >= due};
      int v;
      if (rx.try_receive(v) == Receiver<int>::Status::value) ++items;
    }
  };
  // Feeds until the tick has come: on a busy machine the tick may come first, and then nobody takes from the
  // one-place queue again.
  std::atomic<bool> ticked{false};
  // Sends up to 50 values about 1 ms apart, each waiting for the single place to free, and gives
  // up as soon as the tick has been seen.
  auto feeder = std::thread([tx = std::move(tx), &ticked]() mutable {
    for (int i = 0; i < 50 && !ticked; ++i) {
      int v = i;
      while (!ticked && tx.try_send(v) == lv::rt::SendResult::full) std::this_thread::yield();
      std::this_thread::sleep_for(1ms);
    }
  });
  auto [items, on_grid] = run_with_deadline(rt, body(rx));
  // Set after the body returns so the feeder's loops end and join cannot hang.
  ticked = true;
  feeder.join();
  EXPECT_GT(items, 0) << "the other source never won a race";
  EXPECT_TRUE(on_grid) << "the tick came before its grid point";
}

}  // namespace
