/*
 * Splits a relay control stream's bytes into lines, reads each line as a JSON command, and judges
 * the first line as an auth attempt. LineBuffer holds the bytes received until a line feed
 * completes a line. check_auth relies on parse_command and then looks up the key in the configured
 * list.
 */
#include "relay_sim/control.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace lv::relay_sim {

void LineBuffer::append(std::span<const std::uint8_t> bytes) { pending_.append(bytes.begin(), bytes.end()); }

std::optional<std::string> LineBuffer::next_line() {
  auto nl = pending_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = pending_.substr(0, nl);
  // Removes the line feed together with the line, so the next call starts on the following line:
  // "a\nb" gives "a" and leaves "b" pending.
  pending_.erase(0, nl + 1);
  return line;
}

bool LineBuffer::overflowed() const {
  auto nl = pending_.find('\n');
  // Only the first pending line is measured, complete or not, so a complete line of 5000 bytes
  // still counts as overflow until next_line takes it out.
  return (nl == std::string::npos ? pending_.size() : nl) > max_line_bytes;
}

std::optional<relay::Command> parse_command(std::string_view line) {
  // Parsing without exceptions: text that is not JSON yields a discarded value, which the
  // is_object check rejects.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto action = j.find("action");
  if (action == j.end() || !action->is_string()) return std::nullopt;
  auto member = [&j](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto& a = action->get_ref<const std::string&>();
  relay::Command c;
  std::optional<std::string> argument;
  if (a == "auth") {
    c.action = relay::Action::auth;
    argument = member("api_key");
  } else if (a == "subscribe" || a == "subscribe_luld") {
    c.action = a == "subscribe" ? relay::Action::subscribe : relay::Action::subscribe_luld;
    argument = member("symbol");
  } else if (a == "pong") {
    c.action = relay::Action::pong;
    // A pong needs no member, so it returns before the argument check below.
    return c;
  } else {
    return std::nullopt;
  }
  // A known action whose member is missing or not a string is rejected like an unknown one.
  if (!argument) return std::nullopt;
  c.argument = std::move(*argument);
  return c;
}

AuthVerdict check_auth(std::string_view line, const std::vector<std::string>& keys, bool refuse_all) {
  const std::string refused = "{\"status\":\"error\",\"message\":\"invalid api key\"}\n";
  auto command = parse_command(line);
  if (!command || command->action != relay::Action::auth)
    return {false, "{\"status\":\"error\",\"message\":\"expected an auth command\"}\n",
            "the first line is no auth command"};
  if (refuse_all) return {false, refused, "every auth is refused (--refuse-auth)"};
  // The key must match an entry exactly; the reason tells an empty key from an unknown one without
  // quoting either.
  if (std::find(keys.begin(), keys.end(), command->argument) == keys.end())
    return {false, refused, command->argument.empty() ? "no api key given" : "unknown api key"};
  return {true, "{\"status\":\"ok\"}\n", {}};
}

}  // namespace lv::relay_sim
