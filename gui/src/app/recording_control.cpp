/*
 * Starts, stops and reports the session's recording. start_recording creates a timestamped file
 * under recordings_dir, starts a Recorder on it and installs it in app.state.recorder, which is
 * the shared slot that says whether a recording runs; stop_recording empties the slot and waits
 * for that recorder to stop. show_recording_status emits "recording-status" and retitles the main
 * window after either.
 */
#include "app/recording_control.hpp"

#include "app/payloads.hpp"
#include "log/log.hpp"
#include "startup/version.hpp"

#include <chrono>
#include <cstdlib>

#include <unistd.h>

namespace lv::gui {

namespace {

auto& logger() {
  static auto l = log::get("ladderview_gui");
  return l;
}

}  // namespace

std::string recordings_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME counts only as an absolute path: "/data" gives "/data/ladderview/recordings",
  // while unset, empty or relative values fall back to HOME.
  if (data && *data == '/') return std::string(data) + "/ladderview/recordings";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/ladderview/recordings";
}

boost::asio::awaitable<std::optional<std::string>> start_recording(App& app, std::string symbol,
                                                                   std::string transport) {
  // A healthy running recorder makes start a no-op that reports success; a failed one is stopped
  // first so a new file replaces it.
  if (auto running = app.state.recorder.get()) {
    if (!running->failed()) co_return std::nullopt;
    co_await stop_recording(app);
  }
  // Wall-clock milliseconds name the file and go into its header; event times use the steady clock
  // taken below.
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto file = recording::create_recording_file(recordings_dir(), symbol, now_ms);
  if (auto* error = std::get_if<std::string>(&file)) co_return *error;
  auto& opened = std::get<recording::OpenedFile>(file);
  const auto start_ns = feed::steady_now_ns();
  recording::RecorderOptions options;
  // On a failure during recording the request for recording is withdrawn and the failure text is
  // shown to the front end.
  options.on_failure = [&app](const std::string& text) {
    app.state.recording_wanted.set(false);
    show_recording_status(app, text);
  };
  auto started =
      recording::Recorder::start(app.executor, opened.fd, opened.path,
                                 {symbol, transport, now_ms, std::string(program_version)}, start_ns, options);
  // If the recorder cannot start, the file just created is removed before the error text goes
  // back.
  if (auto* error = std::get_if<std::string>(&started)) {
    ::unlink(opened.path.c_str());
    co_return *error;
  }
  auto recorder = std::get<std::shared_ptr<recording::Recorder>>(std::move(started));
  recorder->record(start_ns, recording::Marker{recording::MarkerKind::session_start, 0});
  // Only one recorder can be installed; the losing start stops its own and deletes its file, still
  // reporting success.
  if (!app.state.recorder.set_if_empty(recorder)) {
    // Another start won the race: this file goes again.
    co_await recorder->stop();
    ::unlink(recorder->path().c_str());
    co_return std::nullopt;
  }
  logger()->info("Recording {} to {}", symbol, recorder->path());
  show_recording_status(app);
  co_return std::nullopt;
}

boost::asio::awaitable<void> stop_recording(App& app) {
  // Exchanging with null lets only one concurrent stop take the recorder; the others return at
  // once.
  auto recorder = app.state.recorder.exchange(nullptr);
  if (!recorder) co_return;
  co_await recorder->stop();
  logger()->info("Recording ended: {} ({} events written with {} ms of the recorder's CPU, {} left out)",
                 recorder->path(), recorder->written(), recorder->task_cpu_ns() / 1'000'000, recorder->skipped());
  show_recording_status(app);
}

void show_recording_status(App& app, const std::optional<std::string>& error) {
  std::optional<std::string> path;
  // A failed recorder still in the slot is reported as not recording.
  if (auto recorder = app.state.recorder.get(); recorder && !recorder->failed()) path = recorder->path();
  app.shell.emit("recording-status", recording_status_payload(app.state.recording_wanted.get(), path, error));
  auto symbol = app.state.symbol.get();
  // The title changes only with a window open, a connection and a symbol; the suffix marks an
  // active file.
  if (app.shell.has_main_window() && app.state.connected.get() && symbol)
    app.shell.set_main_title(live_title(app, *symbol) + (path ? " \u2014 Recording" : ""));
}

}  // namespace lv::gui
