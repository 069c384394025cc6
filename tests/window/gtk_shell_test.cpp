// The shell in this process on a private X server: window requests and events from another thread, before and
// while the page loads, and after the window has gone (when they must be dropped or refused, never crash).
#include "shell/gtk_shell.hpp"

#include "window_harness.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

TEST(GtkShell, AnotherThreadEmitsAndClosesAndIsRefusedOnceTheWindowIsGone) {
  lv::test::VirtualDisplay display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_EQ(lv::gui::initialize_gtk(), std::nullopt);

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

}  // namespace
