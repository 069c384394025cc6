// A client's request as the fake gateway reads it: what it asks for and the parameters the streams use.
#pragma once

#include <cstdint>
#include <string>

namespace lv::fake_gateway {

struct Request {
  std::string what;
  std::int32_t req_id = 0;
  std::string symbol;
  std::int32_t rows = 0;
  bool smart = false;
  std::string tick_type;
  std::string generic_ticks;
};

}  // namespace lv::fake_gateway
