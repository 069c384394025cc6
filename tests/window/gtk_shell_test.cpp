// The shell in this process on a private X server: window requests and events from another thread, before and
// while the page loads, and after the window has gone (when they must be dropped or refused, never crash).
#include "shell/gtk_shell.hpp"

#include "window_harness.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

// GTK opens its display once per process: every test here shares one private X server.
class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<lv::test::VirtualDisplay>();
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_EQ(lv::gui::initialize_gtk(), std::nullopt);
  }

 private:
  std::unique_ptr<lv::test::VirtualDisplay> display_;
};

const auto* const display = ::testing::AddGlobalTestEnvironment(new Display);

TEST(GtkShell, AnotherThreadEmitsAndClosesAndIsRefusedOnceTheWindowIsGone) {
  lv::gui::ShellOptions options;
  options.start_uri = "about:blank";  // no listener: every delivery fails in the page, which must be harmless
  options.max_pending_events = 100;
  lv::gui::GtkShell shell(options);

  // If the close never lands, end the loop anyway and fail instead of hanging.
  std::atomic<bool> watchdog_fired{false};
  g_timeout_add_seconds(
      60,
      [](gpointer fired) -> gboolean {
        static_cast<std::atomic<bool>*>(fired)->store(true);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &watchdog_fired);

  std::thread worker([&] {
    // Far beyond the bound, most of it before the page exists.
    for (int i = 0; i < 5000; ++i) shell.emit("tick", lv::gui::Json{{"n", i}});
    EXPECT_TRUE(shell.has_main_window());
    EXPECT_EQ(shell.set_main_title("ABAT \u2014 Ladderview"), std::nullopt);
    EXPECT_EQ(shell.set_always_on_top(true), std::nullopt);
    EXPECT_EQ(shell.close_window(), std::nullopt);
    while (shell.has_main_window()) shell.emit("tick", lv::gui::Json{{"n", -1}});
    for (int i = 0; i < 1000; ++i) shell.emit("late", lv::gui::Json::object());
    EXPECT_EQ(shell.set_main_title("late"), "the main window is closed");
    EXPECT_EQ(shell.set_always_on_top(false), "the main window is closed");
    EXPECT_EQ(shell.close_window(), "the main window is closed");
  });
  shell.run();
  worker.join();
  EXPECT_FALSE(watchdog_fired.load()) << "close_window from another thread did not end the main loop";
  EXPECT_FALSE(shell.has_main_window());
}

// Events emitted before and while the page loads, from another thread, reach the page in emit order with none
// lost: the tape ends up holding every trade, newest first.
TEST(GtkShell, EventsReachThePageInOrder) {
  constexpr int trades = 150;  // under the tape's 200 rows and the queue's bound
  lv::gui::ShellOptions options;
  lv::gui::GtkShell shell(options);

  std::thread worker([&] {
    for (int i = 0; i < trades; ++i) {
      shell.emit(
          "trade-update",
          lv::gui::Json{{"time", "09:30:00"}, {"price", 10 + i / 100.0}, {"size", i + 1}, {"exchange", "NSDQ"}});
    }
  });

  // Reads the tape's sizes every 100 ms until all trades are there or 60 s have passed.
  struct Poll {
    GtkWidget* view = nullptr;
    std::string sizes;
    int rounds = 0;
  } poll;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !poll.view; w = w->next) {
    if (GTK_IS_BIN(w->data)) poll.view = gtk_bin_get_child(GTK_BIN(w->data));
  }
  g_list_free(windows);
  ASSERT_TRUE(poll.view && WEBKIT_IS_WEB_VIEW(poll.view));
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Poll*>(data);
        if (++p->rounds > 600 || std::count(p->sizes.begin(), p->sizes.end(), ',') + 1 >= trades) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        const char* script =
            "Array.from(document.querySelectorAll('#tas-body tr'), (tr) => tr.cells[2].textContent)"
            ".join(',')";
        webkit_web_view_evaluate_javascript(
            WEBKIT_WEB_VIEW(p->view), script, -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
              if (JSCValue* value =
                      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                char* text = jsc_value_to_string(value);
                static_cast<Poll*>(data)->sizes = text;
                g_free(text);
                g_object_unref(value);
              }
            },
            p);
        return G_SOURCE_CONTINUE;
      },
      &poll);
  shell.run();  // until the poll ends the main loop
  worker.join();

  std::string expected;
  for (int i = trades; i >= 1; --i) expected += (expected.empty() ? "" : ",") + std::to_string(i);
  EXPECT_EQ(poll.sizes, expected);
}

}  // namespace
