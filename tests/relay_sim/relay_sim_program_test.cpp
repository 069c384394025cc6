// The simulator program end to end: started as a child process and spoken to over QUIC by a bare client.
#include "sim_client.hpp"

#include "book/order_book.hpp"
#include "relay/to_book.hpp"
#include "run_async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>

namespace lv::relay_sim::test {
namespace {

using lv::test::run_with_deadline;

constexpr std::size_t kDepth = 0, kTrade = 1, kVolume = 2, kContract = 3, kSnapshot = 4, kLuld = 6;

// Datagrams are unreliable by design, and a busy machine does lose some (the simulator's QUIC layer gives up on a
// datagram it cannot place in time). So what arrives by datagram is judged with bounds, and a check that needs
// every number runs with --max-datagram 0: then every message travels on its own stream, which the client reads
// in the order the streams were opened, and nothing can be lost.
const std::vector<std::string> kStreamsOnly = {"--max-datagram", "0", "--settle-ms", "0"};

std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  std::iota(v.begin(), v.end(), 1);
  return v;
}

// The numbers that arrived, ascending; a number that came twice fails the test.
std::vector<std::uint64_t> distinct_seqs(const Collected& c) {
  auto seqs = c.seqs();
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "a sequence number came twice";
  return seqs;
}

// How many of the numbers 1..last did not arrive.
std::size_t missing_up_to(const std::vector<std::uint64_t>& sorted, std::uint64_t last) {
  auto arrived = static_cast<std::uint64_t>(std::upper_bound(sorted.begin(), sorted.end(), last) - sorted.begin());
  return static_cast<std::size_t>(last - arrived);
}

// The share of datagrams a test tolerates losing: far above what a loaded machine loses (a few per thousand),
// far below what a fault in the numbering or the fault injection would cost.
constexpr std::uint64_t kLossDivisor = 20;

// Auth, subscribe (and LULD), then collect until done or limit of quiet (which only matters when something is
// stuck).
asio::awaitable<Collected> subscribe_and_collect(quic::udp::endpoint at, std::string ca, std::string symbol,
                                                 bool luld, std::function<bool(const Collected&)> done,
                                                 std::chrono::milliseconds quiet = 30s) {
  std::string key = "key-1";
  auto s = co_await open_session(at, ca, key);
  if (s.reply.find("\"ok\"") == std::string::npos) throw std::runtime_error("auth refused: " + s.reply);
  co_await send_command(&s, relay::Action::subscribe, symbol);
  if (luld) co_await send_command(&s, relay::Action::subscribe_luld, symbol);
  Collected out;
  co_await collect(s.connection, &out, std::move(done), quiet);
  s.connection.close(0, "test done");
  co_return out;
}

TEST(RelaySimProgram, ReadyLineNamesListenerAndCaThenExitsCleanlyOnSigterm) {
  std::string ca_dir;
  {
    SimProcess sim({"--api-key", "key-1"});
    EXPECT_EQ(sim.ready.size(), 2u) << sim.ready_line;
    EXPECT_EQ(sim.ready_line.rfind("{\"quic\":\"127.0.0.1:", 0), 0u) << sim.ready_line;
    EXPECT_NE(sim.endpoint.port(), 0);
    ASSERT_TRUE(std::filesystem::exists(sim.ca));
    ca_dir = std::filesystem::path(sim.ca).parent_path().string();
    EXPECT_EQ(sim.child().stop(SIGTERM), 0);
    EXPECT_EQ(sim.child().stderr_text().find("key-1"), std::string::npos) << "an API key reached the log";
  }
  EXPECT_FALSE(std::filesystem::exists(ca_dir)) << "the generated certificates outlived the program";
}

TEST(RelaySimProgram, RefusesNonLoopbackAddresses) {
  for (const char* address : {"0.0.0.0:0", "192.0.2.1:4433", "[::]:0"}) {
    lv::test::ChildProcess::Options o;
    o.args = {lv::test::program_path("ladderview-relay-sim"), "--quic", address, "--api-key", "k"};
    lv::test::ChildProcess child(o);
    EXPECT_EQ(child.wait(10s), 2) << address;
    EXPECT_EQ(child.read_line(1s), std::nullopt) << address;
  }
}

TEST(RelaySimProgram, AuthIsRefusedWithAnErrorLineAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string key;
  };
  const Case cases[] = {
      {"unknown key", {"--api-key", "key-1"}, "key-2"},
      {"empty key", {"--api-key", "key-1"}, ""},
      {"refuse every auth", {"--api-key", "key-1", "--refuse-auth"}, "key-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimProcess sim(c.options);
    rt::Runtime rt(2);
    auto [reply, closed] =
        run_with_deadline(rt,
                          [](quic::udp::endpoint at, std::string ca,
                             std::string key) -> asio::awaitable<std::pair<std::string, bool>> {
                            auto s = co_await open_session(at, ca, key);
                            Collected out;
                            std::function<bool(const Collected&)> never = [](const Collected&) { return false; };
                            co_await collect(s.connection, &out, std::move(never), 30s);
                            co_return std::make_pair(s.reply, out.closed.has_value() && out.messages.empty());
                          }(sim.endpoint, sim.ca, c.key));
    EXPECT_EQ(reply.find("\"ok\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("error"), std::string::npos) << reply;
    EXPECT_TRUE(closed) << "the relay kept a refused connection open";
    EXPECT_TRUE(sim.child().wait_stderr("refused"));
  }
}

TEST(RelaySimProgram, SnapshotAndContractInfoOnStreamsThenLiveMarketOnDatagrams) {
  SimProcess sim({"--api-key", "key-0", "--api-key", "key-1", "--rate", "500"});
  rt::Runtime rt(2);
  auto got = run_with_deadline(rt, subscribe_and_collect(sim.endpoint, sim.ca, "ABAT", true, until_count(400)));
  ASSERT_GE(got.messages.size(), 400u);
  ASSERT_FALSE(got.closed) << got.closed->text;

  // The opening pair, each on its own stream, numbered 1 and 2. (By number, not by arrival: a datagram sent
  // after a stream may still be handed over first.)
  const auto* snap_message = got.find(1);
  const auto* info_message = got.find(2);
  ASSERT_TRUE(snap_message && info_message);
  ASSERT_EQ(snap_message->kind(), kSnapshot);
  EXPECT_FALSE(snap_message->datagram);
  ASSERT_EQ(info_message->kind(), kContract);
  EXPECT_FALSE(info_message->datagram);
  const auto& snap = std::get<relay::Snapshot>(snap_message->message);
  EXPECT_EQ(snap.symbol, "ABAT");
  for (const auto* side : {&snap.bids, &snap.asks}) {
    EXPECT_GE(side->size(), 10u);
    EXPECT_LE(side->size(), 20u);
  }
  std::set<std::string> exchanges;
  for (const auto& r : snap.bids) exchanges.insert(r.exchange);
  for (const auto& r : snap.asks) exchanges.insert(r.exchange);
  EXPECT_GE(exchanges.size(), 3u);
  EXPECT_LT(snap.bids.front().price, snap.asks.front().price);
  const auto& info = std::get<relay::ContractInfo>(info_message->message);
  EXPECT_FALSE(info.long_name.empty());
  EXPECT_FALSE(info.industry.empty());
  EXPECT_FALSE(info.category.empty());

  // Every later message came as a datagram within the size bound, numbered on from the opening pair: one
  // sequence across both carriers, each number once, gaps only where a datagram was lost.
  std::set<std::size_t> kinds;
  for (const auto& m : got.messages) {
    if (m.seq <= 2) continue;
    EXPECT_TRUE(m.datagram) << "seq " << m.seq;
    EXPECT_LE(m.bytes, 1100u);
    kinds.insert(m.kind());
  }
  auto seqs = distinct_seqs(got);
  EXPECT_LE(missing_up_to(seqs, seqs.back()), seqs.back() / kLossDivisor)
      << "sequence numbers are not consecutive across carriers";
  for (auto k : {kDepth, kTrade, kVolume}) EXPECT_TRUE(kinds.count(k)) << "no message of kind " << k;
  if (const auto* third = got.find(3)) {
    EXPECT_EQ(third->kind(), kLuld) << "the LULD band should follow the subscription at once";
  }
  EXPECT_EQ(sim.child().stop(SIGTERM), 0);
}

// The client's book is judged at the numbers it received: the dump names, per row, the message that last wrote
// it, and every row whose last write arrived must match exactly. A lost delete can leave a row the dump lacks,
// never more such rows than messages lost.
TEST(RelaySimProgram, BookDumpMatchesWhatTheClientApplied) {
  SimProcess sim({"--api-key", "key-1", "--rate", "500", "--dump-book-after", "600"});
  rt::Runtime rt(2);
  auto got = run_with_deadline(rt, subscribe_and_collect(sim.endpoint, sim.ca, "MSFU", false, until_seq(600)));
  std::vector<const Received*> applied;  // up to the dump, in the order the simulator numbered them
  for (const auto& m : got.messages)
    if (m.seq <= 600) applied.push_back(&m);
  std::sort(applied.begin(), applied.end(), [](const auto* a, const auto* b) { return a->seq < b->seq; });
  std::set<std::uint64_t> received;
  book::OrderBook book("MSFU");
  for (const auto* m : applied) {
    ASSERT_TRUE(received.insert(m->seq).second) << "seq " << m->seq << " came twice";
    if (auto* d = std::get_if<relay::Depth>(&m->message)) book.apply(relay::book_update(relay::Depth(*d)));
    if (auto* s = std::get_if<relay::Snapshot>(&m->message)) {
      for (auto r : s->bids) book.apply(relay::book_update(std::move(r)));
      for (auto r : s->asks) book.apply(relay::book_update(std::move(r)));
    }
  }
  ASSERT_TRUE(received.count(1)) << "the snapshot travels on a stream and cannot be lost";
  const std::size_t lost = 600 - received.size();
  EXPECT_LE(lost, 600 / kLossDivisor);

  auto line = sim.child().read_until([](const std::string& l) {
    return l.find("\"book\"") != std::string::npos || l.find("\"bids\"") != std::string::npos;
  });
  ASSERT_TRUE(line);
  auto dump = nlohmann::json::parse(*line);
  EXPECT_EQ(dump.at("seq"), 600);
  EXPECT_EQ(dump.at("symbol"), "MSFU");
  std::size_t rows = 0, checked = 0;
  for (auto [key, side] : {std::pair{"bids", book::Side::Bid}, std::pair{"asks", book::Side::Ask}}) {
    std::size_t held_elsewhere = book.row_count(side);
    for (const auto& r : dump.at(key)) {
      ++rows;
      const auto position = r.at("position").get<std::int32_t>();
      const auto* entry = book.find(side, position);
      if (entry) --held_elsewhere;
      const auto last_write = r.at("seq").get<std::uint64_t>();
      ASSERT_GE(last_write, 1u);
      ASSERT_LE(last_write, 600u);
      if (!received.count(last_write)) continue;  // the row's last write was lost; it may differ
      ++checked;
      ASSERT_NE(entry, nullptr) << key << " position " << position;
      EXPECT_EQ(entry->market_maker, r.at("exchange").get<std::string>()) << key << " position " << position;
      EXPECT_EQ(entry->price, r.at("price").get<double>()) << key << " position " << position;
      EXPECT_EQ(entry->size, r.at("size").get<std::int64_t>()) << key << " position " << position;
    }
    EXPECT_LE(held_elsewhere, lost) << key << ": rows the dump does not have";
  }
  EXPECT_GT(rows, 10u);
  EXPECT_GE(checked * 4, rows * 3) << "most rows' last writes should have arrived";
}

// Faults: each case runs its own simulator and checks what a client sees.
TEST(RelaySimProgram, FaultInjection) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t until;
    std::function<void(const Collected&)> check;
  };
  const Case cases[] = {
      {"every 4th datagram dropped makes gaps of one",
       {"--drop-datagram-every", "4"},
       200,
       [](const Collected& c) {
         // The opening pair travels on streams, so datagram n carries message n + 2: messages 6, 10, 14, ...
         // are numbered but never sent. Any other gap is a datagram lost on the way.
         auto seqs = distinct_seqs(c);
         std::set<std::uint64_t> seen(seqs.begin(), seqs.end());
         std::uint64_t dropped = 0, lost = 0;
         for (std::uint64_t s = 3; s <= seqs.back(); ++s) {
           if ((s - 2) % 4 == 0) {
             ++dropped;
             EXPECT_FALSE(seen.count(s)) << "message " << s << " should have been dropped";
           } else if (!seen.count(s)) {
             ++lost;
           }
         }
         EXPECT_GE(dropped, 45u);
         EXPECT_LE(lost, seqs.back() / kLossDivisor) << "more gaps than the fault makes";
       }},
      {"closed after 25 messages",
       {"--close-after", "25"},
       1000,
       [](const Collected& c) {
         EXPECT_EQ(c.seqs(), one_to(25));
         ASSERT_TRUE(c.closed);
         EXPECT_EQ(c.closed->kind, quic::ErrorKind::peer_closed) << c.closed->text;
       }},
      {"oversized frames are not numbered",
       {"--oversized-every", "10"},
       60,
       [](const Collected& c) {
         EXPECT_EQ(c.seqs(), one_to(c.messages.size()));
         EXPECT_GE(c.oversized, 5);
       }},
      {"malformed datagrams are not numbered",
       // Every real message is larger than 40 bytes and goes on a stream; the malformed ones are smaller and
       // stay datagrams, of which some may be lost.
       {"--malformed-every", "7", "--max-datagram", "40", "--settle-ms", "0"},
       60,
       [](const Collected& c) {
         for (const auto& m : c.messages)
           EXPECT_FALSE(m.datagram) << "seq " << m.seq << " is no longer than 40 bytes";
         EXPECT_EQ(c.seqs(), one_to(c.messages.size()));
         EXPECT_GE(c.bad_datagrams, 4);
         EXPECT_EQ(c.bad_streams, 0);
       }},
      {"malformed messages on streams",
       {"--malformed-every", "7", "--malformed-on", "stream"},
       60,
       [](const Collected& c) {
         EXPECT_EQ(c.seqs(), one_to(c.messages.size()));
         EXPECT_GE(c.bad_streams, 8);
         EXPECT_EQ(c.bad_datagrams, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--api-key", "key-1", "--rate", "500"};
    // A case that counts every number needs every message; only the datagram cases keep datagrams.
    bool keeps_datagrams =
        std::find(c.options.begin(), c.options.end(), "--max-datagram") != c.options.end() ||
        std::find(c.options.begin(), c.options.end(), "--drop-datagram-every") != c.options.end();
    if (!keeps_datagrams) options.insert(options.end(), kStreamsOnly.begin(), kStreamsOnly.end());
    options.insert(options.end(), c.options.begin(), c.options.end());
    SimProcess sim(options);
    rt::Runtime rt(2);
    auto got =
        run_with_deadline(rt, subscribe_and_collect(sim.endpoint, sim.ca, "ABAT", false, until_seq(c.until)));
    ASSERT_FALSE(got.messages.empty());
    c.check(got);
  }
}

TEST(RelaySimProgram, GoesSilentButKeepsTheConnection) {
  std::vector<std::string> options = {"--api-key", "key-1", "--rate", "500", "--silent-after", "30"};
  options.insert(options.end(), kStreamsOnly.begin(), kStreamsOnly.end());
  SimProcess sim(options);
  rt::Runtime rt(2);
  auto got = run_with_deadline(rt, [](quic::udp::endpoint at, std::string ca) -> asio::awaitable<Collected> {
    std::string key = "key-1";
    auto s = co_await open_session(at, ca, key);
    co_await send_command(&s, relay::Action::subscribe, "ABAT");
    Collected out;
    co_await collect(s.connection, &out, until_seq(30), 30s);
    // Then nothing for half a second. (A busy machine can only make this pass where it should not, never fail.)
    std::function<bool(const Collected&)> never = [](const Collected&) { return false; };
    co_await collect(s.connection, &out, std::move(never), 500ms);
    s.connection.close(0, "test done");
    co_return out;
  }(sim.endpoint, sim.ca));
  EXPECT_EQ(got.seqs(), one_to(30));
  EXPECT_TRUE(got.timed_out);
  EXPECT_FALSE(got.closed);
}

TEST(RelaySimProgram, SeveralClientsEachWithTheirOwnSequence) {
  SimProcess sim({"--api-key", "key-1", "--rate", "500"});
  rt::Runtime rt(2);
  auto got =
      run_with_deadline(rt, [](quic::udp::endpoint at, std::string ca) -> asio::awaitable<std::vector<Collected>> {
        using namespace asio::experimental::awaitable_operators;
        // Built outside the co_await expression: its temporaries then die once.
        auto first = subscribe_and_collect(at, ca, "ABAT", false, until_count(150));
        auto second = subscribe_and_collect(at, ca, "ABAT", true, until_count(150));
        auto third = subscribe_and_collect(at, ca, "XYZQ", false, until_count(150));
        auto [a, b, c] = co_await (std::move(first) && std::move(second) && std::move(third));
        co_return std::vector<Collected>{std::move(a), std::move(b), std::move(c)};
      }(sim.endpoint, sim.ca));
  const char* symbols[] = {"ABAT", "ABAT", "XYZQ"};
  std::vector<const relay::Snapshot*> snapshots;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    auto seqs = distinct_seqs(got[i]);
    EXPECT_LE(missing_up_to(seqs, seqs.back()), seqs.back() / kLossDivisor);
    const auto* first = got[i].find(1);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind(), kSnapshot);
    snapshots.push_back(&std::get<relay::Snapshot>(first->message));
    EXPECT_EQ(snapshots.back()->symbol, symbols[i]);
  }
  // The same symbol and seed open with the same book; another symbol with another.
  EXPECT_EQ(*snapshots[0], *snapshots[1]);
  EXPECT_NE(snapshots[0]->bids, snapshots[2]->bids);

  // SIGUSR1 lists every client's book.
  kill(sim.child().pid(), SIGUSR1);
  auto line = sim.child().read_until([](const std::string& l) { return l.find("\"books\"") != std::string::npos; });
  ASSERT_TRUE(line);
  auto books = nlohmann::json::parse(*line).at("books");
  ASSERT_EQ(books.size(), 3u);
  std::multiset<std::string> listed;
  for (const auto& b : books) listed.insert(b.at("symbol").get<std::string>());
  EXPECT_EQ(listed, (std::multiset<std::string>{"ABAT", "ABAT", "XYZQ"}));
  EXPECT_EQ(sim.child().stop(SIGINT), 0);
}

TEST(RelaySimProgram, RestartOnTheSamePortWithASmallerBook) {
  std::uint16_t port = 0;
  std::size_t first_rows = 0;
  {
    SimProcess sim({"--api-key", "key-1", "--rate", "500", "--rows", "15"});
    port = sim.endpoint.port();
    rt::Runtime rt(2);
    auto got = run_with_deadline(rt, subscribe_and_collect(sim.endpoint, sim.ca, "ABAT", false, until_has(1)));
    first_rows = std::get<relay::Snapshot>(got.find(1)->message).bids.size();
    ASSERT_EQ(sim.child().stop(SIGTERM), 0);
  }
  SimProcess again({"--quic", "127.0.0.1:" + std::to_string(port), "--api-key", "key-1", "--rows", "5"});
  ASSERT_EQ(again.endpoint.port(), port);
  rt::Runtime rt(2);
  auto got = run_with_deadline(rt, subscribe_and_collect(again.endpoint, again.ca, "ABAT", false, until_has(1)));
  const auto& snap = std::get<relay::Snapshot>(got.find(1)->message);
  EXPECT_EQ(first_rows, 15u);
  EXPECT_EQ(snap.bids.size(), 5u);
  EXPECT_EQ(snap.asks.size(), 5u);
}

}  // namespace
}  // namespace lv::relay_sim::test
