// The eleven commands the front end invokes by name with JSON arguments. Arguments are checked before a
// command runs; results and error texts reach the caller unchanged.
#pragma once

#include "app/app.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace lv::gui {

// A command's outcome: its JSON result (null for "none") or an error text.
struct CommandOutcome {
  bool ok = true;
  Json result;        // when ok
  std::string error;  // when not ok
  static CommandOutcome success(Json j = nullptr) { return {true, std::move(j), {}}; }
  static CommandOutcome failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

using CommandCallback = std::function<void(CommandOutcome)>;

// Runs the named command. get_version (and every argument error) answers at once, on the calling thread; the
// others run as tasks on the runtime and answer from there. done is called exactly once.
void invoke_command(App& app, std::string_view name, const Json& args, CommandCallback done);

// The names of the commands, in the order the front end documents them.
const std::vector<std::string>& command_names();

}  // namespace lv::gui
