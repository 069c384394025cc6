// The QUIC feed end to end: ladderview-headless as a child process streaming from the relay simulator, also a
// child process, on loopback. Faults come from the simulator's options, so no test waits longer than the
// client's 3 s reconnect delay needs; the bounds on waits only matter when something is stuck.
#include "child_process.hpp"
#include "headless_driver.hpp"
#include "log_time.hpp"

#include "quic/certs.hpp"
#include "recording/reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using lv::test::ChildProcess;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "e2e-relay-key-7731";
constexpr auto kPatience = 30s;

// A book compared exactly needs every message: with these options each one travels on its own stream, which the
// client reads in order, instead of as a datagram that a busy machine may lose.
const std::vector<std::string> kStreamsOnly = {"--max-datagram", "0", "--settle-ms", "0"};

// Certificates shared by every simulator of a test, so a restarted simulator is still trusted.
struct Tls {
  lv::test::TempDir dir;
  lv::quic::CertificateFiles files;
  Tls() {
    auto made = lv::quic::generate_certificates(dir.path(), {"localhost"}, {"127.0.0.1"});
    if (!made) throw std::runtime_error(made.error().text);
    files = *made;
  }
};

struct Sim {
  Sim(const Tls& tls, std::vector<std::string> extra, const std::string& address = "127.0.0.1:0")
      : child(options(tls, std::move(extra), address)) {
    auto line = child.read_line(kPatience);
    if (!line) throw std::runtime_error("simulator not ready: " + child.stderr_text());
    ready = Json::parse(*line);
  }
  static ChildProcess::Options options(const Tls& tls, std::vector<std::string> extra, const std::string& address) {
    ChildProcess::Options o;
    o.args = {lv::test::program_path("ladderview-relay-sim"),
              "--quic",
              address,
              "--api-key",
              kKey,
              "--cert",
              tls.files.cert.string(),
              "--key",
              tls.files.key.string(),
              "--ca",
              tls.files.ca.string()};
    for (auto& a : extra) o.args.push_back(std::move(a));
    o.env = {{"NO_COLOR", "1"}};
    o.unset_env = {"LADDERVIEW_LOG"};
    return o;
  }
  std::string address() const { return ready.at("quic").get<std::string>(); }
  // The book line the simulator prints for --dump-book-after.
  Json dumped_book(std::chrono::milliseconds limit = kPatience) {
    auto line =
        child.read_until([](const std::string& l) { return l.find("\"bids\"") != std::string::npos; }, limit);
    if (!line) throw std::runtime_error("no book dump; simulator stderr: " + child.stderr_text());
    return Json::parse(*line);
  }
  ChildProcess child;
  Json ready;
};

struct Headless : lv::test::HeadlessDriver<Json> {
  Headless(const std::string& relay, const std::optional<std::string>& ca,
           std::map<std::string, std::string> env = {}, std::vector<std::string> wrapper = {})
      : lv::test::HeadlessDriver<Json>(lv::test::HeadlessSetup{{"--quic-url", "quic://" + relay, "--api-key", kKey},
                                                               ca,
                                                               "debug",
                                                               std::move(env),
                                                               std::move(wrapper)}) {}

  void connect() { ASSERT_TRUE(call("connect", {{"symbol", "abat"}, {"depth", 50}}).contains("ok")); }

  // Reads depth updates until one satisfies pred; the ones already seen count too.
  template <class Pred>
  std::optional<Json> depth_update(Pred pred, std::chrono::milliseconds limit = kPatience) {
    for (auto& e : events)
      if (e.value("event", "") == "depth-update" && pred(e["payload"])) return e["payload"];
    events.clear();
    auto line = child.read_until(
        [&](const std::string& l) {
          auto j = Json::parse(l, nullptr, false);
          return j.is_object() && j.value("event", "") == "depth-update" && pred(j["payload"]);
        },
        limit);
    if (!line) return std::nullopt;
    return Json::parse(*line)["payload"];
  }

  // Reads "feed-health" payloads, in order, until one satisfies pred; every payload passed over goes to
  // seen_health.
  template <class Pred>
  std::optional<Json> feed_health(Pred pred, std::chrono::milliseconds limit = kPatience) {
    // Reports that came while a command waited for its answer count first.
    while (!events.empty()) {
      auto e = std::move(events.front());
      events.erase(events.begin());
      if (e.value("event", "") != "feed-health") continue;
      seen_health.push_back(e["payload"]);
      if (pred(e["payload"])) return e["payload"];
    }
    auto line = child.read_until(
        [&](const std::string& l) {
          auto j = Json::parse(l, nullptr, false);
          if (!j.is_object() || j.value("event", "") != "feed-health") return false;
          seen_health.push_back(j["payload"]);
          return pred(j["payload"]);
        },
        limit);
    if (!line) return std::nullopt;
    return Json::parse(*line)["payload"];
  }
  static auto in_state(std::string state) {
    return [state](const Json& p) { return p.value("state", "") == state; };
  }
  std::vector<Json> seen_health;

  // The client's log lines (target ladderview::quic_client) seen so far on standard error.
  std::vector<std::string> client_lines() {
    err = child.stderr_text();  // everything so far
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < err.size()) {
      auto end = err.find('\n', at);
      if (end == std::string::npos) break;
      auto line = err.substr(at, end - at);
      if (line.find("ladderview::quic_client") != std::string::npos) out.push_back(line);
      at = end + 1;
    }
    return out;
  }
  bool wait_line(const std::string& part, std::chrono::milliseconds limit = kPatience) {
    auto end = Clock::now() + limit;
    do {
      for (auto& l : client_lines())
        if (l.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return false;
  }
  std::size_t count_lines(const std::string& part) { return lines_with(part).size(); }
  std::vector<std::string> lines_with(const std::string& part) {
    std::vector<std::string> out;
    for (auto& l : client_lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  std::string err;
};

// Price levels as (price in ten-thousandths, total size), best first, from the simulator's rows by position.
using Levels = std::vector<std::pair<std::int64_t, std::int64_t>>;
std::int64_t key(double price) { return std::llround(price * 10000); }

Levels from_rows(const Json& rows, bool bids) {
  std::map<std::int64_t, std::int64_t> by_price;
  for (auto& r : rows) by_price[key(r["price"].get<double>())] += r["size"].get<std::int64_t>();
  Levels out(by_price.begin(), by_price.end());
  if (bids) std::reverse(out.begin(), out.end());
  return out;
}
Levels from_payload(const Json& levels) {
  Levels out;
  for (auto& l : levels) out.emplace_back(key(l["price"].get<double>()), l["total_size"].get<std::int64_t>());
  return out;
}
bool same_book(const Json& payload, const Json& dump) {
  return from_payload(payload["bids"]) == from_rows(dump["bids"], true) &&
         from_payload(payload["asks"]) == from_rows(dump["asks"], false);
}

// The simulator logs how each client's connection ended; the client's shutdown must read code 0, "shutdown".
bool wait_sim_line(ChildProcess& sim, const std::string& part, std::string& seen) {
  auto end = Clock::now() + kPatience;
  do {
    seen = sim.stderr_text();
    if (seen.find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < end);
  return false;
}

TEST(QuicEndToEnd, BookFollowsTheRelayAcrossARestartWithoutGhostRowsThenClosesCleanly) {
  Tls tls;
  auto options = [](std::vector<std::string> o) {
    o.insert(o.end(), kStreamsOnly.begin(), kStreamsOnly.end());
    return o;
  };
  std::optional<Sim> sim(std::in_place, tls,
                         options({"--rows", "15", "--rate", "400", "--count", "60", "--dump-book-after", "60"}));
  auto address = sim->address();
  Headless h(address, tls.files.ca.string());
  h.connect();
  auto first = sim->dumped_book();
  ASSERT_GE(first["bids"].size(), 10u);
  ASSERT_TRUE(h.depth_update([&](const Json& p) { return same_book(p, first); })) << first.dump() << "\n"
                                                                                  << h.child.stderr_text();
  ASSERT_TRUE(h.wait_line("L2 QUIC: connected to " + address));
  ASSERT_TRUE(h.wait_line("L2 QUIC: authenticated and subscribed to ABAT"));

  // A new simulator on the same address with a much smaller book, as a relay that restarted would have.
  ASSERT_EQ(sim->child.stop(SIGTERM), 0);
  sim.reset();
  sim.emplace(tls, options({"--rows", "3", "--rate", "400", "--count", "30", "--dump-book-after", "30"}), address);
  ASSERT_TRUE(h.wait_line("L2 QUIC connection error for ABAT: QUIC datagram read error: "));
  auto second = sim->dumped_book();
  ASSERT_LT(second["bids"].size(), first["bids"].size());
  EXPECT_TRUE(h.depth_update([&](const Json& p) { return same_book(p, second); })) << second.dump() << "\n"
                                                                                   << h.child.stderr_text();
  EXPECT_EQ(h.count_lines("L2 QUIC: authenticated and subscribed to ABAT"), 2u);

  h.call("disconnect");
  std::string sim_log;
  EXPECT_TRUE(wait_sim_line(sim->child, "reason \"shutdown\"", sim_log)) << sim_log;
  EXPECT_NE(sim_log.find("code 0"), std::string::npos) << sim_log;
  EXPECT_TRUE(h.wait_line("L2 QUIC: shutdown signal for ABAT"));
  EXPECT_TRUE(h.wait_line("L2 QUIC: clean disconnect for ABAT"));
  h.child.close_stdin();
  EXPECT_EQ(h.child.wait(kPatience), 0);
  EXPECT_EQ(h.err.find(kKey), std::string::npos);
}

TEST(QuicEndToEnd, RecordingWritesTheSessionToAnOwnerOnlyFileThatReadsBack) {
  Tls tls;
  Sim sim(tls, {"--rate", "400", "--max-datagram", "0", "--settle-ms", "0"});
  lv::test::TempDir data;
  Headless h(sim.address(), tls.files.ca.string(), {{"XDG_DATA_HOME", data.path()}});
  ASSERT_TRUE(h.call("set_recording", {{"enabled", true}}).contains("ok")) << "with no session: the next one";
  EXPECT_EQ(h.call("get_state")["ok"]["recording"], false);
  h.connect();
  auto state = h.call("get_state")["ok"];
  ASSERT_EQ(state["recording"], true) << state.dump();
  const std::string path = state["recording_path"].get<std::string>();
  EXPECT_EQ(path.rfind(data.path() + "/ladderview/recordings/ABAT-", 0), 0u) << path;
  ASSERT_TRUE(h.depth_update([](const Json& p) { return p["update_count"].get<std::uint64_t>() >= 300; }));
  ASSERT_TRUE(h.call("set_recording", {{"enabled", false}}).contains("ok"));
  state = h.call("get_state")["ok"];
  EXPECT_EQ(state["recording"], false);
  EXPECT_TRUE(state["recording_path"].is_null());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path, std::ios::binary);
  auto contents = lv::recording::read_all([&in](std::span<std::uint8_t> to) {
    in.read(reinterpret_cast<char*>(to.data()), static_cast<std::streamsize>(to.size()));
    return static_cast<std::size_t>(in.gcount());
  });
  ASSERT_TRUE(std::holds_alternative<lv::recording::FileContents>(contents)) << std::get<std::string>(contents);
  auto& file = std::get<lv::recording::FileContents>(contents);
  EXPECT_EQ(file.end, lv::recording::Reader::End::complete) << file.message;
  EXPECT_EQ(file.header.symbol, "ABAT");
  EXPECT_EQ(file.header.transport, "quic");
  ASSERT_FALSE(file.events.empty());
  EXPECT_EQ(std::get<lv::recording::Marker>(file.events.front().payload).kind,
            lv::recording::MarkerKind::session_start);
  std::size_t book = 0, trades = 0, snapshots = 0;
  for (const auto& e : file.events) {
    book += std::holds_alternative<lv::book::BookUpdate>(e.payload);
    trades += std::holds_alternative<lv::book::TradeTick>(e.payload);
    if (auto* m = std::get_if<lv::recording::Marker>(&e.payload))
      snapshots += m->kind == lv::recording::MarkerKind::snapshot;
  }
  EXPECT_EQ(snapshots, 1u);
  EXPECT_GE(book, 300u) << "the snapshot rows and the updates the window showed";
  EXPECT_GT(trades, 0u);
}

// What a headless run shows, gathered from its events: the last depth update (book, volume, VWAP) and every
// trade in order.
struct Shown {
  Json book;
  std::vector<Json> trades;
  std::size_t health_reports = 0;
  void take(const Json& line) {
    auto event = line.value("event", "");
    if (event == "depth-update") book = line["payload"];
    if (event == "trade-update") trades.push_back(line["payload"]);
    if (event == "feed-health") ++health_reports;
  }
  // Everything the simulator's book line says was sent: the rows, the trades and the last volume.
  bool shows(const Json& dump) const {
    if (book.is_null() || trades.size() != dump["trades"].get<std::size_t>() || !same_book(book, dump))
      return false;
    if (dump["volume"].is_null()) return true;
    return book["total_volume"] == dump["volume"]["total"] && book["vwap"] == dump["volume"]["vwap"];
  }
};

// Reads h's events into shown until done(shown) holds; the events a command passed over count first.
template <class Done>
bool follow(Headless& h, Shown& shown, Done done) {
  for (const auto& e : h.events) shown.take(e);
  h.events.clear();
  if (done(shown)) return true;
  auto line = h.child.read_until(
      [&](const std::string& l) {
        auto j = Json::parse(l, nullptr, false);
        if (j.is_object()) shown.take(j);
        return done(shown);
      },
      kPatience);
  return line.has_value();
}

lv::recording::FileContents read_recording(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  auto contents = lv::recording::read_all([&in](std::span<std::uint8_t> to) {
    in.read(reinterpret_cast<char*>(to.data()), static_cast<std::streamsize>(to.size()));
    return static_cast<std::size_t>(in.gcount());
  });
  if (auto* error = std::get_if<std::string>(&contents)) throw std::runtime_error(*error);
  return std::get<lv::recording::FileContents>(std::move(contents));
}

TEST(QuicEndToEnd, ARecordingReplayedAsFastAsPossibleShowsTheSameBookTradesVolumeAndVwap) {
  Tls tls;
  lv::test::TempDir data;
  std::string path;
  Shown recorded;
  {
    // Ten seconds of market at 300 messages a second.
    Sim sim(tls, {"--rate", "300", "--count", "3000", "--dump-book-after", "3000", "--max-datagram", "0",
                  "--settle-ms", "0"});
    Headless h(sim.address(), tls.files.ca.string(), {{"XDG_DATA_HOME", data.path()}});
    ASSERT_TRUE(h.call("set_recording", {{"enabled", true}}).contains("ok"));
    h.connect();
    path = h.call("get_state")["ok"]["recording_path"].get<std::string>();
    // The simulator's book line comes after its last message; the viewer's events are read meanwhile (it
    // reports its feed's health every second), or its output would fill the pipe and hold it up.
    Json last;
    std::size_t looked = 0;
    auto done = [&](const Shown& s) {
      if (last.is_null() && s.health_reports != looked) {
        looked = s.health_reports;
        auto line = sim.child.read_until(
            [](const std::string& l) { return l.find("\"bids\"") != std::string::npos; }, 50ms);
        if (line) last = Json::parse(*line);
      }
      return !last.is_null() && s.shows(last);
    };
    ASSERT_TRUE(follow(h, recorded, done)) << last.dump() << "\n" << recorded.book.dump();
    ASSERT_GT(recorded.trades.size(), 50u);
    ASSERT_TRUE(h.call("set_recording", {{"enabled", false}}).contains("ok"));
  }
  auto file = read_recording(path);
  ASSERT_EQ(file.end, lv::recording::Reader::End::complete) << file.message;
  std::size_t trades_in_file = 0;
  for (const auto& e : file.events) trades_in_file += std::holds_alternative<lv::book::TradeTick>(e.payload);
  EXPECT_EQ(trades_in_file, recorded.trades.size());

  Sim replay(tls, {"--replay", path, "--speed", "max", "--max-datagram", "0", "--settle-ms", "0"});
  EXPECT_EQ(replay.ready["symbol"], "ABAT");
  Headless h(replay.address(), tls.files.ca.string());
  h.connect();
  Shown replayed;
  auto same_as_recorded = [&](const Shown& s) {
    return s.trades.size() == recorded.trades.size() && s.book["bids"] == recorded.book["bids"] &&
           s.book["asks"] == recorded.book["asks"] && s.book["total_volume"] == recorded.book["total_volume"] &&
           s.book["vwap"] == recorded.book["vwap"];
  };
  EXPECT_TRUE(follow(h, replayed, same_as_recorded)) << recorded.book.dump() << "\n"
                                                     << replayed.book.dump() << "\n"
                                                     << replayed.trades.size();
  EXPECT_EQ(replayed.trades, recorded.trades);
  EXPECT_EQ(h.count_lines("seq gap"), 0u);
}

TEST(QuicEndToEnd, ARecordingOnAFullDiskStopsWithOneLogLineAndTheSessionStreamsOn) {
  // The recordings go to a 16 KiB file system of their own, mounted in a private mount namespace.
  lv::test::TempDir data;
  const std::vector<std::string> small_disk = {"/usr/bin/unshare",
                                               "-rm",
                                               "--",
                                               "/bin/sh",
                                               "-c",
                                               "mount -t tmpfs -o size=16k tmpfs \"$1\" && shift && exec \"$@\"",
                                               "sh",
                                               data.path()};
  {
    ChildProcess::Options o;
    o.args = small_disk;
    o.args.push_back("/bin/true");
    std::optional<ChildProcess> probe;
    try {
      probe.emplace(o);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no unshare here: " << e.what();
    }
    if (probe->wait(kPatience) != 0) GTEST_SKIP() << "no private tmpfs mounts here: " << probe->stderr_text();
  }
  Tls tls;
  Sim sim(tls, {"--rate", "2000", "--max-datagram", "0", "--settle-ms", "0"});
  Headless h(sim.address(), tls.files.ca.string(), {{"XDG_DATA_HOME", data.path()}}, small_disk);
  ASSERT_TRUE(h.call("set_recording", {{"enabled", true}}).contains("ok"));
  h.connect();
  ASSERT_EQ(h.call("get_state")["ok"]["recording"], true);
  const std::string stopped = "Recording stopped: cannot write " + data.path() + "/ladderview/recordings/ABAT-";
  ASSERT_TRUE(h.child.wait_stderr(stopped, 60s)) << h.child.stderr_text();
  auto err = h.child.stderr_text();
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  EXPECT_EQ(h.call("get_state")["ok"]["recording"], false);
  // The feed goes on: a thousand more book changes are shown after the failure.
  auto now = h.depth_update([](const Json&) { return true; });
  ASSERT_TRUE(now);
  auto before = (*now)["update_count"].get<std::uint64_t>();
  EXPECT_TRUE(
      h.depth_update([&](const Json& p) { return p["update_count"].get<std::uint64_t>() >= before + 1000; }));
  err = h.child.stderr_text();
  EXPECT_EQ(err.find(stopped), err.rfind(stopped)) << "logged once: " << err;
}

TEST(QuicEndToEnd, LostDatagramsAndBadMessagesAreLoggedAndTheConnectionStays) {
  Tls tls;
  Sim sim(tls, {"--rate", "400", "--drop-datagram-every", "5", "--malformed-every", "7", "--oversized-every", "11",
                "--count", "80"});
  Headless h(sim.address(), tls.files.ca.string());
  h.connect();
  EXPECT_TRUE(h.wait_line("L2 QUIC seq gap: 1 messages missed (last="));
  EXPECT_TRUE(h.wait_line("Failed to decode QUIC datagram: "));
  EXPECT_TRUE(h.wait_line("QUIC reliable stream payload too large: 1000001 bytes"));
  EXPECT_TRUE(h.depth_update([](const Json& p) { return !p["bids"].empty() && !p["asks"].empty(); }));
  EXPECT_EQ(h.count_lines("L2 QUIC: connected to"), 1u);
  EXPECT_EQ(h.count_lines("connection error"), 0u);
  // Every gap line names consistent numbers, and most name the one message dropped on purpose: a datagram lost
  // on the way beside a dropped one makes a longer gap, and one carried on a stream may be read out of turn.
  // (Parsed by hand: std::regex trips a false maybe-uninitialized warning of g++ 12 under the sanitizers.)
  const std::string_view gap = "L2 QUIC seq gap: ";
  std::size_t gaps = 0, gaps_of_one = 0;
  for (auto& l : h.client_lines()) {
    auto at = l.find(gap);
    if (at == std::string::npos) continue;
    unsigned long long missed = 0, last = 0, got = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + at + gap.size(), "%llu messages missed (last=%llu, got=%llu)", &missed, &last,
                          &got),
              3)
        << l;
    EXPECT_GE(missed, 1u) << l;
    EXPECT_EQ(got - last - 1, missed) << l;
    ++gaps;
    gaps_of_one += missed == 1;
  }
  EXPECT_GE(gaps_of_one * 2, gaps);
  h.child.close_stdin();
  EXPECT_EQ(h.child.wait(kPatience), 0);
  EXPECT_EQ(h.err.find(kKey), std::string::npos);
}

TEST(QuicEndToEnd, RefusedAuthIsRetriedAfterThreeSeconds) {
  Tls tls;
  Sim sim(tls, {"--refuse-auth"});
  Headless h(sim.address(), tls.files.ca.string());
  h.connect();
  const std::string refused = "L2 QUIC connection error for ABAT: QUIC auth failed: ";
  ASSERT_TRUE(h.wait_line(refused));
  ASSERT_TRUE(h.wait_line("L2 QUIC disconnected for ABAT, reconnecting in 3s..."));
  auto end = Clock::now() + kPatience;
  while (h.count_lines(refused) < 2 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  auto refusals = h.lines_with(refused);
  ASSERT_GE(refusals.size(), 2u);
  // By the program's own timestamps: the second attempt began at least 3 s after the line announcing the wait.
  auto announced = lv::test::log_time(h.lines_with("reconnecting in 3s...").at(0));
  auto second = lv::test::log_time(refusals[1]);
  ASSERT_TRUE(announced && second);
  EXPECT_GE(*second - *announced, 3s - lv::test::kLogClockSlack);
  EXPECT_EQ(h.count_lines("authenticated and subscribed"), 0u);
  h.child.close_stdin();
  EXPECT_EQ(h.child.wait(kPatience), 0);
  EXPECT_EQ(h.err.find(kKey), std::string::npos);
}

// ---- feed health: the window is told how fresh and how complete its data is ----

TEST(QuicEndToEnd, ARefusedKeyShowsRefusedWithTheRelaysReasonAndNeverLive) {
  Tls tls;
  Sim sim(tls, {"--refuse-auth"});
  Headless h(sim.address(), tls.files.ca.string());
  h.connect();
  auto refused = h.feed_health(Headless::in_state("refused"));
  ASSERT_TRUE(refused) << h.child.stderr_text();
  EXPECT_EQ(refused->at("reason"), R"(QUIC auth failed: {"status":"error","message":"invalid api key"})");
  // Through the retry 3 s later the state stays refused; it never shows live.
  ASSERT_TRUE(h.wait_line("L2 QUIC disconnected for ABAT, reconnecting in 3s..."));
  auto end = Clock::now() + kPatience;
  while (h.count_lines("QUIC auth failed") < 2 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(h.feed_health([](const Json&) { return true; }));  // one more report after the retry
  for (const auto& p : h.seen_health) {
    EXPECT_NE(p["state"], "live") << p.dump();
    EXPECT_EQ(p["sequence_numbers"], true);
  }
  EXPECT_EQ(h.seen_health.back()["state"], "refused");
  h.child.close_stdin();
  EXPECT_EQ(h.child.wait(kPatience), 0);
  EXPECT_EQ(h.child.stderr_text().find(kKey), std::string::npos);
}

TEST(QuicEndToEnd, ARelayThatGoesAwayShowsReconnectingAtOnceAndLiveWhenItIsBack) {
  Tls tls;
  std::optional<Sim> sim(std::in_place, tls, std::vector<std::string>{"--rate", "200"});
  const auto address = sim->address();
  Headless h(address, tls.files.ca.string());
  h.connect();
  ASSERT_TRUE(h.feed_health(Headless::in_state("live"))) << h.child.stderr_text();
  const auto killed = Clock::now();
  ASSERT_EQ(sim->child.stop(SIGTERM), 0);
  auto reconnecting = h.feed_health(Headless::in_state("reconnecting"));
  const auto noticed = Clock::now() - killed;
  ASSERT_TRUE(reconnecting) << h.child.stderr_text();
  EXPECT_NE(reconnecting->at("reason").get<std::string>().find("QUIC datagram read error"), std::string::npos);
  EXPECT_EQ(reconnecting->at("reconnects"), 1);
  std::printf("reconnecting shown %lld ms after the relay stopped\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
  sim.reset();
  sim.emplace(tls, std::vector<std::string>{"--rate", "200"}, address);
  auto live = h.feed_health(Headless::in_state("live"));
  ASSERT_TRUE(live) << h.child.stderr_text();
  EXPECT_EQ(live->at("reconnects"), 1);
  h.call("disconnect");
  auto ended = h.feed_health(Headless::in_state("ended"));
  ASSERT_TRUE(ended);
  h.child.close_stdin();
  EXPECT_EQ(h.child.wait(kPatience), 0);
}

TEST(QuicEndToEnd, ARelayThatFallsSilentShowsQuietAboutFiveSecondsAfterItsLastMessage) {
  Tls tls;
  Sim sim(tls, {"--rate", "200", "--silent-after", "100"});
  Headless h(sim.address(), tls.files.ca.string());
  h.connect();
  ASSERT_TRUE(h.feed_health(Headless::in_state("live")));
  auto quiet = h.feed_health(Headless::in_state("quiet"));
  ASSERT_TRUE(quiet) << h.child.stderr_text();
  // Reports come once a second, so the first quiet one lands between 5 and 6 s after the last message.
  EXPECT_GE(quiet->at("last_message_age_ms").get<std::int64_t>(), 5'000);
  EXPECT_LT(quiet->at("last_message_age_ms").get<std::int64_t>(), 6'500);
  EXPECT_EQ(quiet->at("messages_per_second"), 0.0);
  h.child.close_stdin();
  EXPECT_EQ(h.child.wait(kPatience), 0);
}

TEST(QuicEndToEnd, GapCountsEqualTheGapLines) {
  Tls tls;
  // 120 messages, every 4th datagram skipped, then silence: the counts can be compared once nothing moves.
  Sim sim(tls, {"--rate", "400", "--drop-datagram-every", "4", "--count", "120"});
  Headless h(sim.address(), tls.files.ca.string());
  h.connect();
  auto quiet = h.feed_health(Headless::in_state("quiet"));
  ASSERT_TRUE(quiet) << h.child.stderr_text();
  std::uint64_t missed = 0;
  const auto gap_lines = h.lines_with("L2 QUIC seq gap: ");
  for (const auto& l : gap_lines) {
    unsigned long long n = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + l.find("seq gap: ") + 9, "%llu", &n), 1) << l;
    missed += n;
  }
  EXPECT_GE(gap_lines.size(), 20u);
  EXPECT_EQ(quiet->at("gaps").get<std::size_t>(), gap_lines.size());
  EXPECT_EQ(quiet->at("missed").get<std::uint64_t>(), missed);
  EXPECT_EQ(quiet->at("gaps_60s").get<std::size_t>(), gap_lines.size());
  // While the gaps came in, the state showed gappy.
  bool gappy = false;
  for (const auto& p : h.seen_health) gappy = gappy || p["state"] == "gappy";
  EXPECT_TRUE(gappy);
  h.child.close_stdin();
  EXPECT_EQ(h.child.wait(kPatience), 0);
}

TEST(QuicEndToEnd, AnUntrustedRelayCertificateFailsTheHandshake) {
  Tls tls;
  Sim sim(tls, {});
  Headless h(sim.address(), std::nullopt);
  h.connect();
  ASSERT_TRUE(h.wait_line("L2 QUIC connection error for ABAT: "));
  EXPECT_EQ(h.count_lines("L2 QUIC: connected to"), 0u);
  EXPECT_EQ(h.count_lines("authenticated"), 0u);
  h.child.close_stdin();
  EXPECT_EQ(h.child.wait(kPatience), 0);
}

}  // namespace
