/*
 * Tests the relay simulator's control channel. LineBuffer gathers byte chunks and hands out
 * complete newline-ended lines. parse_command turns one JSON line into a Command, or nullopt.
 * check_auth judges an auth line against the configured keys and gives a verdict with a reply and
 * a reason. Each test feeds these pieces directly, without a connection.
 */
#include "relay_sim/control.hpp"

#include <gtest/gtest.h>

namespace lv::relay_sim {
namespace {

// The span borrows the string's characters, so it is valid only while that string lives; each call
// here passes it straight into append within one expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A chunk without a newline yields nothing yet. Lines come out without their newline, and the
// trailing "{\"b\"" with no newline stays held back.
TEST(LineBuffer, SplitsLinesAcrossChunksAndFlagsOverlongOnes) {
  LineBuffer b;
  b.append(bytes("{\"action\":\"au"));
  EXPECT_EQ(b.next_line(), std::nullopt);
  b.append(bytes("th\"}\n{\"a\":1}\n{\"b\""));
  EXPECT_EQ(b.next_line(), "{\"action\":\"auth\"}");
  EXPECT_EQ(b.next_line(), "{\"a\":1}");
  EXPECT_EQ(b.next_line(), std::nullopt);
  EXPECT_FALSE(b.overflowed());

  // Exactly max_line_bytes bytes without a newline is still within the limit, and that line later
  // comes out whole. One byte more sets the overflow flag.
  LineBuffer at_limit;
  at_limit.append(bytes(std::string(max_line_bytes, 'a')));
  EXPECT_FALSE(at_limit.overflowed());
  at_limit.append(bytes("\n"));
  EXPECT_EQ(at_limit.next_line()->size(), max_line_bytes);

  LineBuffer over;
  over.append(bytes(std::string(max_line_bytes + 1, 'a')));
  EXPECT_TRUE(over.overflowed());
}

TEST(ParseCommand, ReadsTheClientsLines) {
  using relay::Action;
  struct Case {
    const char* line;
    std::optional<relay::Command> expected;
  };
  // Key order in the object does not matter, an empty api_key is still a valid argument, and pong
  // carries an empty argument. A missing or non-string argument, an unknown action, a JSON array
  // or plain text all give nullopt.
  const Case cases[] = {
      {R"({"action":"auth","api_key":"k1"})", relay::Command{Action::auth, "k1"}},
      {R"({"action":"auth","api_key":""})", relay::Command{Action::auth, ""}},
      {R"({"action":"subscribe","symbol":"ABAT"})", relay::Command{Action::subscribe, "ABAT"}},
      {R"({"symbol":"ABAT","action":"subscribe_luld"})", relay::Command{Action::subscribe_luld, "ABAT"}},
      {R"({"action":"pong"})", relay::Command{Action::pong, ""}},
      {R"({"action":"auth"})", std::nullopt},
      {R"({"action":"subscribe","symbol":5})", std::nullopt},
      {R"({"action":"unsubscribe","symbol":"ABAT"})", std::nullopt},
      {R"(["action","auth"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_command(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->action, c.expected->action) << c.line;
      EXPECT_EQ(got->argument, c.expected->argument) << c.line;
    }
  }
}

// Each case builds its line with quic_line except "garbage". refuse_all makes even a configured
// key fail.
TEST(CheckAuth, AcceptsOnlyConfiguredKeysAndNeverEchoesTheKey) {
  const std::vector<std::string> keys = {"key-1", "key-2"};
  struct Case {
    const char* name;
    std::string line;
    bool refuse_all;
    bool accepted;
  };
  const Case cases[] = {
      {"first key", relay::quic_line({relay::Action::auth, "key-1"}), false, true},
      {"second key", relay::quic_line({relay::Action::auth, "key-2"}), false, true},
      {"unknown key", relay::quic_line({relay::Action::auth, "key-3"}), false, false},
      {"no key", relay::quic_line({relay::Action::auth, ""}), false, false},
      {"refusing every auth", relay::quic_line({relay::Action::auth, "key-1"}), true, false},
      {"subscribe first", relay::quic_line({relay::Action::subscribe, "key-1"}), false, false},
      {"garbage", "key-1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.line;
    // Any trailing newline is stripped so check_auth sees the bare line, as next_line would hand
    // it over.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    auto v = check_auth(line, keys, c.refuse_all);
    EXPECT_EQ(v.accepted, c.accepted);
    // Clients accept a reply holding "ok" in quotes, so only an acceptance may hold it.
    EXPECT_EQ(v.reply.find("\"ok\"") != std::string::npos, c.accepted) << v.reply;
    ASSERT_FALSE(v.reply.empty());
    EXPECT_EQ(v.reply.back(), '\n');
    // Every configured key starts with "key-", so finding that text in the reply or the reason
    // would mean a submitted key was echoed.
    EXPECT_EQ(v.reply.find("key-"), std::string::npos) << v.reply;
    EXPECT_EQ(v.reason.find("key-"), std::string::npos) << v.reason;
    // The reason is empty exactly when the auth is accepted, so every refusal has a reason to log.
    EXPECT_EQ(v.reason.empty(), c.accepted);
  }
}

}  // namespace
}  // namespace lv::relay_sim
