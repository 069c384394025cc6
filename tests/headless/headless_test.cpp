// The headless driver as a child process: command traffic, payloads with members in order, and the paths that
// need no live feed.
#include "child_process.hpp"
#include "headless_driver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using lv::test::ChildProcess;
using Json = nlohmann::ordered_json;

// Test driver for the headless child process, with a setup that passes only extra command-line
// arguments. Calls are numbered from 1 in the order they are made, which is why the expected
// replies carry ids 1, 2, 3 and so on.
struct Headless : lv::test::HeadlessDriver<Json> {
  explicit Headless(std::vector<std::string> extra_args = {})
      : lv::test::HeadlessDriver<Json>(lv::test::HeadlessSetup{std::move(extra_args), {}, {}, {}, {}}) {}

  // Reads the settings file byte for byte in binary mode, so the comparisons below see its exact
  // text, indentation and missing trailing newline included.
  std::string settings_file() {
    std::ifstream f(dir.path() + "/config/ladderview-gui/settings.json", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST(Headless, AnswersCommandsWithTheirResultsInOrder) {
  Headless h;
  auto v = h.call("get_version");
  ASSERT_TRUE(v.contains("ok")) << v.dump();
  // Only the length of the version text is pinned; its content is used later to build the expected
  // window titles.
  EXPECT_EQ(v["ok"].get<std::string>().size(), 18u);
  // The payloads are compared as dumped text from ordered_json, so both the values and the order
  // of the members must match exactly.
  EXPECT_EQ(
      h.call("get_state").dump(),
      R"({"id":2,"ok":{"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,"company_info":null,)"
      R"("stats_visible":true,"always_on_top":false,"recording":false,"recording_path":null,"recording_enabled":false}})");
  EXPECT_EQ(h.call("get_settings").dump(),
            R"({"id":3,"ok":{"remote":"wss://localhost/api/ws/l2","api_key":"","protocol":"quic",)"
            R"("quic_url":"quic://localhost:4433","tunnel_quic_url":"quic://localhost:4433","tunnel_ibkr_host":"",)"
            R"("default_quic_url":"quic://localhost:4433"}})");
  // A symbol of only spaces is trimmed to nothing and refused with this exact message.
  EXPECT_EQ(h.call("connect", {{"symbol", " "}, {"depth", 10}}).dump(),
            R"({"id":4,"error":"Symbol cannot be empty"})");
  // Only that some error comes back is checked, not its text.
  auto bad = h.call("connect", {{"symbol", "abat"}});
  EXPECT_TRUE(bad.contains("error")) << bad.dump();
  // Closing stdin ends the command loop; the process must then exit with 0, and its stderr is
  // printed if it does not.
  h.child.close_stdin();
  EXPECT_EQ(h.child.wait(), 0) << h.child.stderr_text();
}

TEST(Headless, ConnectGoesLiveAndDisconnectReportsIt) {
  Headless h;
  // Nothing listens on port 9 of loopback: the session still goes live, as it does while a relay is down.
  h.call("save_settings", {{"remote", "ws://127.0.0.1:9/api/ws/l2"},
                           {"apiKey", ""},
                           {"protocol", "quic"},
                           {"quicUrl", "quic://127.0.0.1:9"},
                           {"tunnelQuicUrl", "quic://127.0.0.1:9"},
                           {"tunnelIbkrHost", ""}});
  // The id is 2 because save_settings was call 1. A successful connect answers with a null result.
  EXPECT_EQ(h.call("connect", {{"symbol", "abat"}, {"depth", 5}}).dump(), R"({"id":2,"ok":null})");
  auto live = h.event("connection-status");
  ASSERT_TRUE(live);
  // The lower-case symbol comes back upper-cased.
  EXPECT_EQ((*live)["payload"].dump(), R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic"})");
  EXPECT_EQ(h.call("get_state")["ok"]["depth"], 10);
  h.call("disconnect");
  // Status events still queued from the live session are skipped until one reports it is no longer
  // connected. An empty event means none arrived, and the ASSERT catches that.
  std::optional<Json> status;
  do {
    status = h.event("connection-status");
  } while (status && (*status)["payload"]["connected"] == true);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["payload"]["protocol"], nullptr);
  auto version = h.call("get_version")["ok"].get<std::string>();
  std::vector<std::string> titles;
  for (auto& line : h.child.stdout_lines())
    if (line.rfind("{\"window\"", 0) == 0) titles.push_back(line);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"{\"window\":\"main\",\"title\":\"ABAT \u2014 Ladderview v" + version + "\"}",
                                      "{\"window\":\"main\",\"title\":\"Ladderview v" + version + "\"}"}));
  EXPECT_TRUE(h.child.wait_stderr("L2 GUI: connecting via QUIC to quic://127.0.0.1:9 for ABAT"));
}

TEST(Headless, SettingsReachTheFileInItsExactFormat) {
  Headless h;
  // The call writes the file. Unset fields appear as null, and the keys come in a fixed order with
  // two-space indentation.
  h.call("set_depth", {{"depth", 0}});
  EXPECT_EQ(h.settings_file(),
            "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n  \"quic_url\": null,\n"
            "  \"depth\": 10,\n  \"tunnel_quic_url\": null,\n  \"tunnel_ibkr_host\": null\n}");
  // Without a session bus the credential store refuses the key, so the file keeps it (readable by the owner
  // only): otherwise it would be gone at the next start.
  h.call("save_settings", {{"remote", "wss://r/api/ws/l2"},
                           {"apiKey", "kept-without-a-keyring"},
                           {"protocol", "quic-tunnel"},
                           {"quicUrl", "quic://r:4433"},
                           {"tunnelQuicUrl", "quic://t:4433"},
                           {"tunnelIbkrHost", ""}});
  // The file uses snake_case keys although the request used camelCase. An empty tunnel host is
  // kept as "" rather than null.
  EXPECT_EQ(h.settings_file(),
            "{\n  \"remote\": \"wss://r/api/ws/l2\",\n  \"api_key\": \"kept-without-a-keyring\",\n"
            "  \"protocol\": \"quic-tunnel\",\n  \"quic_url\": \"quic://r:4433\",\n  \"depth\": 10,\n"
            "  \"tunnel_quic_url\": \"quic://t:4433\",\n  \"tunnel_ibkr_host\": \"\"\n}");
  const auto file = std::filesystem::path(h.dir.path()) / "config" / "ladderview-gui" / "settings.json";
  // Masking with perms::all compares only the permission bits, which must be read and write for
  // the owner alone.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto out = h.call("connect", {{"symbol", "abat"}, {"depth", 10}});
  // quic-tunnel mode with an empty tunnel host is refused before connecting.
  EXPECT_EQ(out["error"], "Tunnel IBKR Host is required for quic-tunnel mode");
  // The symbol is still recorded, upper-cased, even though the connect failed.
  EXPECT_EQ(h.call("get_state")["ok"]["symbol"], "ABAT");
  h.child.close_stdin();
  ASSERT_EQ(h.child.wait(), 0);
  // The stored key never appears in the child's log output.
  EXPECT_EQ(h.child.stderr_text().find("kept-without-a-keyring"), std::string::npos);

  // The next start on the same files has the key; clearing it takes it out of the file.
  ChildProcess again(lv::test::headless_options(h.dir, {}));
  // The request is written by hand, so its id is chosen here and the line must end with a newline.
  again.write(R"({"id":1,"cmd":"get_settings"})"
              "\n");
  auto settings = again.read_line();
  ASSERT_TRUE(settings) << again.stderr_text();
  EXPECT_EQ(Json::parse(*settings)["ok"]["api_key"], "kept-without-a-keyring");
  again.write(R"({"id":2,"cmd":"save_settings","args":{"remote":"wss://r/api/ws/l2","apiKey":"",)"
              R"("protocol":"quic-tunnel","quicUrl":"quic://r:4433","tunnelQuicUrl":"quic://t:4433",)"
              R"("tunnelIbkrHost":""}})"
              "\n");
  EXPECT_EQ(again.read_line(), R"({"id":2,"ok":null})");
  // The cleared key is written as null, read through h.dir because both processes share those
  // files.
  EXPECT_NE(h.settings_file().find("\"api_key\": null,"), std::string::npos) << h.settings_file();
  EXPECT_EQ(again.stderr_text().find("kept-without-a-keyring"), std::string::npos);
}

TEST(Headless, AutoConnectAndCloseWindow) {
  // A leading positional symbol with spaces starts the session at launch, trimmed and upper-cased
  // to MSFT.
  Headless h({"  msft ", "--quic-url", "quic://127.0.0.1:9", "--api-key", "cli-secret-key"});
  auto live = h.event("connection-status");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["payload"]["symbol"], "MSFT");
  // Id 1 because this is the first call. Closing the window ends the process with status 0.
  EXPECT_EQ(h.call("close_window").dump(), R"({"id":1,"ok":null})");
  EXPECT_EQ(h.child.wait(), 0);
  // The key given on the command line never appears in stderr.
  EXPECT_EQ(h.child.stderr_text().find("cli-secret-key"), std::string::npos);
}

TEST(Headless, MalformedRequestLinesGetAnErrorAndTheLoopGoesOn) {
  Headless h;
  // Two bad lines are sent at once; each gets its own error reply, in order.
  h.child.write("not json\n{\"id\":7}\n");
  auto a = h.child.read_line();
  auto b = h.child.read_line();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Json::parse(*a)["error"], "request is not a JSON object");
  // A valid object without a "cmd" string still echoes its id in the error.
  EXPECT_EQ(Json::parse(*b).dump(), R"({"id":7,"error":"request has no \"cmd\" string"})");
  // The loop keeps serving commands after malformed input.
  EXPECT_TRUE(h.call("get_version").contains("ok"));
}

}  // namespace
