// Depth throughput of the broker path: frames decoded into depth messages, converted to book updates and applied
// to an order book; once from memory (the codec alone) and once through a loopback socket from the fake gateway
// (framing, routing and the subscription queue included).
#include "book/order_book.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "ibkr/ibkr.hpp"
#include "runtime/runtime.hpp"
#include "tws/wire.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include <stdexcept>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// n level II depth frames of the shape the gateway sends: 20 inserts, then updates across 10 rows a side.
std::string depth_frames(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // Positions cycle through 0 to 9 and the side flips every ten frames, so frame i = 23 gets
    // position 3 and side (23 / 10) % 2 = 0.
    int pos = static_cast<int>(i % 10);
    int side = static_cast<int>((i / 10) % 2);
    // Side 1 prices sit below 100 and side 0 prices above it, one cent per position step: position
    // 3 gives 99.96 on side 1 and 100.04 on side 0.
    double price = side == 1 ? 100.0 - 0.01 * (pos + 1) : 100.0 + 0.01 * (pos + 1);
    // Each frame's finished bytes are appended to the same string, so the result is one contiguous
    // byte stream of n frames for FrameReader to split again.
    out += std::move(lv::tws::FrameWriter()
                         .add(13)
                         .add(1)
                         .add(1)
                         .add(pos)
                         .add("ARCA")
                         .add(i < 20 ? 0 : 1)
                         .add(side)
                         .add(price)
                         .add(static_cast<std::int64_t>(100 + (i % 50) * 100))
                         .add(true))
               .finish();
  }
  return out;
}

// The stream is built once, outside the timed loop. Each iteration starts with a fresh book and
// reader, so every pass applies the same n frames to an empty book.
void BM_DecodeAndApplyFromMemory(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string stream = depth_frames(n);
  // payload and fields are declared outside both loops and handed to each frame's calls, so their
  // storage carries over between frames and iterations.
  std::string payload;
  std::vector<std::string_view> fields;
  for (auto _ : state) {
    lv::book::OrderBook book("BENCH");
    lv::tws::FrameReader reader;
    reader.feed(stream);
    // Reading stops as soon as next reports anything other than a complete frame.
    while (reader.next(payload) == lv::tws::FrameReader::Status::frame) {
      lv::tws::split_fields(payload, fields);
      auto m = lv::tws::decode_message(fields, 200);
      // Only messages that book_update_from turns into an update reach the book; the others are
      // passed over.
      if (auto u = lv::ibkr::book_update_from(m.value())) book.apply(*u);
    }
    // Passing the count through DoNotOptimize keeps the compiler from dropping the book work as
    // unused.
    benchmark::DoNotOptimize(book.update_count());
  }
  // Throughput is counted in frames, so the registered argument of 100000 gives 100000 items per
  // iteration.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DecodeAndApplyFromMemory)->Arg(100000);

// Each call opens a new depth subscription and applies updates until n of them have reached the
// book. Messages that yield no update do not count toward n. Any item that is not a message
// throws.
asio::awaitable<std::uint64_t> drain_depth(std::shared_ptr<lv::tws::Client> client, std::size_t n) {
  lv::book::OrderBook book("BENCH");
  auto contract = lv::tws::stock("BENCH");
  auto sub = co_await client->market_depth(contract, 10, true);
  if (!sub) throw std::runtime_error(sub.error());
  std::size_t got = 0;
  while (got < n) {
    lv::tws::Item item = co_await sub->next();
    auto* m = std::get_if<lv::tws::Message>(&item);
    if (!m) throw std::runtime_error("depth stream ended early");
    if (auto u = lv::ibkr::book_update_from(*m)) {
      book.apply(*u);
      ++got;
    }
  }
  // The count is returned so that the caller can pass it to DoNotOptimize.
  co_return book.update_count();
}

asio::awaitable<std::shared_ptr<lv::tws::Client>> connect(lv::rt::Executor ex, std::string address) {
  auto c = co_await lv::tws::Client::connect(ex, std::move(address), 1);
  if (!c) throw std::runtime_error(c.error());
  co_return c.value();
}

// The runtime, gateway and client connection are set up once, outside the timed loop, and shared
// by all iterations. Each iteration only subscribes and drains again.
void BM_DecodeAndApplyFromSocket(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  lv::rt::Runtime rt(2);
  lv::fake_gateway::Scenario scenario;
  scenario.live = false;
  // The gateway is asked for the same n that drain_depth waits for.
  scenario.blast_depth = n;
  lv::fake_gateway::FakeGateway gateway(rt.executor(), scenario);
  // Port 0 lets the system pick a free port, and bound carries the resulting address for the
  // client.
  auto bound = gateway.listen("127.0.0.1:0");
  if (!bound) throw std::runtime_error(bound.error());
  auto client = rt.block_on(connect(rt.executor(), bound.value()));
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(drain_depth(client, n)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  client.reset();
  gateway.stop();
}
BENCHMARK(BM_DecodeAndApplyFromSocket)->Arg(200000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
