// Any bytes as a recording file: the reader must refuse, stop or read, never crash or read out of bounds. What it
// reads must write back to a file that reads the same (the writer and the reader agree on every value).
#include "recording/reader.hpp"
#include "recording/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

lv::recording::Reader::Source source(const std::uint8_t* data, std::size_t size) {
  return [data, size, at = std::size_t{0}](std::span<std::uint8_t> to) mutable {
    std::size_t n = std::min(to.size(), size - at);
    if (n > 0) std::memcpy(to.data(), data + at, n);
    at += n;
    return n;
  };
}

// The contents written again as one block.
std::vector<std::uint8_t> rewrite(const lv::recording::FileContents& contents) {
  lv::recording::Writer writer(contents.header);
  std::vector<std::uint8_t> file = writer.prologue();
  for (const auto& e : contents.events) writer.add(e);
  auto block = writer.take_block();
  file.insert(file.end(), block.begin(), block.end());
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = lv::recording::read_all(source(data, size));
  auto* contents = std::get_if<lv::recording::FileContents>(&first);
  if (!contents) return 0;

  const auto file = rewrite(*contents);
  auto second = lv::recording::read_all(source(file.data(), file.size()));
  auto* again = std::get_if<lv::recording::FileContents>(&second);
  if (!again || again->end != lv::recording::Reader::End::complete || !(again->header == contents->header) ||
      again->events.size() != contents->events.size())
    std::abort();
  // Compared as bytes written once more: every field counts, and a NaN price equals itself bit for bit.
  if (rewrite(*again) != file) std::abort();
  return 0;
}
