/*
 * Keeps every emitted event and every main-window title in memory behind one mutex, so tests can
 * read copies from any thread. emit() also wakes a condition variable, and wait_for and wait_count
 * sleep on it, re-checking their predicate against the events recorded so far.
 */
#include "app/recording_shell.hpp"

namespace lv::gui {

void RecordingShell::emit(std::string_view event, const Json& payload) {
  std::lock_guard l(mutex_);
  // When record is false the event is dropped, but waiters are still woken.
  if (record) events_.push_back(Event{std::string(event), payload});
  cv_.notify_all();
}

std::optional<std::string> RecordingShell::set_main_title(std::string_view title) {
  std::lock_guard l(mutex_);
  titles_.emplace_back(title);
  return std::nullopt;
}

std::optional<std::string> RecordingShell::set_always_on_top(bool enabled) {
  std::lock_guard l(mutex_);
  // A set error refuses the request and leaves always_on_top as it was.
  if (always_on_top_error) return always_on_top_error;
  always_on_top = enabled;
  return std::nullopt;
}

std::optional<std::string> RecordingShell::close_window() {
  std::lock_guard l(mutex_);
  ++close_requests;
  return std::nullopt;
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard l(mutex_);
  return events_;
}

std::vector<RecordingShell::Event> RecordingShell::events_named(std::string_view name) const {
  std::lock_guard l(mutex_);
  std::vector<Event> out;
  for (auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> RecordingShell::titles() const {
  std::lock_guard l(mutex_);
  return titles_;
}

std::size_t RecordingShell::count(std::string_view name) const {
  std::lock_guard l(mutex_);
  std::size_t n = 0;
  for (auto& e : events_) n += e.name == name;
  return n;
}

void RecordingShell::clear() {
  std::lock_guard l(mutex_);
  // close_requests and always_on_top keep their values.
  events_.clear();
  titles_.clear();
}

bool RecordingShell::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                              std::chrono::milliseconds limit) const {
  std::unique_lock l(mutex_);
  // The predicate runs under the lock on entry and after each notify; if it still fails when limit
  // passes, the result is false.
  return cv_.wait_for(l, limit, [&] { return pred(events_); });
}

bool RecordingShell::wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for(
      [&](const std::vector<Event>& evs) {
        std::size_t c = 0;
        for (auto& e : evs) c += e.name == name;
        return c >= n;
      },
      limit);
}

}  // namespace lv::gui
