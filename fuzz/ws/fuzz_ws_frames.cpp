// Arbitrary bytes from a server, cut into reads at arbitrary points: the reader never reads outside what it
// holds, every message it hands out lies within its limit, and the same bytes give the same messages however
// they are cut.
#include "ws_client/frames.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Seen {
  int kind;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> read_all(const std::uint8_t* data, std::size_t size, std::size_t step) {
  lv::ws_client::FrameReader reader(4096);
  std::vector<Seen> seen;
  for (std::size_t at = 0; at < size; at += step) {
    const std::size_t n = std::min(step, size - at);
    auto room = reader.prepare(n);
    std::memcpy(room.data(), data + at, n);
    reader.commit(n);
    while (auto m = reader.next()) {
      if (m->payload.size() > 4096) std::abort();
      seen.push_back({static_cast<int>(m->kind),
                      m->kind == lv::ws_client::Incoming::Kind::error
                          ? m->error
                          : std::string(reinterpret_cast<const char*>(m->payload.data()), m->payload.size())});
      if (m->kind == lv::ws_client::Incoming::Kind::error) return seen;
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  auto whole = read_all(data + 1, size - 1, size);
  auto cut = read_all(data + 1, size - 1, step);
  if (whole != cut) std::abort();
  return 0;
}
