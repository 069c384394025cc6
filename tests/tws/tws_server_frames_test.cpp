// Every frame the fake gateway can send, built by its builders and read back by the client's decoder: what comes
// out must be what went in, and the decoder must use every field, or the two sides disagree on the layout.
#include "tws/server_frames.hpp"

#include "tws/messages.hpp"
#include "tws/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace lv::tws;
namespace server = lv::tws::server;

namespace {

// A company record with text the gateway escapes, as the fake sends it for a scripted contract.
ContractDetails stock_details() {
  // long_name and category hold multi-byte UTF-8 and several fields are empty, so one round trip
  // covers both escaping and empty fields.
  ContractDetails d;
  // Fields not named here keep their defaults on both sides of the comparison.
  d.contract = {.con_id = 442955,
                .symbol = "AAPL",
                .sec_type = "STK",
                .last_trade_date_or_contract_month = "",
                .strike = 0,
                .right = "",
                .multiplier = "",
                .exchange = "SMART",
                .primary_exchange = "NASDAQ",
                .currency = "USD",
                .local_symbol = "AAPL",
                .trading_class = "NMS"};
  d.market_name = "NMS";
  d.order_types = "LMT,MKT,STP";
  d.valid_exchanges = "SMART,NASDAQ,ARCA";
  d.long_name = "\xC3\x84pfel AG";
  d.contract_month = "";
  d.industry = "Technology";
  d.category = "\xC3\x96l";
  d.subcategory = "Computers";
  d.time_zone_id = "US/Eastern";
  d.trading_hours = "20250102:0400-20250102:2000";
  d.liquid_hours = "20250102:0930-20250102:1600";
  d.stock_type = "COMMON";
  d.min_tick = 0.01;
  return d;
}

// Holds the results of decoding one frame. message comes from all its fields and
// without_last_field from all but the last. left_over counts the bytes the reader kept after the
// first frame, which must be zero for a builder that emits exactly one frame.
struct Decoded {
  Result<Message> message;
  Result<Message> without_last_field;
  std::size_t left_over = 0;  // bytes after the first frame
};

// Runs the frame through the same path as the client: FrameReader for the length prefix,
// split_fields for NUL-terminated fields, then decode_message. When no whole frame comes out,
// left_over is the full frame size and message carries the reason.
Decoded decode_frame(const std::string& frame, int version) {
  FrameReader reader;
  reader.feed(frame);
  std::string payload;
  if (reader.next(payload) != FrameReader::Status::frame) return {fail("no whole frame"), {}, frame.size()};
  std::vector<std::string_view> fields;
  if (!split_fields(payload, fields)) return {fail("fields do not end in NUL"), {}, reader.buffered()};
  std::span<const std::string_view> all(fields);
  // The second decode reuses the same field views minus the last one, for the check in the test
  // loop.
  return {decode_message(all, version), decode_message(all.first(all.size() - 1), version), reader.buffered()};
}

// The frame's fields as the protocol notes write them, '|' for each NUL, for failure messages.
std::string wire_text(const std::string& frame) {
  // Skips the four-byte length prefix, which is binary, before showing each NUL as '|'.
  std::string text = frame.substr(4);
  std::replace(text.begin(), text.end(), '\0', '|');
  return text;
}

TEST(ServerFrames, DecodeToWhatWasPutIn) {
  // Multi-byte UTF-8 error text, which the builder must escape and the decoder must restore.
  const std::string non_ascii =
      "Zur\xC3\xBC"
      "ck \xC3\xA9t\xC3\xA9";
  // In the text-based cases the script's strings must decode to numbers, for example "10.50" to
  // 10.5 and "1,000" to 1000. At 193 the error builder leaves the time out, so the expected
  // message leaves time_ms unset.
  struct Case {
    const char* name;
    int version;
    std::string frame;
    Message want;
  } cases[] = {
      {"notice just below the version with error times", 193,
       server::error(193, -1, 2104, "Market data farm connection is OK:usfarm", 1700000000123),
       ErrorMessage{
           .id = -1, .code = 2104, .text = "Market data farm connection is OK:usfarm", .advanced_json = ""}},
      {"error on a request, escaped text and a time", 200, server::error(200, 7, 317, non_ascii, 1700000000123),
       ErrorMessage{.id = 7, .code = 317, .text = non_ascii, .advanced_json = "", .time_ms = 1700000000123}},
      {"managed accounts", 200, server::managed_accounts("DU1234567"), ManagedAccounts{"DU1234567"}},
      {"next valid id", 200, server::next_valid_id(4711), NextValidId{4711}},
      {"current time", 200, server::current_time(1700000000), CurrentTime{1700000000}},

      {"depth row from numbers", 200, server::market_depth(7, 3, 1, 0, 10.5, 300),
       MarketDepth{.req_id = 7, .position = 3, .operation = 1, .side = 0, .price = 10.5, .size = 300}},
      {"depth row from a script's text", 200, server::market_depth(7, "0", "2", "1", "10.50", "1,000"),
       MarketDepth{.req_id = 7, .position = 0, .operation = 2, .side = 1, .price = 10.5, .size = 1000}},
      {"market maker row, smart depth", 200, server::market_depth_l2(200, 9, 4, "ARCA", 0, 1, 99.99, 200, true),
       MarketDepthL2{.req_id = 9,
                     .position = 4,
                     .market_maker = "ARCA",
                     .operation = 0,
                     .side = 1,
                     .price = 99.99,
                     .size = 200,
                     .smart_depth = true}},
      {"market maker row, not smart", 176, server::market_depth_l2(176, 9, 0, "NSDQ", 2, 0, "100.01", 100, false),
       MarketDepthL2{.req_id = 9,
                     .position = 0,
                     .market_maker = "NSDQ",
                     .operation = 2,
                     .side = 0,
                     .price = 100.01,
                     .size = 100}},

      {"all-last trade", 200, server::trade(12, 2, 1700000001, 10.56, 7, "ARCA"),
       TickByTick{.req_id = 12,
                  .tick_type = 2,
                  .time = 1700000001,
                  .price = 10.56,
                  .size = 7,
                  .exchange = "ARCA",
                  .special_conditions = ""}},
      {"last trade from a script's text", 200, server::trade(12, 1, "1700000000", "10.55", "100", "NASDAQ"),
       TickByTick{.req_id = 12,
                  .tick_type = 1,
                  .time = 1700000000,
                  .price = 10.55,
                  .size = 100,
                  .exchange = "NASDAQ",
                  .special_conditions = ""}},

      {"price tick", 200, server::tick_price(14, 1, 10.49, 300),
       TickPrice{.req_id = 14, .tick_type = 1, .price = 10.49, .size = 300}},
      {"size tick", 200, server::tick_size(14, 8, 1234), TickSize{.req_id = 14, .tick_type = 8, .size = 1234}},
      {"volume report string tick", 200, server::tick_string(14, 48, "10.55;100;1700000000000;1234;10.5;false"),
       TickString{.req_id = 14, .tick_type = 48, .value = "10.55;100;1700000000000;1234;10.5;false"}},
      {"generic tick", 200, server::tick_generic(14, 49, 0.5),
       TickGeneric{.req_id = 14, .tick_type = 49, .value = 0.5}},
      {"tick request parameters", 200, server::tick_req_params(14, 0.01, "9c0001", 3),
       TickReqParams{.req_id = 14, .min_tick = 0.01, .bbo_exchange = "9c0001", .snapshot_permissions = 3}},
      {"market data type", 200, server::market_data_type(14, 1), MarketDataType{.req_id = 14, .type = 1}},

      // Contract details change layout at 182 (last trade date) and 186 (ineligibility reasons).
      {"contract before both version gates", 181, server::contract_data(181, 15, stock_details()),
       ContractData{15, stock_details()}},
      {"contract between the version gates", 185, server::contract_data(185, 15, stock_details()),
       ContractData{15, stock_details()}},
      {"contract after both version gates", 200, server::contract_data(200, 15, stock_details()),
       ContractData{15, stock_details()}},
      {"contract data end", 200, server::contract_data_end(15), ContractDataEnd{15}},
  };
  for (const auto& c : cases) {
    auto got = decode_frame(c.frame, c.version);
    ASSERT_TRUE(got.message.ok()) << c.name << ": " << got.message.error();
    // Message equality compares every field, so any disagreement between builder and decoder on
    // order or a version gate shows up here, printed with the wire text.
    EXPECT_EQ(got.message.value(), c.want) << c.name << ": " << wire_text(c.frame);
    // Zero leftover bytes means the length prefix matches the payload the builder wrote.
    EXPECT_EQ(got.left_over, 0u) << c.name;
    // Ignored trailing fields would decode fine; a frame short of its last field must not.
    EXPECT_FALSE(got.without_last_field.ok()) << c.name << ": the decoder leaves the last field unread";
    // The gateway escapes non-ASCII free text, so none of it reaches the wire as it is.
    EXPECT_TRUE(std::all_of(c.frame.begin() + 4, c.frame.end(), [](char ch) { return (ch & 0x80) == 0; }))
        << c.name << ": text that should be escaped is not";
  }
}

}  // namespace
