// Recording a session: where the files go, starting and ending the live session's recorder, and handing it the
// events the session's tasks take from the feed.
#pragma once

#include "app/app.hpp"
#include "feed/health.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace lv::gui {

// $XDG_DATA_HOME/ladderview/recordings, or ~/.local/share/ladderview/recordings without it.
std::string recordings_dir();

// Starts recording the live session of symbol into a new file, unless a recording runs already (one whose writes
// failed is replaced); the reason when it could not. A write that fails later ends the recording, turns
// recording off and is shown with show_recording_status.
boost::asio::awaitable<std::optional<std::string>> start_recording(App& app, std::string symbol,
                                                                   std::string transport);

// Ends the recording, if one runs: what is queued is written and the file closed.
boost::asio::awaitable<void> stop_recording(App& app);

// Tells the page and the window how recording stands now: the "recording-status" event, and while a file is
// being written during a live session, the title's " \u2014 Recording". error: why recording ended by itself.
void show_recording_status(App& app, const std::optional<std::string>& error = std::nullopt);

// Hands an event that arrived now to the recorder when one runs; costs an atomic load when none does (the clock
// is read only for a recording).
template <class Event>
void record(App& app, const Event& event) {
  if (auto r = app.state.recorder.get()) r->record(feed::steady_now_ns(), event);
}

}  // namespace lv::gui
