// The gateway's side of the messages that messages.hpp decodes: one builder per frame the fake gateway sends.
// They live beside the decoder so that a layout which changes with the server version is written down twice in
// one place, and a test decodes every frame built here. Pure functions, no I/O: a clock reading is the caller's
// to pass in. Only the fake gateway and tests link them.
#pragma once

#include "tws/messages.hpp"
#include "tws/wire.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace lv::tws::server {

// One field's value. A number is written as FrameWriter writes numbers; text goes out unchanged, so a scripted
// scenario can put "abc" where a price belongs and see what the client makes of it. Text is held as a view: pass
// a Field straight to a builder, never keep one.
class Field {
 public:
  Field(std::string_view text) : value_(text) {}
  Field(const std::string& text) : value_(std::string_view(text)) {}
  Field(const char* text) : value_(std::string_view(text)) {}
  Field(std::int64_t n) : value_(n) {}
  Field(int n) : value_(static_cast<std::int64_t>(n)) {}
  Field(double x) : value_(x) {}

  void write(FrameWriter& w) const;

 private:
  std::variant<std::string_view, std::int64_t, double> value_;
};

// The answer to the client's hello: the negotiated version and the connection time as text. It has no message id.
std::string handshake_reply(int version, std::string_view connection_time);

// Errors and notices alike; `id` is the request id or -1 for the session. The text is escaped as the gateway
// escapes free text. From version 194 on the frame carries time_ms; before it, a message version.
std::string error(int version, std::int64_t id, std::int32_t code, std::string_view text, std::int64_t time_ms);
std::string managed_accounts(std::string_view accounts);
std::string next_valid_id(std::int64_t order_id);
std::string current_time(std::int64_t epoch_s);

// One row of a plain depth stream (operation 0 insert, 1 update, 2 delete; side 0 ask, 1 bid).
std::string market_depth(std::int32_t req_id, Field position, Field operation, Field side, Field price, Field size);
// One row of a depth stream with market makers; the smart-depth flag exists from version 146 on.
std::string market_depth_l2(int version, std::int32_t req_id, Field position, Field market_maker, Field operation,
                            Field side, Field price, Field size, bool smart_depth);
// A tick-by-tick trade: tick_type 1 (Last) or 2 (AllLast), no trade attributes or special conditions.
std::string trade(std::int32_t req_id, int tick_type, Field time, Field price, Field size, Field exchange);

// Market data ticks. A price tick has no attributes.
std::string tick_price(std::int32_t req_id, Field tick_type, Field price, Field size);
std::string tick_size(std::int32_t req_id, Field tick_type, Field size);
std::string tick_string(std::int32_t req_id, Field tick_type, Field value);
std::string tick_generic(std::int32_t req_id, Field tick_type, Field value);
std::string tick_req_params(std::int32_t req_id, double min_tick, std::string_view bbo_exchange,
                            std::int32_t snapshot_permissions);
std::string market_data_type(std::int32_t req_id, std::int32_t type);

// One contract of a details answer, in a stock's layout at `version` (no fund block). The fields the decoder
// skips go out with fixed plausible values (one ISIN, no underlying, no ineligibility reasons); the free-text
// fields are escaped.
std::string contract_data(int version, std::int32_t req_id, const ContractDetails& details);
std::string contract_data_end(std::int32_t req_id);

}  // namespace lv::tws::server
