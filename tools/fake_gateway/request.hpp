// A client's message as the fake gateway reads it: a request (what it asks for and the parameters the streams
// use), a cancel, a malformed message, or nothing of interest. Reading is pure: fields in, a value out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace lv::fake_gateway {

enum class RequestKind : std::uint8_t { market_depth, tick_by_tick, market_data, contract_data, current_time, ids };

// The names a kind goes by outside the code: in events ("what") and as the key of a scenario's "refuse" map
// (empty for the kinds the gateway never refuses). Tests and scripts match these texts, so they stay as they are.
struct KindNames {
  std::string_view event;
  std::string_view refuse_key;
};
constexpr KindNames names(RequestKind kind) {
  switch (kind) {
    case RequestKind::market_depth:
      return {"mkt_depth", "depth"};
    case RequestKind::tick_by_tick:
      return {"tick_by_tick", "trades"};
    case RequestKind::market_data:
      return {"mkt_data", "market_data"};
    case RequestKind::contract_data:
      return {"contract_data", "contract"};
    case RequestKind::current_time:
      return {"current_time", ""};
    case RequestKind::ids:
      return {"ids", ""};
  }
  return {};
}

struct Request {
  RequestKind kind = RequestKind::market_data;
  std::int32_t req_id = -1;  // -1 for the session-wide asks (current time, ids)
  std::string symbol;
  std::int32_t rows = 0;
  bool smart = false;
  std::string tick_type;
  std::string generic_ticks;
};

struct Cancel {
  RequestKind kind = RequestKind::market_data;
  std::int32_t req_id = -1;
};

// A request or cancel the gateway knows whose fields do not read; the problem names the message and the field.
struct Malformed {
  std::string problem;
};

// std::monostate: a message the fake does not answer.
using Incoming = std::variant<std::monostate, Request, Cancel, Malformed>;

// Reads one message's fields (field 0 is the message id) as sent at the negotiated version.
Incoming read_request(std::span<const std::string_view> fields, int version);

}  // namespace lv::fake_gateway
