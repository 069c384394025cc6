// Process start-up up to the window shell: logger, command line, saved settings, API key, and the merged
// configuration the shell's setup hook consumes.
#pragma once

#include "args/args.hpp"
#include "log/log.hpp"
#include "startup/credential.hpp"
#include "startup/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lv::gui {

struct StartupConfig {
  std::string remote;
  std::optional<std::string> api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  std::optional<std::string> symbol;  // as typed; see autoconnect_symbol
  std::uint64_t depth = 10;
  std::int32_t ibkr_rows = 10;
  bool luld_enabled = false;

  bool operator==(const StartupConfig&) const = default;
};

// Precedence, field by field:
//   remote, protocol, quic_url, tunnel_quic_url, depth: saved value (an empty text counts), else command line;
//   tunnel_ibkr_host: saved value, else --tunnel-ibkr-host, else empty;
//   api_key: a key still held by the settings file (the credential store refused it), else stored_key, else
//            --api-key;
//   symbol, ibkr_rows, luld_enabled: command line.
StartupConfig merge_startup(const Args& args, const SavedSettings& saved,
                            const std::optional<std::string>& stored_key);

// Surrounding white space trimmed and ASCII letters upper-cased; nullopt when nothing is left.
std::optional<std::string> normalize_symbol(std::string_view symbol);

// The symbol to connect to right after start-up, if any.
inline std::optional<std::string> autoconnect_symbol(const StartupConfig& config) {
  return config.symbol ? normalize_symbol(*config.symbol) : std::nullopt;
}

struct StartupOptions {
  ConfigPaths paths = ConfigPaths::from_environment();
  lv::log::Stream log_stream = lv::log::Stream::out;
  std::string_view shell_name = "webkit2gtk";  // named in the start-up log line
};

struct StartupResult {
  bool exit_now = false;  // help or version was printed: exit with status 0
  StartupConfig config;   // meaningful when !exit_now
  ConfigPaths paths;      // for later loads and saves of the settings file
};

// In order: installs the process-wide logger (colours unless NO_COLOR is non-empty), parses the command line
// (printing help or version to standard output), loads the settings, reads the API key, merges, and logs
// "Starting Ladderview GUI (<shell name>)". Call on the main thread before anything else logs.
StartupResult run_startup(int argc, const char* const* argv, CredentialStore& store,
                          const StartupOptions& options = {});

}  // namespace lv::gui
