/*
 * Checks the TWS wire layer on its own. Request encoders are compared byte for byte with
 * hand-written frames, decode_message is fed field lists at chosen server versions, and route_of
 * sorts error codes. Fields are written in the protocol-notes style with '|' for each NUL;
 * frame_of turns that text into a length-prefixed frame and split turns it into a field list. The
 * decoding tests cover the version gates in the error and contract-data layouts, malformed values,
 * and every truncation of a valid message, each of which must fail with a non-empty reason.
 */
#include "tws/messages.hpp"

#include "tws/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace lv::tws;

namespace {

// '|' stands for the NUL after each field, as in the protocol notes.
std::string frame_of(std::string_view pipes) {
  std::string p(pipes);
  for (auto& ch : p)
    if (ch == '|') ch = '\0';
  // Four-byte big-endian length of the payload after NUL substitution. For example, "49|1|" is 5
  // bytes, so the prefix is 0,0,0,5.
  std::string out(4, '\0');
  out[0] = static_cast<char>((p.size() >> 24) & 0xFF);
  out[1] = static_cast<char>((p.size() >> 16) & 0xFF);
  out[2] = static_cast<char>((p.size() >> 8) & 0xFF);
  out[3] = static_cast<char>(p.size() & 0xFF);
  return out + p;
}

// Cuts at each '|', so a trailing '|' ends the last field and "||" yields an empty one: "71|2|7||"
// gives 71, 2, 7 and an empty string. Every input in this file ends in '|'.
std::vector<std::string> split(std::string_view pipes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < pipes.size()) {
    auto end = pipes.find('|', start);
    out.emplace_back(pipes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// decode_message takes views, so the strings in fields must outlive the call. The two overloads
// let tests pass either pipe text or a prepared list such as contract_fields.
Result<Message> decode(const std::vector<std::string>& fields, int version) {
  std::vector<std::string_view> views(fields.begin(), fields.end());
  return decode_message(views, version);
}
Result<Message> decode(std::string_view pipes, int version) { return decode(split(pipes), version); }

// Each encoder's output must equal the framed text exactly, empty fields included. A change to
// field order or a version gate in any encoder therefore breaks one case.
TEST(Requests, EncodeInTheLayoutsOfTheSupportedVersions) {
  auto aapl = stock("AAPL");
  // This copy has a primary exchange, so the depth case checks where that field lands while the
  // other requests leave its slot empty.
  auto aapl_nasdaq = aapl;
  aapl_nasdaq.primary_exchange = "NASDAQ";
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"start api", encode_start_api(7), "71|2|7||"},
      {"depth", encode_req_mkt_depth(5, aapl_nasdaq, 10, true), "10|5|5|0|AAPL|STK||0|||SMART|NASDAQ|USD|||10|1||"},
      {"cancel depth", encode_cancel_mkt_depth(5, true), "11|1|5|1|"},
      {"tick by tick", encode_req_tick_by_tick(7, aapl, "AllLast", 0, false),
       "97|7|0|AAPL|STK||0|||SMART||USD|||AllLast|0|0|"},
      {"cancel tick by tick", encode_cancel_tick_by_tick(7), "98|7|"},
      {"market data", encode_req_mkt_data(3, aapl, "233", false, false),
       "1|11|3|0|AAPL|STK||0|||SMART||USD|||0|233|0|0||"},
      {"cancel market data", encode_cancel_mkt_data(3), "2|2|3|"},
      {"contract details", encode_req_contract_data(4, aapl), "9|8|4|0|AAPL|STK||0|||SMART||USD|||0||||"},
      {"current time", encode_req_current_time(), "49|1|"},
  };
  // frame_of adds the length prefix, so this also checks that each encoder frames its own output.
  for (const auto& c : cases) EXPECT_EQ(c.got, frame_of(c.want)) << c.name;
}

TEST(Requests, ContractTextMustBePrintableAscii) {
  // An empty result means the contract passes. The space in "BRK B" is accepted, while an embedded
  // NUL or a byte above 0x7F is rejected.
  EXPECT_EQ(check_contract(stock("BRK B")), "");
  EXPECT_NE(check_contract(stock(std::string("AA\0PL", 5))), "");
  EXPECT_NE(check_contract(stock("\xC3\x84PPLE")), "");
}

// Each case decodes one message at a given server version and checks fields of the expected
// alternative. std::get throws, and so fails the case, if the decoder picked another type.
TEST(Decode, MessagesOfTheSupportedVersions) {
  struct Case {
    const char* name;
    int version;
    const char* wire;
    std::function<void(const Message&)> check;
  } cases[] = {
      {"level II depth", 200, "13|1|5|0|ARCA|0|1|189.49|300|1|",
       [](const Message& m) {
         const auto& d = std::get<MarketDepthL2>(m);
         EXPECT_EQ(d.req_id, 5);
         EXPECT_EQ(d.position, 0);
         EXPECT_EQ(d.market_maker, "ARCA");
         EXPECT_EQ(d.operation, 0);
         EXPECT_EQ(d.side, 1);
         EXPECT_DOUBLE_EQ(d.price, 189.49);
         EXPECT_DOUBLE_EQ(d.size, 300);
         EXPECT_TRUE(d.smart_depth);
       }},
      {"plain depth with a fractional size", 200, "12|1|5|3|2|0|10.5|0.25|",
       [](const Message& m) {
         const auto& d = std::get<MarketDepth>(m);
         EXPECT_EQ(d.position, 3);
         EXPECT_EQ(d.operation, 2);
         EXPECT_EQ(d.side, 0);
         EXPECT_DOUBLE_EQ(d.size, 0.25);
       }},
      {"tick by tick all-last", 200, "99|7|2|1700000000|189.5|100|0|NASDAQ||",
       [](const Message& m) {
         const auto& t = std::get<TickByTick>(m);
         EXPECT_EQ(t.req_id, 7);
         EXPECT_EQ(t.tick_type, 2);
         EXPECT_EQ(t.time, 1700000000);
         EXPECT_DOUBLE_EQ(t.price, 189.5);
         EXPECT_DOUBLE_EQ(t.size, 100);
         EXPECT_EQ(t.exchange, "NASDAQ");
       }},
      {"tick by tick bid-ask", 200, "99|7|3|1700000000|189.4|189.6|200|300|0|",
       [](const Message& m) {
         const auto& t = std::get<TickByTick>(m);
         EXPECT_DOUBLE_EQ(t.ask_price, 189.6);
         EXPECT_DOUBLE_EQ(t.ask_size, 300);
       }},
      {"error before 194 has a version and no time", 193, "4|2|5|10092|Deep market data is not supported||",
       [](const Message& m) {
         const auto& e = std::get<ErrorMessage>(m);
         EXPECT_EQ(e.id, 5);
         EXPECT_EQ(e.code, 10092);
         EXPECT_EQ(e.text, "Deep market data is not supported");
         EXPECT_EQ(e.time_ms, 0);
       }},
      {"error from 194 carries its time", 200, "4|-1|2104|Market data farm connection is OK:usfarm||1700000000123|",
       [](const Message& m) {
         const auto& e = std::get<ErrorMessage>(m);
         EXPECT_EQ(e.id, -1);
         EXPECT_EQ(e.code, 2104);
         EXPECT_EQ(e.time_ms, 1700000000123);
       }},
      {"error text is unescaped", 200, "4|3|200|Kein Wertpapier f\\u00fcr AAPL||0|",
       [](const Message& m) { EXPECT_EQ(std::get<ErrorMessage>(m).text, "Kein Wertpapier f\xC3\xBCr AAPL"); }},
      {"volume size tick", 200, "2|6|3|8|1234|",
       [](const Message& m) {
         const auto& t = std::get<TickSize>(m);
         EXPECT_EQ(t.tick_type, 8);
         EXPECT_DOUBLE_EQ(t.size, 1234);
       }},
      {"rt volume string tick", 200, "46|6|3|48|701.28;1;1348075471534;67854;701.46918464;true|",
       [](const Message& m) {
         EXPECT_EQ(std::get<TickString>(m).value, "701.28;1;1348075471534;67854;701.46918464;true");
       }},
      {"price tick with empty size", 200, "1|6|3|1|189.49||0|",
       [](const Message& m) { EXPECT_TRUE(std::isnan(std::get<TickPrice>(m).size)); }},
      {"tick request parameters", 200, "81|3|0.01|9c0001|3|",
       [](const Message& m) { EXPECT_EQ(std::get<TickReqParams>(m).bbo_exchange, "9c0001"); }},
      {"next valid id", 200, "9|1|42|", [](const Message& m) { EXPECT_EQ(std::get<NextValidId>(m).order_id, 42); }},
      {"contract data end", 200, "52|1|4|",
       [](const Message& m) { EXPECT_EQ(std::get<ContractDataEnd>(m).req_id, 4); }},
      {"unknown ids are skipped, not errors", 200, "123|1|whatever|",
       [](const Message& m) { EXPECT_EQ(std::get<Unhandled>(m).message_id, 123); }},
      {"extra trailing fields are ignored", 200, "52|1|4|future|",
       [](const Message& m) { EXPECT_EQ(std::get<ContractDataEnd>(m).req_id, 4); }},
  };
  // ASSERT stops at the first failure, so check never runs on a failed Result.
  for (const auto& c : cases) {
    auto r = decode(c.wire, c.version);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    c.check(r.value());
  }
}

// CONTRACT_DATA as a gateway of the given version lays it out; version-gated fields are inserted as they are.
std::vector<std::string> contract_fields(int version, const std::string& sec_type = "STK") {
  // Leading fields end with the symbol and the caller's security type; the test expects the second
  // of them as req_id 4.
  std::vector<std::string> f{"10", "4", "AAPL", sec_type, ""};
  // From 182 on, one more empty field follows the first five, which shifts every later index by
  // one.
  if (version >= 182) f.push_back("");
  // The body read back by the test, with con_id 265598, long name, industry, category and stock
  // type all in this list.
  for (const char* x :
       {"0",    "",           "SMART",     "USD",          "AAPL",       "NMS",       "NMS",       "265598",
        "0.01", "",           "LMT,MKT",   "SMART,NASDAQ", "1",          "0",         "APPLE INC", "NASDAQ",
        "",     "Technology", "Computers", "Computers",    "US/Eastern", "",          "",          "",
        "",     "2",          "ISIN",      "US0378331005", "CUSIP",      "037833100", "1",         "",
        "",     "26",         "",          "COMMON",       "0.0001",     "0.0001",    "100"})
    f.push_back(x);
  // The 17 extra fields appear only for FUND from 179 on, so the STK and FUND runs differ only
  // here.
  if (version >= 179 && sec_type == "FUND")
    for (int i = 0; i < 17; ++i) f.push_back("0");
  // From 186 on, three more fields close the record.
  if (version >= 186)
    for (const char* x : {"1", "R1", "reason"}) f.push_back(x);
  return f;
}

TEST(Decode, ContractDataAcrossTheVersionGates) {
  // The versions straddle every gate in contract_fields: 176 and 181 around 179, 181 and 182
  // around 182, and 185 and 186 around 186.
  for (int version : {176, 181, 182, 185, 186, 193, 200}) {
    for (const char* sec_type : {"STK", "FUND"}) {
      auto r = decode(contract_fields(version, sec_type), version);
      ASSERT_TRUE(r.ok()) << version << " " << sec_type << ": " << r.error();
      const auto& d = std::get<ContractData>(r.value());
      EXPECT_EQ(d.req_id, 4);
      EXPECT_EQ(d.details.long_name, "APPLE INC") << version;
      EXPECT_EQ(d.details.industry, "Technology") << version;
      EXPECT_EQ(d.details.category, "Computers") << version;
      EXPECT_EQ(d.details.contract.con_id, 265598) << version;
      EXPECT_EQ(d.details.stock_type, "COMMON") << version;
    }
  }
}

// Each bad wire text must fail at version 200 with a non-empty reason. The cases cover non-numeric
// and out-of-range values, an unknown tick-by-tick type, a truncated record and a NaN price.
TEST(Decode, MalformedMessagesFailWithAReason) {
  struct Case {
    const char* name;
    const char* wire;
  } cases[] = {
      {"message id not a number", "x1|1|"},
      {"message id zero", "0|1|"},
      {"negative depth position", "12|1|5|-1|0|1|10.5|300|"},
      {"price not a number", "12|1|5|0|0|1|ten|300|"},
      {"size not a number", "13|1|5|0|ARCA|0|1|10.5|lots|1|"},
      {"truncated level II", "13|1|5|0|ARCA|0|1|"},
      {"request id below -1", "2|6|-7|8|100|"},
      {"tick by tick type unknown", "99|7|9|1700000000|"},
      {"tick by tick negative time", "99|7|2|-5|1|1|0|X||"},
      {"error code not a number", "4|5|abc|text||0|"},
      {"price is NaN", "1|6|3|1|nan|1|0|"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.wire, 200);
    EXPECT_FALSE(r.ok()) << c.name;
    // Guarded so error() is read only on a failed Result.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty()) << c.name;
    }
  }
  // At version 200 the record has six leading fields, so index 31 holds the "2" that counts the
  // ISIN and CUSIP pairs after it. A count of a million must fail instead of reading past the end.
  auto huge_count = contract_fields(200);
  huge_count[31] = "1000000";  // secIdListCount larger than what follows
  EXPECT_FALSE(decode(huge_count, 200).ok());
}

TEST(Decode, EveryTruncationOfAValidMessageFailsCleanly) {
  std::vector<std::vector<std::string>> messages = {split("13|1|5|0|ARCA|0|1|189.49|300|1|"),
                                                    split("99|7|2|1700000000|189.5|100|0|NASDAQ||"),
                                                    split("4|5|10092|text||1700000000000|"), contract_fields(200)};
  for (const auto& full : messages) {
    // Every proper prefix must fail, from the message id alone up to all but the last field. The
    // 10-field level II message, for example, yields 9 prefixes, and the empty list is never
    // tried.
    for (std::size_t n = 1; n < full.size(); ++n) {
      std::vector<std::string> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(decode(prefix, 200).ok()) << full[0] << " cut to " << n << " fields";
    }
  }
}

TEST(Classification, EveryErrorCodeHasOneRoute) {
  struct Case {
    std::int32_t code;
    ErrorRoute route;
  } cases[] = {
      // the warning band and the advisories after which data still flows
      {2100, ErrorRoute::notice},
      {2104, ErrorRoute::notice},
      {2158, ErrorRoute::notice},
      {2199, ErrorRoute::notice},
      {10089, ErrorRoute::notice},
      {10090, ErrorRoute::notice},
      {10167, ErrorRoute::notice},
      {10285, ErrorRoute::notice},
      // the gateway dropped the request
      {200, ErrorRoute::request_failed},
      {309, ErrorRoute::request_failed},
      {321, ErrorRoute::request_failed},
      {322, ErrorRoute::request_failed},
      {354, ErrorRoute::request_failed},
      {10092, ErrorRoute::request_failed},
      {10168, ErrorRoute::request_failed},
      {10186, ErrorRoute::request_failed},
      {10197, ErrorRoute::request_failed},
      // everything else is an error on a request that stays live, the band's neighbours included
      {2099, ErrorRoute::stream_error},
      {2200, ErrorRoute::stream_error},
      {317, ErrorRoute::stream_error},
      {326, ErrorRoute::stream_error},
      {300, ErrorRoute::stream_error},
      {1100, ErrorRoute::stream_error},
      {0, ErrorRoute::stream_error},
      {-1, ErrorRoute::stream_error},
  };
  // route_of and both predicates must agree for each code, so no code can be both a notice and a
  // failed request. Listing 2099 and 2200 next to 2100 and 2199 makes an off-by-one at either edge
  // of the band fail.
  for (const auto& c : cases) {
    EXPECT_EQ(route_of(c.code), c.route) << c.code;
    EXPECT_EQ(is_notice_code(c.code), c.route == ErrorRoute::notice) << c.code;
    EXPECT_EQ(is_request_failed_code(c.code), c.route == ErrorRoute::request_failed) << c.code;
  }
}

}  // namespace
