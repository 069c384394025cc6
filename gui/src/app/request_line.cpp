#include "app/request_line.hpp"

namespace lv::gui {

using Json = nlohmann::ordered_json;

std::optional<std::variant<CommandRequest, RequestError>> parse_request_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  // No exceptions: text that is not JSON (or not UTF-8) gives a discarded value.
  Json request = Json::parse(line.begin(), line.end(), nullptr, false);
  if (request.is_discarded() || !request.is_object()) return RequestError{nullptr, "request is not a JSON object"};

  auto member = [&request](const char* name) -> const Json* {
    auto it = request.find(name);
    return it == request.end() ? nullptr : &*it;
  };
  Json id = nullptr;
  if (const Json* found = member("id")) id = *found;
  const Json* cmd = member("cmd");
  if (!cmd || !cmd->is_string()) return RequestError{std::move(id), "request has no \"cmd\" string"};
  const Json* args = member("args");
  return CommandRequest{std::move(id), cmd->get<std::string>(), args ? *args : Json::object()};
}

Json error_line(const RequestError& error) {
  Json line = Json::object();
  line["id"] = error.id;
  line["error"] = error.text;
  return line;
}

}  // namespace lv::gui
