/*
 * Tests run_command_loop, which reads request lines from an input stream and answers each request
 * with one JSON line written through a JsonLinesShell into an output stream.
 */
#include "app/json_lines_shell.hpp"

#include "app_fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using lv::test::AppFixture;

// Splits text at '\n' with the newlines removed; a last line without a newline is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The two blank lines get no answer. The five remaining lines get five answers in input order. An
// unparsable line is answered with a null id, and a parsed object keeps its id even when its cmd
// or args are rejected. set_depth refuses the string "12" because it wants a non-negative integer.
TEST(CommandLoop, AnswersEveryRequestLineInTurn) {
  AppFixture f;
  std::ostringstream out;
  lv::gui::JsonLinesShell shell(out);
  std::istringstream in(
      "\n"
      " \t\r\n"
      "not json\n"
      "{\"id\":7}\n"
      "{\"id\":1,\"cmd\":\"get_version\"}\n"
      "{\"id\":\"s\",\"cmd\":\"set_depth\",\"args\":{\"depth\":\"12\"}}\n"
      "{\"id\":2,\"cmd\":\"get_state\"}\n");
  lv::gui::run_command_loop(f.app, shell, in, {});
  EXPECT_EQ(
      lines_of(out.str()),
      (std::vector<std::string>{
          R"({"id":null,"error":"request is not a JSON object"})",
          R"({"id":7,"error":"request has no \"cmd\" string"})",
          R"x({"id":1,"ok":"0.9.153 (0123abcd)"})x",
          R"({"id":"s","error":"invalid args `depth` for command `set_depth`: )"
          R"(expected a non-negative integer, found \"12\""})",
          R"({"id":2,"ok":{"symbol":null,"connected":false,"depth":10,"ibkr_rows":10,"company_info":null,)"
          R"("stats_visible":true,"always_on_top":false,"recording":false,"recording_path":null,"recording_enabled":false}})",
      }));
}

TEST(CommandLoop, UntiesItsInputSoThatOnlyTheShellWritesTheOutput) {
  // Tied, every read would flush the output stream from the reading thread, racing the runtime threads that
  // write answers through the same buffer; the headless driver then printed some answers twice.
  AppFixture f;
  std::ostringstream out;
  lv::gui::JsonLinesShell shell(out);
  std::istringstream in("{\"id\":1,\"cmd\":\"get_state\"}\n");
  // Ties the input to the output as std::cin is tied to std::cout, so that the loop has something
  // to undo.
  in.tie(&out);
  lv::gui::run_command_loop(f.app, shell, in, {});
  // The loop must leave the input untied.
  EXPECT_EQ(in.tie(), nullptr);
  // Exactly one answer line shows that nothing was written twice.
  EXPECT_EQ(lines_of(out.str()).size(), 1u);
}

}  // namespace
