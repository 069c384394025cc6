// The broker path end to end, each part its own process: the headless program with protocol quic-tunnel, the
// relay simulator's tunnel side, and the fake gateway behind it.
#include "tunnel_client/tunnel_client.hpp"

#include "child_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>

namespace {

using lv::test::ChildProcess;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* key = "e2e-tunnel-key";

Json first_json_line(ChildProcess& child, const char* what) {
  auto line = child.read_line(10s);
  if (!line) throw std::runtime_error(std::string(what) + " printed no ready line: " + child.stderr_text());
  return Json::parse(*line);
}

ChildProcess::Options program(const std::string& name, std::vector<std::string> args) {
  ChildProcess::Options o;
  o.args = {lv::test::program_path(name)};
  for (auto& a : args) o.args.push_back(std::move(a));
  o.env = {{"NO_COLOR", "1"}};
  o.unset_env = {"LADDERVIEW_LOG"};
  return o;
}

// The broker path in front of the headless program: the fake gateway (listening on loopback, with gateway_args)
// and the relay simulator whose tunnel side leads to it.
struct BrokerPath {
  explicit BrokerPath(std::vector<std::string> gateway_args = {})
      : gateway(program("ladderview-fake-gateway", with_listen(std::move(gateway_args)))),
        relay(program("ladderview-relay-sim",
                      {"--quic", "127.0.0.1:0", "--api-key", key, "--service",
                       "ibkr=" + first_json_line(gateway, "gateway")["listen"].get<std::string>()})),
        ready(first_json_line(relay, "relay simulator")),
        tunnel_url("quic://" + ready["quic"].get<std::string>()) {
    std::filesystem::create_directories(home.path() + "/run");
  }

  static std::vector<std::string> with_listen(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    return args;
  }

  // A headless program that takes the tunnel to the gateway, with private settings and no Secret Service;
  // leading_args come before the connection options.
  ChildProcess::Options headless(std::vector<std::string> leading_args = {}) const {
    leading_args.insert(leading_args.end(), {"--protocol", "quic-tunnel", "--tunnel-quic-url", tunnel_url,
                                             "--tunnel-ibkr-host", "gateway.invalid", "--api-key", key});
    auto o = program("ladderview-headless", std::move(leading_args));
    o.env["HOME"] = home.path();
    o.env["XDG_CONFIG_HOME"] = home.path() + "/config";
    o.env["XDG_RUNTIME_DIR"] = home.path() + "/run";
    o.env["LADDERVIEW_EXTRA_CA"] = ready["ca"].get<std::string>();
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS"};
    return o;
  }

  ChildProcess gateway;
  ChildProcess relay;
  Json ready;
  std::string tunnel_url;
  lv::test::TempDir home;
};

// Positions of each text in order; fails when one is missing or out of order.
::testing::AssertionResult appear_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& p : parts) {
    auto found = text.find(p, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing after offset " << at << ": " << p;
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

TEST(TunnelEndToEnd, TheHeadlessProgramStreamsTheGatewaysMarketThroughTheRelay) {
  BrokerPath path;
  const auto& tunnel_url = path.tunnel_url;
  auto o = path.headless({"abat"});
  o.env["LADDERVIEW_LOG"] = "debug";
  ChildProcess headless(o);

  // Every event kind the broker path feeds, read until each has been seen with real content.
  bool live = false, company = false, trade = false, book = false, volume = false;
  auto all = [&] { return live && company && trade && book && volume; };
  auto seen = headless.read_until(
      [&](const std::string& line) {
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("event")) return false;
        const auto& name = j["event"];
        const auto& p = j["payload"];
        if (name == "connection-status" && p["connected"] == true) {
          EXPECT_EQ(p.dump(), R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic-tunnel"})");
          live = true;
        } else if (name == "company-info") {
          company = !p["long_name"].get<std::string>().empty();
        } else if (name == "trade-update") {
          trade = p["price"].get<double>() > 0 && p["size"].get<std::int64_t>() > 0;
        } else if (name == "depth-update") {
          book = book || (!p["bids"].empty() && !p["asks"].empty());
          volume = volume || (p["total_volume"].get<double>() > 0 && p["vwap"].get<double>() > 0);
        }
        return all();
      },
      20s);
  EXPECT_TRUE(seen) << "live " << live << ", company " << company << ", trade " << trade << ", book " << book
                    << ", volume " << volume << "\n"
                    << headless.stderr_text();

  const auto relay_address = path.ready["quic"].get<std::string>();
  ASSERT_TRUE(headless.wait_stderr("Tunnel established: "));
  auto log = headless.stderr_text();
  EXPECT_TRUE(appear_in_order(
      log,
      {
          "ladderview::tunnel_client: Tunnel listener bound on 127.0.0.1:",
          "L2 GUI: tunnel started on 127.0.0.1:",
          " -> " + tunnel_url + " -> gateway.invalid",
          "ladderview::tunnel_client: Tunnel accepted TCP from 127.0.0.1:",
          "ladderview::tunnel_client: Tunnel connecting to " + tunnel_url + " (" + relay_address + ")",
          "ladderview::tunnel_client: Tunnel QUIC connected to " + relay_address,
          "ladderview::tunnel_client: Tunnel authenticated with " + tunnel_url,
          "ladderview::tunnel_client: Tunnel established: 127.0.0.1:",
          " -> " + tunnel_url + " (service: ibkr)",
      }))
      << log;

  // Disconnecting fires the shutdown signal: the tunnel closes its connection and the session ends.
  headless.write(R"({"id":1,"cmd":"disconnect","args":{}})"
                 "\n");
  EXPECT_TRUE(headless.wait_stderr("Tunnel accept loop shutting down"));
  EXPECT_TRUE(headless.wait_stderr("Tunnel closed: 127.0.0.1:"));
  EXPECT_TRUE(path.relay.wait_stderr("disconnected"));

  headless.close_stdin();
  EXPECT_EQ(headless.wait(10s), 0);
  EXPECT_EQ(headless.stderr_text().find(key), std::string::npos);
  EXPECT_EQ(path.relay.stop(SIGTERM), 0);
  EXPECT_EQ(path.relay.stderr_text().find(key), std::string::npos);
  EXPECT_EQ(path.gateway.stop(SIGTERM), 0);
}

// A gateway that turns every client id away: the connect fails, and the session's last health report says the
// broker refused, with the broker's reason.
TEST(TunnelEndToEnd, AGatewayRefusingEveryClientIdShowsRefused) {
  std::vector<std::string> gateway_args = {"--quiet"};
  for (int id = 1100; id < 1110; ++id) {
    gateway_args.push_back("--id-in-use");
    gateway_args.push_back(std::to_string(id));
  }
  BrokerPath path(gateway_args);
  ChildProcess headless(path.headless());
  headless.write(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})"
                 "\n");
  std::vector<Json> health;
  auto answer = headless.read_until(
      [&](const std::string& line) {
        auto j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "feed-health") health.push_back(j["payload"]);
        return j.is_object() && j.contains("id");
      },
      30s);
  ASSERT_TRUE(answer) << headless.stderr_text();
  EXPECT_NE(Json::parse(*answer).value("error", "").find("TWS error 326"), std::string::npos) << *answer;
  // The last report comes with the failure; the connect's answer follows it.
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.front()["state"], "connecting");
  EXPECT_EQ(health.back()["state"], "refused");
  EXPECT_NE(health.back()["reason"].get<std::string>().find("TWS error 326"), std::string::npos);
  EXPECT_EQ(health.back()["sequence_numbers"], false);
  EXPECT_EQ(health.back()["gaps"], nullptr);
  headless.close_stdin();
  EXPECT_EQ(headless.wait(20s), 0) << headless.stderr_text();
  EXPECT_EQ(path.relay.stop(SIGTERM), 0);
  EXPECT_EQ(path.gateway.stop(SIGTERM), 0);
}

// A window that connects and disconnects all day must not leave broker tasks, routes or connections behind: each
// disconnect ends the session's tunnel and broker tasks before it answers, so a program that exits right after
// the last one has nothing left running (under LeakSanitizer a leftover shows as a failed exit).
TEST(TunnelEndToEnd, ConnectAndDisconnectOverAndOverLeavesNothingBehind) {
  BrokerPath path;
  ChildProcess headless(path.headless());

  auto answer_to = [&](int id) {
    return headless.read_until(
        [&](const std::string& line) {
          auto j = Json::parse(line, nullptr, false);
          return j.is_object() && j.contains("id") && j["id"] == id;
        },
        20s);
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    headless.write(fmt::format(R"({{"id":{},"cmd":"connect","args":{{"symbol":"ABAT","depth":10}}}})"
                               "\n",
                               2 * round + 1));
    auto connected = answer_to(2 * round + 1);
    ASSERT_TRUE(connected) << headless.stderr_text();
    ASSERT_EQ(Json::parse(*connected).value("ok", Json("missing")), nullptr) << *connected;
    // Market data flows before the session is ended: every broker task is subscribed and streaming.
    ASSERT_TRUE(headless.read_until(
        [](const std::string& line) {
          auto j = Json::parse(line, nullptr, false);
          return j.is_object() && j.value("event", "") == "depth-update" && !j["payload"]["bids"].empty();
        },
        20s))
        << headless.stderr_text();
    headless.write(fmt::format(R"({{"id":{},"cmd":"disconnect","args":{{}}}})"
                               "\n",
                               2 * round + 2));
    ASSERT_TRUE(answer_to(2 * round + 2)) << headless.stderr_text();
  }
  headless.close_stdin();
  EXPECT_EQ(headless.wait(20s), 0) << headless.stderr_text();
  EXPECT_EQ(headless.stderr_text().find("did not stop within"), std::string::npos) << headless.stderr_text();
  EXPECT_EQ(path.relay.stop(SIGTERM), 0);
  EXPECT_EQ(path.gateway.stop(SIGTERM), 0);
}

}  // namespace
