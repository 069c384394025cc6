// The memory floor for the window: the same shell, settings and WebKit processes as the viewer, showing an empty
// page, with no back end behind it. bench/window/window.py measures it beside the real program.
#include "shell/gtk_shell.hpp"

#include <cstdio>

int main() {
  lv::gui::WindowEnvironment environment = lv::gui::prepare_window_environment();
  if (auto failure = lv::gui::initialize_gtk()) {
    std::fprintf(stderr, "ladderview-window-floor: cannot start the window: %s\n", failure->c_str());
    return 101;
  }
  lv::gui::ShellOptions options;
  options.automation = environment.automation;
  options.start_uri = "about:blank";
  lv::gui::GtkShell shell(options);
  shell.run();
  return 0;
}
