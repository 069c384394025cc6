// Any bytes as one input line of the headless driver. Reading must never crash or throw; only blank lines are
// skipped; every refusal carries one of the documented texts; and the answer the loop writes for the line (the
// error line, or an answer that echoes the id) must serialise and read back with the same id.
#include "app/request_line.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using Json = nlohmann::ordered_json;

// As the headless shell writes a line: invalid UTF-8 replaced, never an exception.
std::string written(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::replace); }

void check_echo(const Json& line, const Json& id) {
  const Json back = Json::parse(written(line), nullptr, false);
  if (back.is_discarded() || !back.is_object() || back.size() != line.size() || back["id"] != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = lv::gui::parse_request_line(line);
  const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
  if (!parsed) {
    if (!blank) std::abort();
    return 0;
  }
  if (blank) std::abort();

  if (const auto* error = std::get_if<lv::gui::RequestError>(&*parsed)) {
    if (error->text != "request is not a JSON object" && error->text != "request nests deeper than 64 levels" &&
        error->text != "request has no \"cmd\" string")
      std::abort();
    check_echo(lv::gui::error_line(*error), error->id);
    return 0;
  }
  const auto& request = std::get<lv::gui::CommandRequest>(*parsed);
  // A command's answer echoes the id; argument errors quote the offending value.
  Json answer = Json::object();
  answer["id"] = request.id;
  answer["ok"] = request.args;
  check_echo(answer, request.id);
  (void)request.args.dump();
  return 0;
}
