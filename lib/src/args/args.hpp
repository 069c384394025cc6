// The command-line record: every option of the program with its default. The parser that fills it lives with
// the desktop start-up; the broker connection starts from a default-constructed record and sets host and port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#ifndef LV_RELAY_HOST
#define LV_RELAY_HOST "localhost"
#endif

namespace lv {

// Default relay URLs; the host is a build setting (CMake cache variable LV_RELAY_HOST).
inline constexpr const char* default_remote_url = "wss://" LV_RELAY_HOST "/api/ws/l2";
inline constexpr const char* default_quic_url = "quic://" LV_RELAY_HOST ":4433";

struct Args {
  std::optional<std::string> symbol;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::int32_t client_id = 1100;
  std::int32_t ibkr_rows = 10;
  std::uint64_t depth = 10;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote = default_remote_url;
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url = default_quic_url;
  std::string protocol = "quic";
  std::string tunnel_quic_url = default_quic_url;
  std::optional<std::string> tunnel_ibkr_host;
  std::string log_level = "info";
  std::string log_file = "/tmp/ladderview-tui.log";
};

}  // namespace lv
