// The headless driver's shell and its command loop: commands in as JSON lines on an input stream, results and
// events out as JSON lines, one per line, written whole under one lock.
//   in:  {"id":1,"cmd":"connect","args":{"symbol":"abat","depth":10}}
//   out: {"id":1,"ok":null} | {"id":1,"error":"text"} | {"event":"depth-update","payload":{...}}
//        | {"window":"main","title":"ABAT — Ladderview v..."}
#pragma once

#include "app/app.hpp"
#include "app/shell.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>

namespace lv::gui {

class JsonLinesShell final : public Shell {
 public:
  explicit JsonLinesShell(std::ostream& out) : out_(out) {}

  void emit(std::string_view event, const Json& payload) override;
  // One line per event, written out with one flush.
  void emit_all(std::string_view event, const std::vector<Json>& payloads) override;
  bool has_main_window() override { return !closed_.load(); }
  std::optional<std::string> set_main_title(std::string_view title) override;
  std::optional<std::string> set_always_on_top(bool enabled) override;
  std::optional<std::string> close_window() override;

  void write_line(const Json& line);
  bool closed() const { return closed_.load(); }

 private:
  std::mutex mutex_;
  std::ostream& out_;
  std::atomic<bool> closed_{false};
};

// Reads commands until end of input, then waits for the commands still running. Unties in from any output stream.
// Once a close_window command has answered, window_closed is called (the program ends there, as it would when its
// window closes).
void run_command_loop(App& app, JsonLinesShell& shell, std::istream& in, std::function<void()> window_closed);

}  // namespace lv::gui
