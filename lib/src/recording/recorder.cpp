#include "recording/recorder.hpp"

#include "log/log.hpp"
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

Recorder::Recorder(int fd, std::string path, std::int64_t start_ns)
    : fd_(fd), path_(std::move(path)), start_ns_(start_ns) {}

// The task holds the recorder until it ends, so by now nothing writes any more.
Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<std::shared_ptr<Recorder>, std::string> Recorder::start(rt::Executor ex, int fd, std::string path,
                                                                     Header header, std::int64_t steady_start_ns,
                                                                     RecorderOptions options) {
  std::shared_ptr<Recorder> r(new Recorder(fd, std::move(path), steady_start_ns));
  Writer writer(std::move(header), options.level);
  if (!r->write_all(writer.prologue())) return fmt::format("cannot write {}: {}", r->path_, std::strerror(errno));
  auto [tx, rx] = rt::make_channel<Event>(options.queue);
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  r->tx_ = std::move(tx);
  r->stop_tx_ = std::move(stop_tx);
  r->task_ =
      rt::spawn(ex, run(r, std::move(rx), std::move(stop_rx), std::move(writer), std::move(options)), "recorder");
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

void Recorder::record(std::int64_t steady_ns, Payload payload) {
  if (failed_.load(std::memory_order_relaxed) || stopped_.load(std::memory_order_relaxed)) return;
  Event e{since_start_us(steady_ns), std::move(payload)};
  if (tx_.try_send(e) != rt::SendResult::sent) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    skipped_total_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Recorder::push(std::vector<Event>& batch) {
  if (batch.empty()) return;
  auto sent = tx_.try_send_all(std::span(batch));
  if (sent < batch.size()) {
    skipped_.fetch_add(batch.size() - sent, std::memory_order_relaxed);
    skipped_total_.fetch_add(batch.size() - sent, std::memory_order_relaxed);
  }
}

boost::asio::awaitable<void> Recorder::stop() {
  // The queue stays as it is (record() may be using it on another thread); the task takes what is in it, writes
  // the last block and ends. Whatever comes after this is dropped.
  stopped_.store(true);
  stop_tx_.send(true);
  co_await task_.join();
}

boost::asio::awaitable<void> Recorder::run(std::shared_ptr<Recorder> self, rt::Receiver<Event> rx,
                                           rt::WatchReceiver<bool> stopping, Writer writer,
                                           RecorderOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  rt::GridTimer ticker(ex, options.drain_interval);
  auto block_started = std::chrono::steady_clock::now();
  std::int64_t last_us = 0;
  std::vector<Event> batch;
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
      open = false;  // one last drain
    else
      ticker.consume();
    // Nothing below waits, so the whole turn runs on this thread and its CPU clock measures it.
    const auto turn_started = thread_cpu_ns();
    std::uint64_t taken = 0;
    while (rx.try_receive_all(batch, options.queue) == rt::Receiver<Event>::Status::value) {
      for (const auto& e : batch) {
        if (self->failed_.load()) break;  // drained and dropped: the producers never wait
        if (auto n = self->skipped_.exchange(0); n > 0) writer.add({last_us, Marker{MarkerKind::skipped, n}});
        last_us = std::max(last_us, e.at_us);
        writer.add(e);
        ++taken;
        if (writer.pending_bytes() >= options.block_bytes) flush();
      }
      batch.clear();
    }
    if (open && std::chrono::steady_clock::now() - block_started >= options.block_interval) flush();
    self->written_.fetch_add(taken);
    self->task_cpu_ns_.fetch_add(thread_cpu_ns() - turn_started);
  }
  if (auto n = self->skipped_.exchange(0); n > 0 && !self->failed_.load())
    writer.add({last_us, Marker{MarkerKind::skipped, n}});
  flush();
  if (self->fd_ >= 0 && !self->failed_.load()) {
    if (::fsync(self->fd_) != 0 && errno != EINVAL)
      logger()->warn("Recording of {} may be incomplete: {}", self->path_, std::strerror(errno));
  }
}

}  // namespace lv::recording
