#include "recording/recorder.hpp"

#include "log/log.hpp"
#include "recording/record.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace lv::recording {

namespace {

std::int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

auto logger() { return log::get("ladderview::recording"); }

}  // namespace

std::variant<OpenedFile, std::string> create_recording_file(const std::string& dir, const std::string& symbol,
                                                            std::int64_t unix_ms) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fmt::format("cannot create {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // The symbol came through the session's own check (letters, digits, dots, dashes); anything else is dropped
  // so that it can never name another folder.
  std::string name;
  for (char c : symbol)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') name.push_back(c);
  if (name.empty()) name = "SESSION";
  for (int n = 1; n < 100; ++n) {
    std::string path = fmt::format("{}/{}-{}{}.lvrec", dir, name, stamp, n == 1 ? "" : fmt::format("-{}", n));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return OpenedFile{fd, path};
    if (errno != EEXIST) return fmt::format("cannot create {}: {}", path, std::strerror(errno));
  }
  return fmt::format("cannot create a recording in {}: too many in the same second", dir);
}

Recorder::Recorder(int fd, std::string path, std::int64_t start_ns, const RecorderOptions& options)
    : fd_(fd),
      path_(std::move(path)),
      start_ns_(start_ns),
      max_events_(options.queue),
      max_bytes_(options.queue_bytes) {}

// The task holds the recorder until it ends, so by now nothing writes any more.
Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<std::shared_ptr<Recorder>, std::string> Recorder::start(rt::Executor ex, int fd, std::string path,
                                                                     Header header, std::int64_t steady_start_ns,
                                                                     RecorderOptions options) {
  // A block takes whole turns of the queue, so it can reach block_bytes plus a full queue (and one record); a
  // reader refuses blocks above max_block_bytes.
  options.queue_bytes = std::min<std::size_t>(options.queue_bytes, max_block_bytes / 4);
  options.block_bytes = std::min<std::size_t>(options.block_bytes, max_block_bytes / 4);
  std::shared_ptr<Recorder> r(new Recorder(fd, std::move(path), steady_start_ns, options));
  Writer writer(std::move(header), options.level);
  if (!r->write_all(writer.prologue())) return fmt::format("cannot write {}: {}", r->path_, std::strerror(errno));
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  r->stop_tx_ = std::move(stop_tx);
  r->task_ = rt::spawn(ex, run(r, std::move(stop_rx), std::move(writer), std::move(options)), "recorder");
  return r;
}

bool Recorder::write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

template <class T>
void Recorder::put(std::int64_t at_us, const T& event) {
  // Once something was left out, everything is until the task takes the queue: the marker that counts them then
  // stands where they were.
  if (queue_.skipped > 0 || queue_.events >= max_events_ || queue_.records.size() >= max_bytes_) {
    ++queue_.skipped;
    skipped_total_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  detail::append_record(queue_.records, last_us_, at_us, event);
  ++queue_.events;
}

template <class T>
void Recorder::put_one(std::int64_t steady_ns, const T& event) {
  if (!taking()) return;
  std::lock_guard lock(mutex_);
  put(since_start_us(steady_ns), event);
}

void Recorder::record(std::int64_t steady_ns, const book::BookUpdate& event) { put_one(steady_ns, event); }
void Recorder::record(std::int64_t steady_ns, const book::TradeTick& event) { put_one(steady_ns, event); }
void Recorder::record(std::int64_t steady_ns, const book::VolumeUpdate& event) { put_one(steady_ns, event); }
void Recorder::record(std::int64_t steady_ns, const book::CompanyInfoMessage& event) { put_one(steady_ns, event); }
void Recorder::record(std::int64_t steady_ns, const DepthStatus& event) { put_one(steady_ns, event); }
void Recorder::record(std::int64_t steady_ns, const book::LuldBand& event) { put_one(steady_ns, event); }
void Recorder::record(std::int64_t steady_ns, const Marker& event) { put_one(steady_ns, event); }
void Recorder::record(std::int64_t steady_ns, const Payload& payload) {
  std::visit([&](const auto& event) { put_one(steady_ns, event); }, payload);
}

void Recorder::record_all(std::span<const book::BookUpdate> updates, std::int64_t steady_ns) {
  if (updates.empty() || !taking()) return;
  std::lock_guard lock(mutex_);
  for (const auto& u : updates) put(since_start_us(u.arrival_ns > 0 ? u.arrival_ns : steady_ns), u);
}

void Recorder::record_all(std::span<const book::TradeTick> trades, std::int64_t steady_ns) {
  if (trades.empty() || !taking()) return;
  const auto at_us = since_start_us(steady_ns);
  std::lock_guard lock(mutex_);
  for (const auto& t : trades) put(at_us, t);
}

boost::asio::awaitable<void> Recorder::stop() {
  // The queue stays as it is (record() may be using it on another thread); the task takes what is in it, writes
  // the last block and ends. Whatever comes after this is dropped.
  stopped_.store(true);
  stop_tx_.send(true);
  co_await task_.join();
}

boost::asio::awaitable<void> Recorder::run(std::shared_ptr<Recorder> self, rt::WatchReceiver<bool> stopping,
                                           Writer writer, RecorderOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  rt::GridTimer ticker(ex, options.drain_interval);
  auto block_started = std::chrono::steady_clock::now();
  // Swapped with the callers' queue at each turn, so that neither side allocates once both have grown.
  Queue taken;
  auto flush = [&] {
    block_started = std::chrono::steady_clock::now();
    auto block = writer.take_block();
    if (block.empty() || self->failed_.load()) return;
    if (!self->write_all(block)) {
      int err = errno;
      self->failed_.store(true);
      auto text = fmt::format("Recording stopped: cannot write {}: {}", self->path_, std::strerror(err));
      logger()->warn("{}", text);
      ::close(self->fd_);
      self->fd_ = -1;
      if (options.on_failure) options.on_failure(text);
    }
  };
  for (bool open = true; open;) {
    if (co_await rt::first_ready(stopping, ticker) == 0)
      open = false;  // one last turn
    else
      ticker.consume();
    // Nothing below waits, so the whole turn runs on this thread and its CPU clock measures it.
    const auto turn_started = thread_cpu_ns();
    std::int64_t last_us = 0;
    {
      std::lock_guard lock(self->mutex_);
      std::swap(taken, self->queue_);
      last_us = self->last_us_;
    }
    if (!self->failed_.load()) {  // after a failure the queue is taken and dropped: the callers never wait
      writer.add_records(taken.records, taken.events, last_us);
      if (taken.skipped > 0) writer.add({last_us, Marker{MarkerKind::skipped, taken.skipped}});
      if (writer.pending_bytes() >= options.block_bytes) flush();
      self->written_.fetch_add(taken.events);
    }
    taken.records.clear();
    taken.events = 0;
    taken.skipped = 0;
    if (open && std::chrono::steady_clock::now() - block_started >= options.block_interval) flush();
    self->task_cpu_ns_.fetch_add(thread_cpu_ns() - turn_started);
  }
  flush();
  if (self->fd_ >= 0 && !self->failed_.load()) {
    if (::fsync(self->fd_) != 0 && errno != EINVAL)
      logger()->warn("Recording of {} may be incomplete: {}", self->path_, std::strerror(errno));
  }
}

}  // namespace lv::recording
