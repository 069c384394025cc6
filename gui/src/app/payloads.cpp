/*
 * Builds the JSON objects the shell emits from the payload structs and book records, each function
 * filling a fresh object member by member so the members come out in the fixed order the front end
 * reads. Absent optional values become JSON null through one helper, so every member is present
 * even when it has no value. The depth update reuses the level converter for both sides of the
 * book and nests the statistics' rebuilding flags as their own object.
 */
#include "app/payloads.hpp"

#include <cmath>

namespace lv::gui {

namespace {
// An empty optional becomes null rather than a missing member, so the object keeps the same
// members whether or not the value is known.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json company_info_payload(const book::CompanyInfo& info) {
  Json j = Json::object();
  j["long_name"] = info.long_name;
  j["industry"] = info.industry;
  j["category"] = info.category;
  return j;
}

Json to_json(const StatePayload& p) {
  Json j = Json::object();
  j["symbol"] = optional_json(p.symbol);
  j["connected"] = p.connected;
  j["depth"] = p.depth;
  j["ibkr_rows"] = p.ibkr_rows;
  // With no company info yet the member is null, not an empty object.
  j["company_info"] = p.company_info ? company_info_payload(*p.company_info) : Json(nullptr);
  j["stats_visible"] = p.stats_visible;
  j["always_on_top"] = p.always_on_top;
  // Derived from the path, so "recording" is true exactly when a file is being written;
  // recording_enabled true with recording false means recording is asked for but no file is open.
  j["recording"] = p.recording_path.has_value();
  j["recording_path"] = optional_json(p.recording_path);
  j["recording_enabled"] = p.recording_enabled;
  return j;
}

Json recording_status_payload(bool enabled, const std::optional<std::string>& path,
                              const std::optional<std::string>& error) {
  Json j = Json::object();
  j["enabled"] = enabled;
  // Same rule as in the state payload: true only when a path is given.
  j["recording"] = path.has_value();
  j["path"] = optional_json(path);
  j["error"] = optional_json(error);
  return j;
}

Json to_json(const SettingsPayload& p) {
  Json j = Json::object();
  j["remote"] = p.remote;
  j["api_key"] = p.api_key;
  j["protocol"] = p.protocol;
  j["quic_url"] = p.quic_url;
  j["tunnel_quic_url"] = p.tunnel_quic_url;
  j["tunnel_ibkr_host"] = p.tunnel_ibkr_host;
  j["default_quic_url"] = p.default_quic_url;
  return j;
}

Json connection_status_payload(bool connected, const std::optional<std::string>& symbol, std::int32_t ibkr_rows,
                               const std::optional<std::string>& protocol) {
  Json j = Json::object();
  j["connected"] = connected;
  j["symbol"] = optional_json(symbol);
  j["ibkr_rows"] = ibkr_rows;
  j["protocol"] = optional_json(protocol);
  return j;
}

Json trade_update_payload(const book::TradeTick& t) {
  Json j = Json::object();
  j["time"] = t.time;
  j["price"] = t.price;
  j["size"] = t.size;
  j["exchange"] = t.exchange;
  return j;
}

Json luld_update_payload(const std::string& symbol, const book::LuldBand& band) {
  Json j = Json::object();
  j["symbol"] = symbol;
  j["limit_up"] = band.limit_up;
  j["limit_down"] = band.limit_down;
  // Written as null for every band, so the member is always present.
  j["indicator"] = nullptr;
  return j;
}

Json luld_connection_status_payload(bool connected) {
  Json j = Json::object();
  j["connected"] = connected;
  return j;
}

Json feed_health_payload(const feed::View& v) {
  // Gap counts mean something only on a feed with sequence numbers; without them each counted
  // figure is null instead of a zero that would read as "no gaps".
  auto counted = [&](std::uint64_t n) { return v.sequence_numbers ? Json(n) : Json(nullptr); };
  Json j = Json::object();
  j["state"] = std::string(feed::to_string(v.state));
  j["reason"] = v.reason;
  j["state_age_ms"] = v.state_age_ms;
  // One decimal is all a rate display needs; it keeps the line short.
  j["messages_per_second"] = std::round(v.messages_per_second * 10) / 10;
  // Null when the view holds no last-message age.
  j["last_message_age_ms"] = optional_json(v.last_message_age_ms);
  j["sequence_numbers"] = v.sequence_numbers;
  j["gaps"] = counted(v.gaps);
  j["missed"] = counted(v.missed);
  j["gaps_60s"] = counted(v.gaps_60s);
  j["missed_60s"] = counted(v.missed_60s);
  j["reconnects"] = v.reconnects;
  j["latency_median_ms"] = optional_json(v.latency_median_ms);
  j["latency_p99_ms"] = optional_json(v.latency_p99_ms);
  return j;
}

Json to_json(const book::AggregatedLevel& level) {
  Json j = Json::object();
  j["price"] = level.price;
  j["total_size"] = level.total_size;
  Json ex = Json::array();
  // Each exchange becomes a two-element array of its name and size, in the order level.exchanges
  // iterates.
  for (const auto& [mm, size] : level.exchanges) ex.push_back(Json::array({mm, size}));
  j["exchanges"] = std::move(ex);
  return j;
}

Json to_json(const DepthUpdatePayload& p) {
  Json j = Json::object();
  Json bids = Json::array();
  // Levels keep the order book::levels returned them in, already capped at the depth
  // build_depth_update passed.
  for (const auto& l : p.bids) bids.push_back(to_json(l));
  Json asks = Json::array();
  for (const auto& l : p.asks) asks.push_back(to_json(l));
  j["bids"] = std::move(bids);
  j["asks"] = std::move(asks);
  // Spread is null unless both best prices exist, since build_depth_update only sets it then.
  j["spread"] = optional_json(p.spread);
  j["best_bid"] = optional_json(p.best_bid);
  j["best_ask"] = optional_json(p.best_ask);
  j["update_count"] = p.update_count;
  j["pressure"] = p.stats.pressure;
  j["pressure_z"] = optional_json(p.stats.pressure_z);
  j["cum100"] = p.stats.cum100;
  j["cum20"] = p.stats.cum20;
  j["cum5"] = p.stats.cum5;
  j["upticks"] = p.stats.upticks;
  j["downticks"] = p.stats.downticks;
  j["total_volume"] = p.total_volume;
  j["vwap"] = p.vwap;
  // Members added after the first release stay at the end; older pages ignore them.
  const auto& r = p.stats.rebuilding;
  Json rebuilding = Json::object();
  // Each flag is written whether set or not, so the object always has these five members.
  rebuilding["pressure_z"] = r.pressure_z;
  rebuilding["cum5"] = r.cum5;
  rebuilding["cum20"] = r.cum20;
  rebuilding["cum100"] = r.cum100;
  rebuilding["ticks"] = r.ticks;
  j["rebuilding"] = std::move(rebuilding);
  // Null unless the publisher filled it, which it does only while some rebuilding flag is set.
  j["rebuild_reason"] = optional_json(p.rebuild_reason);
  return j;
}

}  // namespace lv::gui
