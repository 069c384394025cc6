// The saved connection settings and display depth: where the file lives, its exact format, the tolerant reading
// rules, the one-time move of an API key from old files into the credential store, and the atomic save.
#pragma once

#include "startup/credential.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lv::gui {

// Absent members mean "nothing saved"; start-up then uses the command line or the default.
struct SavedSettings {
  std::optional<std::string> remote;
  // A file holds a key only when the credential store has not accepted it: one written by an older version, or
  // one saved while the store refused the key. load_settings moves it to the store and leaves it set only when
  // the store refused it again (then the file keeps it too, see load_settings).
  std::optional<std::string> api_key;
  std::optional<std::string> protocol;
  std::optional<std::string> quic_url;
  std::optional<std::uint64_t> depth;
  std::optional<std::string> tunnel_quic_url;
  std::optional<std::string> tunnel_ibkr_host;

  bool operator==(const SavedSettings&) const = default;
};

// Returns the value of an environment variable, nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The two files, resolved once from the environment so tests can point them anywhere.
struct ConfigPaths {
  // $XDG_CONFIG_HOME/ladderview-gui/settings.json, or $HOME/.config/ladderview-gui/settings.json when
  // XDG_CONFIG_HOME is unset, empty or relative; nullopt when neither gives an absolute directory.
  std::optional<std::filesystem::path> settings_file;
  // $HOME/.config/orvane/ladderview-gui.json, read when settings_file does not exist; never written.
  std::optional<std::filesystem::path> older_file;

  static ConfigPaths resolve(const EnvLookup& env);
  static ConfigPaths from_environment();
};

// The file's bytes: two-space indented object, all seven members in order, absent ones as null, no final line
// feed. api_key is null unless the record carries a key the credential store has not accepted.
std::string format_settings(const SavedSettings& settings);

// The reading rules: any JSON object; missing or null members are absent; unknown members are ignored. Text that
// is not UTF-8 or not JSON, a value of the wrong type (a depth that is negative, fractional or not a number), or
// a member given twice rejects the whole text (nullopt).
std::optional<SavedSettings> parse_settings(std::string_view text);

// The saved record exactly as the file holds it, api_key included, with no side effects: settings_file when it
// exists, else older_file; the all-absent record when neither exists or the chosen one is unusable.
SavedSettings read_settings_file(const ConfigPaths& paths);

// Never fails: missing or unusable files give the all-absent record, silently. A non-empty api_key found in the
// file is offered to store; only when the store takes it is the file rewritten without it (at settings_file,
// even when it came from the older file) and the record returned without it. When the store refuses, the file
// is left untouched and the record keeps the key so this run can still use it. An empty key is dropped without
// touching the store or the file.
SavedSettings load_settings(const ConfigPaths& paths, CredentialStore& store);

// Writes settings_file atomically (temporary file in the same directory, synced, renamed over the old one),
// readable and writable by the owner only, creating missing directories. nullopt on success, otherwise the error
// text: "could not determine config directory" when there is no settings_file, else the operating system's words.
std::optional<std::string> save_settings_file(const ConfigPaths& paths, const SavedSettings& settings);

}  // namespace lv::gui
