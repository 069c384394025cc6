#include "startup/version.hpp"

// Generated at build time into the build tree; defines LV_SOURCE_REVISION.
#include "startup_revision.hpp"

namespace lv::gui {

// string_view's constructor is constexpr, so these are constant-initialised: safe to read from other
// translation units' static initialisers.
const std::string_view source_revision = LV_SOURCE_REVISION;
const std::string_view program_version = "0.9.153 (" LV_SOURCE_REVISION ")";
const std::string_view parser_version = "0.9.147 (" LV_SOURCE_REVISION ")";

}  // namespace lv::gui
