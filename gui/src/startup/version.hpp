// The program's three version texts and its application identifier. Each version text is used in one place only:
// the program version in window titles and get_version, the parser version in --version, the shell version in
// the window shell's configuration.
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

// The application identifier, in reverse-DNS form. The window carries it as its X11 class (both parts of
// WM_CLASS) and, on Wayland, as its app id; desktop files and task bars group the program's windows by it, so
// the desktop file's name (com.orvane.ladderview.desktop) and its StartupWMClass must match it.
inline constexpr const char* application_id = "com.orvane.ladderview";

}  // namespace lv::gui
