/*
 * Maps a page's request path to a compiled-in file by exact name, and picks the MIME type to send
 * from the file's extension.
 */
#include "shell/embedded_files.hpp"

namespace lv::gui {

const EmbeddedFile* find_embedded_file(std::string_view request_path) {
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  // So both "/" and "" resolve to index.html.
  if (request_path.empty()) request_path = "index.html";
  // Exact names only: no directory walking, no case folding, no ".." to resolve.
  for (const auto& file : embedded_files())
    if (file.path == request_path) return &file;
  return nullptr;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html"}, {".css", "text/css"}, {".js", "text/javascript"}, {".png", "image/png"}};
  for (const auto& t : types)
    if (path.ends_with(t.extension)) return t.mime;
  // Reached for any other suffix, such as ".svg", or none.
  return "application/octet-stream";
}

}  // namespace lv::gui
