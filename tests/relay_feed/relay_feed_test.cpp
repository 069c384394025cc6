/*
 * Table tests of two relay_feed helpers. login_accepted takes only a JSON reply whose status is
 * exactly lower-case "ok", with extra fields allowed. keys_in_url lists the api_key values found
 * in a URL's query.
 */
#include "relay_feed/control.hpp"
#include "relay_feed/relay_feed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RelayFeed, LoginReplies) {
  struct Case {
    const char* reply;
    bool accepted;
  } cases[] = {
      {R"({"status":"ok"})", true},
      {R"({"status":"ok","note":"welcome"})", true},
      {R"({"status":"error","message":"bad key"})", false},
      {R"({"status":"OK"})", false},
      {"ok", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lv::relay_feed::login_accepted(c.reply), c.accepted) << c.reply;
}

// A percent-encoded key is listed both as written and decoded. An empty value is skipped, the
// fragment after '#' is not searched, and a parameter whose name merely ends in api_key does not
// count.
TEST(RelayFeed, KeysInAUrlAsWrittenAndDecoded) {
  struct Case {
    const char* url;
    std::vector<std::string> keys;
  } cases[] = {
      {"ws://h/p?api_key=abc", {"abc"}},
      {"ws://h/p?x=1&api_key=a%2Bb&y=2", {"a%2Bb", "a+b"}},
      {"ws://h/p?api_key=&api_key=k2#api_key=frag", {"k2"}},
      {"ws://h/p?my_api_key=zz", {}},
      {"ws://h/p", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lv::relay_feed::keys_in_url(c.url), c.keys) << c.url;
}

}  // namespace
