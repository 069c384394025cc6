// The one shared record of the back end. Each field has its own lock (Guarded: held only for a copy or a short
// update); the refresh flag is a lock-free atomic; the connect lock is asynchronous because start_session holds
// it across awaits. No operation holds two field locks at once, except get_state (fixed order).
#pragma once

#include "app/guarded.hpp"
#include "book/events.hpp"
#include "book/order_book.hpp"
#include "feed/health.hpp"
#include "recording/recorder.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "stats/flow_stats.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lv::gui {

struct ConnectionSettings {
  std::string remote;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  std::optional<std::string> api_key;
};

// What start-up hands to the state.
struct InitialState {
  ConnectionSettings settings;
  std::uint64_t depth = 10;
  std::int32_t ibkr_rows = 10;
  bool luld_enabled = false;
};

// The live session's recorder while recording is on. Looked at for every event: while none runs (the usual
// case) that costs one atomic load; otherwise a plain mutex, held only to copy the pointer.
class RecorderSlot {
 public:
  std::shared_ptr<recording::Recorder> get() const {
    if (!present_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard l(mutex_);
    return recorder_;
  }
  // False, leaving the slot as it was, when a recorder is there already.
  bool set_if_empty(std::shared_ptr<recording::Recorder> r) {
    std::lock_guard l(mutex_);
    if (recorder_) return false;
    recorder_ = std::move(r);
    present_.store(recorder_ != nullptr, std::memory_order_release);
    return true;
  }
  std::shared_ptr<recording::Recorder> exchange(std::shared_ptr<recording::Recorder> r) {
    std::lock_guard l(mutex_);
    std::swap(r, recorder_);
    present_.store(recorder_ != nullptr, std::memory_order_release);
    return r;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<recording::Recorder> recorder_;
  std::atomic<bool> present_{false};
};

struct AppState {
  explicit AppState(const InitialState& init);

  Guarded<std::optional<std::string>> symbol;
  Guarded<FlowStats> stats;
  Guarded<bool> connected{false};
  Guarded<std::optional<book::CompanyInfo>> company_info;
  Guarded<std::int32_t> ibkr_rows;
  Guarded<std::uint64_t> depth;
  Guarded<std::optional<rt::ShutdownSender>> shutdown_sender;
  // The live session's consumers of the feed's queues (the LULD forwarder has its own stop signal, below).
  struct SessionTasks {
    Guarded<std::optional<rt::TaskHandle>> publisher, trades, volume, company, depth_status;
    std::array<Guarded<std::optional<rt::TaskHandle>>*, 5> all() {
      return {&publisher, &trades, &volume, &company, &depth_status};
    }
  };
  SessionTasks session_tasks;
  Guarded<double> total_volume{0.0};
  Guarded<double> vwap{0.0};
  Guarded<bool> stats_visible{true};
  Guarded<bool> always_on_top{false};
  Guarded<bool> luld_enabled;
  // Recording: whether the user asked for it (it carries over to the next session), and the live recorder.
  Guarded<bool> recording_wanted{false};
  RecorderSlot recorder;
  Guarded<bool> luld_connected{false};
  Guarded<std::optional<rt::WatchSender<bool>>> luld_stop_sender;
  Guarded<std::optional<rt::TaskHandle>> luld_task;
  // What the session's feed left running (relay client, or tunnel and broker tasks); awaited by stop_session.
  Guarded<std::vector<rt::TaskHandle>> feed_tasks;
  // The session's feed health (read by the depth publisher), and the task that turns it into "feed-health".
  Guarded<std::shared_ptr<feed::Health>> health;
  Guarded<std::optional<rt::WatchSender<bool>>> health_stop_sender;
  Guarded<std::optional<rt::TaskHandle>> health_task;
  Guarded<book::OrderBook> book;
  rt::AsyncMutex connect_lock;
  Guarded<ConnectionSettings> settings;
  std::atomic<bool> refresh{false};
};

}  // namespace lv::gui
