/*
 * Tests the relay's MessagePack codec against fixture files made by an independent encoder and
 * listed in a manifest that marks each one "ok" or "error". Each valid fixture must decode to the
 * manifest's seq, kind and fields, survive a decode, encode and decode round trip, and refuse
 * every strict prefix. Invalid ones must fail with texts containing the manifest's fragments.
 * check_sequence is tested separately on a table of previous and received sequence numbers.
 */
#include "relay/codec.hpp"
#include "relay/to_book.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

// Decoding the test vectors written by tests/fixtures/make_relay_fixtures.py with an independent encoder, our
// encoder's agreement with them, and the sequence check.

namespace {

using lv::relay::decode;
using nlohmann::json;

// LV_RELAY_FIXTURES is a compile-time definition giving the fixture directory.
const std::string fixture_dir = LV_RELAY_FIXTURES;

std::vector<std::uint8_t> read_bytes(const std::string& file) {
  std::ifstream in(fixture_dir + "/" + file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open fixture " + file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  std::string name;
  json entry;
};

// The manifest's cases whose "expect" is `expect` ("ok" or "error").
std::vector<Case> load_cases(const std::string& expect) {
  std::ifstream in(fixture_dir + "/manifest.json");
  // A missing manifest yields one placeholder case with no "file". The parameterized tests then
  // fail with the hint to generate the fixtures instead of running no tests at all.
  if (!in) return {{"manifest_missing", json::object()}};
  std::vector<Case> cases;
  for (auto& c : json::parse(in)) {
    // at() throws if a manifest entry lacks "expect" or "name".
    if (c.at("expect") == expect) cases.push_back({c.at("name").get<std::string>(), c});
  }
  return cases;
}

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// The decoded message in the manifest's terms, so one comparison covers every field of every kind.
json entries_json(const std::vector<lv::relay::SnapshotEntry>& rows) {
  json out = json::array();
  for (const auto& e : rows) {
    out.push_back({{"position", e.position},
                   {"side", e.side},
                   {"price", e.price},
                   {"size", e.size},
                   {"exchange", e.exchange}});
  }
  return out;
}

// One overload per message kind, each producing the keys of the manifest's "fields", so std::visit
// turns any decoded message into JSON that one EXPECT_EQ compares. An absent indicator becomes
// null.
struct ToJson {
  json operator()(const lv::relay::Depth& d) const {
    return {{"symbol", d.symbol}, {"position", d.position}, {"operation", d.operation}, {"side", d.side},
            {"price", d.price},   {"size", d.size},         {"exchange", d.exchange}};
  }
  json operator()(const lv::relay::Trade& t) const {
    return {{"symbol", t.symbol}, {"time", t.time}, {"price", t.price}, {"size", t.size}, {"exchange", t.exchange}};
  }
  json operator()(const lv::relay::RtVolume& v) const {
    return {{"symbol", v.symbol}, {"total_volume", v.total_volume}, {"vwap", v.vwap}};
  }
  json operator()(const lv::relay::ContractInfo& c) const {
    return {{"symbol", c.symbol}, {"long_name", c.long_name}, {"industry", c.industry}, {"category", c.category}};
  }
  json operator()(const lv::relay::Snapshot& s) const {
    return {{"symbol", s.symbol}, {"bids", entries_json(s.bids)}, {"asks", entries_json(s.asks)}};
  }
  json operator()(const lv::relay::DepthStatus& d) const { return {{"symbol", d.symbol}, {"message", d.message}}; }
  json operator()(const lv::relay::Luld& l) const {
    return {{"symbol", l.symbol},
            {"limit_up", l.limit_up},
            {"limit_down", l.limit_down},
            {"indicator", l.indicator ? json(*l.indicator) : json(nullptr)}};
  }
};

class ValidFixture : public testing::TestWithParam<Case> {};
class InvalidFixture : public testing::TestWithParam<Case> {};

TEST_P(ValidFixture, DecodesToTheManifestFields) {
  const json& entry = GetParam().entry;
  ASSERT_TRUE(entry.contains("file")) << "run /usr/bin/python3 tests/fixtures/make_relay_fixtures.py";
  auto result = decode(read_bytes(entry.at("file")));
  ASSERT_TRUE(result.ok()) << result.error();
  const auto& envelope = result.value();
  EXPECT_EQ(envelope.seq, entry.at("seq").get<std::uint64_t>());
  // kind_names is indexed by the variant's alternative index, so its order must follow the order
  // of the message variant's types.
  EXPECT_EQ(lv::relay::kind_names[envelope.message.index()], entry.at("kind").get<std::string>());
  EXPECT_EQ(std::visit(ToJson{}, envelope.message), entry.at("fields"));
}

// Our encoder's output decodes to the same envelope, and re-encoding is stable.
TEST_P(ValidFixture, SurvivesOurEncoder) {
  auto first = decode(read_bytes(GetParam().entry.at("file")));
  ASSERT_TRUE(first.ok()) << first.error();
  // Encoding the first decode and then encoding the second decode must give identical bytes, so
  // encode is stable for a decoded envelope.
  auto bytes = lv::relay::encode(first.value());
  auto second = decode(bytes);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), first.value());
  EXPECT_EQ(lv::relay::encode(second.value()), bytes);
}

// Every strict prefix of a valid message is malformed MessagePack; under the sanitizers this also shows that no
// cut makes the decoder read past its input.
TEST_P(ValidFixture, EveryTruncationIsRefused) {
  // That fixture carries extra bytes after a complete message, so some of its prefixes decode.
  if (GetParam().name == "trailing_bytes_ignored") GTEST_SKIP() << "its prefixes include the whole message";
  auto bytes = read_bytes(GetParam().entry.at("file"));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // n runs from 0 to one byte short of the full length; n = 0 exercises the empty-input text.
    auto result = decode(std::span(bytes.data(), n));
    ASSERT_FALSE(result.ok()) << "prefix of " << n << " bytes decoded";
    EXPECT_TRUE(result.error().find("not valid MessagePack") != std::string::npos ||
                result.error().find("empty input") != std::string::npos)
        << result.error();
  }
}

TEST_P(InvalidFixture, IsRefusedWithASpecificText) {
  const json& entry = GetParam().entry;
  ASSERT_TRUE(entry.contains("file")) << "run /usr/bin/python3 tests/fixtures/make_relay_fixtures.py";
  auto result = decode(read_bytes(entry.at("file")));
  ASSERT_FALSE(result.ok()) << "decoded a message the manifest calls invalid";
  // error_contains is a list, and every fragment must appear somewhere in the error text.
  for (const auto& fragment : entry.at("error_contains")) {
    EXPECT_NE(result.error().find(fragment.get<std::string>()), std::string::npos)
        << "error text: " << result.error() << "\nmissing: " << fragment;
  }
}

// load_cases runs when the suites are instantiated, before any test, reading the manifest once per
// suite.
INSTANTIATE_TEST_SUITE_P(Relay, ValidFixture, testing::ValuesIn(load_cases("ok")), case_name);
INSTANTIATE_TEST_SUITE_P(Relay, InvalidFixture, testing::ValuesIn(load_cases("error")), case_name);

// Where the other encoder lays a message out exactly as ours does (same key order, same number formats), the
// bytes must be identical.
TEST(Encode, MatchesTheIndependentEncoderByteForByte) {
  // These five fixtures are the ones where the independent encoder uses the same key order and
  // number formats.
  for (const char* file :
       {"depth.msgpack", "trade.msgpack", "contract_info.msgpack", "depth_status.msgpack", "luld.msgpack"}) {
    SCOPED_TRACE(file);
    auto bytes = read_bytes(file);
    auto decoded = decode(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(lv::relay::encode(decoded.value()), bytes);
  }
}

TEST(Decode, ExtremeNumbersRoundTripThroughOurEncoder) {
  // Extremes of each numeric field: the largest seq, the smallest position, the largest operation,
  // negative zero for the price and the smallest size.
  lv::relay::L2Envelope env{
      std::numeric_limits<std::uint64_t>::max(),
      lv::relay::Depth{"X", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                       "ask", -0.0, std::numeric_limits<std::int64_t>::min(), ""}};
  auto decoded = decode(lv::relay::encode(env));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value(), env);
}

struct SequenceCase {
  const char* name;
  std::uint64_t last;
  std::uint64_t got;
  std::optional<std::uint64_t> missed;
};

TEST(CheckSequence, Table) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // A gap is reported when got is more than one ahead of a non-zero last, and the missed count is
  // got - last - 1. For example, last 5 and got 9 miss 6, 7 and 8, and last 1 and got max miss max
  // - 2. A got of 0, or a got at or behind last, reports no gap.
  const SequenceCase cases[] = {
      {"first message of a connection", 0, 12345, std::nullopt},
      {"next in line", 5, 6, std::nullopt},
      {"three missed", 5, 9, 3},
      {"four missed", 10, 15, 4},
      {"older number becomes the reference", 9, 4, std::nullopt},
      {"repeat", 7, 7, std::nullopt},
      {"zero switches the check off", 10, 0, std::nullopt},
      {"top of the range is next in line", max - 1, max, std::nullopt},
      {"wrap to zero is no gap", max, 0, std::nullopt},
      {"wide gap", 1, max, max - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = lv::relay::check_sequence(c.last, c.got);
    // Whether or not there is a gap, the received number becomes the new last.
    EXPECT_EQ(step.last, c.got);
    if (c.missed) {
      ASSERT_TRUE(step.gap.has_value());
      EXPECT_EQ(*step.gap, (lv::relay::SequenceGap{*c.missed, c.last, c.got}));
    } else {
      EXPECT_FALSE(step.gap.has_value());
    }
  }
}

// After a 0 the check stays off until a non-zero number sets a reference again.
TEST(CheckSequence, ZeroResetsTheReference) {
  std::uint64_t last = 0;
  std::vector<std::uint64_t> missed;
  // 3 sets the reference, 0 switches the check off, 50 sets a new reference without a gap, 51 is
  // next in line, and 60 misses 52 to 59, the single 8 expected.
  for (std::uint64_t got : {3, 0, 50, 51, 60}) {
    auto step = lv::relay::check_sequence(last, got);
    if (step.gap) missed.push_back(step.gap->missed);
    last = step.last;
  }
  EXPECT_EQ(missed, std::vector<std::uint64_t>{8});
}

}  // namespace
