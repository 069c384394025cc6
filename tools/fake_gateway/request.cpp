/*
 * Decodes one client frame's fields into a Request, a Cancel, a Malformed report or nothing,
 * reading each known message's fields in wire order through a FieldCursor. The cursor keeps the
 * first read problem, so the switch runs to its end and the outcome is judged once afterwards.
 */
#include "fake_gateway/request.hpp"

#include "tws/messages.hpp"
#include "tws/wire.hpp"

#include <fmt/format.h>

#include <optional>

namespace lv::fake_gateway {

namespace {

// Asks for the next valid order id. This program never sends it, so the codec has no encoder for it, but other
// clients of the socket API do and expect an answer.
constexpr int req_ids = 8;

}  // namespace

Incoming read_request(std::span<const std::string_view> fields, int version) {
  if (fields.empty()) return std::monostate{};
  // An id that does not parse becomes -1, which matches no case, so the message falls to the
  // default and is ignored.
  auto id = tws::parse_int(fields[0]).value_or(-1);
  tws::FieldCursor f(fields.subspan(1));
  Request r;
  // The cursor is positional, so this reads conId, symbol and secType and then skips nine more
  // contract fields to land on the message's own fields.
  auto contract = [&] {
    f.skip("conId");
    r.symbol = std::string(f.text("symbol"));
    auto sec_type = f.text("secType");
    f.skip("contract", 9);
    return sec_type;
  };
  std::optional<Cancel> cancel;
  switch (id) {
    case tws::out::req_mkt_data: {
      f.skip("version");
      r.req_id = f.int32("reqId");
      if (contract() == "BAG") {
        auto legs = f.integer("legCount", 0, 100);
        // Each combo leg takes four fields and legCount is bounded to 0..100, so for example 3
        // legs skip 12 fields.
        f.skip("legs", static_cast<std::size_t>(legs) * 4);
      }
      if (f.flag("deltaNeutral")) f.skip("deltaNeutralContract", 3);
      r.generic_ticks = std::string(f.text("genericTickList"));
      // Read only to move the cursor past it; the value is not used.
      f.flag("snapshot");
      r.kind = RequestKind::market_data;
      break;
    }
    case tws::out::req_mkt_depth:
      f.skip("version");
      r.req_id = f.int32("reqId");
      contract();
      r.rows = f.int32("numRows");
      // The short-circuit leaves the field unread below version 146, where the client does not
      // send it.
      r.smart = version >= 146 && f.flag("isSmartDepth");
      r.kind = RequestKind::market_depth;
      break;
    case tws::out::req_tick_by_tick:
      r.req_id = f.int32("reqId");
      contract();
      r.tick_type = std::string(f.text("tickType"));
      r.kind = RequestKind::tick_by_tick;
      break;
    case tws::out::req_contract_data:
      f.skip("version");
      r.req_id = f.int32("reqId");
      contract();
      r.kind = RequestKind::contract_data;
      break;
    case tws::out::req_current_time:
      r.kind = RequestKind::current_time;
      break;
    case req_ids:
      r.kind = RequestKind::ids;
      break;
    case tws::out::cancel_mkt_data:
      f.skip("version");
      cancel = Cancel{RequestKind::market_data, f.int32("reqId")};
      break;
    case tws::out::cancel_mkt_depth:
      f.skip("version");
      cancel = Cancel{RequestKind::market_depth, f.int32("reqId")};
      break;
    case tws::out::cancel_tick_by_tick:
      cancel = Cancel{RequestKind::tick_by_tick, f.int32("reqId")};
      break;
    default:
      return std::monostate{};
  }
  // Checked after the switch, so a cancel whose reqId does not read comes back as Malformed
  // instead of cancelling whatever -1 or a partial value would name.
  if (!f.ok()) return Malformed{fmt::format("request {}: {}", id, f.error())};
  if (cancel) return *cancel;
  return r;
}

}  // namespace lv::fake_gateway
