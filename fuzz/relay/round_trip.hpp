// Shared check of the relay fuzz targets: whatever decodes must survive our encoder unchanged.
#pragma once

#include "relay/codec.hpp"

#include <cstdlib>

namespace lv::relay::fuzz {

// Bytes are compared rather than envelopes so that NaN prices, which never equal themselves, still count.
inline void check(std::span<const std::uint8_t> input) {
  auto first = decode(input);
  if (!first.ok()) {
    if (first.error().empty()) std::abort();  // every refusal must say why
    return;
  }
  auto bytes = encode(first.value());
  auto second = decode(bytes);
  if (!second.ok()) std::abort();
  if (encode(second.value()) != bytes) std::abort();
}

}  // namespace lv::relay::fuzz
