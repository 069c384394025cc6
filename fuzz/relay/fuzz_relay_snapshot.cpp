#include "round_trip.hpp"

#include <msgpuck.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The fuzz bytes are spliced in as the "bids" value of an otherwise valid snapshot envelope, so nearly every
// input reaches the SnapshotEntry reader instead of stopping at the envelope. "bids" comes last: bytes after
// its value are trailing data, which the decoder ignores.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char head[64];
  char* p = mp_encode_map(head, 5);
  p = mp_encode_str(p, "seq", 3);
  p = mp_encode_uint(p, 7);
  p = mp_encode_str(p, "type", 4);
  p = mp_encode_str(p, "snapshot", 8);
  p = mp_encode_str(p, "symbol", 6);
  p = mp_encode_str(p, "ABAT", 4);
  p = mp_encode_str(p, "asks", 4);
  p = mp_encode_array(p, 0);
  p = mp_encode_str(p, "bids", 4);
  std::vector<std::uint8_t> message(reinterpret_cast<std::uint8_t*>(head), reinterpret_cast<std::uint8_t*>(p));
  message.insert(message.end(), data, data + size);
  lv::relay::fuzz::check(message);
  return 0;
}
