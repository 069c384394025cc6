#include "round_trip.hpp"

#include <cstddef>
#include <cstdint>

// Any bytes as one relay message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lv::relay::fuzz::check({data, size});
  return 0;
}
