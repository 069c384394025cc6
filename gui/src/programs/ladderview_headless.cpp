// The back end without a window: the same start-up (command line, settings, key) as the window program, then
// commands as JSON lines on standard input and results and events as JSON lines on standard output. Logs go to
// standard error. End of input ends the program, as does close_window.
#include "app/json_lines_shell.hpp"
#include "app/session.hpp"
#include "app/setup_hook.hpp"
#include "runtime/runtime.hpp"
#include "startup/credential.hpp"
#include "startup/startup.hpp"
#include "startup/version.hpp"
#include "wiring/file_settings.hpp"
#include "wiring/production_feeds.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  using namespace lv::gui;
  SecretServiceStore credentials;
  StartupOptions options;
  options.log_stream = lv::log::Stream::err;
  options.shell_name = "headless";
  StartupResult startup = run_startup(argc, argv, credentials, options);
  if (startup.exit_now) return 0;

  std::ios::sync_with_stdio(false);
  // One thread for the whole back end: the feed, the publisher and the commands hand work to each other all
  // the time, and on one thread none of those hand-overs needs a wake-up of another thread.
  lv::rt::Runtime runtime(1);
  JsonLinesShell shell(std::cout);
  FileSettingsAccess settings(startup.paths, credentials);
  ProductionFeeds feeds;
  AppState state(initial_state_from(startup.config));
  App app{runtime.executor(),
          shell,
          state,
          settings,
          feeds,
          std::string(program_version),
          [](lv::rt::Executor ex) -> std::unique_ptr<lv::rt::Ticker> {
            return std::make_unique<lv::rt::GridTimer>(ex, std::chrono::milliseconds(100));
          }};
  run_setup_hook(app, startup.config.symbol);
  run_command_loop(app, shell, std::cin, [] {
    // As when the window closes: the process ends here, with no explicit disconnect.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  });
  runtime.block_on(stop_session(app));
  runtime.stop();
  return 0;
}
