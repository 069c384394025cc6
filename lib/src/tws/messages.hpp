// The broker messages this program exchanges: contract description, request encoders (client to gateway),
// decoded incoming messages (gateway to client) and the classification of the gateway's error codes.
#pragma once

#include "tws/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lv::tws {

// Message ids on the wire.
namespace in {
inline constexpr int tick_price = 1, tick_size = 2, error = 4, next_valid_id = 9, contract_data = 10,
                     market_depth = 12, market_depth_l2 = 13, managed_accounts = 15, tick_generic = 45,
                     tick_string = 46, current_time = 49, contract_data_end = 52, tick_snapshot_end = 57,
                     market_data_type = 58, tick_req_params = 81, tick_by_tick = 99;
}
namespace out {
inline constexpr int req_mkt_data = 1, cancel_mkt_data = 2, req_contract_data = 9, req_mkt_depth = 10,
                     cancel_mkt_depth = 11, req_current_time = 49, start_api = 71, req_tick_by_tick = 97,
                     cancel_tick_by_tick = 98;
}

struct Contract {
  std::int64_t con_id = 0;
  std::string symbol, sec_type, last_trade_date_or_contract_month;
  double strike = 0;
  std::string right, multiplier, exchange, primary_exchange, currency, local_symbol, trading_class;
  bool operator==(const Contract&) const = default;
};

// A US stock routed through the broker's smart router.
Contract stock(std::string symbol);

// Client strings must be printable ASCII; the gateway refuses anything else. Empty when acceptable.
std::string check_contract(const Contract& c);

// Request frames (length prefix included) for a negotiated version in the supported range.
std::string encode_start_api(std::int32_t client_id);
std::string encode_req_mkt_depth(std::int32_t req_id, const Contract& c, std::int32_t rows, bool smart_depth);
std::string encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth);
std::string encode_req_tick_by_tick(std::int32_t req_id, const Contract& c, std::string_view tick_type,
                                    std::int32_t number_of_ticks, bool ignore_size);
std::string encode_cancel_tick_by_tick(std::int32_t req_id);
std::string encode_req_mkt_data(std::int32_t req_id, const Contract& c, std::string_view generic_ticks,
                                bool snapshot, bool regulatory_snapshot);
std::string encode_cancel_mkt_data(std::int32_t req_id);
std::string encode_req_contract_data(std::int32_t req_id, const Contract& c);
std::string encode_req_current_time();

// Incoming messages. Sizes are decimals read as double; an absent size is NaN. Records compare member by member,
// so two records with an absent size never compare equal.
struct ErrorMessage {
  std::int64_t id = -1;  // request id, or -1 for session-wide messages
  std::int32_t code = 0;
  std::string text;
  std::string advanced_json;
  std::int64_t time_ms = 0;  // only from version 194 on
  bool operator==(const ErrorMessage&) const = default;
};
struct NextValidId {
  std::int64_t order_id = 0;
  bool operator==(const NextValidId&) const = default;
};
struct ManagedAccounts {
  std::string accounts;
  bool operator==(const ManagedAccounts&) const = default;
};
struct CurrentTime {
  std::int64_t epoch_s = 0;
  bool operator==(const CurrentTime&) const = default;
};
struct TickPrice {
  std::int32_t req_id = 0, tick_type = 0;
  double price = 0, size = 0;
  std::int32_t attr_mask = 0;
  bool operator==(const TickPrice&) const = default;
};
struct TickSize {
  std::int32_t req_id = 0, tick_type = 0;
  double size = 0;
  bool operator==(const TickSize&) const = default;
};
struct TickString {
  std::int32_t req_id = 0, tick_type = 0;
  std::string value;
  bool operator==(const TickString&) const = default;
};
struct TickGeneric {
  std::int32_t req_id = 0, tick_type = 0;
  double value = 0;
  bool operator==(const TickGeneric&) const = default;
};
struct TickSnapshotEnd {
  std::int32_t req_id = 0;
  bool operator==(const TickSnapshotEnd&) const = default;
};
struct MarketDataType {
  std::int32_t req_id = 0, type = 0;
  bool operator==(const MarketDataType&) const = default;
};
struct TickReqParams {
  std::int32_t req_id = 0;
  double min_tick = 0;
  std::string bbo_exchange;
  std::int32_t snapshot_permissions = 0;
  bool operator==(const TickReqParams&) const = default;
};
struct MarketDepth {
  std::int32_t req_id = 0, position = 0, operation = 0, side = 0;
  double price = 0, size = 0;
  bool operator==(const MarketDepth&) const = default;
};
struct MarketDepthL2 {
  std::int32_t req_id = 0, position = 0;
  std::string market_maker;
  std::int32_t operation = 0, side = 0;
  double price = 0, size = 0;
  bool smart_depth = false;
  bool operator==(const MarketDepthL2&) const = default;
};
// tick_type 1 Last / 2 AllLast use price..special_conditions; 3 BidAsk the bid/ask fields; 4 MidPoint mid_point.
struct TickByTick {
  std::int32_t req_id = 0, tick_type = 0;
  std::int64_t time = 0;  // seconds since the Unix epoch
  double price = 0, size = 0;
  std::int32_t attr_mask = 0;
  std::string exchange, special_conditions;
  double bid_price = 0, ask_price = 0, bid_size = 0, ask_size = 0, mid_point = 0;
  bool operator==(const TickByTick&) const = default;
};
struct ContractDetails {
  Contract contract;
  std::string market_name, order_types, valid_exchanges, long_name, contract_month, industry, category, subcategory,
      time_zone_id, trading_hours, liquid_hours, stock_type;
  double min_tick = 0;
  bool operator==(const ContractDetails&) const = default;
};
struct ContractData {
  std::int32_t req_id = 0;
  ContractDetails details;
  bool operator==(const ContractData&) const = default;
};
struct ContractDataEnd {
  std::int32_t req_id = 0;
  bool operator==(const ContractDataEnd&) const = default;
};
// A well-framed message of a kind this client does not use; skipped.
struct Unhandled {
  std::int32_t message_id = 0;
  bool operator==(const Unhandled&) const = default;
};

using Message = std::variant<ErrorMessage, NextValidId, ManagedAccounts, CurrentTime, TickPrice, TickSize,
                             TickString, TickGeneric, TickSnapshotEnd, MarketDataType, TickReqParams, MarketDepth,
                             MarketDepthL2, TickByTick, ContractData, ContractDataEnd, Unhandled>;

// Decodes one frame's fields (field 0 is the message id) as sent at server_version. Never throws; a malformed
// message yields a failure naming the message id and the offending field.
Result<Message> decode_message(std::span<const std::string_view> fields, int server_version);

// The request id a message belongs to, or -1 when it is session-wide.
std::int64_t request_id_of(const Message& m);

// Informational codes (the 2100..2199 warning band and advisories after which data still flows).
bool is_notice_code(std::int32_t code);
// Codes that mean the request with that id is dead at the gateway.
bool is_request_failed_code(std::int32_t code);

// What an error message is to the client: a notice (data still flows), an error on a request that stays live,
// or the end of the request it names. Error 326 during the handshake is a client-id conflict whatever its route.
enum class ErrorRoute : std::uint8_t { notice, stream_error, request_failed };
ErrorRoute route_of(std::int32_t code);

}  // namespace lv::tws
