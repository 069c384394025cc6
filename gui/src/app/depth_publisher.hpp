// The one task of a session that changes the order book: applies every book update as it arrives and, at most
// once per tick of a 100 ms grid and only when something changed, publishes "depth-update".
#pragma once

#include "app/app.hpp"
#include "app/payloads.hpp"
#include "runtime/channel.hpp"

namespace lv::gui {

rt::TaskHandle start_depth_publisher(App& app, rt::Receiver<book::BookUpdate> updates,
                                     rt::ShutdownReceiver shutdown);

// One publish as the task does it on a tick: builds the payload from the state (depth, book, statistics,
// volume, VWAP). mark_break first tells the statistics that the stream broke since the last publish. Exposed for
// benchmarks.
DepthUpdatePayload build_depth_update(AppState& state, bool mark_break = false);

}  // namespace lv::gui
