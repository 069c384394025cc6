// The WebSocket transport end to end: the headless program against the relay simulator over ws and wss.
#include "child_process.hpp"
#include "headless_driver.hpp"
#include "log_time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

namespace {

using lv::test::ChildProcess;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Waits for lines the program writes soon after an event; the bound only matters when something is stuck.
constexpr auto kPatience = 30s;

// A key that a plain concatenation would break: & starts another parameter, # a fragment, % an escape.
const std::string key = "k&1 #%2";
const std::string encoded_key = "k%261%20%23%252";

struct Sim {
  explicit Sim(std::vector<std::string> extra = {}) : child(options(std::move(extra))) {
    auto line = child.read_line(kPatience);
    if (!line) throw std::runtime_error("no ready line; stderr: " + child.stderr_text());
    ready = Json::parse(*line);
  }
  static ChildProcess::Options options(std::vector<std::string> extra) {
    ChildProcess::Options o;
    o.args = {lv::test::program_path("ladderview-relay-sim"),
              "--quic",
              "127.0.0.1:0",
              "--api-key",
              key,
              "--rate",
              "200",
              "--ws-notice-ms",
              "100",
              "--ws-lowercase-ping",
              "--ws-non-json"};
    if (std::find(extra.begin(), extra.end(), "--ws") == extra.end())
      o.args.insert(o.args.end(), {"--ws", "127.0.0.1:0", "--wss", "127.0.0.1:0"});
    for (auto& a : extra) o.args.push_back(a);
    o.env = {{"NO_COLOR", "1"}};
    o.unset_env = {"LADDERVIEW_LOG"};
    return o;
  }
  ChildProcess child;
  Json ready;
};

struct Headless : lv::test::HeadlessDriver<Json> {
  explicit Headless(std::optional<std::string> extra_ca)
      : lv::test::HeadlessDriver<Json>(lv::test::HeadlessSetup{{}, std::move(extra_ca), "debug", {}, {}}) {}

  void connect(const std::string& remote, const std::string& protocol) {
    call("save_settings", {{"remote", remote},
                           {"apiKey", key},
                           {"protocol", protocol},
                           {"quicUrl", "quic://127.0.0.1:9"},
                           {"tunnelQuicUrl", "quic://127.0.0.1:9"},
                           {"tunnelIbkrHost", ""}});
    ASSERT_EQ(call("connect", {{"symbol", "abat"}, {"depth", 10}})["ok"], nullptr);
  }

  // A depth update that shows rows on both sides: the relay's snapshot reached the book.
  bool book_arrives(std::chrono::milliseconds limit) {
    return child
        .read_until(
            [](const std::string& l) {
              auto j = Json::parse(l, nullptr, false);
              return j.is_object() && j.value("event", "") == "depth-update" && !j["payload"]["bids"].empty() &&
                     !j["payload"]["asks"].empty();
            },
            limit)
        .has_value();
  }

  // Neither the key nor its encoded form in anything the program wrote.
  void expect_no_key() {
    auto err = child.stderr_text();
    for (const auto& text : {key, encoded_key, std::string("k&1"), std::string("k%261")}) {
      EXPECT_EQ(err.find(text), std::string::npos) << text;
      // Command answers may carry the settings back; events must not carry the key.
      for (const auto& l : child.stdout_lines())
        if (l.find("\"event\"") != std::string::npos) {
          EXPECT_EQ(l.find(text), std::string::npos) << l;
        }
    }
  }
};

TEST(WsEndToEnd, DataFlowsAndNoticesAreAnsweredOverWsAndWss) {
  Sim sim;
  struct Case {
    const char* name;
    std::string remote;
    const char* protocol;
  };
  const Case cases[] = {
      {"ws", sim.ready["ws"].get<std::string>(), "ws"},
      // A URL with a query of its own gets "&api_key="; a protocol text the program does not know selects ws.
      {"wss with a query", sim.ready["wss"].get<std::string>() + "?region=us", "direct"},
  };
  std::size_t clients = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headless h(sim.ready["ca"].get<std::string>());
    h.connect(c.remote, c.protocol);
    ++clients;
    EXPECT_TRUE(h.book_arrives(kPatience)) << h.child.stderr_text();
    // The simulator logs the exact pong text it received; the two odd notices reach the client first.
    EXPECT_TRUE(sim.child.wait_stderr(fmt::format("client {}: received pong", clients), kPatience));
    EXPECT_TRUE(sim.child.wait_stderr(fmt::format("client {}: received pong frame sim-2", clients), kPatience));
    EXPECT_TRUE(h.child.wait_stderr(R"(L2 WS unknown text message: {"type":"ping"})", kPatience));
    EXPECT_TRUE(h.child.wait_stderr("L2 WS connected, subscribed to ABAT", kPatience));
    auto err = h.child.stderr_text();
    EXPECT_EQ(err.find("not JSON"), std::string::npos);
    EXPECT_EQ(err.find("connect failed"), std::string::npos) << err;
    h.expect_no_key();
    h.call("disconnect");
    EXPECT_TRUE(h.child.wait_stderr("L2 WS task: shutdown signal for ABAT, closing", kPatience));
  }
  // Well-formed pongs only: a pong in another form would be logged apart.
  EXPECT_EQ(sim.child.stderr_text().find("pong command in another form"), std::string::npos);
}

TEST(WsEndToEnd, UntrustedCertificateIsRefused) {
  Sim sim;
  Headless h(std::nullopt);  // the simulator's CA is not trusted
  auto remote = sim.ready["wss"].get<std::string>();
  h.connect(remote, "ws");
  ASSERT_TRUE(h.child.wait_stderr("L2 WS connect failed (" + remote + "): ", kPatience)) << h.child.stderr_text();
  EXPECT_TRUE(h.child.wait_stderr("certificate verify failed", kPatience)) << h.child.stderr_text();
  EXPECT_TRUE(h.child.wait_stderr("L2 WS disconnected for ABAT, reconnecting in 5s...", kPatience));
  EXPECT_EQ(h.child.stderr_text().find("L2 WS connected"), std::string::npos);
  h.expect_no_key();
}

TEST(WsEndToEnd, RetriesEveryFiveSecondsWhileTheRelayIsDownAndResumesWhenItReturns) {
  std::uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto remote = fmt::format("ws://127.0.0.1:{}/api/ws/l2", port);
  Headless h(std::nullopt);
  h.connect(remote, "ws");
  auto failed = "L2 WS connect failed (" + remote + "): ";
  const std::string waiting = "L2 WS disconnected for ABAT, reconnecting in 5s...";
  auto lines_with = [&](const std::string& needle) {
    std::vector<std::string> out;
    auto text = h.child.stderr_text();
    for (std::size_t at = 0, end = 0; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      if (auto line = text.substr(at, end - at); line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  };
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (lines_with(failed).size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  auto failures = lines_with(failed);
  auto waits = lines_with(waiting);
  ASSERT_GE(failures.size(), 2u) << h.child.stderr_text();
  ASSERT_GE(waits.size(), 1u) << h.child.stderr_text();
  // The next attempt comes five seconds after the line announcing the wait, not sooner (as the program's own
  // timestamps show; when the test happened to read the lines does not matter).
  auto announced = lv::test::log_time(waits[0]);
  auto second = lv::test::log_time(failures[1]);
  ASSERT_TRUE(announced && second) << waits[0] << "\n" << failures[1];
  EXPECT_GE(*second - *announced, 5s - lv::test::kLogClockSlack);

  // The relay comes back on the same address: the next attempt connects and the book fills.
  Sim sim({"--ws", fmt::format("127.0.0.1:{}", port)});
  EXPECT_TRUE(h.book_arrives(kPatience)) << h.child.stderr_text();
  EXPECT_TRUE(h.child.wait_stderr("L2 WS connected, subscribed to ABAT", kPatience));
  h.expect_no_key();
}

}  // namespace
