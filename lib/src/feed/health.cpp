/*
 * Tracks how a feed is doing through three channels of data: relaxed atomic counters the feed
 * bumps per message, gap and snapshot; a mutex-guarded Report that is pushed to watchers only when
 * it changes; and per-bucket atomic delay counts the publisher adds to. Once a second the session
 * reads these through counters() and take_delays() and passes them to Monitor::tick. It then asks
 * Monitor::view for the figures to show, and view derives the quiet and gappy states from the
 * counter timestamps. DelayHistogram gives the delays one bucket layout for recording, merging and
 * reading quantiles.
 */
#include "feed/health.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

namespace lv::feed {

namespace {

constexpr std::int64_t ns_per_ms = 1'000'000;

// Negative delays count as 0 ms and each delay under linear gets its own bucket. For 1000 ms,
// bit_width is 10, which is one doubling, so the bucket is linear + 1. Delays past the last
// doubling saturate into the last bucket.
std::size_t bucket_of(std::int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms < static_cast<std::int64_t>(DelayHistogram::linear)) return static_cast<std::size_t>(ms);
  // 256..511 -> linear, 512..1023 -> linear + 1, ...
  auto doublings = static_cast<std::size_t>(std::bit_width(static_cast<std::uint64_t>(ms))) - 9;
  return std::min(DelayHistogram::linear + doublings, DelayHistogram::buckets - 1);
}

// The exclusive upper bound of a bucket in milliseconds, which is what quantile answers with.
// Bucket 255 gives 256, bucket linear gives 2^9 = 512 and bucket linear + 1 gives 1024. The last
// bucket reports 2^25 ms even for the saturated delays it holds.
double upper_edge_ms(std::size_t bucket) {
  if (bucket < DelayHistogram::linear) return static_cast<double>(bucket + 1);
  return std::ldexp(1.0, static_cast<int>(bucket - DelayHistogram::linear) + 9);
}

}  // namespace

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string_view to_string(State s) {
  switch (s) {
    case State::connecting:
      return "connecting";
    case State::live:
      return "live";
    case State::quiet:
      return "quiet";
    case State::gappy:
      return "gappy";
    case State::reconnecting:
      return "reconnecting";
    case State::refused:
      return "refused";
    case State::ended:
      return "ended";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw byte.
  return "ended";
}

std::string_view to_string(Break b) {
  switch (b) {
    case Break::none:
      return "";
    case Break::gap:
      return "sequence gap";
    case Break::reconnect:
      return "reconnect";
    case Break::snapshot:
      return "new snapshot";
  }
  return "";
}

// ---- DelayHistogram ----

void DelayHistogram::add(std::int64_t ms, std::uint64_t count) {
  counts_[bucket_of(ms)] += count;
  total_ += count;
}

void DelayHistogram::merge(const DelayHistogram& other) {
  for (std::size_t i = 0; i < buckets; ++i) counts_[i] += other.counts_[i];
  total_ += other.total_;
}

// Example: with 10 samples and q = 0.5 the rank is 5, and the answer is the upper edge of the
// first bucket where the running count reaches 5. q = 0 gives rank 0, which is raised to 1, so the
// lowest non-empty bucket answers.
std::optional<double> DelayHistogram::quantile(double q) const {
  if (total_ == 0) return std::nullopt;
  // The sample of rank ceil(q * total), counting from 1.
  auto rank = static_cast<std::uint64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(total_)));
  rank = std::max<std::uint64_t>(rank, 1);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets; ++i) {
    seen += counts_[i];
    if (seen >= rank) return upper_edge_ms(i);
  }
  return upper_edge_ms(buckets - 1);
}

// ---- Health ----

Health::Health(bool sequence_numbers, BreakObserver observer)
    : sequence_numbers_(sequence_numbers), observer_(std::move(observer)) {
  // The watch starts at a default Report, equal to report_, so a first report of connecting with
  // no reason sends nothing.
  auto [tx, rx] = rt::make_watch(Report{});
  sender_ = std::move(tx);
  receiver_ = std::move(rx);
}

void Health::message(std::int64_t arrival_ns) noexcept {
  messages_.fetch_add(1, std::memory_order_relaxed);
  // This arrival time is also the time that the next gap records as its own.
  last_message_ns_.store(arrival_ns, std::memory_order_relaxed);
}

void Health::gap(std::uint64_t missed) noexcept {
  gaps_.fetch_add(1, std::memory_order_relaxed);
  missed_.fetch_add(missed, std::memory_order_relaxed);
  // The gap takes the arrival time of the last message counted, not a fresh clock reading.
  last_gap_ns_.store(last_message_ns_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  last_break_.store(static_cast<std::uint8_t>(Break::gap), std::memory_order_relaxed);
  // The release increment publishes the stores above: a reader whose acquire load in counters()
  // sees this break also sees last_break_ and last_gap_ns_ as set here.
  breaks_.fetch_add(1, std::memory_order_release);
  if (observer_) observer_(Break::gap, missed);
}

void Health::snapshot() noexcept {
  // The observer hears every snapshot, the first included, before the check below decides whether
  // it counts as a break.
  if (observer_) observer_(Break::snapshot, 0);
  // The first snapshot of a session starts the statistics; it breaks nothing.
  if (messages_.load(std::memory_order_relaxed) <= 1) return;
  last_break_.store(static_cast<std::uint8_t>(Break::snapshot), std::memory_order_relaxed);
  breaks_.fetch_add(1, std::memory_order_release);
}

void Health::report(State state, std::string reason) {
  // The observer runs before mutex_ is taken, so it never runs under the lock. The reconnect is
  // counted even when the report itself is then dropped as still refused.
  if (state == State::reconnecting && observer_) observer_(Break::reconnect, 0);
  std::lock_guard l(mutex_);
  if (state == State::reconnecting) {
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    // A reconnect before any message only raises the reconnect count; there are no statistics yet
    // to break.
    if (messages_.load(std::memory_order_relaxed) > 0) {
      last_break_.store(static_cast<std::uint8_t>(Break::reconnect), std::memory_order_relaxed);
      breaks_.fetch_add(1, std::memory_order_release);
    }
  }
  Report next{state, std::move(reason)};
  if ((state == State::connecting || state == State::reconnecting) && report_.state == State::refused) {
    // Still refused: a retry is no news; its own failure, if any, comes as the next refused report.
    return;
  }
  // A report with the same state and reason is not resent, so watchers wake only on a change.
  if (next == report_) return;
  report_ = next;
  sender_.send(std::move(next));
}

void Health::published(std::int64_t arrival_ns, std::int64_t publish_ns, std::uint32_t count) noexcept {
  if (arrival_ns <= 0) return;
  // Integer division truncates to whole milliseconds: arrival 1,000,000 ns and publish 3,500,000
  // ns give 2 ms, bucket 2. A publish stamped before its arrival gives a negative delay, which
  // bucket_of puts in bucket 0.
  delays_[bucket_of((publish_ns - arrival_ns) / ns_per_ms)].fetch_add(count, std::memory_order_relaxed);
}

Counters Health::counters() const noexcept {
  Counters c;
  c.breaks = breaks_.load(std::memory_order_acquire);
  c.messages = messages_.load(std::memory_order_relaxed);
  c.last_message_ns = last_message_ns_.load(std::memory_order_relaxed);
  c.gaps = gaps_.load(std::memory_order_relaxed);
  c.missed = missed_.load(std::memory_order_relaxed);
  c.last_gap_ns = last_gap_ns_.load(std::memory_order_relaxed);
  c.reconnects = reconnects_.load(std::memory_order_relaxed);
  c.last_break = static_cast<Break>(last_break_.load(std::memory_order_relaxed));
  return c;
}

Report Health::current() const {
  std::lock_guard l(mutex_);
  return report_;
}

rt::WatchReceiver<Report> Health::reports() const {
  std::lock_guard l(mutex_);
  return sender_.subscribe();
}

void Health::take_delays(DelayHistogram& out) noexcept {
  for (std::size_t i = 0; i < DelayHistogram::buckets; ++i) {
    // exchange(0) empties each bucket as it is read, so every delay is handed over once. A delay
    // added while the loop runs lands in this call or the next.
    if (auto n = delays_[i].exchange(0, std::memory_order_relaxed)) {
      out.counts_[i] += n;
      out.total_ += n;
    }
  }
}

// ---- Monitor ----

Monitor::Monitor(std::int64_t start_ns)
    : start_ns_(start_ns), shown_since_ns_(start_ns), reported_since_ns_(start_ns) {}

// While fewer than 61 samples are kept, the new one goes after the newest; once full, it
// overwrites the oldest at head_ and head_ moves on. After 61 ticks head_ is 0 and size_ is 61;
// the 62nd overwrites slot 0 and head_ becomes 1. The ten-slot delay ring always overwrites its
// oldest slot.
void Monitor::tick(const Counters& c, const DelayHistogram& delays, std::int64_t now_ns) {
  Sample s{now_ns, c.messages, c.gaps, c.missed};
  if (size_ < samples_.size()) {
    samples_[(head_ + size_) % samples_.size()] = s;
    ++size_;
  } else {
    samples_[head_] = s;
    head_ = (head_ + 1) % samples_.size();
  }
  delays_[delay_next_] = delays;
  delay_next_ = (delay_next_ + 1) % delays_.size();
}

// Scans oldest first. When no kept sample is recent enough, the start with zero counts is
// returned, so differences become totals since the start.
Monitor::Sample Monitor::oldest_since(std::int64_t since_ns) const {
  for (std::size_t i = 0; i < size_; ++i) {
    const Sample& s = samples_[(head_ + i) % samples_.size()];
    if (s.at_ns >= since_ns) return s;
  }
  return Sample{start_ns_, 0, 0, 0};
}

View Monitor::view(const Counters& c, const Report& r, bool sequence_numbers, std::int64_t now_ns) {
  View v;
  v.reason = r.reason;
  v.sequence_numbers = sequence_numbers;
  v.reconnects = c.reconnects;
  if (c.last_message_ns > 0)
    v.last_message_age_ms = std::max<std::int64_t>(0, (now_ns - c.last_message_ns) / ns_per_ms);

  // Messages over the last second: from the newest sample at least a second old (or the start).
  Sample base{start_ns_, 0, 0, 0};
  // Scans newest first for a sample at least 999 ms old, so a tick landing a hair under a second
  // ago still serves. With ticks at 9.0 s and 10.0 s and a view at 10.5 s, the base is 9.0 s and
  // the rate is the messages since then over 1.5 s.
  for (std::size_t i = size_; i-- > 0;) {
    const Sample& s = samples_[(head_ + i) % samples_.size()];
    if (now_ns - s.at_ns >= 1'000 * ns_per_ms - ns_per_ms) {
      base = s;
      break;
    }
  }
  // The 1 ms floor keeps the division finite when the base is the start and now equals it.
  const double seconds = static_cast<double>(std::max<std::int64_t>(now_ns - base.at_ns, ns_per_ms)) / 1e9;
  v.messages_per_second = static_cast<double>(c.messages - base.messages) / seconds;

  if (sequence_numbers) {
    v.gaps = c.gaps;
    v.missed = c.missed;
    // A base at the start makes the 60 s figures equal the totals.
    const Sample minute = oldest_since(now_ns - 60'000 * ns_per_ms);
    v.gaps_60s = c.gaps - minute.gaps;
    v.missed_60s = c.missed - minute.missed;
  }

  // Slots the ring has not yet written are empty histograms and add nothing to the ten-second sum.
  DelayHistogram ten_seconds;
  for (const auto& d : delays_) ten_seconds.merge(d);
  v.latency_median_ms = ten_seconds.quantile(0.5);
  v.latency_p99_ms = ten_seconds.quantile(0.99);

  // The reported state, refined while live: no data for a while is quiet, a recent gap is gappy. Quiet wins:
  // no data at all is worse news than data with holes.
  if (r.state != reported_) {
    // This restarts only when the feed's own state changes, so quiet time is counted from the
    // moment of going live.
    reported_ = r.state;
    reported_since_ns_ = now_ns;
  }
  State state = r.state;
  if (state == State::live) {
    // Before the first message, quietness counts from the moment the feed went live.
    const std::int64_t since = std::max(c.last_message_ns, reported_since_ns_);
    // Example: live with the last message 6 s ago gives 6000 ≥ 5000, so quiet. A message 1 s ago
    // and a gap 3 s ago give gappy. A last_gap_ns of 0 means no gap yet.
    if (now_ns - since >= quiet_after_ms * ns_per_ms)
      state = State::quiet;
    else if (sequence_numbers && c.last_gap_ns > 0 && now_ns - c.last_gap_ns < gappy_for_ms * ns_per_ms)
      state = State::gappy;
  }
  if (state != shown_) {
    // This moves only when the displayed state changes, so state_age_ms measures time in the
    // derived state, quiet or gappy included.
    shown_ = state;
    shown_since_ns_ = now_ns;
  }
  v.state = state;
  v.state_age_ms = (now_ns - shown_since_ns_) / ns_per_ms;
  return v;
}

}  // namespace lv::feed
