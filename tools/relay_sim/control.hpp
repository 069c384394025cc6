// The control stream of a relay connection as the simulator reads it: lines split out of the received bytes,
// the client's JSON commands, and the verdict on the auth line.
#pragma once

#include "relay/commands.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::relay_sim {

// Longest line accepted from a client, line feed excluded; clients hold the relay's reply to the same bound.
inline constexpr std::size_t max_line_bytes = 4096;

class LineBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The next complete line without its line feed, or nullopt while none is complete.
  std::optional<std::string> next_line();
  // The unfinished line is already longer than max_line_bytes: the peer is not speaking the protocol.
  bool overflowed() const;

 private:
  std::string pending_;
};

// A command line from a client: {"action":...} with "api_key" or "symbol" as the action needs. Unknown actions,
// missing or non-string members and text that is not a JSON object give nullopt.
std::optional<relay::Command> parse_command(std::string_view line);

struct AuthVerdict {
  bool accepted = false;
  std::string reply;   // the line to write back, line feed included
  std::string reason;  // why it was refused, for the log; never holds the key
};

// The first line of a connection must be an auth command naming one of keys. refuse_all refuses every line.
AuthVerdict check_auth(std::string_view line, const std::vector<std::string>& keys, bool refuse_all);

}  // namespace lv::relay_sim
