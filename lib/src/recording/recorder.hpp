// Records a session's market events to a file, off the path of the messages: record() never waits (it encodes the
// event's record into a bounded buffer; an event that finds the buffer full is counted, and the count goes into
// the file as a "skipped" marker after what the buffer held), and one task of its own takes the buffer every so
// often, compresses and writes blocks. A write that fails (a full disk, say) is logged once and ends
// the recording; the session streams on.
#pragma once

#include "recording/writer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace lv::recording {

struct RecorderOptions {
  std::size_t queue = 16384;                  // events waiting to be written ...
  std::size_t queue_bytes = 4 * 1024 * 1024;  // ... and the most bytes they may take, encoded
  // The task takes what is queued this often, not at every event: waking for each of 20,000 events a second
  // would cost more than writing them. The queue must hold what comes in between (16,384 events in 50 ms).
  std::chrono::milliseconds drain_interval{50};
  std::chrono::milliseconds block_interval{1000};  // a block closes at least this often
  std::size_t block_bytes = 256 * 1024;            // ... or once its records reach this size
  int level = 1;  // zstd's: 1 compresses about as well as 3 here (9.5 against 8.9 bytes a book update), faster
  // Told once, on the writing task, when a write fails and the recording ends: the log line's text.
  std::function<void(const std::string&)> on_failure;
};

// Creates dir (owner-only, with its parents) and in it a new owner-only file SYMBOL-YYYYMMDD-HHMMSS.lvrec named by
// the UTC time; never replaces a file (a second recording in the same second gets "-2", "-3", ...). Returns the
// open descriptor and the path, or the error's text.
struct OpenedFile {
  int fd = -1;
  std::string path;
};
std::variant<OpenedFile, std::string> create_recording_file(const std::string& dir, const std::string& symbol,
                                                            std::int64_t unix_ms);

class Recorder {
 public:
  // Takes the descriptor (closed when recording ends), writes the prologue and starts the writing task. `path`
  // names the file in log lines. steady_start_ns is the steady clock reading that counts as time 0.
  static std::variant<std::shared_ptr<Recorder>, std::string> start(rt::Executor ex, int fd, std::string path,
                                                                    Header header, std::int64_t steady_start_ns,
                                                                    RecorderOptions options = {});
  ~Recorder();

  // From any thread; never waits. steady_ns: when the event arrived.
  void record(std::int64_t steady_ns, const book::BookUpdate& event);
  void record(std::int64_t steady_ns, const book::TradeTick& event);
  void record(std::int64_t steady_ns, const book::VolumeUpdate& event);
  void record(std::int64_t steady_ns, const book::CompanyInfoMessage& event);
  void record(std::int64_t steady_ns, const DepthStatus& event);
  void record(std::int64_t steady_ns, const book::LuldBand& event);
  void record(std::int64_t steady_ns, const Marker& event);
  void record(std::int64_t steady_ns, const Payload& payload);
  // The same for events taken together, under one lock: a batch of book changes, each at its arrival_ns or, when
  // that is unknown, at steady_ns; a run of trades that arrived at steady_ns.
  void record_all(std::span<const book::BookUpdate> updates, std::int64_t steady_ns);
  void record_all(std::span<const book::TradeTick> trades, std::int64_t steady_ns);

  // Writes what is queued, closes the file and ends the task. Call once, before letting go of the recorder: the
  // task holds it until then.
  boost::asio::awaitable<void> stop();

  const std::string& path() const { return path_; }
  bool failed() const { return failed_.load(); }
  std::uint64_t skipped() const { return skipped_total_.load(); }
  // What the writing task has done so far: events written, and the CPU time its thread spent on them (taking the
  // queue, compressing, writing), in nanoseconds. The callers' share, encoding each record, is not in it.
  std::uint64_t written() const { return written_.load(); }
  std::int64_t task_cpu_ns() const { return task_cpu_ns_.load(); }

 private:
  // What callers have handed over and the task has not taken yet.
  struct Queue {
    std::vector<std::uint8_t> records;  // the events' records, as they go into a block
    std::size_t events = 0;
    std::uint64_t skipped = 0;  // left out since the task last took the queue: all of them after `records`
  };

  Recorder(int fd, std::string path, std::int64_t start_ns, const RecorderOptions& options);
  static boost::asio::awaitable<void> run(std::shared_ptr<Recorder> self, rt::WatchReceiver<bool> stopping,
                                          Writer writer, RecorderOptions options);
  bool write_all(const std::vector<std::uint8_t>& bytes);
  std::int64_t since_start_us(std::int64_t steady_ns) const {
    return steady_ns > start_ns_ ? (steady_ns - start_ns_) / 1000 : 0;
  }
  bool taking() const {
    return !failed_.load(std::memory_order_relaxed) && !stopped_.load(std::memory_order_relaxed);
  }
  // Encodes the event's record into the queue when there is room (mutex_ held), else counts it as left out.
  template <class T>
  void put(std::int64_t at_us, const T& event);
  template <class T>
  void put_one(std::int64_t steady_ns, const T& event);

  int fd_;
  const std::string path_;
  const std::int64_t start_ns_;
  const std::size_t max_events_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  Queue queue_;               // under mutex_
  std::int64_t last_us_ = 0;  // under mutex_: the time of the latest record, which the next one counts from
  rt::WatchSender<bool> stop_tx_;
  rt::TaskHandle task_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> skipped_total_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::int64_t> task_cpu_ns_{0};
};

}  // namespace lv::recording
