/*
 * Checks RowTracker, which remembers the book rows each connection has written. At the first
 * snapshot after a reconnect, record() returns Delete updates for rows of earlier connections that
 * the snapshot does not restate. Each case feeds a list of steps to one fresh tracker: a step may
 * call new_connection() first, and must then get exactly the listed deletes back from record().
 * The helpers build depth and snapshot messages for one symbol and reduce a record() result to
 * sorted (side, position) keys.
 */
#include "relay/row_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace lv::relay {
namespace {

using book::Side;

// Every row is priced at 100 with no exchange; operation defaults to 0 and any other value is
// passed through unchanged.
Message depth(std::int32_t position, std::string side, std::int64_t size, std::int32_t operation = 0) {
  return Depth{"ABAT", position, operation, std::move(side), 100.0, size, ""};
}

// All rows of one snapshot share the size given, so a size of 0 builds a snapshot whose rows all
// stand empty; each pair's side string picks the bids or the asks list.
Message snapshot(std::vector<std::pair<std::int32_t, std::string>> rows, std::int64_t size = 10) {
  Snapshot s;
  s.symbol = "ABAT";
  for (auto& [position, side] : rows)
    (side == "bid" ? s.bids : s.asks).push_back({position, side, 100.0, size, ""});
  return s;
}

// The (side, position) pairs of the Deletes a record() returned, sorted; asks after bids.
using Keys = std::vector<std::pair<Side, std::int32_t>>;
Keys keys(const std::vector<book::BookUpdate>& deletes) {
  Keys k;
  for (const auto& d : deletes) {
    EXPECT_EQ(d.operation, book::BookOperation::Delete);
    k.emplace_back(d.side, d.position);
  }
  // Sorting makes the comparison independent of the order in which record() emits its deletes.
  std::sort(k.begin(), k.end());
  return k;
}

struct Step {
  bool reconnect = false;  // new_connection() before the message
  Message message;
  Keys deletes;  // what record() must return for it
};

TEST(RowTracker, ClearsOnlyRowsOfEarlierConnectionsAtTheFirstSnapshot) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the fourth case bid rows 1, 2 and 3 are written, then row 1 is removed with operation 2 and
  // row 2 is set to size 0, so the empty snapshot after the reconnect deletes only bid 3. In the
  // fifth case the reconnect comes before ask 1 is rewritten, which makes ask 1 the new
  // connection's row and leaves only ask 2 to delete.
  const Case cases[] = {
      {"the first connection's snapshot clears nothing",
       {{true, depth(7, "bid", 5), {}}, {false, snapshot({{0, "bid"}}), {}}}},
      {"rows the new snapshot leaves out are deleted, rows it inserts stay",
       {{true, snapshot({{0, "bid"}, {1, "bid"}, {2, "bid"}, {0, "ask"}, {1, "ask"}}), {}},
        {true, snapshot({{0, "bid"}, {0, "ask"}}), {{Side::Bid, 1}, {Side::Bid, 2}, {Side::Ask, 1}}}}},
      {"a second snapshot on the same connection clears nothing",
       {{true, snapshot({{0, "bid"}, {1, "bid"}}), {}},
        {true, snapshot({{0, "bid"}}), {{Side::Bid, 1}}},
        {false, depth(4, "ask", 1), {}},
        {false, snapshot({}), {}}}},
      {"rows already removed by Delete or a zero size are not deleted again",
       {{true, depth(1, "bid", 5), {}},
        {false, depth(2, "bid", 5), {}},
        {false, depth(3, "bid", 5), {}},
        {false, depth(1, "bid", 5, 2), {}},
        {false, depth(2, "bid", 0, 1), {}},
        {true, snapshot({}), {{Side::Bid, 3}}}}},
      {"a row written by the new connection before its snapshot is its own",
       {{true, depth(1, "ask", 5), {}},
        {false, depth(2, "ask", 5), {}},
        {true, depth(1, "ask", 6, 1), {}},
        {false, snapshot({}), {{Side::Ask, 2}}}}},
      {"bid and ask rows at the same position are different rows",
       {{true, depth(3, "bid", 5), {}},
        {false, depth(3, "ask", 5), {}},
        {true, snapshot({{3, "ask"}}), {{Side::Bid, 3}}}}},
      {"rows of every earlier connection wait for a connection with a snapshot",
       {{true, depth(1, "bid", 5), {}},
        {true, depth(2, "bid", 5), {}},
        {true, snapshot({{9, "bid"}}), {{Side::Bid, 1}, {Side::Bid, 2}}}}},
      {"a snapshot row of size 0 leaves nothing standing",
       {{true, snapshot({{0, "bid"}}, 0), {}}, {true, snapshot({}), {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker per case keeps rows from leaking between cases; the two SCOPED_TRACE calls
    // name the case and step in any failure.
    RowTracker tracker;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& step = c.steps[i];
      if (step.reconnect) tracker.new_connection();
      EXPECT_EQ(keys(tracker.record(step.message)), step.deletes);
    }
  }
}

TEST(RowTracker, TracksNegativeAndLargePositionsAsTheyAre) {
  RowTracker tracker;
  tracker.new_connection();
  tracker.record(depth(-1, "bid", 5));
  tracker.record(depth(std::numeric_limits<std::int32_t>::max(), "ask", 5));
  // standing() counts the rows currently tracked; -1 and the int32 maximum are kept as keys
  // unchanged, and once the snapshot deletes both it drops to 0.
  EXPECT_EQ(tracker.standing(), 2u);
  tracker.new_connection();
  auto deletes = tracker.record(snapshot({}));
  EXPECT_EQ(keys(deletes), (Keys{{Side::Bid, -1}, {Side::Ask, std::numeric_limits<std::int32_t>::max()}}));
  EXPECT_EQ(tracker.standing(), 0u);
}

}  // namespace
}  // namespace lv::relay
