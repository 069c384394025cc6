/*
 * Tests the JSON text form of the saved settings record and how settings files are found, loaded
 * and saved. format_settings and parse_settings are checked for exact output bytes and strict
 * reading rules, and ConfigPaths::resolve is fed a fake environment lookup. The SettingsFiles
 * fixture gives each file test a fresh temporary directory holding a current and an older settings
 * path, plus a MemoryCredentialStore whose writes can be refused and counted. The load tests
 * follow load_settings as it prefers the current file over the older one, moves a non-empty key
 * from the file into the store, rewrites the current file without it, and keeps the key where it
 * was when the store refuses it.
 */
#include "startup/settings.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using lv::gui::ConfigPaths;
using lv::gui::MemoryCredentialStore;
using lv::gui::SavedSettings;
using lv::test::read_file;
using lv::test::write_file;

// The exact bytes format_settings must produce for example_record: two-space indent, a fixed
// member order, unset members written as null, and no trailing newline.
const char* const example_text = R"({
  "remote": "wss://relay.example/api/ws/l2",
  "api_key": null,
  "protocol": "quic",
  "quic_url": "quic://relay.example:4433",
  "depth": null,
  "tunnel_quic_url": "quic://relay.example:4433",
  "tunnel_ibkr_host": ""
})";

// api_key and depth stay unset and become the two nulls in example_text, while tunnel_ibkr_host is
// the empty string and is written as "", so empty and absent remain distinct.
SavedSettings example_record() {
  SavedSettings s;
  s.remote = "wss://relay.example/api/ws/l2";
  s.protocol = "quic";
  s.quic_url = "quic://relay.example:4433";
  s.tunnel_quic_url = "quic://relay.example:4433";
  s.tunnel_ibkr_host = "";
  return s;
}

// Lists only direct entries, which lets the tests check that a save left no temporary file beside
// settings.json.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The current path follows the XDG layout and the older one the home layout; neither file nor
// directory is created here, so each test starts with both missing.
class SettingsFiles : public ::testing::Test {
 protected:
  lv::test::TempDir tmp;
  ConfigPaths paths{tmp.path() / "config" / "ladderview-gui" / "settings.json",
                    tmp.path() / "home" / ".config" / "orvane" / "ladderview-gui.json"};
  MemoryCredentialStore store;
};

TEST(SettingsFormat, WritesTheExactBytesAndReadsThemBack) {
  EXPECT_EQ(lv::gui::format_settings(example_record()), example_text);
  EXPECT_EQ(lv::gui::parse_settings(example_text), example_record());

  SavedSettings full = example_record();
  full.depth = 25;
  // A quote, a newline and a non-ASCII character check that string escaping survives a round trip;
  // only equality after parsing is checked, not the escaped form.
  full.tunnel_ibkr_host = "gw \"east\"\n\u00e9";
  const std::string text = lv::gui::format_settings(full);
  EXPECT_NE(text.find("\n  \"depth\": 25,\n"), std::string::npos) << text;
  EXPECT_EQ(lv::gui::parse_settings(text), full);

  // A default record writes every member as null, in the same order as example_text.
  EXPECT_EQ(lv::gui::format_settings({}),
            "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n  \"quic_url\": null,\n"
            "  \"depth\": null,\n  \"tunnel_quic_url\": null,\n  \"tunnel_ibkr_host\": null\n}");
}

TEST(SettingsFormat, ReadingRules) {
  SavedSettings depth25;
  depth25.depth = 25;
  SavedSettings ws;
  ws.protocol = "ws";
  // An empty optional: a single bad member makes parse_settings refuse the whole text instead of
  // skipping that member.
  const std::optional<SavedSettings> rejected;
  struct Case {
    const char* name;
    std::string text;
    std::optional<SavedSettings> expected;
  };
  // depth accepts only a plain non-negative integer that fits in 64 bits, so 25.0, 1e2 and
  // 18446744073709551616 (2^64) are refused even though they are whole. A known member given twice
  // is refused, while repeats inside or of unknown members are ignored, and null reads as absent.
  const Case cases[] = {
      {"empty object", "{}", SavedSettings{}},
      {"only depth", R"({"depth": 25})", depth25},
      {"null is absent", R"({"remote": null, "depth": 25, "api_key": null})", depth25},
      {"unknown members ignored", R"({"depth": 25, "theme": {"a": 1, "a": 2}, "x": [1], "x": 2})", depth25},
      {"any white space", " \n\t{ \"protocol\" :\"ws\" }\n", ws},
      {"depth as a string", R"({"depth": "25"})", rejected},
      {"negative depth", R"({"depth": -1})", rejected},
      {"fractional depth", R"({"depth": 2.5})", rejected},
      {"float-typed whole depth", R"({"depth": 25.0})", rejected},
      {"exponent depth", R"({"depth": 1e2})", rejected},
      {"depth beyond 64 bits", R"({"depth": 18446744073709551616})", rejected},
      {"text member as number", R"({"remote": 5})", rejected},
      {"text member as bool", R"({"protocol": true})", rejected},
      {"member given twice", R"({"depth": 25, "remote": "a", "depth": 25})", rejected},
      {"key given twice", R"({"api_key": "", "api_key": ""})", rejected},
      {"not an object", "[]", rejected},
      {"bare null", "null", rejected},
      {"empty file", "", rejected},
      {"truncated", R"({"depth": 25)", rejected},
      {"trailing text", R"({"depth": 25} x)", rejected},
      {"comment", "{} // note", rejected},
      {"invalid UTF-8 in a string", "{\"remote\": \"\xff\xfe\"}", rejected},
      {"overlong UTF-8", "{\"remote\": \"\xc0\xaf\"}", rejected},
      {"lone surrogate escape", R"({"remote": "\ud800"})", rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lv::gui::parse_settings(c.text), c.expected);
  }
}

// XDG_CONFIG_HOME is used only when it is non-empty and absolute, otherwise HOME/.config; the
// older path always needs a non-empty HOME, so with XDG alone only the settings path is known.
TEST(ConfigPathsTest, ResolvedFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::optional<fs::path> settings, older;
  };
  const Case cases[] = {
      {"xdg wins",
       {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
       "/x/ladderview-gui/settings.json",
       "/h/.config/orvane/ladderview-gui.json"},
      {"empty xdg",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       "/h/.config/ladderview-gui/settings.json",
       "/h/.config/orvane/ladderview-gui.json"},
      {"relative xdg",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}},
       "/h/.config/ladderview-gui/settings.json",
       "/h/.config/orvane/ladderview-gui.json"},
      {"xdg without home", {{"XDG_CONFIG_HOME", "/x"}}, "/x/ladderview-gui/settings.json", std::nullopt},
      {"empty home", {{"HOME", ""}}, std::nullopt, std::nullopt},
      {"nothing", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup reads the case's map rather than the process environment and returns nullopt for
    // names it lacks, so "unset" and "set to empty" are tested apart.
    ConfigPaths p = ConfigPaths::resolve([&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(p.settings_file, c.settings);
    EXPECT_EQ(p.older_file, c.older);
  }
}

TEST_F(SettingsFiles, NoFileAnywhereGivesTheEmptyRecord) {
  // Neither a missing file nor an unknown path (ConfigPaths{}) is an error; both give the default
  // record.
  EXPECT_EQ(lv::gui::load_settings(paths, store), SavedSettings{});
  EXPECT_EQ(lv::gui::load_settings(ConfigPaths{}, store), SavedSettings{});
}

TEST_F(SettingsFiles, SaveCreatesDirectoriesAndLoadReadsItBack) {
  // The parent is checked to be absent first, so the test shows that the save creates the whole
  // directory chain.
  ASSERT_FALSE(fs::exists(paths.settings_file->parent_path()));
  // save_settings_file returns nullopt on success and the error text otherwise.
  EXPECT_EQ(lv::gui::save_settings_file(paths, example_record()), std::nullopt);
  EXPECT_EQ(read_file(*paths.settings_file), example_text);
  EXPECT_EQ(lv::gui::load_settings(paths, store), example_record());
  EXPECT_EQ(names_in(paths.settings_file->parent_path()), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsFiles, SaveReplacesALongerFileWholeAndLeavesNoTemporaryFile) {
  // The old content is 5002 bytes, far longer than the new text; reading back exactly
  // format_settings(s) shows no tail of the old file remains.
  write_file(*paths.settings_file, std::string(5000, ' ') + "{}");
  SavedSettings s;
  s.depth = 7;
  EXPECT_EQ(lv::gui::save_settings_file(paths, s), std::nullopt);
  EXPECT_EQ(read_file(*paths.settings_file), lv::gui::format_settings(s));
  EXPECT_EQ(names_in(paths.settings_file->parent_path()), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsFiles, SaveFailuresReturnTheErrorText) {
  // With no settings path known the save fails with this fixed message.
  EXPECT_EQ(lv::gui::save_settings_file(ConfigPaths{}, example_record()), "could not determine config directory");

  // The settings path is taken by a directory with content: the rename fails and the temporary file goes.
  fs::create_directories(*paths.settings_file / "occupied");
  auto error = lv::gui::save_settings_file(paths, example_record());
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  // settings.json here is the blocking directory itself; nothing else may be left beside it.
  EXPECT_EQ(names_in(paths.settings_file->parent_path()), std::set<std::string>{"settings.json"});

  // A regular file where a directory must be created.
  write_file(tmp.path() / "blocker", "x");
  // blocker is a regular file, so the ladderview-gui directory under it cannot be created.
  ConfigPaths blocked{tmp.path() / "blocker" / "ladderview-gui" / "settings.json", std::nullopt};
  error = lv::gui::save_settings_file(blocked, example_record());
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
}

TEST_F(SettingsFiles, OlderFileIsReadOnlyWhenTheCurrentOneIsMissing) {
  write_file(*paths.older_file, R"({"depth": 30, "protocol": "ws"})");
  SavedSettings older = lv::gui::load_settings(paths, store);
  EXPECT_EQ(older.depth, 30u);
  EXPECT_EQ(older.protocol, "ws");
  // An older file without a key is only read; no current file is created from it.
  EXPECT_FALSE(fs::exists(*paths.settings_file)) << "copied although it held no key";

  write_file(*paths.settings_file, R"({"depth": 12})");
  EXPECT_EQ(lv::gui::load_settings(paths, store).depth, 12u);

  // An unusable current file does not fall back to the older one, and is left as it is.
  for (const char* broken : {R"({"depth": "12"})", "not json"}) {
    SCOPED_TRACE(broken);
    write_file(*paths.settings_file, broken);
    // A current file that exists but fails to parse gives the default record, not the older file's
    // depth 30 and "ws".
    EXPECT_EQ(lv::gui::load_settings(paths, store), SavedSettings{});
    EXPECT_EQ(read_file(*paths.settings_file), broken);
  }
  fs::remove(*paths.settings_file);
  // A directory at the settings path is also treated as unreadable and gives the default record.
  fs::create_directories(*paths.settings_file);
  EXPECT_EQ(lv::gui::load_settings(paths, store), SavedSettings{}) << "a directory where the file should be";
}

TEST_F(SettingsFiles, KeyMovesToTheStoreAndLeavesTheFile) {
  write_file(*paths.settings_file, R"({"remote": "wss://r.example/ws", "api_key": "k-123", "depth": 40})");
  SavedSettings s = lv::gui::load_settings(paths, store);
  EXPECT_FALSE(s.api_key);
  EXPECT_EQ(s.remote, "wss://r.example/ws");
  EXPECT_EQ(s.depth, 40u);
  EXPECT_EQ(store.read_api_key(), "k-123");
  // The rewritten file equals format_settings of the returned record, the same settings with
  // api_key null.
  EXPECT_EQ(read_file(*paths.settings_file), lv::gui::format_settings(s));
  EXPECT_EQ(read_file(*paths.settings_file).find("k-123"), std::string::npos);
  EXPECT_EQ(lv::gui::load_settings(paths, store), s) << "second start: nothing left to move";
  // Only one store write over both loads: the second load sees a null key in the file and writes
  // nothing.
  EXPECT_EQ(store.write_attempts(), 1);
}

TEST_F(SettingsFiles, KeyFromTheOlderFileIsWrittenToTheCurrentLocation) {
  const std::string older_text = R"({"api_key": "k-old", "protocol": "ws"})";
  write_file(*paths.older_file, older_text);
  // The key comes from the older file, and the key-free record is then written to the current
  // path, which did not exist before.
  SavedSettings s = lv::gui::load_settings(paths, store);
  EXPECT_EQ(store.read_api_key(), "k-old");
  EXPECT_EQ(s.protocol, "ws");
  EXPECT_EQ(read_file(*paths.settings_file), lv::gui::format_settings(s));
  EXPECT_EQ(read_file(*paths.older_file), older_text) << "the older file is never written";
}

TEST_F(SettingsFiles, EmptyKeyIsDroppedWithoutTouchingStoreOrFile) {
  const std::string text = R"({"api_key": "", "depth": 11})";
  write_file(*paths.settings_file, text);
  // An empty key counts as no key: the record drops it, the store is not written, and the file
  // keeps its empty api_key member unchanged.
  SavedSettings s = lv::gui::load_settings(paths, store);
  EXPECT_FALSE(s.api_key);
  EXPECT_EQ(s.depth, 11u);
  EXPECT_EQ(store.write_attempts(), 0);
  EXPECT_EQ(read_file(*paths.settings_file), text);
}

TEST_F(SettingsFiles, ReadingTheFileAloneTouchesNeitherStoreNorFile) {
  const std::string text = R"({"api_key": "k-1", "depth": 15})";
  write_file(*paths.older_file, text);
  // read_settings_file falls back to the older file and returns the key as read, with no store
  // write and no file created or changed.
  SavedSettings s = lv::gui::read_settings_file(paths);
  EXPECT_EQ(s.api_key, "k-1");
  EXPECT_EQ(s.depth, 15u);
  EXPECT_EQ(store.write_attempts(), 0);
  EXPECT_FALSE(fs::exists(*paths.settings_file));
  EXPECT_EQ(read_file(*paths.older_file), text);
}

TEST_F(SettingsFiles, RefusedKeyStaysInTheFileAndInTheRecord) {
  store.refuse_writes(true);
  const std::string text = R"({"api_key": "k-only-copy", "depth": 15})";
  write_file(*paths.settings_file, text);
  // With the store refusing, the key stays in the returned record and the file is left byte for
  // byte as it was.
  SavedSettings s = lv::gui::load_settings(paths, store);
  EXPECT_EQ(s.api_key, "k-only-copy");
  EXPECT_EQ(s.depth, 15u);
  EXPECT_EQ(read_file(*paths.settings_file), text);
  EXPECT_FALSE(store.read_api_key());

  // A later load-change-save (as when the depth changes) must not drop the key either...
  s.depth = 16;
  // s still carries the key, so saving it writes the key back into the file beside the new depth.
  ASSERT_EQ(lv::gui::save_settings_file(paths, s), std::nullopt);
  // ...so the next start, with a working store, can still move it.
  store.refuse_writes(false);
  // With the store accepting again, this load moves the key and rewrites the file without it,
  // keeping depth 16 from the save.
  SavedSettings next = lv::gui::load_settings(paths, store);
  EXPECT_EQ(store.read_api_key(), "k-only-copy");
  EXPECT_EQ(next.depth, 16u);
  EXPECT_EQ(read_file(*paths.settings_file).find("k-only-copy"), std::string::npos);
}

}  // namespace
