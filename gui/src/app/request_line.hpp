// Reading one input line of the headless driver into a command request. Pure (no I/O, no state), so the
// command loop, its table test and the fuzz target share it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lv::gui {

// A line that names a command: {"id":ID,"cmd":NAME,"args":ARGS}. The id is echoed in the answer whatever its
// JSON type (null when the line has none); args are passed on unchecked ({} when the line has none).
struct CommandRequest {
  nlohmann::ordered_json id;
  std::string cmd;
  nlohmann::ordered_json args;
};

// A line that is not a request: the answer to write is {"id":ID,"error":TEXT}.
struct RequestError {
  nlohmann::ordered_json id;
  std::string text;
};

// Objects and arrays a request may nest, itself included. Commands need three at most.
inline constexpr int max_request_nesting = 64;

// A line of white space only (blanks, tabs, carriage returns) is skipped without an answer: nullopt.
// Errors, in this order: "request is not a JSON object" (id null) for text that does not parse as one JSON
// object; "request nests deeper than 64 levels" (id null) beyond max_request_nesting; "request has no \"cmd\"
// string" when the object lacks a string member cmd.
std::optional<std::variant<CommandRequest, RequestError>> parse_request_line(std::string_view line);

// The answer line for an error: {"id":ID,"error":TEXT}, in that order.
nlohmann::ordered_json error_line(const RequestError& error);

}  // namespace lv::gui
