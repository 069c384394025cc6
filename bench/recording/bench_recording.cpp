// The recording format on the relay simulator's stream: bytes per book update (blocks closed once a second, at
// the simulator's default 50 msg/s and at 20,000 msg/s), and how fast a file reads back.
//
//     build/default/bin/bench_recording [messages (default 1,000,000)] [zstd level (default 3, the recorder's)]
#include "recording/reader.hpp"
#include "recording/writer.hpp"
#include "relay/codec.hpp"
#include "relay/to_book.hpp"
#include "relay_sim/feed.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t messages = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
  const int level = argc > 2 ? std::stoi(argv[2]) : 3;
  for (auto [rate, interval] : {std::pair<int, std::int64_t>{50, 20'000}, {20'000, 50}}) {
    std::uint64_t book_updates = 0;
    auto events = simulated(messages, interval, book_updates);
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
  }
}
