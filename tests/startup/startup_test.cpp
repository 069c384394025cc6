/*
 * Checks how start-up builds its configuration from three sources: the parsed command line, a
 * settings file written into a fresh temporary directory, and an in-memory credential store. Each
 * table case runs the real parse, load and merge, then compares the whole config and the symbol
 * chosen for autoconnect. The cases pin the precedence rules: saved values win over options, even
 * when they are empty text; command-line-only fields ignore the file; a key found in the file wins
 * over both the store and --api-key.
 */
#include "startup/startup.hpp"

#include "startup/args_parser.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using lv::gui::StartupConfig;

// The config expected with no arguments and no settings; every case's expectation starts from it.
StartupConfig no_arguments_config() {
  StartupConfig c;
  c.remote = lv::default_remote_url;
  c.protocol = "quic";
  c.quic_url = lv::default_quic_url;
  c.tunnel_quic_url = lv::default_quic_url;
  c.tunnel_ibkr_host = "";
  c.depth = 10;
  c.ibkr_rows = 10;
  return c;
}

// Gives the baseline with one edit applied, so a case spells out only the fields that differ.
StartupConfig with(const std::function<void(StartupConfig&)>& change) {
  StartupConfig c = no_arguments_config();
  change(c);
  return c;
}

// Start-up as the program does it, minus the logger: the real parse, the real settings file in a temporary
// directory, a credential store in memory, the merge.
TEST(Startup, MergesCommandLineSettingsAndStoredKey) {
  // A settings_text of nullopt means no file is written, stored_key seeds the store, store_refuses
  // makes the store reject writes, and autoconnect is the expected normalised symbol or nullopt.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> settings_text;
    std::optional<std::string> stored_key;
    bool store_refuses;
    StartupConfig expected;
    std::optional<std::string> autoconnect;
  };
  const Case cases[] = {
      {"no arguments, no settings", {}, {}, {}, false, no_arguments_config(), {}},
      {"saved depth beats --depth",
       {"aapl", "--depth", "20"},
       R"({"depth": 15})",
       {},
       false,
       with([](auto& c) {
         // --depth 20 is parsed, but the saved 15 wins; the symbol is kept as typed, and only
         // autoconnect upper-cases it to "AAPL".
         c.depth = 15;
         c.symbol = "aapl";
       }),
       "AAPL"},
      {"symbol in blanks", {"  msft  "}, {}, {}, false, with([](auto& c) { c.symbol = "  msft  "; }), "MSFT"},
      {"blank symbol", {" \t "}, {}, {}, false, with([](auto& c) { c.symbol = " \t "; }), {}},
      {"bad port discards the symbol and --depth",
       {"aapl", "--port", "70000", "--depth", "30"},
       {},
       {},
       false,
       no_arguments_config(),
       {}},
      {"bad port, saved depth still applies",
       {"aapl", "--port", "70000", "--depth", "30"},
       R"({"depth": 15})",
       {},
       false,
       with([](auto& c) { c.depth = 15; }),
       {}},
      {"stored key beats --api-key",
       {"--api-key", "k-option"},
       {},
       "k-stored",
       false,
       with([](auto& c) { c.api_key = "k-stored"; }),
       {}},
      {"--api-key without a stored key",
       {"--api-key", "k-option"},
       {},
       {},
       false,
       with([](auto& c) { c.api_key = "k-option"; }),
       {}},
      {"saved values beat explicit options, empty text included",
       {"--remote", "wss://option/ws", "--protocol", "quic-tunnel", "--quic-url", "quic://option:1",
        "--tunnel-quic-url", "quic://option:2", "--tunnel-ibkr-host", "gw.option:4001"},
       R"({"remote": "", "protocol": "ws", "quic_url": "quic://saved:1", "tunnel_quic_url": "quic://saved:2",
           "tunnel_ibkr_host": ""})",
       {},
       false,
       with([](auto& c) {
         // An empty string in the file still overrides the option, so remote and tunnel_ibkr_host
         // end up empty, not taking the option's text.
         c.remote = "";
         c.protocol = "ws";
         c.quic_url = "quic://saved:1";
         c.tunnel_quic_url = "quic://saved:2";
         c.tunnel_ibkr_host = "";
       }),
       {}},
      {"tunnel host falls back to the option",
       {"--tunnel-ibkr-host", "gw.option:4001"},
       R"({"protocol": "quic-tunnel"})",
       {},
       false,
       with([](auto& c) {
         // The file sets protocol but has no tunnel_ibkr_host, so the option's host survives.
         c.protocol = "quic-tunnel";
         c.tunnel_ibkr_host = "gw.option:4001";
       }),
       {}},
      {"command-line-only fields ignore the file",
       {"--ibkr-rows", "5", "--luld-enabled"},
       R"({"ibkr_rows": 20, "luld_enabled": false})",
       {},
       false,
       with([](auto& c) {
         // The file's 20 and false are ignored, and --ibkr-rows 5 and --luld-enabled stand.
         c.ibkr_rows = 5;
         c.luld_enabled = true;
       }),
       {}},
      {"key moved from the file is used",
       {"--api-key", "k-option"},
       R"({"api_key": "k-file"})",
       {},
       false,
       with([](auto& c) { c.api_key = "k-file"; }),
       {}},
      {"key the store refused is still used this run",
       {"--api-key", "k-option"},
       R"({"api_key": "k-file"})",
       "k-older",
       true,
       with([](auto& c) { c.api_key = "k-file"; }),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so a settings file never carries over into the next case.
    lv::test::TempDir tmp;
    lv::gui::ConfigPaths paths{tmp.path() / "ladderview-gui" / "settings.json", std::nullopt};
    // With no settings text no file exists at all, which is a different case from an empty file.
    if (c.settings_text) lv::test::write_file(*paths.settings_file, *c.settings_text);
    lv::gui::MemoryCredentialStore store(c.stored_key);
    store.refuse_writes(c.store_refuses);

    // parse_args takes a full argv, so a program name goes first.
    std::vector<std::string> argv{"ladderview"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto parsed = lv::gui::parse_args(argv);
    // ASSERT in a loop returns from the whole test, so a parse that does not yield run skips all
    // later cases.
    ASSERT_EQ(parsed.outcome, lv::gui::ParseResult::Outcome::run);
    auto saved = lv::gui::load_settings(paths, store);
    // The store is read after load_settings, so the key passed in reflects whatever load_settings
    // did to the store.
    StartupConfig config = lv::gui::merge_startup(parsed.args, saved, store.read_api_key());

    EXPECT_EQ(config, c.expected);
    EXPECT_EQ(lv::gui::autoconnect_symbol(config), c.autoconnect);
  }
}

// Trims surrounding whitespace, including CR, LF and tab, and upper-cases the rest; text that is
// empty or all blank gives nullopt.
TEST(Startup, SymbolNormalisation) {
  EXPECT_EQ(lv::gui::normalize_symbol("brk.b"), "BRK.B");
  EXPECT_EQ(lv::gui::normalize_symbol("\r\n abat\t"), "ABAT");
  EXPECT_EQ(lv::gui::normalize_symbol("a b"), "A B") << "inner blanks stay";
  EXPECT_EQ(lv::gui::normalize_symbol(""), std::nullopt);
  EXPECT_EQ(lv::gui::normalize_symbol(" \n"), std::nullopt);
}

}  // namespace
