// The commands' view of persistence, backed by the settings file and the credential store; and the state a
// program starts with, from the merged start-up configuration.
#pragma once

#include "app/app.hpp"
#include "startup/credential.hpp"
#include "startup/settings.hpp"
#include "startup/startup.hpp"

namespace lv::gui {

class FileSettingsAccess final : public SettingsAccess {
 public:
  FileSettingsAccess(ConfigPaths paths, CredentialStore& store) : paths_(std::move(paths)), store_(store) {}

  std::optional<std::string> save_connection_settings(const ConnectionSettings& s,
                                                      const std::optional<std::string>& file_key) override;
  void save_depth(std::uint64_t depth) override;
  bool store_api_key(const std::string& key) override { return store_.store_api_key(key); }
  void delete_api_key() override { store_.delete_api_key(); }

 private:
  ConfigPaths paths_;
  CredentialStore& store_;
};

InitialState initial_state_from(const StartupConfig& config);

}  // namespace lv::gui
