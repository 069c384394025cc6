// Any bytes as the settings file. Reading must never crash or throw, and whatever parse_settings accepts must
// survive a save unchanged: format_settings writes text that reads back as the same record, and writing that
// record again gives the same bytes.
#include "startup/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = lv::gui::parse_settings(text);
  if (!first) return 0;
  const std::string written = lv::gui::format_settings(*first);
  const auto second = lv::gui::parse_settings(written);
  if (!second || *second != *first) std::abort();
  if (lv::gui::format_settings(*second) != written) std::abort();
  return 0;
}
