// The program's three version texts. Each is used in one place only: the program version in window titles and
// get_version, the parser version in --version, the shell version in the window shell's configuration.
#pragma once

#include <string_view>

namespace lv::gui {

// Eight lower-case hex digits of the git revision the program was built from; "00000000" outside a checkout.
extern const std::string_view source_revision;

// "0.9.153 (<revision>)", 18 characters.
extern const std::string_view program_version;

// "0.9.147 (<revision>)", printed by --version after the command name.
extern const std::string_view parser_version;

inline constexpr std::string_view shell_version = "0.9.0";

}  // namespace lv::gui
