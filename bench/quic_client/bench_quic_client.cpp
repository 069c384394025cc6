// The QUIC relay feed end to end over loopback: the relay simulator (a child process, so the CPU figures here
// are the receiver's own) sends as fast as each connection takes messages. Two receivers in the same run:
//   bare   - connect, auth and subscribe, then take datagrams and accept streams without decoding: the ceiling;
//   client - the real feed task: decode, sequence check, dispatch into the session's 1000-place queues, and a
//            consumer applying every book update to an OrderBook and draining the other queues.
// Prints messages per second, CPU per million messages, the largest book-queue fill seen, datagrams lost, and
// the client / bare ratio.
//
//   bench_quic_client [--seconds S]   (default 5; ladderview-relay-sim must sit next to this program)
#include "child_process.hpp"

#include "book/order_book.hpp"
#include "log/log.hpp"
#include "quic/quic.hpp"
#include "quic_client/quic_client.hpp"
#include "relay/commands.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

constexpr const char* kKey = "bench-key";
constexpr std::size_t kQueue = 1000;  // the session's book-queue capacity

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The simulator as a child process; its ready line names the address and the CA.
struct Sim {
  lv::test::ChildProcess child;
  std::string address, ca;
  explicit Sim(const std::string& program) : child(options(program)) {
    auto line = child.read_line(10s);
    auto j = nlohmann::json::parse(line.value_or(""), nullptr, false);
    if (!j.is_object()) throw std::runtime_error("simulator did not start: " + child.stderr_text());
    address = j.at("quic").get<std::string>();
    ca = j.value("ca", "");
  }
  static lv::test::ChildProcess::Options options(const std::string& program) {
    lv::test::ChildProcess::Options o;
    o.args = {program, "--quic", "127.0.0.1:0", "--api-key", kKey, "--blast"};
    o.env = {{"LADDERVIEW_LOG", "error"}};
    return o;
  }
  udp::endpoint endpoint() const {
    auto colon = address.rfind(':');
    return {asio::ip::make_address(address.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
  }
};

struct Figures {
  double rate = 0;        // messages per second
  double cpu_per_m = 0;   // CPU seconds per million messages
  double core_share = 0;  // CPU seconds per second
  std::size_t max_fill = 0;
  std::uint64_t lost = 0;  // datagrams the sequence check reported missing
};

// ---- bare receiver ----

asio::awaitable<Figures> bare(udp::endpoint relay, std::string ca, double seconds) {
  auto ex = co_await asio::this_coro::executor;
  lv::quic::ClientConfig cc;
  cc.alpn = "orvane-l2";
  cc.server_name = "127.0.0.1";
  cc.extra_ca_file = ca;
  auto c = co_await lv::quic::connect(ex, relay, cc);
  if (!c) throw std::runtime_error(c.error().text);
  auto control = co_await c->open_bidi();
  if (!control) throw std::runtime_error(control.error().text);
  std::string lines = lv::relay::quic_line({lv::relay::Action::auth, kKey});
  auto reply_ok =
      co_await control->write_all(std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()));
  if (!reply_ok) throw std::runtime_error(reply_ok.error().text);
  auto reply = co_await lv::quic_client::read_line(*control);
  if (!reply) throw std::runtime_error(reply.error());
  lines = lv::relay::quic_line({lv::relay::Action::subscribe, "ABAT"});
  (void)co_await control->write_all(std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()));

  auto& dgrams = c->datagrams();
  auto& streams = c->incoming_uni();
  std::uint64_t got = 0;
  auto turn = [&]() -> bool {
    bool any = false;
    while (auto d = dgrams.try_take()) {
      if (!*d) throw std::runtime_error((*d).error().text);
      ++got;
      any = true;
    }
    while (auto s = streams.try_take()) {
      if (!*s) throw std::runtime_error((*s).error().text);
      ++got;  // dropped unread: the ceiling does not pay for reading
      any = true;
    }
    return any;
  };
  while (got < 2000) {
    if (!turn()) co_await lv::rt::first_ready(dgrams, streams);
  }
  Figures f;
  auto before = c->stats();
  auto start = got;
  auto cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  while (since(t0) < seconds) {
    if (!turn()) co_await lv::rt::first_ready(dgrams, streams);
  }
  double elapsed = since(t0), cpu = cpu_seconds() - cpu0;
  auto n = static_cast<double>(got - start);
  f.rate = n / elapsed;
  f.cpu_per_m = cpu / n * 1e6;
  f.core_share = cpu / elapsed;
  f.lost = c->stats().datagrams_dropped_rx - before.datagrams_dropped_rx;
  c->close(0, "bench done");
  co_return f;
}

// ---- the real client ----

class GapCounter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<std::uint64_t> missed{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    std::string_view text(m.payload.data(), m.payload.size());
    constexpr std::string_view gap = "L2 QUIC seq gap: ";
    if (text.substr(0, gap.size()) == gap) missed += std::stoull(std::string(text.substr(gap.size())));
  }
  void flush_() override {}
};

std::atomic<std::uint64_t> g_events{0};
std::atomic<std::size_t> g_max_fill{0};  // the book queue's largest fill, seen by its consumer

asio::awaitable<void> apply_book(lv::rt::Receiver<lv::book::BookUpdate> rx) {
  lv::book::OrderBook book("ABAT");
  for (;;) {
    auto fill = rx.size();
    if (fill > g_max_fill.load(std::memory_order_relaxed)) g_max_fill.store(fill, std::memory_order_relaxed);
    while (auto u = rx.try_receive_optional()) {
      book.apply(*u);
      g_events.fetch_add(1, std::memory_order_relaxed);
    }
    auto u = co_await rx.receive();
    if (!u) co_return;
    book.apply(*u);
    g_events.fetch_add(1, std::memory_order_relaxed);
  }
}

template <class T>
asio::awaitable<void> drain(lv::rt::Receiver<T> rx) {
  for (;;) {
    auto v = co_await rx.receive();  // a named local: see the house notes on co_await temporaries
    if (!v) co_return;
    g_events.fetch_add(1, std::memory_order_relaxed);
  }
}

Figures client(lv::rt::Runtime& rt, const Sim& sim, double seconds, GapCounter& gaps) {
  auto [outputs, rx] = lv::feed::make_feed_queues(lv::feed::QueueCapacities::all(kQueue));
  std::vector<lv::rt::TaskHandle> tasks;
  tasks.push_back(lv::rt::spawn(rt.executor(), apply_book(std::move(rx.book)), "apply"));
  tasks.push_back(lv::rt::spawn(rt.executor(), drain(std::move(rx.trades)), "trades"));
  tasks.push_back(lv::rt::spawn(rt.executor(), drain(std::move(rx.volume)), "volume"));
  tasks.push_back(lv::rt::spawn(rt.executor(), drain(std::move(rx.company)), "company"));
  tasks.push_back(lv::rt::spawn(rt.executor(), drain(std::move(rx.depth_status)), "status"));
  tasks.push_back(lv::rt::spawn(rt.executor(), drain(std::move(rx.luld)), "luld"));

  auto [stop_tx, stop_rx] = lv::rt::make_watch(false);
  lv::quic_client::Options options;
  options.extra_ca_file = sim.ca;
  auto feed = lv::quic_client::start(rt.executor(), "ABAT", "quic://" + sim.address, std::string(kKey),
                                     std::move(stop_rx), std::move(outputs), false, options);
  while (g_events.load() < 2000) std::this_thread::sleep_for(10ms);
  Figures f;
  auto missed0 = gaps.missed.load();
  auto start = g_events.load();
  auto cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  while (since(t0) < seconds) std::this_thread::sleep_for(100ms);
  double elapsed = since(t0), cpu = cpu_seconds() - cpu0;
  auto n = static_cast<double>(g_events.load() - start);
  f.rate = n / elapsed;
  f.cpu_per_m = cpu / n * 1e6;
  f.core_share = cpu / elapsed;
  f.lost = gaps.missed.load() - missed0;
  f.max_fill = g_max_fill.load();
  stop_tx.send(true);
  feed.wait_blocking();
  for (auto& task : tasks) task.wait_blocking();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);
  auto program = (std::filesystem::canonical("/proc/self/exe").parent_path() / "ladderview-relay-sim").string();
  Sim sim(program);
  auto gaps = std::make_shared<GapCounter>();
  lv::log::set_sink(gaps, spdlog::level::warn);

  lv::rt::Runtime rt(2);
  std::promise<Figures> bare_done;
  auto bare_figures = bare_done.get_future();
  auto runner = [](udp::endpoint relay, std::string ca, double s,
                   std::promise<Figures>* out) -> asio::awaitable<void> {
    out->set_value(co_await bare(relay, std::move(ca), s));
  };
  auto bare_task = lv::rt::spawn(rt.executor(), runner(sim.endpoint(), sim.ca, seconds, &bare_done), "bare");
  auto ceiling = bare_figures.get();
  bare_task.wait_blocking();
  auto real = client(rt, sim, seconds, *gaps);

  auto row = [](const char* name, const Figures& f, const char* lost_what) {
    fmt::print("{:<8} {:>10.0f} msg/s   {:>6.2f} s CPU per million   {:>4.0f}% of a core   {} {}\n", name, f.rate,
               f.cpu_per_m, 100 * f.core_share, f.lost, lost_what);
  };
  row("bare", ceiling, "datagrams dropped by a full receive buffer");
  row("client", real, "datagrams reported missing by the sequence check");
  fmt::print("largest book-queue fill: {} of {}\n", real.max_fill, kQueue);
  fmt::print("client / bare: {:.2f}\n", real.rate / ceiling.rate);
  rt.stop();
  return 0;
}
