// Relay feed throughput into the book: the simulator (a separate process) blasts one client over WebSocket and
// one over QUIC on loopback; each feed runs on this process's two-thread runtime and a consumer applies the book
// rows to an OrderBook and drains the other queues. Reports events per second and this process's CPU time per
// million events, and the WebSocket figures as a ratio of the QUIC ones.
//
//   bench_ws_client [messages per client, default 300000] [rounds, default 3]
#include "book/order_book.hpp"
#include "child_process.hpp"
#include "quic_client/quic_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "ws_client/ws_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Counter {
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::int64_t> last_ns{0};  // steady clock of the latest event
  void add(std::uint64_t n) {
    events.fetch_add(n, std::memory_order_relaxed);
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

// Applies every book row and drains the other queues until all of them close.
boost::asio::awaitable<void> consume(lv::rt::Receiver<lv::book::BookUpdate> book,
                                     lv::rt::Receiver<lv::book::TradeTick> trades,
                                     lv::rt::Receiver<lv::book::VolumeUpdate> volume,
                                     lv::rt::Receiver<lv::book::CompanyInfoMessage> company,
                                     lv::rt::Receiver<std::string> status,
                                     lv::rt::Receiver<lv::book::LuldBand> luld, Counter* counter) {
  lv::book::OrderBook ob("ABAT");
  for (;;) {
    auto which = co_await lv::rt::first_ready(book, trades, volume, company, status, luld);
    std::uint64_t n = 0;
    bool closed = false;
    switch (which) {
      case 0:
        while (auto u = book.try_receive_optional()) {
          ob.apply(*u);
          ++n;
        }
        closed = book.closed();
        break;
      case 1:
        while (trades.try_receive_optional()) ++n;
        closed = trades.closed();
        break;
      case 2:
        while (volume.try_receive_optional()) ++n;
        closed = volume.closed();
        break;
      case 3:
        while (company.try_receive_optional()) ++n;
        closed = company.closed();
        break;
      case 4:
        while (status.try_receive_optional()) ++n;
        closed = status.closed();
        break;
      default:
        while (luld.try_receive_optional()) ++n;
        closed = luld.closed();
        break;
    }
    if (n) counter->add(n);
    if (closed) co_return;  // the feed has ended
  }
}

struct Figure {
  double events_per_s = 0;
  double cpu_s_per_million = 0;
  std::uint64_t events = 0;
};

// One feed from connect to the last event: done when expected events arrived or nothing came for half a second
// (QUIC datagrams may be lost under a blast).
Figure run_one(lv::rt::Runtime& rt, bool ws, const nlohmann::json& ready, std::uint64_t expected) {
  auto [out, rx] = lv::feed::make_feed_queues();
  auto [stop_tx, stop_rx] = lv::rt::make_watch(false);
  Counter counter;
  auto consumer =
      lv::rt::spawn(rt.executor(),
                    consume(std::move(rx.book), std::move(rx.trades), std::move(rx.volume), std::move(rx.company),
                            std::move(rx.depth_status), std::move(rx.luld), &counter),
                    "bench consumer");
  const auto start = Clock::now();
  const double cpu0 = cpu_seconds();
  lv::rt::TaskHandle feed;
  if (ws) {
    lv::ws_client::Options o;
    o.extra_ca_file = ready["ca"].get<std::string>();
    feed = lv::ws_client::start(rt.executor(), "ABAT", ready["ws"].get<std::string>() + "?api_key=bench", stop_rx,
                                std::move(out), false, o);
  } else {
    lv::quic_client::Options o;
    o.extra_ca_file = ready["ca"].get<std::string>();
    feed = lv::quic_client::start(rt.executor(), "ABAT", "quic://" + ready["quic"].get<std::string>(), "bench",
                                  stop_rx, std::move(out), false, o);
  }
  for (;;) {
    std::this_thread::sleep_for(5ms);
    auto n = counter.events.load();
    auto last = Clock::time_point(Clock::duration(counter.last_ns.load()));
    if (n >= expected || (n > 0 && Clock::now() - last > 500ms) || Clock::now() - start > 120s) break;
  }
  const double cpu1 = cpu_seconds();
  auto last = Clock::time_point(Clock::duration(counter.last_ns.load()));
  stop_tx.send(true);
  feed.abort();
  feed.wait_blocking();
  consumer.wait_blocking();
  Figure f;
  f.events = counter.events.load();
  std::chrono::duration<double> took = last - start;
  f.events_per_s = static_cast<double>(f.events) / took.count();
  f.cpu_s_per_million = (cpu1 - cpu0) / (static_cast<double>(f.events) / 1e6);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t messages = argc > 1 ? std::stoull(argv[1]) : 300'000;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const int rows = 15;
  lv::test::ChildProcess::Options o;
  o.args = {lv::test::program_path("ladderview-relay-sim"),
            "--quic",
            "127.0.0.1:0",
            "--ws",
            "127.0.0.1:0",
            "--api-key",
            "bench",
            "--blast",
            "--count",
            std::to_string(messages),
            "--rows",
            std::to_string(rows),
            "--ws-notice-ms",
            "3600000"};
  o.env = {{"NO_COLOR", "1"}, {"LADDERVIEW_LOG", "warn"}};
  lv::test::ChildProcess sim(o);
  auto line = sim.read_line(10s);
  if (!line) {
    fmt::print(stderr, "no ready line from the simulator: {}\n", sim.stderr_text());
    return 1;
  }
  auto ready = nlohmann::json::parse(*line);
  // Snapshot rows, the contract info, then one event per live message.
  const std::uint64_t expected = 2 * rows + 1 + (messages - 2);

  lv::rt::Runtime rt(2);
  std::vector<Figure> ws, quic;
  for (int r = 0; r < rounds; ++r) {
    quic.push_back(run_one(rt, false, ready, expected));
    ws.push_back(run_one(rt, true, ready, expected));
    fmt::print(
        "round {}: quic {:.0f} events/s, {:.3f} CPU s/M ({} events); ws {:.0f} events/s, {:.3f} CPU s/M "
        "({} events)\n",
        r + 1, quic.back().events_per_s, quic.back().cpu_s_per_million, quic.back().events, ws.back().events_per_s,
        ws.back().cpu_s_per_million, ws.back().events);
  }
  auto median = [](std::vector<Figure> v, double Figure::*m) {
    std::sort(v.begin(), v.end(), [m](const Figure& a, const Figure& b) { return a.*m < b.*m; });
    return v[v.size() / 2].*m;
  };
  double ws_rate = median(ws, &Figure::events_per_s), quic_rate = median(quic, &Figure::events_per_s);
  double ws_cpu = median(ws, &Figure::cpu_s_per_million), quic_cpu = median(quic, &Figure::cpu_s_per_million);
  fmt::print(
      "median: ws {:.0f} events/s, {:.3f} CPU s per million; quic {:.0f} events/s, {:.3f} CPU s per million\n",
      ws_rate, ws_cpu, quic_rate, quic_cpu);
  fmt::print("ws / quic: throughput {:.2f}, CPU per million {:.2f}\n", ws_rate / quic_rate, ws_cpu / quic_cpu);
  sim.stop(SIGTERM);
  return 0;
}
