// The window shell as the back end sees it: events to the page, and the few window requests the commands need.
// Implementations: the GTK window, a JSON-lines writer for the headless driver, a recorder for tests.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv::gui {

using Json = nlohmann::ordered_json;

// The member of a "depth-update" payload that carries, for a shell that asked for it, when the book updates
// it shows arrived: [[milliseconds on the steady clock, count], ...]. Never shown to the page.
inline constexpr const char* arrivals_member = "_arrivals";

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to the whole front end. Callable from any thread; failures are the shell's to swallow.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Several events of one kind, in order, as if emitted one by one; a shell may hand them over together.
  virtual void emit_all(std::string_view event, const std::vector<Json>& payloads) {
    for (const auto& p : payloads) emit(event, p);
  }

  // Whether depth updates should carry arrivals_member (the window's time-to-screen trace). Fixed for the
  // shell's life.
  virtual bool wants_arrival_stamps() { return false; }

  // Whether the window labelled "main" exists.
  virtual bool has_main_window() = 0;

  // Sets the title of the window labelled "main"; an error text when refused.
  virtual std::optional<std::string> set_main_title(std::string_view title) = 0;

  // Asks the invoking window to stay above others (or not); an error text when refused.
  virtual std::optional<std::string> set_always_on_top(bool enabled) = 0;

  // Asks the shell to close the invoking window, which ends the program; an error text when refused.
  virtual std::optional<std::string> close_window() = 0;
};

}  // namespace lv::gui
