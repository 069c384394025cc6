// The JSON records the front end receives: command results and event payloads, members in their fixed order.
#pragma once

#include "app/shell.hpp"
#include "book/events.hpp"
#include "book/order_book.hpp"
#include "feed/health.hpp"
#include "stats/flow_stats.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lv::gui {

struct StatePayload {
  std::optional<std::string> symbol;
  bool connected = false;
  std::uint64_t depth = 0;
  std::int32_t ibkr_rows = 0;
  std::optional<book::CompanyInfo> company_info;
  bool stats_visible = true;
  bool always_on_top = false;
  std::optional<std::string> recording_path;  // the file being written while recording is on
  bool recording_enabled = false;             // recording asked for: this session and the next ones
};
Json to_json(const StatePayload& p);

struct SettingsPayload {
  std::string remote, api_key, protocol, quic_url, tunnel_quic_url, tunnel_ibkr_host;
  // The built-in QUIC URL (relay host from the build), which the settings dialog shows as the placeholder of
  // its two QUIC URL fields. Last, after the members the page has always read.
  std::string default_quic_url;
};
Json to_json(const SettingsPayload& p);

Json company_info_payload(const book::CompanyInfo& info);
Json connection_status_payload(bool connected, const std::optional<std::string>& symbol, std::int32_t ibkr_rows,
                               const std::optional<std::string>& protocol);
Json trade_update_payload(const book::TradeTick& t);
Json luld_update_payload(const std::string& symbol, const book::LuldBand& band);
Json luld_connection_status_payload(bool connected);
// {"enabled":true,"recording":true,"path":"...","error":null}: whether recording is asked for, whether a file is
// being written (and which), and why recording ended by itself when it did.
Json recording_status_payload(bool enabled, const std::optional<std::string>& path,
                              const std::optional<std::string>& error);
// The "feed-health" event: every figure of the view; the gap members are null on a feed without sequence numbers.
Json feed_health_payload(const feed::View& v);

struct DepthUpdatePayload {
  std::vector<book::AggregatedLevel> bids;
  std::vector<book::AggregatedLevel> asks;
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  FlowStatsResult stats;
  double total_volume = 0;
  double vwap = 0;
  // What broke the stream while stats.rebuilding has a flag set ("sequence gap", "reconnect", "new snapshot").
  std::optional<std::string> rebuild_reason;
};
Json to_json(const DepthUpdatePayload& p);
Json to_json(const book::AggregatedLevel& level);

}  // namespace lv::gui
