// Where a broker session connects and what it asks for there.
#pragma once

#include <cstdint>
#include <string>

namespace lv::ibkr {

struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4001;
  std::int32_t client_id = 1100;  // the first client id tried; a conflict moves on to the next
  std::int32_t rows = 10;         // market-depth rows requested
};

}  // namespace lv::ibkr
