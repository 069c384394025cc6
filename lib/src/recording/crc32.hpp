// The blocks' checksum: CRC-32 as zlib (and Python's zlib.crc32) computes it, by zlib's own fast routine.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace lv::recording::detail {

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  // zlib takes lengths as uInt; blocks never come near 4 GiB (max_block_bytes), but stay correct anyway.
  uLong c = ::crc32(0L, Z_NULL, 0);
  while (size > 0) {
    auto n = static_cast<uInt>(size > (1u << 30) ? (1u << 30) : size);
    c = ::crc32(c, data, n);
    data += n;
    size -= n;
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace lv::recording::detail
