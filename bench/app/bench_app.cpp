// The back end under load: book updates through the queue into the book while the publisher runs on its
// 100 ms grid, the cost of one publish at depth 50, and the CPU an idle connected session uses.
#include "app/app.hpp"
#include "app/depth_publisher.hpp"
#include "app/recording_shell.hpp"
#include "app/session.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <future>
#include <thread>

namespace {

using namespace lv;

class NoSettings final : public gui::SettingsAccess {
 public:
  std::optional<std::string> save_connection_settings(const gui::ConnectionSettings&,
                                                      const std::optional<std::string>&) override {
    return {};
  }
  void save_depth(std::uint64_t) override {}
  bool store_api_key(const std::string&) override { return true; }
  void delete_api_key() override {}
};

// Keeps the feed's outputs open and sends nothing: a connected session on a quiet market.
class QuietFeeds final : public gui::FeedFactory {
 public:
  rt::TaskHandle start_ws(rt::Executor, gui::RelayFeedStart s) override {
    kept.push_back(std::move(s));
    return {};
  }
  rt::TaskHandle start_quic(rt::Executor, gui::RelayFeedStart s) override {
    kept.push_back(std::move(s));
    return {};
  }
  boost::asio::awaitable<Result<gui::TunnelStart>> start_tunnel(rt::Executor, std::string, std::string, std::string,
                                                                rt::ShutdownReceiver) override {
    co_return Error{"unused"};
  }
  boost::asio::awaitable<Result<gui::BrokerFeeds>> start_broker_session(
      rt::Executor, ibkr::Endpoint, std::string, rt::ShutdownReceiver, std::shared_ptr<lv::feed::Health>) override {
    co_return Error{"unused"};
  }
  std::vector<gui::RelayFeedStart> kept;
};

struct Backend {
  Backend()
      : state(init()),
        app{rt.executor(),
            shell,
            state,
            settings,
            feeds,
            "0.9.153 (bench000)",
            [](rt::Executor ex) -> std::unique_ptr<rt::Ticker> {
              return std::make_unique<rt::GridTimer>(ex, std::chrono::milliseconds(100));
            }} {
    shell.record = false;
  }
  ~Backend() {
    rt.block_on(gui::stop_session(app));
    rt.stop();
  }
  static gui::InitialState init() {
    gui::InitialState i;
    i.settings.protocol = "quic";
    i.depth = 50;
    return i;
  }
  rt::Runtime rt{2};
  gui::RecordingShell shell;
  NoSettings settings;
  QuietFeeds feeds;
  gui::AppState state;
  gui::App app;
};

book::BookUpdate make_update(std::int64_t i) {
  static const char* mms[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
  return book::BookUpdate{static_cast<std::int32_t>(i % 200),
                          mms[i % 5],
                          i % 2 ? book::Side::Ask : book::Side::Bid,
                          i % 7 == 0 ? book::BookOperation::Update : book::BookOperation::Insert,
                          100.0 + (i % 200) * 0.01,
                          100 + i % 900};
}

// Book updates through the bounded queue into the book, producer on another thread, publisher publishing
// every 100 ms meanwhile.
void BM_PublisherFlood(benchmark::State& st) {
  const std::int64_t n = 2'000'000;
  for (auto _ : st) {
    st.PauseTiming();
    Backend b;
    auto [tx, rx] = rt::make_channel<book::BookUpdate>(1000);
    auto [stop_tx, stop_rx] = rt::make_watch(false);
    st.ResumeTiming();
    auto task = gui::start_depth_publisher(b.app, std::move(rx), stop_rx);
    std::thread producer([&tx, n] {
      for (std::int64_t i = 0; i < n; ++i) {
        auto u = make_update(i);
        while (tx.try_send(u) == rt::SendResult::full) std::this_thread::yield();
      }
      tx.reset();
    });
    producer.join();
    task.wait_blocking();  // ends when the queue is drained and closed
    st.PauseTiming();
    if (b.state.book.lock()->update_count() != static_cast<std::uint64_t>(n)) st.SkipWithError("updates lost");
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_PublisherFlood)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One publish: levels at depth 50 from 2000 rows per side, statistics, payload, JSON text.
void BM_PublishDepth50(benchmark::State& st) {
  Backend b;
  b.state.depth.set(50);
  {
    auto book = b.state.book.lock();
    for (std::int32_t i = 0; i < 2000; ++i) {
      book->apply(book::BookUpdate{i, "NSDQ", book::Side::Bid, book::BookOperation::Insert, 100.0 - (i / 5) * 0.01,
                                   100 + i});
      book->apply(book::BookUpdate{i, "ARCA", book::Side::Ask, book::BookOperation::Insert, 100.5 + (i / 5) * 0.01,
                                   100 + i});
    }
  }
  for (auto _ : st) {
    auto text = gui::to_json(gui::build_depth_update(b.state)).dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PublishDepth50)->Unit(benchmark::kMicrosecond);

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A connected session with no market data, for 10 s: the process's CPU time as a share of one core.
void BM_IdleConnectedSession(benchmark::State& st) {
  for (auto _ : st) {
    Backend b;
    auto r = b.rt.block_on(gui::start_session(b.app, "ABAT"));
    if (!r) st.SkipWithError(r.error().c_str());
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double cpu = cpu_seconds() - c0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    st.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_IdleConnectedSession)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
