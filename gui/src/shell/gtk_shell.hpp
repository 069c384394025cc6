// The desktop window: one GTK window holding a WebKit view of the compiled-in page, and the bridge that carries
// the page's commands to the back end and the back end's events to the page. GTK and WebKit stay behind this
// header.
#pragma once

#include "app/app.hpp"
#include "app/shell.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace lv::gui {

inline constexpr const char* app_page_uri = "app://localhost/index.html";
inline constexpr const char* content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline';";

// What the process environment asks of the window, read once at start.
struct WindowEnvironment {
  // LADDERVIEW_AUTOMATION=1: WebDriver sessions may drive the view.
  bool automation = false;
  // Set when an inspector-server variable was removed; a line for the log once it exists.
  std::optional<std::string> inspector_note;
  // LADDERVIEW_TIME_TO_SCREEN=FILE: trace how long book updates take to reach the page (for the window
  // benchmark); empty when unset.
  std::string time_to_screen_file;
};

// Reads LADDERVIEW_AUTOMATION and removes WEBKIT_INSPECTOR_SERVER (which opens a debugging port in any WebKit
// program) unless automation is on and it names a loopback address; WEBKIT_INSPECTOR_HTTP_SERVER always goes.
// Edits the environment: call first thing in main, before any thread exists.
WindowEnvironment prepare_window_environment();

// Gives the process its application identity (program name and X11 class application_id, application name
// "Ladderview") and opens the display; the reason when that fails (no display, most often). Main thread, once.
std::optional<std::string> initialize_gtk();

struct ShellOptions {
  // The view's automation flag cannot change after construction, so this is decided at start.
  bool automation = false;
  std::string start_uri = app_page_uri;
  // Events held while the page loads or the main loop is busy; beyond this the oldest are dropped.
  std::size_t max_pending_events = 1000;
  // When set, one line per book update shown goes to this file: milliseconds from the arrival of its message
  // to the page having handled it, and how many updates that line stands for.
  std::string time_to_screen_file;
};

// All members except emit, wants_arrival_stamps, has_main_window, set_main_title, set_always_on_top and
// close_window belong to the main thread. Those six may be called from any thread: they only read fixed state or
// hand data to the main loop, and once the window is gone events are dropped and window requests refused.
class GtkShell final : public Shell {
 public:
  // Builds the window and the view without showing them; call after initialize_gtk succeeded.
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Commands from the page reach app from now on (until then they are refused). app must outlive the shell's
  // main loop.
  void attach(App& app);

  // Shows the window, loads the start page and runs the GTK main loop until the window is destroyed.
  void run();

  void emit(std::string_view event, const Json& payload) override;
  bool wants_arrival_stamps() override;
  bool has_main_window() override;
  std::optional<std::string> set_main_title(std::string_view title) override;
  std::optional<std::string> set_always_on_top(bool enabled) override;
  std::optional<std::string> close_window() override;

  struct Shared;  // what the main loop and other threads share; defined in the source
  struct Ui;      // main-thread state

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Ui> ui_;
};

}  // namespace lv::gui
