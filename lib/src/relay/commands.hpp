// The JSON the client sends to the relay (authenticate, subscribe, answer a ping) and what a WebSocket text frame
// from the relay is.
#pragma once

#include <string>
#include <string_view>

namespace lv::relay {

// Client-to-relay commands. `argument` is the API key for auth (empty when the user has none) and the symbol for
// the two subscriptions; pong has none.
enum class Action { auth, subscribe, subscribe_luld, pong };
struct Command {
  Action action = Action::pong;
  std::string argument;
};

// One WebSocket text frame: compact JSON, members in ascending order of their names, standard escaping.
std::string ws_text(const Command& command);
// One QUIC control-stream line: compact JSON, "action" first, then "api_key" or "symbol", then "\n".
std::string quic_line(const Command& command);

// What a WebSocket text frame from the relay is. "type" is compared exactly, case included.
enum class Notice {
  ping,      // {"type":"Ping"}: answer with the pong command
  status,    // {"type":"Status"}
  unknown,   // JSON, but no "type" string or another value
  not_json,  // ignored without a log line
};
Notice classify_notice(std::string_view text);

}  // namespace lv::relay
