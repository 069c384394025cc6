// Command-line parsing for the window program: fills lv::Args from argv. Help and version requests come back
// as text for the caller to print; every other mistake on the command line falls back to the defaults.
#pragma once

#include "args/args.hpp"

#include <string>
#include <vector>

namespace lv::gui {

struct ParseResult {
  enum class Outcome {
    run,      // carry on with args
    exit_ok,  // print text to standard output and exit with status 0 (--help, --version)
  };
  Outcome outcome = Outcome::run;
  Args args;
  std::string text;
};

// argv[0] is the program's path and is not interpreted. An unknown option, a malformed or out-of-range number
// (a port above 65535, a negative depth), a repeated option or a second positional yields the default record
// with outcome run and no text: by design no message is printed.
ParseResult parse_args(int argc, const char* const* argv);

// Same, for tests and tools: argv[0] included.
ParseResult parse_args(const std::vector<std::string>& argv);

}  // namespace lv::gui
