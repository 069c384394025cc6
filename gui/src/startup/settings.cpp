#include "startup/settings.hpp"

#include "log/log.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

namespace lv::gui {

namespace fs = std::filesystem;

namespace {

constexpr const char* member_names[] = {"remote", "api_key",         "protocol",        "quic_url",
                                        "depth",  "tunnel_quic_url", "tunnel_ibkr_host"};

bool is_member_name(std::string_view name) {
  for (const char* m : member_names)
    if (name == m) return true;
  return false;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The whole file, or nullopt when it cannot be opened or read (a directory, no permission, I/O error).
std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself durable; a failure here loses nothing that is not already on disk, so it is ignored.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool read_text(const nlohmann::json& object, const char* name, std::optional<std::string>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_depth(const nlohmann::json& object, std::optional<std::uint64_t>& out) {
  auto it = object.find("depth");
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  // "-0" parses as a signed zero; every other signed value here is negative. Floats (2.5, 1e3, numbers beyond
  // 64 bits) are refused.
  if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
    out = 0;
    return true;
  }
  return false;
}

std::shared_ptr<spdlog::logger> logger() { return lv::log::get("ladderview_gui"); }

}  // namespace

ConfigPaths ConfigPaths::resolve(const EnvLookup& env) {
  auto non_empty = [&env](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  const auto home = non_empty("HOME");
  const auto xdg = non_empty("XDG_CONFIG_HOME");

  ConfigPaths paths;
  std::optional<fs::path> config_dir;
  // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and would depend on the working directory.
  if (xdg && fs::path(*xdg).is_absolute())
    config_dir = fs::path(*xdg);
  else if (home && fs::path(*home).is_absolute())
    config_dir = fs::path(*home) / ".config";
  if (config_dir) paths.settings_file = *config_dir / "ladderview-gui" / "settings.json";
  if (home) paths.older_file = fs::path(*home) / ".config" / "orvane" / "ladderview-gui.json";
  return paths;
}

ConfigPaths ConfigPaths::from_environment() {
  return resolve([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

std::string format_settings(const SavedSettings& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json object;
  object["remote"] = text(s.remote);
  object["api_key"] = text(s.api_key);
  object["protocol"] = text(s.protocol);
  object["quic_url"] = text(s.quic_url);
  object["depth"] = s.depth ? nlohmann::ordered_json(*s.depth) : nullptr;
  object["tunnel_quic_url"] = text(s.tunnel_quic_url);
  object["tunnel_ibkr_host"] = text(s.tunnel_ibkr_host);
  // Texts reach the record through JSON and are valid UTF-8; should one not be, its bad bytes become U+FFFD
  // rather than failing the save.
  return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SavedSettings> parse_settings(std::string_view text) {
  // nlohmann keeps the last of duplicate keys without saying so; the parser callback sees every key and its
  // nesting depth (1 = a member of the top-level object), which is where duplicates are refused.
  std::set<std::string, std::less<>> seen;
  bool duplicate = false;
  auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      if (is_member_name(name) && !seen.insert(name).second) duplicate = true;
    }
    return true;
  };
  // No exceptions: syntax errors, invalid UTF-8 inside strings and trailing garbage give a discarded value.
  nlohmann::json object = nlohmann::json::parse(text.begin(), text.end(), on_event, false);
  if (duplicate || object.is_discarded() || !object.is_object()) return std::nullopt;

  SavedSettings s;
  if (!read_text(object, "remote", s.remote) || !read_text(object, "api_key", s.api_key) ||
      !read_text(object, "protocol", s.protocol) || !read_text(object, "quic_url", s.quic_url) ||
      !read_depth(object, s.depth) || !read_text(object, "tunnel_quic_url", s.tunnel_quic_url) ||
      !read_text(object, "tunnel_ibkr_host", s.tunnel_ibkr_host))
    return std::nullopt;
  return s;
}

SavedSettings read_settings_file(const ConfigPaths& paths) {
  std::error_code ec;
  std::optional<fs::path> chosen;
  if (paths.settings_file && fs::exists(*paths.settings_file, ec))
    chosen = paths.settings_file;
  else if (paths.older_file && fs::exists(*paths.older_file, ec))
    chosen = paths.older_file;
  if (!chosen) return {};

  auto text = read_file(*chosen);
  if (!text) return {};
  auto parsed = parse_settings(*text);
  if (!parsed) return {};
  return std::move(*parsed);
}

SavedSettings load_settings(const ConfigPaths& paths, CredentialStore& store) {
  SavedSettings settings = read_settings_file(paths);
  if (!settings.api_key) return settings;
  std::string key = std::move(*settings.api_key);
  settings.api_key.reset();
  if (key.empty()) return settings;

  if (!store.store_api_key(key)) {
    // Rewriting the file now would lose the only copy of the key.
    logger()->warn("The API key stays in the settings file until the credential store accepts it");
    settings.api_key = std::move(key);
    return settings;
  }
  if (auto error = save_settings_file(paths, settings))
    logger()->warn("Could not rewrite the settings file without the API key: {}", *error);
  else
    logger()->info("Moved the API key from the settings file into the credential store");
  return settings;
}

std::optional<std::string> save_settings_file(const ConfigPaths& paths, const SavedSettings& settings) {
  if (!paths.settings_file) return "could not determine config directory";
  const fs::path& target = *paths.settings_file;
  const fs::path dir = target.parent_path();

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();

  const std::string bytes = format_settings(settings);
  // Same directory, so the rename cannot cross file systems. mkostemp creates it readable by the owner only,
  // which the file needs: it may hold an API key the credential store refused, or a remote URL that embeds one.
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno_text(errno);

  int error = 0;
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return errno_text(error);
  }
  sync_directory(dir);
  return std::nullopt;
}

}  // namespace lv::gui
