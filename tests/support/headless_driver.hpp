// ladderview-headless as a child process with a home, configuration and runtime folder of its own (so it never
// touches the user's settings or keyring): JSON command lines in, answers and events out.
#pragma once

#include "child_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lv::test {

struct HeadlessSetup {
  std::vector<std::string> args;           // after the program's path
  std::optional<std::string> extra_ca;     // LADDERVIEW_EXTRA_CA: a CA file the program trusts besides the system's
  std::optional<std::string> log_level;    // LADDERVIEW_LOG; unset when absent
  std::map<std::string, std::string> env;  // anything further
  std::vector<std::string> wrapper;        // a command the program runs under (its arguments follow), if any
  std::string program = program_path("ladderview-headless");  // another build of it: an installed one
};

// The child's options: everything the program reads from its environment is set or cleared here.
inline ChildProcess::Options headless_options(const TempDir& dir, const HeadlessSetup& setup) {
  ChildProcess::Options o;
  o.args = setup.wrapper;
  o.args.push_back(setup.program);
  o.args.insert(o.args.end(), setup.args.begin(), setup.args.end());
  std::filesystem::create_directories(dir.path() + "/run");
  o.env = {{"HOME", dir.path()},
           {"XDG_CONFIG_HOME", dir.path() + "/config"},
           {"XDG_RUNTIME_DIR", dir.path() + "/run"},
           {"NO_COLOR", "1"}};
  o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "LADDERVIEW_EXTRA_CA", "LADDERVIEW_LOG"};
  if (setup.extra_ca) o.env["LADDERVIEW_EXTRA_CA"] = *setup.extra_ca;
  if (setup.log_level) o.env["LADDERVIEW_LOG"] = *setup.log_level;
  for (const auto& [k, v] : setup.env) o.env[k] = v;
  return o;
}

// Json is nlohmann::json or nlohmann::ordered_json (to check the order of members as the program wrote them).
template <class Json = nlohmann::json>
struct HeadlessDriver {
  explicit HeadlessDriver(const HeadlessSetup& setup = {}) : child(headless_options(dir, setup)) {}

  // Sends one command and returns its answer line; events passed over meanwhile go to `events`.
  Json call(const std::string& cmd, Json args = Json::object()) {
    int id = ++next_id;
    child.write(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    auto line = child.read_until([&](const std::string& l) {
      auto j = Json::parse(l, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return true;
      if (j.is_object() && j.contains("event")) events.push_back(std::move(j));
      return false;
    });
    if (!line) throw std::runtime_error("no answer to " + cmd + "; stderr: " + child.stderr_text());
    return Json::parse(*line);
  }

  // The next event of that name (from those already seen, then from the output); nullopt at the end of the
  // output or the limit. Events of other names read on the way are kept in `events`.
  std::optional<Json> event(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (it->is_object() && it->value("event", "") == name) {
        Json e = *it;
        events.erase(it);
        return e;
      }
    }
    auto line = child.read_until(
        [&](const std::string& l) {
          auto j = Json::parse(l, nullptr, false);
          if (j.is_object() && j.value("event", "") == name) return true;
          events.push_back(j);
          return false;
        },
        limit);
    if (!line) return std::nullopt;
    return Json::parse(*line);
  }

  TempDir dir;  // before child: the child's options are made from it
  ChildProcess child;
  std::vector<Json> events;
  int next_id = 0;
};

}  // namespace lv::test
