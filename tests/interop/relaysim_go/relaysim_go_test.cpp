// The simulator's QUIC side as an independent client sees it: the quic-go program subscribes, counts what it
// receives and checks the order and numbering of the relay messages; a wrong key must be refused.
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

using lv::test::ChildProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Sim {
  explicit Sim(std::vector<std::string> extra) : child(options(std::move(extra))) {
    auto line = child.read_line(10s);
    if (!line) throw std::runtime_error("no ready line; stderr: " + child.stderr_text());
    ready = Json::parse(*line);
  }
  static ChildProcess::Options options(std::vector<std::string> extra) {
    ChildProcess::Options o;
    o.args = {lv::test::program_path("ladderview-relay-sim"), "--quic", "127.0.0.1:0", "--api-key", "k1"};
    for (auto& a : extra) o.args.push_back(a);
    o.env = {{"NO_COLOR", "1"}};
    return o;
  }
  ChildProcess child;
  Json ready;
};

// Runs the Go client to its end; its one output line as JSON, or a failure with its standard error.
Json run_client(const Sim& sim, std::vector<std::string> extra) {
  ChildProcess::Options o;
  o.args = {std::getenv("LV_RELAYSIM_GO_CLIENT"), "-addr", sim.ready["quic"].get<std::string>(), "-ca",
            sim.ready["ca"].get<std::string>()};
  for (auto& a : extra) o.args.push_back(a);
  ChildProcess client(o);
  auto line = client.read_line(60s);
  auto status = client.wait(30s);
  EXPECT_EQ(status, 0) << client.stderr_text();
  if (!line) return Json();
  return Json::parse(*line, nullptr, false);
}

class RelaySimGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("LV_RELAYSIM_GO_CLIENT")) GTEST_SKIP() << "no Go toolchain: the quic-go client was not built";
  }
};

TEST_F(RelaySimGo, MessagesArriveNumberedInOrderWithTheFaultsAsked) {
  Sim sim({"--rate", "2000", "--malformed-every", "7", "--oversized-every", "11", "--max-datagram", "600"});
  auto summary = run_client(
      sim, {"-key", "k1", "-luld", "-messages", "300", "-expect-undecodable", "5", "-expect-oversized", "3"});
  ASSERT_TRUE(summary.is_object()) << summary;
  EXPECT_GE(summary["messages"].get<int>(), 300);
  EXPECT_GE(summary["undecodable"].get<int>(), 5);
  EXPECT_GE(summary["oversized"].get<int>(), 3);
  EXPECT_GT(summary["datagrams"].get<int>(), 0);
  EXPECT_GE(summary["streams"].get<int>(), 2);  // snapshot and contract info at least
}

TEST_F(RelaySimGo, AWrongKeyIsRefused) {
  Sim sim({});
  auto summary = run_client(sim, {"-key", "not-a-key", "-expect-refusal"});
  ASSERT_TRUE(summary.is_object()) << summary;
  EXPECT_EQ(summary["refused"], true);
  EXPECT_NE(summary["reply"].get<std::string>().find("invalid api key"), std::string::npos) << summary;
}

}  // namespace
