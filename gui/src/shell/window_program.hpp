// The window program from start to end: start-up, the window, the runtime and the back end, the auto-connect,
// then the GTK main loop until the window closes. The feeds are a parameter so a test build can stream without
// a relay.
#pragma once

#include "app/feeds.hpp"

namespace lv::gui {

// Returns 0 after help or version, 101 when the window system cannot be initialised. When the window closes the
// process ends inside this call with status 0: the runtime is stopped and nothing waits for the feeds.
int run_window_program(int argc, char** argv, FeedFactory& feeds);

}  // namespace lv::gui
