/*
 * Builds the frames a gateway sends, as the counterpart of the client's decoders. Each builder
 * writes the message id and, where the decoder skips one, a fixed message version, then the fields
 * in decoder order. Field arguments go through a local operator<<, which writes each one as a
 * number or as text left unchanged, so scripted scenarios can put malformed values into a frame.
 * The builders for error, depth with market makers and contract data take the negotiated version
 * and add or omit fields by it.
 */
#include "tws/server_frames.hpp"

namespace lv::tws::server {

namespace {

// The message versions the gateway still puts in front of these messages; the client skips them.
constexpr int msg_v1 = 1, tick_msg_v6 = 6, error_msg_v2 = 2;

// Lets Field values be chained between add calls; it is kept local to this file.
FrameWriter& operator<<(FrameWriter& w, const Field& f) {
  f.write(w);
  return w;
}

}  // namespace

void Field::write(FrameWriter& w) const {
  // The visitor picks the add overload for the held string view, 64-bit integer or double.
  std::visit([&w](auto v) { w.add(v); }, value_);
}

std::string handshake_reply(int version, std::string_view connection_time) {
  // The frame holds the version and then the connection time, with no message id in front.
  return std::move(FrameWriter().add(version).add(connection_time)).finish();
}

std::string error(int version, std::int64_t id, std::int32_t code, std::string_view text, std::int64_t time_ms) {
  FrameWriter w;
  w.add(in::error);
  // Below version 194 this puts in the message version the decoder skips; from 194 on, the error
  // time is written at the end instead.
  if (version < 194) w.add(error_msg_v2);
  w.add(id).add(code).add(escape_unicode(text));
  if (version >= 166) w.add("");  // advanced order-reject JSON: never for market data
  if (version >= 194) w.add(time_ms);
  return std::move(w).finish();
}

std::string managed_accounts(std::string_view accounts) {
  return std::move(FrameWriter().add(in::managed_accounts).add(msg_v1).add(accounts)).finish();
}

std::string next_valid_id(std::int64_t order_id) {
  return std::move(FrameWriter().add(in::next_valid_id).add(msg_v1).add(order_id)).finish();
}

std::string current_time(std::int64_t epoch_s) {
  return std::move(FrameWriter().add(in::current_time).add(msg_v1).add(epoch_s)).finish();
}

std::string market_depth(std::int32_t req_id, Field position, Field operation, Field side, Field price,
                         Field size) {
  FrameWriter w;
  w.add(in::market_depth).add(msg_v1).add(req_id);
  w << position << operation << side << price << size;
  return std::move(w).finish();
}

std::string market_depth_l2(int version, std::int32_t req_id, Field position, Field market_maker, Field operation,
                            Field side, Field price, Field size, bool smart_depth) {
  FrameWriter w;
  w.add(in::market_depth_l2).add(msg_v1).add(req_id);
  w << position << market_maker << operation << side << price << size;
  // Before version 146 the frame ends after the size.
  if (version >= 146) w.add(smart_depth);
  return std::move(w).finish();
}

std::string trade(std::int32_t req_id, int tick_type, Field time, Field price, Field size, Field exchange) {
  FrameWriter w;
  // The frame has no message version, and the tick type follows the request id directly, as in the
  // decoder.
  w.add(in::tick_by_tick).add(req_id).add(tick_type);
  w << time << price << size;
  w.add(0);  // attribute mask
  w << exchange;
  w.add("");  // special conditions
  return std::move(w).finish();
}

std::string tick_price(std::int32_t req_id, Field tick_type, Field price, Field size) {
  FrameWriter w;
  // Price, size, string and generic ticks all carry message version 6, which the decoder skips.
  w.add(in::tick_price).add(tick_msg_v6).add(req_id);
  w << tick_type << price << size;
  w.add(0);  // attribute mask
  return std::move(w).finish();
}

std::string tick_size(std::int32_t req_id, Field tick_type, Field size) {
  FrameWriter w;
  w.add(in::tick_size).add(tick_msg_v6).add(req_id);
  w << tick_type << size;
  return std::move(w).finish();
}

std::string tick_string(std::int32_t req_id, Field tick_type, Field value) {
  FrameWriter w;
  w.add(in::tick_string).add(tick_msg_v6).add(req_id);
  w << tick_type << value;
  return std::move(w).finish();
}

std::string tick_generic(std::int32_t req_id, Field tick_type, Field value) {
  FrameWriter w;
  w.add(in::tick_generic).add(tick_msg_v6).add(req_id);
  w << tick_type << value;
  return std::move(w).finish();
}

std::string tick_req_params(std::int32_t req_id, double min_tick, std::string_view bbo_exchange,
                            std::int32_t snapshot_permissions) {
  // The frame has no message version; the decoder reads the request id first.
  return std::move(FrameWriter()
                       .add(in::tick_req_params)
                       .add(req_id)
                       .add(min_tick)
                       .add(bbo_exchange)
                       .add(snapshot_permissions))
      .finish();
}

std::string market_data_type(std::int32_t req_id, std::int32_t type) {
  return std::move(FrameWriter().add(in::market_data_type).add(msg_v1).add(req_id).add(type)).finish();
}

std::string contract_data(int version, std::int32_t req_id, const ContractDetails& d) {
  const auto& c = d.contract;
  FrameWriter w;
  w.add(in::contract_data).add(req_id).add(c.symbol).add(c.sec_type).add(c.last_trade_date_or_contract_month);
  // The decoder skips this field at the same version threshold.
  if (version >= 182) w.add("");  // last trade date
  w.add(c.strike).add(c.right).add(c.exchange).add(c.currency).add(c.local_symbol).add(d.market_name);
  w.add(c.trading_class).add(c.con_id).add(d.min_tick).add(c.multiplier).add(d.order_types).add(d.valid_exchanges);
  // The decoder reads both values and discards them.
  w.add(1).add(0);  // price magnifier, underlying contract id
  w.add(escape_unicode(d.long_name)).add(c.primary_exchange).add(d.contract_month);
  w.add(escape_unicode(d.industry)).add(escape_unicode(d.category)).add(escape_unicode(d.subcategory));
  w.add(d.time_zone_id).add(d.trading_hours).add(d.liquid_hours);
  // ev rule and multiplier; one security id (count, type, value); aggregate group, underlying symbol and type,
  // market rule ids, real expiration date
  w.add("").add("");
  // There is one security-id pair after its count, and the decoder skips twice the count in
  // fields.
  w.add(1).add("ISIN").add("US0000000000");
  // These are five fields, matching the decoder's five-field skip.
  w.add(1).add("").add("").add("26,26").add("");
  w.add(d.stock_type);
  // The decoder reads these three as decimals and drops them.
  w.add(0.0001).add(0.0001).add(100);  // minimum size, size increment, suggested size increment
  // With a count of zero, no reason pairs follow.
  if (version >= 186) w.add(0);        // ineligibility reasons
  return std::move(w).finish();
}

std::string contract_data_end(std::int32_t req_id) {
  // Unlike contract_data, this frame keeps a message version ahead of the request id.
  return std::move(FrameWriter().add(in::contract_data_end).add(msg_v1).add(req_id)).finish();
}

}  // namespace lv::tws::server
