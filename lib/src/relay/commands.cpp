#include "relay/commands.hpp"

#include <nlohmann/json.hpp>

namespace lv::relay {

namespace {

std::string_view action_name(Action a) {
  switch (a) {
    case Action::auth:
      return "auth";
    case Action::subscribe:
      return "subscribe";
    case Action::subscribe_luld:
      return "subscribe_luld";
    case Action::pong:
      return "pong";
  }
  return "pong";
}

// The member that carries the command's argument, if it has one.
const char* argument_member(Action a) {
  switch (a) {
    case Action::auth:
      return "api_key";
    case Action::subscribe:
    case Action::subscribe_luld:
      return "symbol";
    case Action::pong:
      return nullptr;
  }
  return nullptr;
}

// Compact output; invalid UTF-8 in a key or symbol becomes U+FFFD instead of throwing.
template <class Json>
std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class Json>
Json command_object(const Command& c) {
  Json j = Json::object();
  j["action"] = action_name(c.action);
  if (const char* member = argument_member(c.action)) j[member] = c.argument;
  return j;
}

}  // namespace

// nlohmann::json keeps members in a std::map, so they come out sorted by name.
std::string ws_text(const Command& command) { return compact(command_object<nlohmann::json>(command)); }

// ordered_json keeps insertion order: "action" first, as the control stream expects.
std::string quic_line(const Command& command) {
  std::string line = compact(command_object<nlohmann::ordered_json>(command));
  line += '\n';
  return line;
}

Notice classify_notice(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Notice::not_json;
  if (!j.is_object()) return Notice::unknown;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return Notice::unknown;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "Ping") return Notice::ping;
  if (t == "Status") return Notice::status;
  return Notice::unknown;
}

}  // namespace lv::relay
