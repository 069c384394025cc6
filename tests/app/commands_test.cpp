/*
 * Drives the app's command dispatcher through AppFixture: each test invokes commands by name with
 * JSON arguments, then checks the outcome, the AppState values, the events and titles the
 * recording shell captured, the fake settings store, and how many relay feeds the fake factory
 * started. The feeds never connect, so started_count is the measure of whether a session started
 * or restarted. Most tests build their own fixture, whose destructor stops any session before the
 * runtime and state go away.
 */
#include "app/commands.hpp"

#include "app_fixture.hpp"
#include "args/args.hpp"
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using lv::test::AppFixture;
using lv::test::Json;

// Every case is a command whose arguments are missing, mistyped or out of range. If any body had
// run, a connect would have started a feed or set_depth would have moved the depth. So a
// started_count of 0 and the fixture's starting depth of 10 at the end show that each rejection
// happened before the body.
TEST(Commands, ArgumentsAreCheckedBeforeTheCommandRuns) {
  struct Case {
    const char* name;
    const char* command;
    Json args;
    const char* error_part;
  } cases[] = {
      {"connect without symbol", "connect", {{"depth", 10}}, "symbol"},
      {"connect with depth as text", "connect", {{"symbol", "ABAT"}, {"depth", "10"}}, "depth"},
      {"connect with negative depth", "connect", {{"symbol", "ABAT"}, {"depth", -1}}, "depth"},
      {"connect with fractional depth", "connect", {{"symbol", "ABAT"}, {"depth", 10.5}}, "depth"},
      {"set_depth without depth", "set_depth", Json::object(), "depth"},
      {"set_stats_visible with a number", "set_stats_visible", {{"visible", 1}}, "visible"},
      {"set_luld_enabled without enabled", "set_luld_enabled", Json::object(), "enabled"},
      {"save_settings missing tunnelIbkrHost",
       "save_settings",
       {{"remote", ""}, {"apiKey", ""}, {"protocol", "quic"}, {"quicUrl", ""}, {"tunnelQuicUrl", ""}},
       "tunnelIbkrHost"},
      {"unknown command", "reload", Json::object(), "unknown command"},
  };
  // One fixture serves all cases, so anything a wrongly accepted case changed is still visible in
  // the final checks.
  AppFixture f;
  for (auto& c : cases) {
    auto out = f.call(c.command, c.args);
    EXPECT_FALSE(out.ok) << c.name;
    // The error only has to contain the argument's name as a substring, so its exact wording can
    // change without breaking the test.
    EXPECT_NE(out.error.find(c.error_part), std::string::npos) << c.name << ": " << out.error;
  }
  EXPECT_EQ(f.feeds.started_count(), 0u) << "no command body may have run";
  EXPECT_EQ(f.state.depth.get(), 10u);
}

// The symbol is trimmed and upper-cased ("  aapl  " becomes "AAPL"). Depths below 10 are raised to
// 10 (5 becomes 10), while 11 and 80 stay as they are, because there is no upper limit.
TEST(Commands, ConnectNormalisesTheSymbolAndClampsTheDepth) {
  struct Case {
    const char* name;
    const char* symbol;
    int depth;
    const char* expect_symbol;
    std::uint64_t expect_depth;
  } cases[] = {
      {"blanks and lower case, depth 5", "  aapl  ", 5, "AAPL", 10},
      {"depth 10 stays", "msft", 10, "MSFT", 10},
      {"depth 11 stays", "msft", 11, "MSFT", 11},
      {"no upper bound", "abat", 80, "ABAT", 80},
  };
  for (auto& c : cases) {
    // Each case gets a fresh fixture, so the expected count of exactly one started feed applies to
    // that case alone.
    AppFixture f;
    auto out = f.call("connect", {{"symbol", c.symbol}, {"depth", c.depth}});
    ASSERT_TRUE(out.ok) << c.name << ": " << out.error;
    auto state = f.call("get_state").result;
    EXPECT_EQ(state["symbol"], c.expect_symbol) << c.name;
    EXPECT_EQ(state["depth"], c.expect_depth) << c.name;
    EXPECT_EQ(state["connected"], true) << c.name;
    ASSERT_EQ(f.feeds.started_count(), 1u);
    // The feed must receive the normalised symbol, not the raw argument.
    EXPECT_EQ(f.feeds.started()[0].start.symbol, c.expect_symbol);
  }
}

// A symbol of blanks trims to empty and is refused. The requested depth of 30 is not stored
// either, because the refusal comes before any state changes.
TEST(Commands, BlankSymbolIsRefusedAndChangesNothing) {
  AppFixture f;
  auto out = f.call("connect", {{"symbol", "   "}, {"depth", 30}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "Symbol cannot be empty");
  EXPECT_EQ(f.state.depth.get(), 10u);
  EXPECT_EQ(f.feeds.started_count(), 0u);
}

// The comparison is on the dumped text, so the order of the members is part of what is checked.
// Before any connect, symbol and company_info are null and the depth is reported as given, since
// clamping happens only in connect and set_depth.
TEST(Commands, GetStateBeforeAnyConnectKeepsMembersInOrder) {
  lv::gui::InitialState init = AppFixture::default_init();
  init.depth = 5;  // a command-line depth below 10 is reported unchanged until clamped
  init.ibkr_rows = 12;
  AppFixture f(init);
  auto out = f.call("get_state");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(
      out.result.dump(),
      R"({"symbol":null,"connected":false,"depth":5,"ibkr_rows":12,"company_info":null,)"
      R"("stats_visible":true,"always_on_top":false,"recording":false,"recording_path":null,"recording_enabled":false})");
}

// A depth of 0 is clamped to 10 before it is stored and saved, so saved_depths holds the clamped
// values {10, 25}. The refresh flag asks the publisher to republish with the new depth.
TEST(Commands, SetDepthClampsStoresSavesAndAsksForARepublish) {
  AppFixture f;
  ASSERT_TRUE(f.call("set_depth", {{"depth", 0}}).ok);
  EXPECT_EQ(f.state.depth.get(), 10u);
  EXPECT_TRUE(f.state.refresh.load());
  ASSERT_TRUE(f.call("set_depth", {{"depth", 25}}).ok);
  EXPECT_EQ(f.state.depth.get(), 25u);
  EXPECT_EQ(f.settings.saved_depths, (std::vector<std::uint64_t>{10, 25}));
  EXPECT_EQ(f.feeds.started_count(), 0u) << "set_depth never restarts a session";
}

TEST(Commands, SaveSettingsStoresOrDeletesTheKeyAndRestartsOnlyWhenConnected) {
  AppFixture f;
  Json args = {{"remote", "wss://r.test/api/ws/l2"},
               {"apiKey", "k-1"},
               {"protocol", "ws"},
               {"quicUrl", "quic://r.test:4433"},
               {"tunnelQuicUrl", "quic://t.test:4433"},
               {"tunnelIbkrHost", "gw:4001"}};
  // While disconnected, the save stores the key in the keyring, writes no key to the file (the
  // first nullopt in saved_file_keys), and starts no session.
  ASSERT_TRUE(f.call("save_settings", args).ok);
  EXPECT_EQ(f.settings.stored_key, "k-1");
  EXPECT_EQ(f.feeds.started_count(), 0u) << "disconnected: no session";
  // The arguments use camelCase names, but get_settings answers with snake_case ones.
  auto settings = f.call("get_settings").result;
  EXPECT_EQ(settings.dump(),
            R"({"remote":"wss://r.test/api/ws/l2","api_key":"k-1","protocol":"ws","quic_url":"quic://r.test:4433",)"
            R"("tunnel_quic_url":"quic://t.test:4433","tunnel_ibkr_host":"gw:4001","default_quic_url":")" +
                std::string(lv::default_quic_url) + R"("})")
      << "the built-in QUIC URL comes last, whatever is saved";

  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  // The shell is cleared so that the connection-status events checked below can only come from the
  // restart.
  f.shell.clear();
  args["apiKey"] = "";
  // An empty key deletes the stored key, which raises the deletes counter to 1. get_settings then
  // reports an empty string.
  ASSERT_TRUE(f.call("save_settings", args).ok);
  EXPECT_FALSE(f.settings.stored_key.has_value());
  EXPECT_EQ(f.settings.deletes, 1);
  EXPECT_EQ(f.call("get_settings").result["api_key"], "");
  // Two feeds in total: the one from the connect and the one from the restart that save_settings
  // caused.
  EXPECT_EQ(f.feeds.started_count(), 2u) << "connected: the session restarts";
  auto status = f.shell.events_named("connection-status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().payload["connected"], true);
  EXPECT_EQ(status.back().payload["protocol"], "ws");

  // A key the store refuses goes into the file; a stored or cleared one never does.
  f.settings.refuse_key = true;
  args["apiKey"] = "k-2";
  ASSERT_TRUE(f.call("save_settings", args).ok);
  EXPECT_FALSE(f.settings.stored_key.has_value());
  EXPECT_EQ(f.call("get_settings").result["api_key"], "k-2");
  // There is one entry per save: a stored key, a cleared key, and finally the refused "k-2", the
  // only key written to the file.
  EXPECT_EQ(f.settings.saved_file_keys,
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::string("k-2")}));
}

// The file store's error text is returned unchanged. Even so, the new values stay in memory and
// the key stays in the keyring, and the started count stays at 1 because no restart happens.
TEST(Commands, SaveSettingsFailureReturnsTheFileErrorAndDoesNotRestart) {
  AppFixture f;
  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  f.settings.save_error = "could not determine config directory";
  Json args = {
      {"remote", "wss://x/api/ws/l2"}, {"apiKey", "new"},     {"protocol", "quic"}, {"quicUrl", "quic://x:1"},
      {"tunnelQuicUrl", "quic://x:1"}, {"tunnelIbkrHost", ""}};
  auto out = f.call("save_settings", args);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "could not determine config directory");
  EXPECT_EQ(f.feeds.started_count(), 1u);
  EXPECT_EQ(f.state.settings.get().remote, "wss://x/api/ws/l2") << "memory keeps the new values";
  EXPECT_EQ(f.settings.stored_key, "new");
}

// Disconnect emits one status even with no session: symbol null, protocol null, and the fixture's
// ibkr_rows of 10. The title falls back to the app name plus the version string the fixture passed
// to App.
TEST(Commands, DisconnectWithoutASessionStillReportsAndResetsTheTitle) {
  AppFixture f;
  ASSERT_TRUE(f.call("disconnect").ok);
  auto status = f.shell.events_named("connection-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload.dump(), R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})");
  EXPECT_EQ(f.shell.titles(), (std::vector<std::string>{"Ladderview v0.9.153 (0123abcd)"}));
}

TEST(Commands, RecordingIsShownOnThePageAndInTheTitleWhileAFileIsWritten) {
  lv::test::TempDir data;
  // XDG_DATA_HOME is pointed at a temporary directory so the recording file lands there. The
  // previous value is kept and put back at the end.
  const char* before = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  AppFixture f;
  // Returns the payload of the most recent recording-status event, or a null Json if there is
  // none.
  auto last_status = [&f] {
    Json status;
    for (const auto& e : f.shell.events())
      if (e.name == "recording-status") status = e.payload;
    return status;
  };
  // While disconnected, enabling only records the request for the next session: recording stays
  // false and the path stays null.
  ASSERT_TRUE(f.call("set_recording", {{"enabled", true}}).ok);
  EXPECT_EQ(last_status().dump(), R"({"enabled":true,"recording":false,"path":null,"error":null})")
      << "asked for, for the next session";
  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  auto on = last_status();
  EXPECT_EQ(on["recording"], true);
  // rfind with position 0 acts as a starts-with test: the file sits under the data directory's
  // recordings folder and is named after the symbol.
  EXPECT_EQ(on["path"].get<std::string>().rfind(data.path() + "/ladderview/recordings/ABAT-", 0), 0u) << on;
  EXPECT_EQ(f.call("get_state").result["recording_enabled"], true);
  ASSERT_FALSE(f.shell.titles().empty());
  EXPECT_NE(f.shell.titles().back().find("ABAT \u2014 Ladderview v"), std::string::npos);
  EXPECT_NE(f.shell.titles().back().find(" \u2014 Recording"), std::string::npos) << f.shell.titles().back();
  // Disabling stops the recording, clears the path and removes the Recording suffix from the
  // title.
  ASSERT_TRUE(f.call("set_recording", {{"enabled", false}}).ok);
  EXPECT_EQ(last_status().dump(), R"({"enabled":false,"recording":false,"path":null,"error":null})");
  EXPECT_EQ(f.shell.titles().back().find("Recording"), std::string::npos) << f.shell.titles().back();
  if (saved)
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

TEST(Commands, LuldOffWhileDisconnectedOnlyEmitsTheStatus) {
  AppFixture f;
  // While disconnected, the only effect is a single luld-connection-status event. No feed starts.
  ASSERT_TRUE(f.call("set_luld_enabled", {{"enabled", false}}).ok);
  auto events = f.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "luld-connection-status");
  EXPECT_EQ(events[0].payload.dump(), R"({"connected":false})");
  EXPECT_EQ(f.feeds.started_count(), 0u);
}

TEST(Commands, LuldChangeWhileConnectedRestartsWithTheNewValue) {
  AppFixture f;
  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  // The connect passed luld_enabled false. Enabling it restarts the session, and the second feed
  // carries the new value.
  ASSERT_TRUE(f.call("set_luld_enabled", {{"enabled", true}}).ok);
  auto started = f.feeds.started();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_FALSE(started[0].start.luld_enabled);
  EXPECT_TRUE(started[1].start.luld_enabled);
  // The status is checked with wait_for rather than read straight from the captured events.
  EXPECT_TRUE(f.shell.wait_for([](auto& evs) {
    for (auto& e : evs)
      if (e.name == "luld-connection-status" && e.payload["connected"] == true) return true;
    return false;
  }));
}

TEST(Commands, AFailedRestartTellsThePageTheSessionIsGone) {
  AppFixture f;
  ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  f.shell.clear();
  Json args = {{"remote", "wss://x/api/ws/l2"}, {"apiKey", ""},
               {"protocol", "quic-tunnel"},     {"quicUrl", "quic://x:1"},
               {"tunnelQuicUrl", "quic://x:1"}, {"tunnelIbkrHost", "gw:4001"}};
  // quic-tunnel mode with an empty key fails the restart. Because a session was live, the page
  // receives connected false, with symbol ABAT still set and protocol null.
  auto out = f.call("save_settings", args);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "API key is required for quic-tunnel mode");
  auto status = f.shell.events_named("connection-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload.dump(), R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})");
  // A failed first connect, with nothing live before, emits nothing: the caller shows the error.
  f.shell.clear();
  // The second connect still fails, and with no live session before it, it emits no status.
  EXPECT_FALSE(f.call("connect", {{"symbol", "abat"}, {"depth", 10}}).ok);
  EXPECT_EQ(f.shell.count("connection-status"), 0u);
}

TEST(Commands, WindowRequestsPassTheShellsAnswerThrough) {
  AppFixture f;
  // The shell's answer is passed straight through: success sets the flag, and a refusal comes back
  // as the command's error text.
  EXPECT_TRUE(f.call("set_always_on_top", {{"enabled", true}}).ok);
  EXPECT_TRUE(f.shell.always_on_top);
  f.shell.always_on_top_error = "window manager refused";
  auto out = f.call("set_always_on_top", {{"enabled", false}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "window manager refused");
  EXPECT_TRUE(f.call("close_window").ok);
  EXPECT_EQ(f.shell.close_requests, 1);
  // set_stats_visible changes state that get_state reports.
  ASSERT_TRUE(f.call("set_stats_visible", {{"visible", false}}).ok);
  EXPECT_EQ(f.call("get_state").result["stats_visible"], false);
}

TEST(Commands, GetVersionAnswersAtOnce) {
  AppFixture f;
  bool answered = false;
  // The callback must run synchronously, because answered is checked right after invoke_command
  // returns, with no wait. The result is the version string the fixture gave App.
  lv::gui::invoke_command(f.app, "get_version", Json::object(), [&](lv::gui::CommandOutcome o) {
    answered = true;
    EXPECT_EQ(o.result, "0.9.153 (0123abcd)");
  });
  EXPECT_TRUE(answered) << "get_version must answer on the calling thread, without a task";
}

}  // namespace
