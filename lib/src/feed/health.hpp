// How a session's feed is doing, so that the window never shows a dead feed or an old book as live: the feed's
// own reports (connecting, live, reconnecting, refused, ended, with the last failure's text), counters it bumps
// per message without a lock, and the once-a-second view the session derives from them (rates, ages, gap
// windows, delivery delays, and the quiet and gappy states).
#pragma once

#include "runtime/watch.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lv::feed {

// The clock every figure here is measured on (steady, in nanoseconds).
std::int64_t steady_now_ns();

enum class State : std::uint8_t { connecting, live, quiet, gappy, reconnecting, refused, ended };
std::string_view to_string(State s);

// Why the statistics windows start over: what broke the continuity of the stream.
enum class Break : std::uint8_t { none, gap, reconnect, snapshot };
std::string_view to_string(Break b);  // "" for none, "sequence gap", "reconnect", "new snapshot"

// What a feed says about itself. quiet and gappy are never reported: the session derives them from the counters.
struct Report {
  State state = State::connecting;
  std::string reason;  // the last failure as its log line words it (key removed); empty when there is none
  friend bool operator==(const Report&, const Report&) = default;
};

// Delays in whole milliseconds: 1 ms buckets up to 255 ms, then doubling buckets up to about 9 hours.
class DelayHistogram {
 public:
  static constexpr std::size_t linear = 256;
  static constexpr std::size_t buckets = linear + 17;
  void add(std::int64_t ms, std::uint64_t count = 1);
  void merge(const DelayHistogram& other);
  std::uint64_t total() const { return total_; }
  // The delay below which a fraction q of the samples lie (upper edge of its bucket), or nothing when empty.
  std::optional<double> quantile(double q) const;

 private:
  std::array<std::uint64_t, buckets> counts_{};
  std::uint64_t total_ = 0;
  friend class Health;
};

// Everything the feed counted since the session started.
struct Counters {
  std::uint64_t messages = 0;
  std::int64_t last_message_ns = 0;  // steady clock; 0 before the first message
  std::uint64_t gaps = 0;
  std::uint64_t missed = 0;
  std::int64_t last_gap_ns = 0;  // steady clock; 0 before the first gap
  std::uint64_t reconnects = 0;
  std::uint64_t breaks = 0;  // gaps, reconnects and snapshots after the first data: the statistics start over
  Break last_break = Break::none;
};

// Shared by one session's feed (writer) and the session (reader). The per-message members are relaxed atomic
// operations, never a lock; reports take a lock, but they happen once per state change.
class Health {
 public:
  // Told of every snapshot (the first included), gap (with the messages missed) and reconnect, on the feed's
  // thread as the feed meets them; must not throw. The session's recording hangs here.
  using BreakObserver = std::function<void(Break, std::uint64_t missed)>;

  explicit Health(bool sequence_numbers, BreakObserver observer = {});
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // False for the broker path, whose messages carry no sequence numbers.
  bool sequence_numbers() const { return sequence_numbers_; }

  // ---- the feed's side ----
  void message(std::int64_t arrival_ns) noexcept;
  void gap(std::uint64_t missed) noexcept;
  void snapshot() noexcept;
  // A report of connecting or reconnecting does not replace refused: a refused feed that keeps retrying stays
  // refused until it is live again. reconnecting also counts a reconnect.
  void report(State state, std::string reason = {});

  // ---- the publisher's side (one task) ----
  // The delay from a message's arrival to the publish that carried it, for count updates that arrived together.
  // An arrival of 0 (unknown) is not counted.
  void published(std::int64_t arrival_ns, std::int64_t publish_ns, std::uint32_t count = 1) noexcept;

  // ---- the session's side ----
  Counters counters() const noexcept;
  Report current() const;
  rt::WatchReceiver<Report> reports() const;
  // Moves the delays recorded since the last call into out.
  void take_delays(DelayHistogram& out) noexcept;

 private:
  const bool sequence_numbers_;
  const BreakObserver observer_;
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<std::int64_t> last_message_ns_{0};
  std::atomic<std::uint64_t> gaps_{0};
  std::atomic<std::uint64_t> missed_{0};
  std::atomic<std::int64_t> last_gap_ns_{0};
  std::atomic<std::uint64_t> reconnects_{0};
  std::atomic<std::uint64_t> breaks_{0};
  std::atomic<std::uint8_t> last_break_{0};
  std::array<std::atomic<std::uint32_t>, DelayHistogram::buckets> delays_{};

  mutable std::mutex mutex_;  // guards report_ and orders the watch's sends
  Report report_;
  rt::WatchSender<Report> sender_;
  rt::WatchReceiver<Report> receiver_;
};

// What the session shows once a second: every figure of the feed-health event.
struct View {
  State state = State::connecting;
  std::string reason;
  std::int64_t state_age_ms = 0;  // how long the feed has been in this state
  double messages_per_second = 0;
  std::optional<std::int64_t> last_message_age_ms;
  bool sequence_numbers = true;
  std::uint64_t gaps = 0, missed = 0, gaps_60s = 0, missed_60s = 0;
  std::uint64_t reconnects = 0;
  std::optional<double> latency_median_ms, latency_p99_ms;  // over the last 10 s
  friend bool operator==(const View&, const View&) = default;
};

inline constexpr std::int64_t quiet_after_ms = 5'000;  // no message this long: quiet
inline constexpr std::int64_t gappy_for_ms = 10'000;   // a sequence gap this recent: gappy

// The session's once-a-second bookkeeping: keeps a minute of one-second samples of the counters and ten seconds
// of delays, and turns them into a View. Pure: time is passed in. Used by one task.
class Monitor {
 public:
  explicit Monitor(std::int64_t start_ns);
  // Once a second: records where the counters stand and the delays of the second that passed.
  void tick(const Counters& c, const DelayHistogram& delays_of_the_second, std::int64_t now_ns);
  // The view at now (at a tick, or at a state change between ticks).
  View view(const Counters& c, const Report& r, bool sequence_numbers, std::int64_t now_ns);

 private:
  struct Sample {
    std::int64_t at_ns = 0;
    std::uint64_t messages = 0, gaps = 0, missed = 0;
  };
  // The oldest kept sample taken at or after since_ns, or the start.
  Sample oldest_since(std::int64_t since_ns) const;

  std::int64_t start_ns_;
  std::array<Sample, 61> samples_{};  // ring of the last minute's ticks, oldest first from head_
  std::size_t head_ = 0, size_ = 0;
  std::array<DelayHistogram, 10> delays_{};
  std::size_t delay_next_ = 0;
  State shown_ = State::connecting;  // the state the last view showed, and since when
  std::int64_t shown_since_ns_;
  State reported_ = State::connecting;  // the feed's own last report, and since when
  std::int64_t reported_since_ns_;
};

}  // namespace lv::feed
