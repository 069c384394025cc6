// The settings commands over the real settings file and an in-memory credential store, across "restarts" (a
// fresh load and merge, as start-up does). While the store refuses the API key, the file is its only lasting copy.
#include "wiring/file_settings.hpp"

#include "app_fixture.hpp"
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using lv::test::AppFixture;
using lv::test::Json;

class SettingsCommands : public ::testing::Test {
 protected:
  // What start-up does with the files and the store, without the logger and the command line.
  lv::gui::StartupConfig restart() {
    lv::gui::SavedSettings saved = lv::gui::load_settings(paths, store);
    return lv::gui::merge_startup(lv::Args{}, saved, store.read_api_key());
  }

  void write_settings(const std::string& text) {
    fs::create_directories(paths.settings_file->parent_path());
    std::ofstream(*paths.settings_file, std::ios::binary) << text;
  }

  // The key the settings file holds now; the file must parse.
  std::optional<std::string> key_in_file() {
    std::ifstream in(*paths.settings_file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto parsed = lv::gui::parse_settings(text);
    if (!parsed) throw std::runtime_error("settings file does not parse: " + text);
    return parsed->api_key;
  }

  fs::perms file_permissions() { return fs::status(*paths.settings_file).permissions() & fs::perms::all; }

  // The arguments the page sends from its settings dialog.
  static Json dialog(const std::string& api_key) {
    return {{"remote", "wss://r.test/api/ws/l2"},
            {"apiKey", api_key},
            {"protocol", "quic"},
            {"quicUrl", "quic://r.test:4433"},
            {"tunnelQuicUrl", "quic://r.test:4433"},
            {"tunnelIbkrHost", ""}};
  }

  lv::test::TempDir tmp;
  lv::gui::ConfigPaths paths{fs::path(tmp.path()) / "config" / "ladderview-gui" / "settings.json",
                             fs::path(tmp.path()) / "home" / ".config" / "orvane" / "ladderview-gui.json"};
  lv::gui::MemoryCredentialStore store;
};

TEST_F(SettingsCommands, AKeyTheStoreRefusesSurvivesSavesAndRestarts) {
  store.refuse_writes(true);
  write_settings(R"({"remote": "wss://old.test/api/ws/l2", "api_key": "k-old", "depth": 20})");
  lv::gui::StartupConfig config = restart();
  ASSERT_EQ(config.api_key, "k-old");

  {
    lv::gui::FileSettingsAccess access(paths, store);
    AppFixture f(lv::gui::initial_state_from(config), &access);
    ASSERT_TRUE(f.call("connect", {{"symbol", "abat"}, {"depth", 20}}).ok);
    EXPECT_EQ(f.feeds.started().at(0).start.api_key, "k-old");

    // The dialog shows the key and sends it back unchanged.
    ASSERT_EQ(f.call("get_settings").result["api_key"], "k-old");
    auto out = f.call("save_settings", dialog("k-old"));
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(f.feeds.started_count(), 2u) << "connected: the session restarts";
    EXPECT_EQ(key_in_file(), "k-old");
    EXPECT_EQ(file_permissions(), fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(f.call("set_depth", {{"depth", 30}}).ok);
    EXPECT_EQ(key_in_file(), "k-old") << "set_depth rewrites the file and must keep the key";
  }
  config = restart();
  EXPECT_EQ(config.api_key, "k-old");
  EXPECT_EQ(config.depth, 30u);
  EXPECT_EQ(config.remote, "wss://r.test/api/ws/l2");

  // A new key typed while the store still refuses replaces the old one in the file.
  {
    lv::gui::FileSettingsAccess access(paths, store);
    AppFixture f(lv::gui::initial_state_from(config), &access);
    ASSERT_TRUE(f.call("save_settings", dialog("k-new")).ok);
    EXPECT_EQ(key_in_file(), "k-new");
    EXPECT_EQ(file_permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(restart().api_key, "k-new");

  // Clearing the key removes it everywhere, refused store or not.
  {
    lv::gui::FileSettingsAccess access(paths, store);
    AppFixture f(lv::gui::initial_state_from(restart()), &access);
    ASSERT_TRUE(f.call("save_settings", dialog("")).ok);
    EXPECT_EQ(key_in_file(), std::nullopt);
    EXPECT_EQ(f.call("get_settings").result["api_key"], "");
  }
  EXPECT_EQ(restart().api_key, std::nullopt);
  EXPECT_FALSE(store.read_api_key());
}

TEST_F(SettingsCommands, OnceTheStoreTakesANewKeyTheFileDropsTheOldOne) {
  store.refuse_writes(true);
  write_settings(R"({"api_key": "k-old", "protocol": "ws"})");
  lv::gui::StartupConfig config = restart();
  ASSERT_EQ(config.api_key, "k-old");

  store.refuse_writes(false);  // the keyring was unlocked meanwhile
  {
    lv::gui::FileSettingsAccess access(paths, store);
    AppFixture f(lv::gui::initial_state_from(config), &access);
    ASSERT_TRUE(f.call("save_settings", dialog("k-new")).ok);
  }
  EXPECT_EQ(store.read_api_key(), "k-new") << "the stale key from the file must not replace the new one";
  EXPECT_EQ(key_in_file(), std::nullopt);
  EXPECT_EQ(restart().api_key, "k-new");
}

}  // namespace
