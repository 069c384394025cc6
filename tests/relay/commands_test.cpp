/*
 * Checks the exact bytes of the commands sent to the relay on both transports, and how the relay's
 * notice texts are classified. The WebSocket form is one JSON object, and the QUIC form is the
 * same object followed by a newline.
 */
#include "relay/commands.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using lv::relay::Action;
using lv::relay::Command;
using lv::relay::Notice;

// ws and quic hold the exact bytes that ws_text and quic_line must produce for command.
struct CommandCase {
  const char* name;
  Command command;
  std::string ws;
  std::string quic;
};

TEST(Commands, ExactBytesOnBothTransports) {
  const CommandCase cases[] = {
      {"subscribe",
       {Action::subscribe, "ABAT"},
       R"({"action":"subscribe","symbol":"ABAT"})",
       "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n"},
      {"subscribe_luld",
       {Action::subscribe_luld, "ABAT"},
       R"({"action":"subscribe_luld","symbol":"ABAT"})",
       "{\"action\":\"subscribe_luld\",\"symbol\":\"ABAT\"}\n"},
      {"pong ignores any argument", {Action::pong, "x"}, R"({"action":"pong"})", "{\"action\":\"pong\"}\n"},
      {"auth",
       {Action::auth, "k-123"},
       R"({"action":"auth","api_key":"k-123"})",
       "{\"action\":\"auth\",\"api_key\":\"k-123\"}\n"},
      {"auth without key",
       {Action::auth, ""},
       R"({"action":"auth","api_key":""})",
       "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
      {"standard escaping",
       {Action::subscribe, "A\"B\\C\n\x01/"},
       R"({"action":"subscribe","symbol":"A\"B\\C\n\u0001/"})",
       "{\"action\":\"subscribe\",\"symbol\":\"A\\\"B\\\\C\\n\\u0001/\"}\n"},
      {"UTF-8 passes through",
       {Action::subscribe, "\xc3\x89T"},
       "{\"action\":\"subscribe\",\"symbol\":\"\xc3\x89T\"}",
       "{\"action\":\"subscribe\",\"symbol\":\"\xc3\x89T\"}\n"},
      {"invalid UTF-8 becomes U+FFFD",
       {Action::subscribe, "A\xff"},
       "{\"action\":\"subscribe\",\"symbol\":\"A\xef\xbf\xbd\"}",
       "{\"action\":\"subscribe\",\"symbol\":\"A\xef\xbf\xbd\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lv::relay::ws_text(c.command), c.ws);
    EXPECT_EQ(lv::relay::quic_line(c.command), c.quic);
  }
}

// The auth object with an empty key is 30 bytes of JSON, and the newline makes 31.
TEST(Commands, AuthLineWithoutKeyIs31Bytes) { EXPECT_EQ(lv::relay::quic_line({Action::auth, ""}).size(), 31u); }

TEST(Notices, Classification) {
  // Only an object whose "type" member is exactly the string "Ping" or "Status" is recognised;
  // whitespace and other members are allowed around it. Any other well-formed JSON is unknown,
  // while empty, unterminated or invalid-UTF-8 text is not_json.
  const std::pair<const char*, Notice> cases[] = {
      {R"({"type":"Ping"})", Notice::ping},
      {R"( { "ts" : 1, "type" : "Ping" } )", Notice::ping},
      {R"({"type":"Status","message":"subscribed"})", Notice::status},
      {R"({"type":"ping"})", Notice::unknown},
      {R"({"type":"PING"})", Notice::unknown},
      {R"({"type":"Ping "})", Notice::unknown},
      {R"({"type":1})", Notice::unknown},
      {R"({"type":null})", Notice::unknown},
      {R"({"kind":"Ping"})", Notice::unknown},
      {R"(["Ping"])", Notice::unknown},
      {R"("Ping")", Notice::unknown},
      {"", Notice::not_json},
      {"Ping", Notice::not_json},
      {R"({"type":"Ping")", Notice::not_json},
      {"{\"type\":\"Ping\"}\xff", Notice::not_json},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(lv::relay::classify_notice(text), expected);
  }
}

}  // namespace
