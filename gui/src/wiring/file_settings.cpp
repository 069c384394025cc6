#include "wiring/file_settings.hpp"

#include "log/log.hpp"

namespace lv::gui {

std::optional<std::string> FileSettingsAccess::save_connection_settings(
    const ConnectionSettings& s, const std::optional<std::string>& file_key) {
  // Read without load_settings' move of a key into the store: the file's key is about to be replaced, and moving
  // it now would put that stale key over the one the caller has just stored.
  SavedSettings saved = read_settings_file(paths_);
  saved.remote = s.remote;
  saved.protocol = s.protocol;
  saved.quic_url = s.quic_url;
  saved.tunnel_quic_url = s.tunnel_quic_url;
  saved.tunnel_ibkr_host = s.tunnel_ibkr_host;
  saved.api_key = file_key;
  if (file_key)
    log::get("ladderview_gui")
        ->warn("The API key stays in the settings file until the credential store accepts it");
  return save_settings_file(paths_, saved);
}

void FileSettingsAccess::save_depth(std::uint64_t depth) {
  // load_settings keeps a key the store still refuses in the record, so the save below keeps it in the file.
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
