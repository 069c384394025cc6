// The compiled-in page and icons: what a request path finds and the type it is sent with. A wrong type stops
// the style sheet or the script from loading (the shell sends nosniff).
#include "shell/embedded_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Matching is exact and case-sensitive. "/" and "" map to index.html, while a dot-dot segment, a
// doubled slash, a directory or a wrong case finds nothing instead of being normalised.
TEST(EmbeddedFiles, RequestPathsFindTheirFileWithItsType) {
  struct Case {
    const char* request;
    const char* file;  // nullptr: not found
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "index.html", "text/html"},
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"/styles.css", "styles.css", "text/css"},
      {"/main.js", "main.js", "text/javascript"},
      {"/icons/128x128.png", "icons/128x128.png", "image/png"},
      {"/icons/256x256.png", "icons/256x256.png", "image/png"},
      {"/missing.js", nullptr, nullptr},
      {"/INDEX.HTML", nullptr, nullptr},
      {"/icons/../index.html", nullptr, nullptr},
      {"//index.html", nullptr, nullptr},
      {"/icons/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const lv::gui::EmbeddedFile* found = lv::gui::find_embedded_file(c.request);
    if (!c.file) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    // ASSERT, so a missing file ends the case before found is dereferenced.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, c.file);
    EXPECT_EQ(lv::gui::content_type_for(found->path), c.type);
  }
  // An unknown extension falls back to the generic binary type.
  EXPECT_EQ(lv::gui::content_type_for("notes.txt"), "application/octet-stream");
}

TEST(EmbeddedFiles, BytesAreTheSourceFilesUnchanged) {
  // The source tree's location must come from LV_SOURCE_DIR, since the embedded bytes are compared
  // with the files there.
  const char* source = std::getenv("LV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::filesystem::path root(source);
  // The count pins the table at five files, so each embedded file must be one that this loop can
  // find on disk.
  ASSERT_EQ(lv::gui::embedded_files().size(), 5u);
  for (const auto& file : lv::gui::embedded_files()) {
    SCOPED_TRACE(std::string(file.path));
    // Icons are read from gui/ and the page files from gui/ui/.
    auto on_disk = file.path.starts_with("icons/") ? root / "gui" / file.path : root / "gui" / "ui" / file.path;
    std::ifstream in(on_disk, std::ios::binary);
    std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An empty read means nothing was found at that path, so the test fails before comparing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()), expected);
  }
}

}  // namespace
