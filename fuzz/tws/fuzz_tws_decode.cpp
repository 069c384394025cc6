// Feeds arbitrary gateway output through framing and message decoding. The first byte picks the negotiated
// version; the rest is the byte stream. Decoding must never crash, throw or read outside its input.
#include "tws/messages.hpp"
#include "tws/wire.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<int, 8> versions = {176, 179, 181, 182, 186, 193, 194, 200};
  if (size == 0) return 0;
  const int version = versions[data[0] % versions.size()];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  lv::tws::FrameReader reader;
  std::string payload;
  std::vector<std::string_view> fields;
  // Uneven chunks, as a socket delivers them.
  std::size_t chunk = 1 + (data[0] >> 3);
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    reader.feed(stream.substr(at, chunk));
    for (;;) {
      auto st = reader.next(payload);
      if (st == lv::tws::FrameReader::Status::bad_length) return 0;
      if (st == lv::tws::FrameReader::Status::need_more) break;
      if (!lv::tws::split_fields(payload, fields)) continue;
      auto decoded = lv::tws::decode_message(fields, version);
      if (decoded) (void)lv::tws::request_id_of(decoded.value());
      (void)lv::tws::unescape_unicode(payload);
    }
  }
  (void)lv::tws::parse_version_range(stream);
  return 0;
}
