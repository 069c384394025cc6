// The recording format on the relay simulator's stream: bytes per book update (blocks closed once a second, at
// the simulator's default 50 msg/s and at 20,000 msg/s), and how fast a file reads back. Then what recording costs
// per event through the recorder itself, both sides: the callers of record() and the writing task.
//
//     build/default/bin/bench_recording [messages (default 1,000,000)] [zstd level (default 1, the recorder's)]
//                                       [PREFIX]
//
// With PREFIX, each stream's records are also written uncompressed to PREFIX50.raw and PREFIX20000.raw, for trying
// compressors on exactly what the recorder compresses (`zstd -b1 PREFIX20000.raw`).
#include "recording/reader.hpp"
#include "recording/record.hpp"
#include "recording/recorder.hpp"
#include "recording/writer.hpp"
#include "relay/codec.hpp"
#include "relay/to_book.hpp"
#include "relay_sim/feed.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace lv;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The market events the viewer would have taken from the simulator's first `count` messages, one message every
// `interval_us`.
std::vector<recording::Event> simulated(std::uint64_t count, std::int64_t interval_us,
                                        std::uint64_t& book_updates) {
  relay_sim::Feed feed(relay_sim::FeedOptions{});
  feed.subscribe("ABAT");
  feed.subscribe_luld();
  std::vector<recording::Event> events;
  std::int64_t at = 0;
  book_updates = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto out = feed.next();
    if (out.kind != relay_sim::Outgoing::Kind::message) continue;
    auto decoded = relay::decode(out.bytes);
    if (!decoded) continue;
    at += interval_us;
    auto& m = decoded.value().message;
    if (auto* d = std::get_if<relay::Depth>(&m)) {
      events.push_back({at, relay::book_update(std::move(*d))});
      ++book_updates;
    } else if (auto* s = std::get_if<relay::Snapshot>(&m)) {
      events.push_back({at, recording::Marker{recording::MarkerKind::snapshot, 0}});
      for (auto* rows : {&s->bids, &s->asks})
        for (auto& row : *rows) {
          events.push_back({at, relay::book_update(std::move(row))});
          ++book_updates;
        }
    } else if (auto* t = std::get_if<relay::Trade>(&m)) {
      events.push_back({at, book::TradeTick{t->time, t->exchange, t->price, t->size}});
    } else if (auto* v = std::get_if<relay::RtVolume>(&m)) {
      events.push_back({at, book::VolumeUpdate{v->total_volume, v->vwap}});
    } else if (auto* c = std::get_if<relay::ContractInfo>(&m)) {
      events.push_back({at, book::CompanyInfoMessage{book::CompanyInfo{c->long_name, c->industry, c->category}}});
    } else if (auto* l = std::get_if<relay::Luld>(&m)) {
      events.push_back({at, book::LuldBand{l->limit_up, l->limit_down}});
    } else if (auto* ds = std::get_if<relay::DepthStatus>(&m)) {
      events.push_back({at, recording::DepthStatus{ds->message}});
    }
  }
  return events;
}

// The file, blocks closed each second of recorded time.
std::vector<std::uint8_t> write(const std::vector<recording::Event>& events, int level, double& cpu) {
  const double c0 = cpu_seconds();
  recording::Writer w({"ABAT", "quic", 1'765'980'000'000, "bench"}, level);
  auto file = w.prologue();
  std::int64_t block_start = 0;
  for (const auto& e : events) {
    if (e.at_us - block_start >= 1'000'000) {
      auto block = w.take_block();
      file.insert(file.end(), block.begin(), block.end());
      block_start = e.at_us;
    }
    w.add(e);
  }
  auto block = w.take_block();
  file.insert(file.end(), block.begin(), block.end());
  cpu = cpu_seconds() - c0;
  return file;
}

std::int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The events through a running recorder into /dev/null, from one thread at about 20,000 events a second in
// batches of 200 (so the queue never fills): the calling thread's CPU per record(), and the task's per event.
void through_recorder(const std::vector<recording::Event>& events, int level) {
  rt::Runtime runtime(1);
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  recording::RecorderOptions options;
  options.level = level;
  auto started =
      recording::Recorder::start(runtime.executor(), fd, "/dev/null", {"ABAT", "quic", 0, "bench"}, 0, options);
  auto recorder = std::get<std::shared_ptr<recording::Recorder>>(started);
  std::int64_t caller_ns = 0;
  for (std::size_t i = 0; i < events.size(); i += 200) {
    const auto c0 = thread_cpu_ns();
    for (std::size_t k = i; k < std::min(events.size(), i + 200); ++k)
      recorder->record(events[k].at_us * 1000, events[k].payload);
    caller_ns += thread_cpu_ns() - c0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  boost::asio::co_spawn(runtime.executor(), recorder->stop(), boost::asio::use_future).get();
  const auto n = static_cast<double>(events.size());
  std::printf(
      "through the recorder (level %d): record() %.0f ns an event (the caller), the task %.0f ns an event; "
      "%llu written, %llu left out\n",
      level, static_cast<double>(caller_ns) / n, static_cast<double>(recorder->task_cpu_ns()) / n,
      static_cast<unsigned long long>(recorder->written()), static_cast<unsigned long long>(recorder->skipped()));
  runtime.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t messages = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
  const int level = argc > 2 ? std::stoi(argv[2]) : 1;
  const std::string dump = argc > 3 ? argv[3] : "";
  for (auto [rate, interval] : {std::pair<int, std::int64_t>{50, 20'000}, {20'000, 50}}) {
    std::uint64_t book_updates = 0;
    auto events = simulated(messages, interval, book_updates);
    if (!dump.empty()) {
      std::vector<std::uint8_t> raw;
      std::int64_t last_us = 0;
      for (const auto& e : events) recording::detail::append_record(raw, last_us, e);
      std::ofstream(dump + std::to_string(rate) + ".raw", std::ios::binary)
          .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    }
    double write_cpu = 0;
    auto file = write(events, level, write_cpu);

    std::size_t at = 0;
    std::uint64_t read = 0;
    const double c0 = cpu_seconds();
    auto opened = recording::Reader::open([&](std::span<std::uint8_t> to) {
      std::size_t n = std::min(to.size(), file.size() - at);
      std::memcpy(to.data(), file.data() + at, n);
      at += n;
      return n;
    });
    auto& reader = std::get<recording::Reader>(opened);
    while (reader.next()) ++read;
    const double read_cpu = cpu_seconds() - c0;

    std::printf(
        "%6d msg/s: %zu events (%llu book updates) in %zu bytes: %.2f bytes per book update, %.2f per event; "
        "write %.2f M events/s, read %.2f M events/s (CPU)%s\n",
        rate, events.size(), static_cast<unsigned long long>(book_updates), file.size(),
        static_cast<double>(file.size()) / static_cast<double>(book_updates),
        static_cast<double>(file.size()) / static_cast<double>(events.size()),
        static_cast<double>(events.size()) / write_cpu / 1e6, static_cast<double>(read) / read_cpu / 1e6,
        read == events.size() ? "" : " (READ BACK FEWER EVENTS)");
    if (rate == 20'000) {
      events.resize(std::min<std::size_t>(events.size(), 200'000));
      through_recorder(events, level);
    }
  }
}
