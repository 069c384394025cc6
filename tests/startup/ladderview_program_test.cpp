// The built program, run as a user would: what it prints, its exit status, and what it leaves on disk.
#include "startup/startup.hpp"

#include "run_program.hpp"
#include "startup/version.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

namespace {

// LV_BUILD_DIR names the build tree; when it is unset the path is taken relative to the current
// directory, as "./bin/ladderview", so the tests must then run from the build directory.
std::string binary() {
  const char* dir = std::getenv("LV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/bin/ladderview";
}

// run_program replaces the whole environment, so these three entries are all the child sees: a
// home and a session bus that do not exist keep the user's own settings and credential service out
// of the run, and NO_COLOR=1 asks for uncoloured output.
std::vector<std::string> quiet_environment() {
  return {"HOME=/nonexistent", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "NO_COLOR=1"};
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again: replacing "@Q@" with "x@Q@" in "@Q@" gives "x@Q@", the next search starts at 0 +
// 4 and finds nothing.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The expected --help output byte for byte, alignment and final blank line included; @REMOTE@ and
// @QUIC@ are replaced with lv::default_remote_url and lv::default_quic_url so the text follows the
// program's compiled defaults.
const char* const help_template = R"(Level II market depth viewer
Usage: ladderview [OPTIONS] [SYMBOL]

Positionals:
  SYMBOL                                Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted

Options:
  -h,--help                             Print help
  -V,--version                          Print version
  --host HOST                           IBKR host (only needed for direct/quic-tunnel modes)
  --port PORT                           IBKR port (only needed for direct/quic-tunnel modes)
  --client-id CLIENT_ID                 IBKR client ID (default: 1100)
  --ibkr-rows IBKR_ROWS                 Number of depth rows to request from IBKR (default: 10)
  --depth DEPTH                         Initial display depth (runtime-adjustable with +/- keys) (default: 10)
  --luld-enabled                        Enable LULD price band display on startup
  --chart                               Enable price chart on startup
  --remote REMOTE                       Remote WebSocket URL for L2 relay (default: @REMOTE@)
  --api-key API_KEY                     API key for orvane-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as ?api_key=<key>
  --direct                              Connect directly to IBKR TWS/Gateway instead of via the orvane-api relay. Use this when the relay is unavailable
  --quic-url QUIC_URL                   QUIC URL for L2 relay (quic://host:port) (default: @QUIC@)
  --protocol PROTOCOL                   Transport protocol: "ws" (WebSocket), "quic", "quic-tunnel", or "direct" (IBKR) (default: quic)
  --tunnel-quic-url TUNNEL_QUIC_URL     QUIC URL for tunnel transport (quic://host:port) — used only with --protocol quic-tunnel (default: @QUIC@)
  --tunnel-ibkr-host TUNNEL_IBKR_HOST   Backend IBKR host for tunnel (e.g. ib-gateway.internal:4001) — required for --protocol quic-tunnel
  --log-level LOG_LEVEL                 Log level (trace, debug, info, warn, error) (default: info)
  --log-file LOG_FILE                   Log file path (default: /tmp/ladderview-tui.log)

)";

// Each flag starts the binary once; help and version must appear on stdout exactly, with an empty
// stderr and status 0, and the version line takes its revision from lv::gui::source_revision.
TEST(LadderviewProgram, PrintsHelpAndVersionAndExitsZero) {
  const std::string help =
      replace_all(replace_all(help_template, "@REMOTE@", lv::default_remote_url), "@QUIC@", lv::default_quic_url);
  const std::string version = "ladderview 0.9.147 (" + std::string(lv::gui::source_revision) + ")\n";
  // expected refers to help or version, which live until the end of the test, so the long texts
  // are not duplicated per case.
  struct Case {
    const char* flag;
    const std::string& expected;
  };
  const Case cases[] = {{"--help", help}, {"-h", help}, {"--version", version}, {"-V", version}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    auto run = lv::test::run_program({binary(), c.flag}, quiet_environment());
    // An ASSERT returns from the whole test, so a hang on one flag skips the remaining flags.
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
  }
}

// Without a display the program runs its whole start-up, then cannot open its window: this status and message.
constexpr int no_window_status = 101;
// Compared whole against stderr, so the wording and the trailing newline must match exactly.
const std::string no_window_message =
    "ladderview: cannot start the window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n";

// No Secret Service, configuration under dir, no display.
std::vector<std::string> program_environment(const lv::test::TempDir& dir) {
  // Home, configuration and runtime directory all lie inside the temporary directory, so each run
  // starts with no saved settings, and the bus socket does not exist; no DISPLAY or
  // WAYLAND_DISPLAY is passed, which is what ends the run with no_window_status.
  return {"HOME=" + (dir.path() / "home").string(), "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
          "XDG_RUNTIME_DIR=" + dir.path().string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
}

// NO_COLOR only counts when it is non-empty: unset and empty both still give escape bytes (0x1b)
// on stdout, while "1" must give exactly one plain line.
TEST(LadderviewProgram, StartupLineIsColouredUnlessNoColorIsNonEmpty) {
  // "2026-12-15T04:03:51.123456Z  INFO ladderview_gui: ...": UTC time to the microsecond, then level and target.
  auto is_plain_line = [](const std::string& line) {
    // 'd' matches any digit and every other character must match itself, 27 characters in all with
    // six fractional-second digits.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    const std::string rest = "  INFO ladderview_gui: Starting Ladderview GUI (webkit2gtk)\n";
    // The length check means stdout must hold this one line and nothing else; any second log line
    // fails the case.
    if (line.size() != shape.size() + rest.size() || line.substr(shape.size()) != rest) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
    return true;
  };
  struct Case {
    const char* name;
    std::optional<std::string> no_color;
    bool coloured;
  };
  // An empty optional leaves NO_COLOR out of the environment entirely, while "" passes "NO_COLOR="
  // with an empty value.
  const Case cases[] = {{"unset", {}, true}, {"empty", "", true}, {"non-empty", "1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lv::test::TempDir tmp;
    auto env = program_environment(tmp);
    if (c.no_color) env.push_back("NO_COLOR=" + *c.no_color);
    // A command-line mistake changes nothing visible: same line, same end, no message of its own.
    for (const char* extra : {"aapl", "--port=70000"}) {
      auto run = lv::test::run_program({binary(), extra}, env);
      ASSERT_FALSE(run.timed_out);
      EXPECT_EQ(run.status, no_window_status);
      EXPECT_EQ(run.err, no_window_message);
      EXPECT_EQ(run.out.find('\x1b') != std::string::npos, c.coloured) << run.out;
      // In coloured runs only the message text is searched for, since the exact line shape is
      // checked only for the plain case.
      if (c.coloured) {
        EXPECT_NE(run.out.find("ladderview_gui: Starting Ladderview GUI (webkit2gtk)\n"), std::string::npos);
      } else {
        EXPECT_TRUE(is_plain_line(run.out)) << run.out;
      }
    }
  }
}

// With no reachable credential service the key cannot be moved out of settings.json, so the file
// must stay exactly as written, a warning must be logged without the key, and start-up must still
// reach the window step.
TEST(LadderviewProgram, KeepsAnUnmovableKeyInTheSettingsFile) {
  lv::test::TempDir tmp;
  const auto file = tmp.path() / "config" / "ladderview-gui" / "settings.json";
  const std::string text = R"({"api_key": "k-secret-in-file", "depth": 12})";
  lv::test::write_file(file, text);
  auto env = program_environment(tmp);
  // Uncolored output lets the plain " WARN ladderview_gui:" text be found by a simple substring
  // search.
  env.push_back("NO_COLOR=1");
  auto run = lv::test::run_program({binary()}, env);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, no_window_status);
  EXPECT_EQ(lv::test::read_file(file), text);
  EXPECT_NE(run.out.find(" WARN ladderview_gui: Could not store the API key in the credential store: "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("INFO ladderview_gui: Starting Ladderview GUI (webkit2gtk)"), std::string::npos);
  EXPECT_EQ(run.out.find("k-secret-in-file"), std::string::npos) << run.out;
}

}  // namespace
