/*
 * Tests parse_request_line and error_line. parse_request_line turns one input line into nothing,
 * meaning skip, into a CommandRequest of id, cmd and args, or into a RequestError of id and text.
 * error_line turns a RequestError into the answer object. The tests are table-driven, and each
 * case is labelled with SCOPED_TRACE.
 */
#include "app/request_line.hpp"

#include <gtest/gtest.h>

namespace {

using lv::gui::CommandRequest;
using lv::gui::RequestError;

TEST(RequestLine, ReadsRequestsAndNamesWhatIsWrongWithTheRest) {
  struct Case {
    const char* name;
    std::string line;
    // "skip", "request {id} {cmd} {args}" or "error {id} {text}", ids and args as compact JSON.
    std::string expected;
  };
  // Spaces, tabs and a trailing CR are ignored, yet a line of only a vertical tab is an error. A
  // missing id becomes null and missing args become {}. Any JSON value is passed on as id or args.
  // Once an object has parsed, a cmd error keeps its id.
  const Case cases[] = {
      {"empty line", "", "skip"},
      {"blanks, tabs and a carriage return", " \t \r", "skip"},
      {"full request", R"({"id":1,"cmd":"connect","args":{"symbol":"abat","depth":10}})",
       R"(request 1 connect {"symbol":"abat","depth":10})"},
      {"no id, no args", R"({"cmd":"get_state"})", "request null get_state {}"},
      {"white space around, line ends in CR", " {\"id\":3,\"cmd\":\"get_version\"}\r", "request 3 get_version {}"},
      {"members in any order", R"({"args":{"visible":true},"cmd":"set_stats_visible","id":"a"})",
       R"(request "a" set_stats_visible {"visible":true})"},
      {"any id and args are passed on", R"({"id":[1,{"x":null}],"cmd":"x","args":5})",
       R"(request [1,{"x":null}] x 5)"},
      {"not JSON", "not json", "error null request is not a JSON object"},
      {"a number", "42", "error null request is not a JSON object"},
      {"an array", R"([{"cmd":"get_state"}])", "error null request is not a JSON object"},
      {"trailing text", R"({"cmd":"get_state"} x)", "error null request is not a JSON object"},
      {"two requests on one line", R"({"cmd":"a"}{"cmd":"b"})", "error null request is not a JSON object"},
      {"invalid UTF-8", "{\"cmd\":\"\xff\"}", "error null request is not a JSON object"},
      {"vertical tab only", "\v", "error null request is not a JSON object"},
      {"no cmd", R"({"id":7})", R"(error 7 request has no "cmd" string)"},
      {"cmd not a string", R"({"id":"x","cmd":5})", R"(error "x" request has no "cmd" string)"},
      {"cmd null", R"({"cmd":null,"args":{}})", R"(error null request has no "cmd" string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional means the line is skipped. Otherwise the variant holds either a request or
    // an error.
    auto parsed = lv::gui::parse_request_line(c.line);
    std::string got = "skip";
    if (parsed) {
      if (auto* r = std::get_if<CommandRequest>(&*parsed))
        got = "request " + r->id.dump() + " " + r->cmd + " " + r->args.dump();
      else if (auto* e = std::get_if<RequestError>(&*parsed))
        got = "error " + e->id.dump() + " " + e->text;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Nesting is limited to 64 levels, counting the request object as level 1. A refused request gets
// a null id even when it carries one.
TEST(RequestLine, RefusesRequestsNestedDeeperThan64Levels) {
  // The request object is level 1; the id's arrays come on top of it.
  auto with_id_arrays = [](std::size_t n) {
    // For example, n = 2 gives {"cmd":"get_state","id":[[]]}, which is three levels deep. n = 63
    // gives exactly 64.
    return "{\"cmd\":\"get_state\",\"id\":" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string line;
    bool refused;
  };
  const Case cases[] = {
      {"64 levels", with_id_arrays(63), false},
      {"65 levels", with_id_arrays(64), true},
      // Deep enough to overflow the stack when the id is copied or written.
      {"a million levels", with_id_arrays(1'000'000), true},
      {"deep args",
       R"({"cmd":"set_depth","args":{"depth":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = lv::gui::parse_request_line(c.line);
    // A nested request is never skipped; it yields either a request or an error.
    ASSERT_TRUE(parsed);
    if (c.refused) {
      auto* error = std::get_if<RequestError>(&*parsed);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->id, nullptr);
      EXPECT_EQ(error->text, "request nests deeper than 64 levels");
    } else {
      EXPECT_TRUE(std::holds_alternative<CommandRequest>(*parsed));
    }
  }
}

// The dump comparison checks key order as well: id first, then error.
TEST(RequestLine, ErrorLineHasIdThenError) {
  EXPECT_EQ(lv::gui::error_line(RequestError{7, "request has no \"cmd\" string"}).dump(),
            R"({"id":7,"error":"request has no \"cmd\" string"})");
  EXPECT_EQ(lv::gui::error_line(RequestError{nullptr, "request is not a JSON object"}).dump(),
            R"({"id":null,"error":"request is not a JSON object"})");
}

}  // namespace
