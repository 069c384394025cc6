#include "shell/window_program.hpp"

#include "app/setup_hook.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "shell/gtk_shell.hpp"
#include "startup/credential.hpp"
#include "startup/startup.hpp"
#include "startup/version.hpp"
#include "wiring/file_settings.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace lv::gui {

int run_window_program(int argc, char** argv, FeedFactory& feeds) {
  // Before anything can start a thread that reads the environment.
  WindowEnvironment environment = prepare_window_environment();

  SecretServiceStore credentials;
  StartupResult startup = run_startup(argc, argv, credentials);
  if (startup.exit_now) return 0;
  auto log = log::get("ladderview_gui");
  if (environment.inspector_note) log->warn("{}", *environment.inspector_note);

  if (auto failure = initialize_gtk()) {
    std::fprintf(stderr, "ladderview: cannot start the window: %s\n", failure->c_str());
    return 101;
  }
  if (environment.automation)
    log->warn("Automation is on (LADDERVIEW_AUTOMATION=1): WebDriver may drive the window");

  ShellOptions options;
  options.automation = environment.automation;
  options.time_to_screen_file = environment.time_to_screen_file;
  GtkShell shell(options);

  // One thread for the whole back end: the feed, the publisher and the commands hand work to each other all
  // the time, and on one thread none of those hand-overs needs a wake-up of another thread.
  rt::Runtime runtime(1);
  FileSettingsAccess settings(startup.paths, credentials);
  AppState state(initial_state_from(startup.config));
  App app{runtime.executor(),
          shell,
          state,
          settings,
          feeds,
          std::string(program_version),
          [](rt::Executor ex) -> std::unique_ptr<rt::Ticker> {
            return std::make_unique<rt::GridTimer>(ex, std::chrono::milliseconds(100));
          }};
  shell.attach(app);
  // The auto-connect's events wait in the shell until the page has loaded.
  rt::TaskHandle autoconnect = run_setup_hook(app, startup.config.symbol);

  shell.run();

  // The window is gone, and with it the program: no disconnect, no waiting for feeds or open connections. The
  // pool stops taking work; objects that running tasks still use are never destroyed because exit is immediate.
  runtime.context().stop();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace lv::gui
