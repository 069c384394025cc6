#include "startup/credential.hpp"

#include "log_capture.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

extern char** environ;

// The same binary runs in three settings, chosen by LV_SECRET_SERVICE:
//   "real"   inside with_session_bus.sh --keyring: a private bus with an unlocked gnome-keyring;
//   "silent" inside with_session_bus.sh: a private bus where this process owns the Secret Service name and never
//            answers;
//   unset    no Secret Service at all; the tests point the bus variables nowhere themselves.
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lv::gui::SecretServiceStore;

std::string mode() {
  const char* m = std::getenv("LV_SECRET_SERVICE");
  return m ? m : "";
}

#define REQUIRE_MODE(wanted) \
  if (mode() != (wanted)) GTEST_SKIP() << "runs with LV_SECRET_SERVICE=" << (wanted)

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// secret-tool, the desktop's own command-line client, sees what the store wrote.
lv::test::ProgramRun secret_tool(const std::string& script) {
  return lv::test::run_program({"/bin/sh", "-c", script}, current_environment(), 10s);
}

constexpr const char* attributes = "service orvane-ladderview-gui username api-key";

TEST(SecretServiceStoreReal, StoresReadsReplacesAndDeletes) {
  REQUIRE_MODE("real");
  lv::test::LogCapture log;
  SecretServiceStore store;

  EXPECT_EQ(store.read_api_key(), std::nullopt);
  EXPECT_TRUE(store.delete_api_key()) << "nothing to delete is not a failure";

  ASSERT_TRUE(store.store_api_key("k-first"));
  EXPECT_EQ(store.read_api_key(), "k-first");
  EXPECT_EQ(secret_tool(std::string("secret-tool lookup ") + attributes).out, "k-first");

  const std::string unicode_key =
      "kl\xc3\xbc\xc3\x9f"
      "el \xe2\x9c\x93";
  ASSERT_TRUE(store.store_api_key(unicode_key));
  EXPECT_EQ(store.read_api_key(), unicode_key);
  auto search = secret_tool(std::string("secret-tool search --all ") + attributes + " 2>&1");
  EXPECT_EQ(search.status, 0) << search.out;
  std::size_t items = 0;
  for (auto at = search.out.find("\n["); at != std::string::npos; at = search.out.find("\n[", at + 1)) ++items;
  if (search.out.rfind("[", 0) == 0) ++items;
  EXPECT_EQ(items, 1u) << "storing again replaces the item:\n" << search.out;
  EXPECT_NE(search.out.find("label = Ladderview API key"), std::string::npos) << search.out;

  EXPECT_TRUE(store.delete_api_key());
  EXPECT_EQ(store.read_api_key(), std::nullopt);
  EXPECT_EQ(log.text().find("WARN"), std::string::npos) << log.text();
}

TEST(SecretServiceStoreReal, FindsAnItemMadeByHand) {
  REQUIRE_MODE("real");
  SecretServiceStore store;
  auto made = secret_tool(std::string("printf %s k-by-hand | secret-tool store --label=hand ") + attributes);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(store.read_api_key(), "k-by-hand");
  EXPECT_TRUE(store.delete_api_key());
  EXPECT_EQ(secret_tool(std::string("secret-tool lookup ") + attributes).status, 1) << "deleted for everyone";
}

TEST(SecretServiceStoreReal, WorksFromSeveralThreadsAtOnce) {
  REQUIRE_MODE("real");
  SecretServiceStore store;
  ASSERT_TRUE(store.store_api_key("k-shared"));
  std::vector<std::optional<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&store, &slot] { slot = store.read_api_key(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "k-shared");
  EXPECT_TRUE(store.delete_api_key());
}

// Every failure is quick, reads as "no key", and is reported without the key. Returns the log lines. limit is
// far below what waiting out the store's timeouts would take and far above what a busy machine needs.
std::string expect_unavailable(SecretServiceStore& store, std::chrono::milliseconds limit) {
  lv::test::LogCapture log;
  const std::string key = "k-must-not-be-logged";
  auto started = Clock::now();
  EXPECT_EQ(store.read_api_key(), std::nullopt);
  EXPECT_FALSE(store.store_api_key(key));
  EXPECT_FALSE(store.delete_api_key());
  EXPECT_LT(Clock::now() - started, limit);
  const std::string lines = log.text();
  EXPECT_NE(lines.find("WARN ladderview_gui: Could not store the API key in the credential store: "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("WARN ladderview_gui: Could not delete the API key from the credential store: "),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find(key), std::string::npos) << lines;
  return lines;
}

TEST(SecretServiceStoreAbsent, NoServiceMeansNoKeyAndWarnings) {
  REQUIRE_MODE("");
  lv::test::TempDir runtime_dir;  // holds no bus socket
  struct Case {
    const char* name;
    std::optional<std::string> bus_address;
  };
  const Case cases[] = {
      {"bus address pointing nowhere", "unix:path=" + (runtime_dir.path() / "nobody").string()},
      {"no bus configured", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    if (c.bus_address)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", c.bus_address->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Without a bus there is nothing to wait for: a minute's timeout must not be what ends the calls.
    SecretServiceStore store(std::chrono::minutes(1));
    expect_unavailable(store, 30s);
  }
}

// Owns org.freedesktop.secrets on its own connection and swallows every call made to it, like a service stuck
// behind a prompt nobody can see.
class SilentSecretService {
 public:
  SilentSecretService() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (!connection_) {
      failure_ = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      failure_ = error->message;
      g_error_free(error);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1) failure_ = "the Secret Service name is taken";
    g_dbus_connection_add_filter(connection_, &SilentSecretService::swallow_calls, nullptr, nullptr);
  }
  ~SilentSecretService() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  const std::string& failure() const { return failure_; }

 private:
  static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  std::string failure_;
};

TEST(SecretServiceStoreSilent, UnansweredCallsGiveUpAtTheTimeout) {
  REQUIRE_MODE("silent");
  SilentSecretService service;
  ASSERT_EQ(service.failure(), "");
  SecretServiceStore store(300ms);
  // Three calls, each cancelled at 300 ms and abandoned at 600 ms at the latest; without the timeout they would
  // never end.
  const std::string lines = expect_unavailable(store, 30s);
  EXPECT_NE(lines.find("no answer within 300 ms"), std::string::npos) << lines;
}

TEST(MemoryCredentialStoreTest, KeepsTheKeyAndCanRefuseWrites) {
  lv::gui::MemoryCredentialStore store("k-start");
  EXPECT_EQ(store.read_api_key(), "k-start");
  EXPECT_TRUE(store.store_api_key("k-next"));
  EXPECT_EQ(store.read_api_key(), "k-next");
  store.refuse_writes(true);
  lv::test::LogCapture log;
  EXPECT_FALSE(store.store_api_key("k-refused"));
  EXPECT_FALSE(store.delete_api_key());
  EXPECT_EQ(store.read_api_key(), "k-next");
  EXPECT_EQ(store.write_attempts(), 3);
  EXPECT_EQ(log.text().find("k-refused"), std::string::npos);
  store.refuse_writes(false);
  EXPECT_TRUE(store.delete_api_key());
  EXPECT_EQ(store.read_api_key(), std::nullopt);
}

}  // namespace
