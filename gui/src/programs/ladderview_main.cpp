// The window program. For now it comes up to the start-up log line and exits; the window shell takes over
// from there.
#include "startup/credential.hpp"
#include "startup/startup.hpp"

int main(int argc, char** argv) {
  lv::gui::SecretServiceStore credentials;
  lv::gui::StartupResult startup = lv::gui::run_startup(argc, argv, credentials);
  if (startup.exit_now) return 0;
  // The window shell comes up here with startup.config and runs until the window closes.
  return 0;
}
