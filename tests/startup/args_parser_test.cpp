/*
 * Tests parse_args, which turns a command line into an Args record, an outcome and a text. command
 * prepends the program name, so each test lists only the arguments after it. The cases cover the
 * defaults, every option reaching its field, the rule that any error gives the defaults silently,
 * help and version taking priority, and the version strings.
 */
#include "startup/args_parser.hpp"

#include "startup/version.hpp"

#include <gtest/gtest.h>

namespace {

using lv::Args;
using lv::gui::parse_args;
using lv::gui::ParseResult;
using Outcome = ParseResult::Outcome;

// The first element plays the part of argv[0] and is not parsed as an argument.
std::vector<std::string> command(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "ladderview");
  return rest;
}

TEST(ParseArgs, NoArgumentsGiveTheDefaultRecord) {
  // With no arguments the outcome is run with no text, and every field keeps its default, such as
  // depth 10 and client id 1100.
  ParseResult r = parse_args(command({}));
  EXPECT_EQ(r.outcome, Outcome::run);
  EXPECT_TRUE(r.text.empty());
  EXPECT_FALSE(r.args.symbol);
  EXPECT_EQ(r.args.depth, 10u);
  EXPECT_EQ(r.args.protocol, "quic");
  EXPECT_EQ(r.args.remote, lv::default_remote_url);
  EXPECT_EQ(r.args.quic_url, lv::default_quic_url);
  EXPECT_EQ(r.args.tunnel_quic_url, lv::default_quic_url);
  EXPECT_EQ(r.args.client_id, 1100);
  EXPECT_EQ(r.args.ibkr_rows, 10);
  EXPECT_EQ(r.args.log_file, "/tmp/ladderview-tui.log");
}

TEST(ParseArgs, EveryOptionReachesItsField) {
  // Mixes --opt=value with --opt value and uses boundary values: port 65535, a negative client id
  // and the largest 64-bit unsigned depth.
  ParseResult r = parse_args(command({"abat",
                                      "--host=gw.example",
                                      "--port",
                                      "65535",
                                      "--client-id",
                                      "-7",
                                      "--ibkr-rows",
                                      "20",
                                      "--depth",
                                      "18446744073709551615",
                                      "--luld-enabled",
                                      "--chart",
                                      "--remote",
                                      "wss://r.example/api/ws/l2",
                                      "--api-key",
                                      "k-1",
                                      "--direct",
                                      "--quic-url",
                                      "quic://q.example:1",
                                      "--protocol",
                                      "quic-tunnel",
                                      "--tunnel-quic-url",
                                      "quic://t.example:2",
                                      "--tunnel-ibkr-host",
                                      "gw.internal:4001",
                                      "--log-level",
                                      "debug",
                                      "--log-file",
                                      "/tmp/x.log"}));
  ASSERT_EQ(r.outcome, Outcome::run);
  const Args& a = r.args;
  EXPECT_EQ(a.symbol, "abat");
  EXPECT_EQ(a.host, "gw.example");
  EXPECT_EQ(a.port, 65535);
  EXPECT_EQ(a.client_id, -7);
  EXPECT_EQ(a.ibkr_rows, 20);
  EXPECT_EQ(a.depth, 18446744073709551615ull);
  EXPECT_TRUE(a.luld_enabled);
  EXPECT_TRUE(a.chart);
  EXPECT_TRUE(a.direct);
  EXPECT_EQ(a.remote, "wss://r.example/api/ws/l2");
  EXPECT_EQ(a.api_key, "k-1");
  EXPECT_EQ(a.quic_url, "quic://q.example:1");
  EXPECT_EQ(a.protocol, "quic-tunnel");
  EXPECT_EQ(a.tunnel_quic_url, "quic://t.example:2");
  EXPECT_EQ(a.tunnel_ibkr_host, "gw.internal:4001");
  EXPECT_EQ(a.log_level, "debug");
  EXPECT_EQ(a.log_file, "/tmp/x.log");
}

// Any mistake discards the whole command line, including the parts that were fine.
TEST(ParseArgs, ParseErrorsSilentlyGiveTheDefaults) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"port above 65535", {"aapl", "--port", "70000", "--depth", "30"}},
      {"unknown option", {"aapl", "--depth", "30", "--bogus"}},
      {"malformed number", {"aapl", "--depth", "ten"}},
      {"negative unsigned", {"aapl", "--depth=-1"}},
      {"hex is not decimal", {"aapl", "--depth", "0x10"}},
      {"trailing garbage", {"aapl", "--depth", "30x"}},
      {"signed overflow", {"aapl", "--client-id", "2147483648"}},
      {"unsigned overflow", {"aapl", "--depth", "18446744073709551616"}},
      {"empty number", {"aapl", "--ibkr-rows="}},
      {"missing value", {"aapl", "--depth"}},
      {"second positional", {"aapl", "msft", "--depth", "30"}},
      {"repeated option", {"aapl", "--depth", "30", "--depth", "40"}},
  };
  // Even cases whose symbol and depth were valid end with no symbol and depth 10, and the empty
  // text shows no error message is produced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = parse_args(command(c.args));
    EXPECT_EQ(r.outcome, Outcome::run);
    EXPECT_TRUE(r.text.empty());
    EXPECT_FALSE(r.args.symbol);
    EXPECT_EQ(r.args.depth, 10u);
    EXPECT_FALSE(r.args.port);
  }
}

// Help or version gives exit_ok with that text, even next to a bad port or after a symbol; rfind
// at position 0 tests that the text begins with the expected prefix.
TEST(ParseArgs, HelpAndVersionWinOverEverythingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* starts_with;
  };
  const Case cases[] = {
      {"--help", {"--help"}, "Level II market depth viewer\n"},
      {"-h", {"-h"}, "Level II market depth viewer\n"},
      {"help next to a bad port", {"--port", "70000", "--help"}, "Level II market depth viewer\n"},
      {"--version", {"--version"}, "ladderview 0.9.147 ("},
      {"-V", {"aapl", "-V"}, "ladderview 0.9.147 ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult r = parse_args(command(c.args));
    EXPECT_EQ(r.outcome, Outcome::exit_ok);
    EXPECT_EQ(r.text.rfind(c.starts_with, 0), 0u) << r.text;
  }
}

TEST(Version, ThreeIndependentTextsShareOneRevision) {
  // "0.9.153 (" is 9 characters, the revision 8 lowercase hex digits and ")" one more, giving 18;
  // from index 8 the text is the parenthesised revision.
  const std::string program(lv::gui::program_version);
  EXPECT_EQ(program.size(), 18u);
  EXPECT_EQ(program.substr(0, 9), "0.9.153 (");
  EXPECT_EQ(lv::gui::source_revision.size(), 8u);
  EXPECT_EQ(lv::gui::source_revision.find_first_not_of("0123456789abcdef"), std::string_view::npos) << program;
  EXPECT_EQ(program.substr(8), "(" + std::string(lv::gui::source_revision) + ")");
  // The parser's text carries a different number but the same revision, while the shell version
  // carries none.
  EXPECT_EQ(lv::gui::parser_version, "0.9.147 (" + std::string(lv::gui::source_revision) + ")");
  EXPECT_EQ(lv::gui::shell_version, "0.9.0");
}

}  // namespace
