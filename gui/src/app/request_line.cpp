#include "app/request_line.hpp"

#include <string>

namespace lv::gui {

using Json = nlohmann::ordered_json;

std::optional<std::variant<CommandRequest, RequestError>> parse_request_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  // The parser itself is iterative, but copying and writing a value recurse once per level: a line of a few
  // hundred thousand brackets would overflow the stack when its id or args are copied or echoed. The callback
  // sees every container as it opens, with the number of containers around it.
  bool too_deep = false;
  auto on_event = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_request_nesting)
      too_deep = true;
    return true;
  };
  // No exceptions: text that is not JSON (or not UTF-8) gives a discarded value.
  Json request = Json::parse(line.begin(), line.end(), on_event, false);
  if (request.is_discarded() || !request.is_object()) return RequestError{nullptr, "request is not a JSON object"};
  if (too_deep)
    return RequestError{nullptr, "request nests deeper than " + std::to_string(max_request_nesting) + " levels"};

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
