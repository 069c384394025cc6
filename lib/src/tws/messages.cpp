/*
 * Builds the client's request frames and turns one incoming frame's fields into a single Message
 * alternative. Each encoder chains values into a FrameWriter and finishes it into a frame. The
 * market-data, depth and tick-by-tick requests write their contract through add_contract_block,
 * while the contract-details request writes the same twelve fields inline. decode_message checks
 * the leading message id, hands the remaining fields to a FieldCursor and dispatches on the id in
 * decode_body. The cursor's state is checked once, after the body decoder returns. request_id_of
 * and the code classifiers then tell the session which request a decoded message concerns and how
 * an error code is routed.
 */
#include "tws/messages.hpp"

#include "tws/wire.hpp"

#include <fmt/format.h>

#include <limits>

namespace lv::tws {

namespace {

// Request ids are accepted from -1 up to the 32-bit maximum, so the narrowing cast in req_id keeps
// every value that passes this range.
constexpr std::int64_t req_min = -1;
constexpr std::int64_t req_max = INT32_MAX;
// Tick-by-tick and server times: seconds up to the year 9999.
constexpr std::int64_t max_epoch_s = 253402300799;

// Writes the twelve contract fields in the order the market-data, depth and tick-by-tick requests
// expect them; reordering here changes all three frames at once.
void add_contract_block(FrameWriter& w, const Contract& c) {
  w.add(c.con_id)
      .add(c.symbol)
      .add(c.sec_type)
      .add(c.last_trade_date_or_contract_month)
      .add(c.strike)
      .add(c.right)
      .add(c.multiplier)
      .add(c.exchange)
      .add(c.primary_exchange)
      .add(c.currency)
      .add(c.local_symbol)
      .add(c.trading_class);
}

std::int32_t req_id(FieldCursor& f) { return static_cast<std::int32_t>(f.integer("reqId", req_min, req_max)); }

// Below version 194 a message version sits ahead of the id and is skipped. From 194 on, the frame
// instead ends with the error time in milliseconds, so time_ms stays 0 for older versions.
Message decode_error(FieldCursor& f, int version) {
  ErrorMessage m;
  if (version < 194) f.skip("version");
  // The full 32-bit range is allowed here, not just request ids, because session-wide errors carry
  // -1.
  m.id = f.integer("id", INT32_MIN, INT32_MAX);
  m.code = f.int32("code");
  m.text = f.escaped_text("message");
  m.advanced_json = f.escaped_text("advancedOrderRejectJson");
  if (version >= 194) m.time_ms = f.integer("errorTime", 0, INT64_MAX);
  return m;
}

// Reads a contract-details body in wire order. Fields the client does not keep, such as
// priceMagnifier, underConId and evMultiplier, are read and discarded rather than skipped, so they
// are still parsed as numbers like the kept fields.
Message decode_contract_data(FieldCursor& f, int version) {
  ContractData m;
  m.req_id = req_id(f);
  auto& d = m.details;
  auto& c = d.contract;
  c.symbol = f.text("symbol");
  c.sec_type = f.text("secType");
  c.last_trade_date_or_contract_month = f.text("lastTradeDateOrContractMonth");
  // From version 182 a separate last-trade-date field follows the contract month; it is dropped.
  if (version >= 182) f.skip("lastTradeDate");
  c.strike = f.number("strike");
  c.right = f.text("right");
  c.exchange = f.text("exchange");
  c.currency = f.text("currency");
  c.local_symbol = f.text("localSymbol");
  d.market_name = f.text("marketName");
  c.trading_class = f.text("tradingClass");
  c.con_id = f.integer("conId", INT64_MIN, INT64_MAX);
  d.min_tick = f.number("minTick");
  c.multiplier = f.text("multiplier");
  d.order_types = f.text("orderTypes");
  d.valid_exchanges = f.text("validExchanges");
  f.integer("priceMagnifier", INT32_MIN, INT32_MAX);
  f.integer("underConId", INT32_MIN, INT32_MAX);
  d.long_name = f.escaped_text("longName");
  c.primary_exchange = f.text("primaryExchange");
  d.contract_month = f.text("contractMonth");
  d.industry = f.escaped_text("industry");
  d.category = f.escaped_text("category");
  d.subcategory = f.escaped_text("subcategory");
  d.time_zone_id = f.text("timeZoneId");
  d.trading_hours = f.text("tradingHours");
  d.liquid_hours = f.text("liquidHours");
  f.skip("evRule");
  f.number("evMultiplier");
  // Each security-id entry is a type/value pair, so the count is capped at half the fields left.
  // For example, with 10 fields remaining a count of 6 fails here instead of skipping past the end
  // of the frame.
  auto sec_ids = f.integer("secIdListCount", 0, static_cast<std::int64_t>(f.remaining() / 2));
  f.skip("secIdList", static_cast<std::size_t>(sec_ids) * 2);
  // Five fixed fields are passed over in one call; the count must match the layout or every later
  // field shifts.
  f.skip("aggGroup/underSymbol/underSecType/marketRuleIds/realExpirationDate", 5);
  d.stock_type = f.text("stockType");
  f.decimal("minSize");
  f.decimal("sizeIncrement");
  f.decimal("suggestedSizeIncrement");
  // Fund contracts carry 17 extra fields from version 179 on; every other security type has none.
  if (version >= 179 && c.sec_type == "FUND") f.skip("fund fields", 17);
  if (version >= 186) {
    // Ineligibility reasons are also pairs, so the same half-of-remaining cap applies.
    auto reasons = f.integer("ineligibilityReasonCount", 0, static_cast<std::int64_t>(f.remaining() / 2));
    f.skip("ineligibilityReasons", static_cast<std::size_t>(reasons) * 2);
  }
  return m;
}

// Dispatches on the message id. Most kinds start with a message version that is skipped, but
// tick_req_params, tick_by_tick and contract_data begin directly with the request id. An unknown
// id returns Unhandled without reading any field, so it never fails.
Message decode_body(int id, FieldCursor& f, int version) {
  switch (id) {
    case in::error:
      return decode_error(f, version);
    case in::tick_price: {
      TickPrice m;
      f.skip("version");
      m.req_id = req_id(f);
      m.tick_type = f.int32("tickType", 0);
      m.price = f.number("price");
      m.size = f.decimal("size");
      m.attr_mask = f.int32("attrMask");
      return m;
    }
    case in::tick_size: {
      TickSize m;
      f.skip("version");
      m.req_id = req_id(f);
      m.tick_type = f.int32("tickType", 0);
      m.size = f.decimal("size");
      return m;
    }
    case in::tick_generic: {
      TickGeneric m;
      f.skip("version");
      m.req_id = req_id(f);
      m.tick_type = f.int32("tickType", 0);
      m.value = f.number("value");
      return m;
    }
    case in::tick_string: {
      TickString m;
      f.skip("version");
      m.req_id = req_id(f);
      m.tick_type = f.int32("tickType", 0);
      m.value = f.text("value");
      return m;
    }
    case in::tick_snapshot_end: {
      TickSnapshotEnd m;
      f.skip("version");
      m.req_id = req_id(f);
      return m;
    }
    case in::market_data_type: {
      MarketDataType m;
      f.skip("version");
      m.req_id = req_id(f);
      m.type = f.int32("marketDataType", 0);
      return m;
    }
    case in::tick_req_params: {
      TickReqParams m;
      m.req_id = req_id(f);
      m.min_tick = f.number("minTick");
      m.bbo_exchange = f.text("bboExchange");
      m.snapshot_permissions = f.int32("snapshotPermissions");
      return m;
    }
    case in::market_depth: {
      MarketDepth m;
      f.skip("version");
      m.req_id = req_id(f);
      m.position = f.int32("position", 0);
      m.operation = f.int32("operation");
      m.side = f.int32("side");
      m.price = f.number("price");
      m.size = f.decimal("size");
      return m;
    }
    case in::market_depth_l2: {
      MarketDepthL2 m;
      f.skip("version");
      m.req_id = req_id(f);
      m.position = f.int32("position", 0);
      m.market_maker = f.text("marketMaker");
      m.operation = f.int32("operation");
      m.side = f.int32("side");
      m.price = f.number("price");
      m.size = f.decimal("size");
      m.smart_depth = f.flag("isSmartDepth");
      return m;
    }
    case in::tick_by_tick: {
      TickByTick m;
      m.req_id = req_id(f);
      m.tick_type = f.int32("tickType", 0, 4);
      // Times are capped at the last second of year 9999.
      m.time = f.integer("time", 0, max_epoch_s);
      // Type 0 passes the range check above but has no branch, so such a message yields only the
      // request id, type and time.
      switch (m.tick_type) {
        case 1:
        case 2:
          m.price = f.number("price");
          m.size = f.decimal("size");
          m.attr_mask = f.int32("attrMask");
          m.exchange = f.text("exchange");
          m.special_conditions = f.text("specialConditions");
          break;
        case 3:
          m.bid_price = f.number("bidPrice");
          m.ask_price = f.number("askPrice");
          m.bid_size = f.decimal("bidSize");
          m.ask_size = f.decimal("askSize");
          m.attr_mask = f.int32("attrMask");
          break;
        case 4:
          m.mid_point = f.number("midPoint");
          break;
        default:
          break;
      }
      return m;
    }
    case in::next_valid_id: {
      NextValidId m;
      f.skip("version");
      m.order_id = f.integer("orderId", INT64_MIN, INT64_MAX);
      return m;
    }
    case in::managed_accounts: {
      ManagedAccounts m;
      f.skip("version");
      m.accounts = f.text("accounts");
      return m;
    }
    case in::current_time: {
      CurrentTime m;
      f.skip("version");
      m.epoch_s = f.integer("time", 0, max_epoch_s);
      return m;
    }
    case in::contract_data:
      return decode_contract_data(f, version);
    case in::contract_data_end: {
      ContractDataEnd m;
      f.skip("version");
      m.req_id = req_id(f);
      return m;
    }
    default:
      return Unhandled{id};
  }
}

}  // namespace

// Only symbol, type, exchange and currency are set; con_id and strike stay 0 and the other texts
// stay empty.
Contract stock(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// Scans every text field of the contract. The first byte outside 0x20..0x7E returns a message
// quoting the whole field, and an empty string means all fields passed.
std::string check_contract(const Contract& c) {
  for (const std::string* s :
       {&c.symbol, &c.sec_type, &c.last_trade_date_or_contract_month, &c.right, &c.multiplier, &c.exchange,
        &c.primary_exchange, &c.currency, &c.local_symbol, &c.trading_class}) {
    for (char ch : *s) {
      // Bytes of 0x80 and up are rejected whether char is signed (negative, so below 0x20) or
      // unsigned (above 0x7E).
      if (ch < 0x20 || ch > 0x7E) return fmt::format("contract text '{}' is not printable ASCII", *s);
    }
  }
  return {};
}

std::string encode_start_api(std::int32_t client_id) {
  // The frame holds the message id, version 2, the client id and a trailing empty field.
  return std::move(FrameWriter().add(out::start_api).add(2).add(client_id).add("")).finish();
}

std::string encode_req_mkt_depth(std::int32_t req_id, const Contract& c, std::int32_t rows, bool smart_depth) {
  FrameWriter w;
  // The depth request is sent as version 5, followed by the request id and the contract block.
  w.add(out::req_mkt_depth).add(5).add(req_id);
  add_contract_block(w, c);
  w.add(rows).add(smart_depth).add("");
  return std::move(w).finish();
}

std::string encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth) {
  return std::move(FrameWriter().add(out::cancel_mkt_depth).add(1).add(req_id).add(smart_depth)).finish();
}

std::string encode_req_tick_by_tick(std::int32_t req_id, const Contract& c, std::string_view tick_type,
                                    std::int32_t number_of_ticks, bool ignore_size) {
  FrameWriter w;
  // Unlike the other requests, tick-by-tick has no version field between the message id and the
  // request id.
  w.add(out::req_tick_by_tick).add(req_id);
  add_contract_block(w, c);
  w.add(tick_type).add(number_of_ticks).add(ignore_size);
  return std::move(w).finish();
}

std::string encode_cancel_tick_by_tick(std::int32_t req_id) {
  return std::move(FrameWriter().add(out::cancel_tick_by_tick).add(req_id)).finish();
}

std::string encode_req_mkt_data(std::int32_t req_id, const Contract& c, std::string_view generic_ticks,
                                bool snapshot, bool regulatory_snapshot) {
  FrameWriter w;
  w.add(out::req_mkt_data).add(11).add(req_id);
  add_contract_block(w, c);
  // No delta-neutral leg; BAG legs are never requested here.
  w.add(false).add(generic_ticks).add(snapshot).add(regulatory_snapshot).add("");
  return std::move(w).finish();
}

std::string encode_cancel_mkt_data(std::int32_t req_id) {
  return std::move(FrameWriter().add(out::cancel_mkt_data).add(2).add(req_id)).finish();
}

std::string encode_req_contract_data(std::int32_t req_id, const Contract& c) {
  FrameWriter w;
  // The contract-details request is sent as version 8 and writes the contract fields inline in the
  // same order as add_contract_block.
  w.add(out::req_contract_data).add(8).add(req_id);
  w.add(c.con_id)
      .add(c.symbol)
      .add(c.sec_type)
      .add(c.last_trade_date_or_contract_month)
      .add(c.strike)
      .add(c.right)
      .add(c.multiplier)
      .add(c.exchange)
      .add(c.primary_exchange)
      .add(c.currency)
      .add(c.local_symbol)
      .add(c.trading_class);
  // includeExpired, secIdType, secId, issuerId
  w.add(false).add("").add("").add("");
  return std::move(w).finish();
}

std::string encode_req_current_time() {
  // Apart from the message id, the frame carries only version 1.
  return std::move(FrameWriter().add(out::req_current_time).add(1)).finish();
}

// An empty span fails before any field is read.
Result<Message> decode_message(std::span<const std::string_view> fields, int server_version) {
  if (fields.empty()) return fail("empty message");
  auto id = parse_int(fields[0]);
  // The message id must be a positive 32-bit integer, so "0", "-3" and "abc" all fail. The echoed
  // field is cut to 16 characters so that a long garbage field does not bloat the failure text.
  if (!id || *id <= 0 || *id > INT32_MAX) return fail(fmt::format("bad message id '{}'", fields[0].substr(0, 16)));
  FieldCursor f(fields.subspan(1));
  Message m = decode_body(static_cast<int>(*id), f, server_version);
  if (!f.ok()) return fail(fmt::format("message {}: {}", *id, f.error()));
  return m;
}

// An ErrorMessage returns its id, which may be -1. Any alternative with a req_id member returns
// that member, and the rest (NextValidId, ManagedAccounts, CurrentTime, Unhandled) return -1.
std::int64_t request_id_of(const Message& m) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ErrorMessage>)
          return x.id;
        else if constexpr (requires { x.req_id; })
          return x.req_id;
        else
          return -1;
      },
      m);
}

bool is_notice_code(std::int32_t code) {
  return (code >= 2100 && code <= 2199) || code == 10089 || code == 10090 || code == 10167 || code == 10285;
}

// Notice codes are checked first, then the request-failed list, and anything else is a stream
// error. For example, 2104 is a notice, 354 is request_failed and 502 is stream_error.
ErrorRoute route_of(std::int32_t code) {
  if (is_notice_code(code)) return ErrorRoute::notice;
  return is_request_failed_code(code) ? ErrorRoute::request_failed : ErrorRoute::stream_error;
}

bool is_request_failed_code(std::int32_t code) {
  switch (code) {
    case 200:
    case 309:
    case 321:
    case 322:
    case 354:
    case 10092:
    case 10168:
    case 10186:
    case 10197:
      return true;
    default:
      return false;
  }
}

}  // namespace lv::tws
