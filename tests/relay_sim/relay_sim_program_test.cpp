// The simulator program end to end: started as a child process and spoken to over QUIC by a bare client.
#include "sim_client.hpp"

#include "book/order_book.hpp"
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

std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  std::iota(v.begin(), v.end(), 1);
  return v;
}

// Auth, subscribe (and LULD), then collect until done or limit of quiet.
asio::awaitable<Collected> subscribe_and_collect(quic::udp::endpoint at, std::string ca, std::string symbol,
                                                 bool luld, std::function<bool(const Collected&)> done,
                                                 std::chrono::milliseconds quiet = 5000ms) {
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
                            co_await collect(s.connection, &out, std::move(never), 5000ms);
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
  auto got = run_with_deadline(rt, subscribe_and_collect(sim.endpoint, sim.ca, "ABAT", true, until_seq(400)));
  ASSERT_GE(got.messages.size(), 400u);
  ASSERT_FALSE(got.closed) << got.closed->text;

  // The opening pair, each on its own stream.
  ASSERT_EQ(got.messages[0].kind(), kSnapshot);
  EXPECT_FALSE(got.messages[0].datagram);
  EXPECT_EQ(got.messages[0].seq, 1u);
  ASSERT_EQ(got.messages[1].kind(), kContract);
  EXPECT_FALSE(got.messages[1].datagram);
  const auto& snap = std::get<relay::Snapshot>(got.messages[0].message);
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
  const auto& info = std::get<relay::ContractInfo>(got.messages[1].message);
  EXPECT_FALSE(info.long_name.empty());
  EXPECT_FALSE(info.industry.empty());
  EXPECT_FALSE(info.category.empty());

  // Every later message came as a datagram within the size bound, numbered on from the opening pair.
  std::set<std::size_t> kinds;
  for (std::size_t i = 2; i < got.messages.size(); ++i) {
    EXPECT_TRUE(got.messages[i].datagram) << "seq " << got.messages[i].seq;
    EXPECT_LE(got.messages[i].bytes, 1100u);
    kinds.insert(got.messages[i].kind());
  }
  EXPECT_EQ(got.seqs(), one_to(got.messages.size())) << "sequence numbers are not consecutive across carriers";
  for (auto k : {kDepth, kTrade, kVolume, kLuld}) EXPECT_TRUE(kinds.count(k)) << "no message of kind " << k;
  EXPECT_EQ(got.messages[2].kind(), kLuld) << "the LULD band should follow the subscription at once";
  EXPECT_EQ(sim.child().stop(SIGTERM), 0);
}

TEST(RelaySimProgram, BookDumpMatchesWhatTheClientApplied) {
  SimProcess sim({"--api-key", "key-1", "--rate", "500", "--count", "600", "--dump-book-after", "600"});
  rt::Runtime rt(2);
  auto got = run_with_deadline(rt, subscribe_and_collect(sim.endpoint, sim.ca, "MSFU", false, until_seq(600)));
  ASSERT_EQ(got.seqs(), one_to(600));

  book::OrderBook book("MSFU");
  for (auto& m : got.messages) {
    if (auto* d = std::get_if<relay::Depth>(&m.message)) book.apply(relay::book_update(relay::Depth(*d)));
    if (auto* s = std::get_if<relay::Snapshot>(&m.message)) {
      for (auto r : s->bids) book.apply(relay::book_update(std::move(r)));
      for (auto r : s->asks) book.apply(relay::book_update(std::move(r)));
    }
  }
  auto line = sim.child().read_until([](const std::string& l) {
    return l.find("\"book\"") != std::string::npos || l.find("\"bids\"") != std::string::npos;
  });
  ASSERT_TRUE(line);
  auto dump = nlohmann::json::parse(*line);
  EXPECT_EQ(dump.at("seq"), 600);
  EXPECT_EQ(dump.at("symbol"), "MSFU");
  std::size_t rows = 0;
  for (auto [key, side] : {std::pair{"bids", book::Side::Bid}, std::pair{"asks", book::Side::Ask}}) {
    EXPECT_EQ(book.row_count(side), dump.at(key).size()) << key;
    for (const auto& r : dump.at(key)) {
      const auto* entry = book.find(side, r.at("position").get<std::int32_t>());
      ASSERT_NE(entry, nullptr) << key << " position " << r.at("position");
      EXPECT_EQ(entry->market_maker, r.at("exchange").get<std::string>());
      EXPECT_EQ(entry->price, r.at("price").get<double>());
      EXPECT_EQ(entry->size, r.at("size").get<std::int64_t>());
      ++rows;
    }
  }
  EXPECT_GT(rows, 10u);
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
         auto seqs = c.seqs();
         std::set<std::uint64_t> seen(seqs.begin(), seqs.end());
         EXPECT_EQ(seen.size(), seqs.size()) << "a sequence number came twice";
         std::size_t missing = 0;
         for (std::uint64_t s = 1; s <= seqs.back(); ++s) {
           if (seen.count(s)) continue;
           ++missing;
           EXPECT_TRUE(seen.count(s - 1) && (s == seqs.back() || seen.count(s + 1)))
               << "gap longer than one at " << s;
         }
         EXPECT_NEAR(static_cast<double>(missing), static_cast<double>(seqs.back() - 2) / 4, 2.0);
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
       {"--malformed-every", "7"},
       60,
       [](const Collected& c) {
         EXPECT_EQ(c.seqs(), one_to(c.messages.size()));
         EXPECT_GE(c.bad_datagrams, 8);
         EXPECT_EQ(c.bad_streams, 0);
       }},
      {"malformed messages on streams",
       {"--malformed-every", "7", "--malformed-on", "stream", "--settle-ms", "5"},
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
  SimProcess sim({"--api-key", "key-1", "--rate", "500", "--silent-after", "30"});
  rt::Runtime rt(2);
  // Collection ends after half a second without anything arriving.
  auto got = run_with_deadline(
      rt, subscribe_and_collect(
              sim.endpoint, sim.ca, "ABAT", false, [](const Collected&) { return false; }, 500ms));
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
        auto first = subscribe_and_collect(at, ca, "ABAT", false, until_seq(150));
        auto second = subscribe_and_collect(at, ca, "ABAT", true, until_seq(150));
        auto third = subscribe_and_collect(at, ca, "XYZQ", false, until_seq(150));
        auto [a, b, c] = co_await (std::move(first) && std::move(second) && std::move(third));
        co_return std::vector<Collected>{std::move(a), std::move(b), std::move(c)};
      }(sim.endpoint, sim.ca));
  const char* symbols[] = {"ABAT", "ABAT", "XYZQ"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].seqs(), one_to(got[i].messages.size()));
    ASSERT_EQ(got[i].messages[0].kind(), kSnapshot);
    EXPECT_EQ(std::get<relay::Snapshot>(got[i].messages[0].message).symbol, symbols[i]);
  }
  // The same symbol and seed open with the same book; another symbol with another.
  EXPECT_EQ(got[0].messages[0].message, got[1].messages[0].message);
  EXPECT_NE(std::get<relay::Snapshot>(got[0].messages[0].message).bids,
            std::get<relay::Snapshot>(got[2].messages[0].message).bids);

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
    auto got = run_with_deadline(rt, subscribe_and_collect(sim.endpoint, sim.ca, "ABAT", false, until_seq(1)));
    first_rows = std::get<relay::Snapshot>(got.messages.at(0).message).bids.size();
    ASSERT_EQ(sim.child().stop(SIGTERM), 0);
  }
  SimProcess again({"--quic", "127.0.0.1:" + std::to_string(port), "--api-key", "key-1", "--rows", "5"});
  ASSERT_EQ(again.endpoint.port(), port);
  rt::Runtime rt(2);
  auto got = run_with_deadline(rt, subscribe_and_collect(again.endpoint, again.ca, "ABAT", false, until_seq(1)));
  const auto& snap = std::get<relay::Snapshot>(got.messages.at(0).message);
  EXPECT_EQ(first_rows, 15u);
  EXPECT_EQ(snap.bids.size(), 5u);
  EXPECT_EQ(snap.asks.size(), 5u);
}

}  // namespace
}  // namespace lv::relay_sim::test
