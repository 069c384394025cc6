// The front end (index.html, styles.css, main.js) and the window icons, compiled into the program and looked up by
// the path the page asks for. The bytes live for the whole process, so they can be handed out without copies.
#pragma once

#include <span>
#include <string_view>

namespace lv::gui {

struct EmbeddedFile {
  std::string_view path;  // as served, without a leading slash: "index.html", "icons/128x128.png"
  std::span<const unsigned char> bytes;
};

// Every compiled-in file (generated at build time).
std::span<const EmbeddedFile> embedded_files();

// The file behind the path of an app://localhost/ request ("/" means index.html); null when there is none.
const EmbeddedFile* find_embedded_file(std::string_view request_path);

// The MIME type sent with a file, by its extension; unknown extensions are sent as opaque bytes.
std::string_view content_type_for(std::string_view path);

}  // namespace lv::gui
