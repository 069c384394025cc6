// What happens once the state exists: the optional auto-connect for a symbol given on the command line.
#pragma once

#include "app/app.hpp"

#include <optional>
#include <string>

namespace lv::gui {

// Normalises the start-up symbol and, when the result is not empty, starts the auto-connect task on the
// runtime without waiting for it. Returns the task (empty handle when nothing was started).
rt::TaskHandle run_setup_hook(App& app, const std::optional<std::string>& startup_symbol);

}  // namespace lv::gui
