# Writes a C++ source holding files as byte arrays, for the shell's compiled-in front end and icons.
#   cmake -DOUT=<file.cpp> -DENTRIES="<served path>=<file>|..." -P embed_files.cmake
# Entries are joined with "|" because add_custom_command would split a ";" list into separate arguments.
string(REPLACE "|" ";" entries "${ENTRIES}")
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} served)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  if(digits EQUAL 0)
    message(FATAL_ERROR "embed_files: ${file} is empty")
  endif()
  # Sixteen bytes per line keeps the generated file readable in a diff or a debugger.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char file_${index}[] = {\n    ${bytes}\n};\n")
  string(APPEND table "    {\"${served}\", {file_${index}, sizeof file_${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated at build time by gui/src/shell/embed_files.cmake; edit the source files instead.
#include \"shell/embedded_files.hpp\"

namespace lv::gui {
namespace {
${arrays}
const EmbeddedFile table[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> embedded_files() { return table; }

}  // namespace lv::gui
")
# Rewrite only on change, so an unchanged page does not recompile the shell.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
