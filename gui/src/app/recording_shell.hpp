// A shell that records everything the back end asks of it, for tests and benchmarks. Thread-safe.
#pragma once

#include "app/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace lv::gui {

class RecordingShell final : public Shell {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  void emit(std::string_view event, const Json& payload) override;
  bool has_main_window() override { return true; }
  std::optional<std::string> set_main_title(std::string_view title) override;
  std::optional<std::string> set_always_on_top(bool enabled) override;
  std::optional<std::string> close_window() override;

  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  std::vector<std::string> titles() const;
  std::size_t count(std::string_view name) const;
  void clear();

  // Waits until pred(events) holds or limit passes; returns whether it held. The default limit only matters when
  // something is stuck, never on a merely busy machine.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits for at least n events named name.
  bool wait_count(std::string_view name, std::size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // When set, emit() hands each event to this callback instead of only recording (benchmarks count cheaply).
  bool record = true;
  std::optional<std::string> always_on_top_error;
  bool always_on_top = false;
  int close_requests = 0;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> titles_;
};

}  // namespace lv::gui
