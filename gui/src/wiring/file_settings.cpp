#include "wiring/file_settings.hpp"

namespace lv::gui {

std::optional<std::string> FileSettingsAccess::save_connection_settings(const ConnectionSettings& s) {
  SavedSettings saved = load_settings(paths_, store_);
  saved.remote = s.remote;
  saved.protocol = s.protocol;
  saved.quic_url = s.quic_url;
  saved.tunnel_quic_url = s.tunnel_quic_url;
  saved.tunnel_ibkr_host = s.tunnel_ibkr_host;
  saved.api_key.reset();  // the key never goes into the file
  return save_settings_file(paths_, saved);
}

void FileSettingsAccess::save_depth(std::uint64_t depth) {
  SavedSettings saved = load_settings(paths_, store_);
  saved.depth = depth;
  (void)save_settings_file(paths_, saved);
}

InitialState initial_state_from(const StartupConfig& c) {
  InitialState init;
  init.settings =
      ConnectionSettings{c.remote, c.protocol, c.quic_url, c.tunnel_quic_url, c.tunnel_ibkr_host, c.api_key};
  init.depth = c.depth;
  init.ibkr_rows = c.ibkr_rows;
  init.luld_enabled = c.luld_enabled;
  return init;
}

}  // namespace lv::gui
