// The application handle: everything a command, the session controller and the depth publisher reach.
#pragma once

#include "app/app_state.hpp"
#include "app/feeds.hpp"
#include "app/shell.hpp"
#include "runtime/timer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lv::gui {

// The settings file and the credential store, as the commands use them.
class SettingsAccess {
 public:
  virtual ~SettingsAccess() = default;
  // Loads the saved settings, replaces the five connection members, keeps the depth, saves. The file's api_key
  // becomes file_key: the key the credential store refused (the file is then its only lasting copy), or nothing.
  // s.api_key is not looked at. Returns the save error's text.
  virtual std::optional<std::string> save_connection_settings(const ConnectionSettings& s,
                                                              const std::optional<std::string>& file_key) = 0;
  // Loads, sets the depth, saves; a key the file holds stays in it. Errors are discarded.
  virtual void save_depth(std::uint64_t depth) = 0;
  // False when the credential store did not take the key.
  virtual bool store_api_key(const std::string& key) = 0;
  virtual void delete_api_key() = 0;
};

struct App {
  rt::Executor executor;
  Shell& shell;
  AppState& state;
  SettingsAccess& settings;
  FeedFactory& feeds;
  std::string version;  // the program version shown to the user, e.g. "0.9.153 (1a2b3c4d)"
  // The depth publisher's tick source; by default a 100 ms grid timer. Tests drive time by hand.
  std::function<std::unique_ptr<rt::Ticker>(rt::Executor)> make_ticker;
};

// The title of window "main" while a session is live, and after a disconnect.
std::string live_title(const App& app, const std::string& symbol);
std::string idle_title(const App& app);

}  // namespace lv::gui
