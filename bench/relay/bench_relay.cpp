// Relay messages: decoding depth messages and snapshots against the floor (validate + walk every key and value
// without interpreting), decode + apply into the order book, and the same through a bounded queue with the
// producer and the consumer on two threads.
#include "relay/codec.hpp"
#include "relay/dispatch.hpp"
#include "relay/to_book.hpp"

#include "book/order_book.hpp"
#include "feed/health.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <benchmark/benchmark.h>
#include <msgpuck.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const char* const makers[] = {"ARCA", "EDGX", "NSDQ", "IEX", "BATS", "MEMX", "CDRG", "NITE"};

// Depth messages as a busy feed sends them: about 100 bytes each, the top 50 positions of each side, mostly
// updates, on a 0.01 grid.
std::vector<Bytes> depth_messages(std::size_t count) {
  std::mt19937 rng(3);
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    const bool bid = rng() % 2;
    const auto position = static_cast<std::int32_t>(rng() % 50);
    const auto roll = rng() % 10;
    const std::int32_t operation = roll < 6 ? 1 : roll < 8 ? 0 : 2;
    const double price = bid ? 187.50 - position * 0.01 : 187.51 + position * 0.01;
    lv::relay::Depth d{"ABAT",
                       position,
                       operation,
                       bid ? "bid" : "ask",
                       price,
                       static_cast<std::int64_t>(rng() % 5000) + 1,
                       makers[rng() % 8]};
    out.push_back(lv::relay::encode({1000 + i, std::move(d)}));
  }
  return out;
}

// A snapshot of 50 bid and 50 ask rows; rows as maps (as the relay sends them) or as five-element arrays.
Bytes snapshot_message(bool arrays) {
  lv::relay::Snapshot s{"ABAT", {}, {}};
  for (std::int32_t p = 0; p < 50; ++p) {
    s.bids.push_back({p, "bid", 187.50 - p * 0.01, 100 + p, makers[p % 8]});
    s.asks.push_back({p, "ask", 187.51 + p * 0.01, 200 + p, makers[(p + 3) % 8]});
  }
  Bytes bytes = lv::relay::encode({1, std::move(s)});
  if (!arrays) return bytes;
  // Re-encode the rows positionally with msgpuck directly; our encoder writes maps only.
  std::vector<char> out(bytes.size());
  char* p = mp_encode_map(out.data(), 5);
  p = mp_encode_str(p, "seq", 3);
  p = mp_encode_uint(p, 1);
  p = mp_encode_str(p, "type", 4);
  p = mp_encode_str(p, "snapshot", 8);
  p = mp_encode_str(p, "symbol", 6);
  p = mp_encode_str(p, "ABAT", 4);
  for (const char* side : {"bids", "asks"}) {
    p = mp_encode_str(p, side, 4);
    p = mp_encode_array(p, 50);
    for (std::int32_t i = 0; i < 50; ++i) {
      const bool bid = side[0] == 'b';
      p = mp_encode_array(p, 5);
      p = mp_encode_uint(p, static_cast<std::uint64_t>(i));
      p = mp_encode_str(p, bid ? "bid" : "ask", 3);
      p = mp_encode_double(p, bid ? 187.50 - i * 0.01 : 187.51 + i * 0.01);
      p = mp_encode_uint(p, static_cast<std::uint64_t>(bid ? 100 + i : 200 + i));
      const char* m = makers[(bid ? i : i + 3) % 8];
      p = mp_encode_str(p, m, static_cast<std::uint32_t>(std::strlen(m)));
    }
  }
  return Bytes(out.data(), p);
}

std::span<const std::uint8_t> view(const Bytes& b) { return {b.data(), b.size()}; }

// The floor: msgpuck's own check of the whole buffer, then every key read and every value stepped over.
void floor_walk(const Bytes& b) {
  const char* p = reinterpret_cast<const char*>(b.data());
  const char* end = p + b.size();
  const char* check = p;
  if (mp_check(&check, end) != 0) std::abort();
  std::uint32_t pairs = mp_decode_map(&p);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    std::uint32_t len = 0;
    const char* key = mp_decode_str(&p, &len);
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(len);
    const char* value = p;
    benchmark::DoNotOptimize(value);
    mp_next(&p);
  }
}

void BM_DecodeDepth(benchmark::State& state) {
  const auto messages = depth_messages(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = lv::relay::decode(view(messages[i]));
    benchmark::DoNotOptimize(r);
    i = (i + 1) & 1023;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["bytes_per_msg"] = static_cast<double>(messages[0].size());
}
BENCHMARK(BM_DecodeDepth);

void BM_FloorDepth(benchmark::State& state) {
  const auto messages = depth_messages(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    floor_walk(messages[i]);
    i = (i + 1) & 1023;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorDepth);

void BM_DecodeSnapshot100(benchmark::State& state) {
  const Bytes message = snapshot_message(state.range(0) == 1);
  for (auto _ : state) {
    auto r = lv::relay::decode(view(message));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["bytes_per_msg"] = static_cast<double>(message.size());
}
BENCHMARK(BM_DecodeSnapshot100)->ArgName("arrays")->Arg(0)->Arg(1);

// The floor for a snapshot also walks into every row, as decoding must.
void BM_FloorSnapshot100(benchmark::State& state) {
  const Bytes message = snapshot_message(state.range(0) == 1);
  for (auto _ : state) {
    const char* p = reinterpret_cast<const char*>(message.data());
    const char* check = p;
    if (mp_check(&check, p + message.size()) != 0) std::abort();
    std::uint32_t pairs = mp_decode_map(&p);
    for (std::uint32_t i = 0; i < pairs; ++i) {
      std::uint32_t len = 0;
      const char* key = mp_decode_str(&p, &len);
      benchmark::DoNotOptimize(key);
      if (mp_typeof(*p) != MP_ARRAY) {
        mp_next(&p);
        continue;
      }
      std::uint32_t rows = mp_decode_array(&p);
      for (std::uint32_t r = 0; r < rows; ++r) {
        bool is_map = mp_typeof(*p) == MP_MAP;
        std::uint32_t n = is_map ? mp_decode_map(&p) * 2 : mp_decode_array(&p);
        for (std::uint32_t k = 0; k < n; ++k) {
          const char* item = p;
          benchmark::DoNotOptimize(item);
          mp_next(&p);
        }
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorSnapshot100)->ArgName("arrays")->Arg(0)->Arg(1);

void BM_DecodeApply(benchmark::State& state) {
  const auto messages = depth_messages(1024);
  auto book = lv::book::OrderBook::create("ABAT");
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = lv::relay::decode(view(messages[i]));
    book.apply(lv::relay::book_update(std::get<lv::relay::Depth>(std::move(r.value().message))));
    i = (i + 1) & 1023;
  }
  benchmark::DoNotOptimize(book.update_count());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeApply);

namespace asio = boost::asio;

asio::awaitable<void> produce(const std::vector<Bytes>* messages, std::size_t count, lv::feed::FeedOutputs out) {
  for (std::size_t i = 0; i < count; ++i) {
    auto r = lv::relay::decode(view((*messages)[i & 1023]));
    if (co_await lv::relay::dispatch(std::move(r.value().message), out) != lv::relay::DispatchResult::delivered)
      std::abort();
  }
}

// As the publisher takes updates: everything buffered at each wake-up.
asio::awaitable<void> consume(lv::rt::Receiver<lv::book::BookUpdate>* rx, lv::book::OrderBook* book,
                              std::size_t count) {
  std::vector<lv::book::BookUpdate> batch;
  for (std::size_t done = 0; done < count;) {
    batch.clear();
    if (rx->try_receive_all(batch) == lv::rt::Receiver<lv::book::BookUpdate>::Status::closed) std::abort();
    if (batch.empty()) {
      co_await rx->wait_ready();
      continue;
    }
    for (const auto& u : batch) book->apply(u);
    done += batch.size();
  }
}

// The other five queues' receivers go at once: the stream carries only depth.
lv::feed::FeedOutputs outputs_with_book(lv::rt::Sender<lv::book::BookUpdate> book) {
  auto outputs = lv::feed::make_feed_queues(lv::feed::QueueCapacities::all(1)).outputs;
  outputs.book = std::move(book);
  return outputs;
}

// health: when given, each message is stamped and counted as the relay clients do it.
asio::awaitable<void> produce_and_apply(const std::vector<Bytes>* messages, std::size_t count,
                                        lv::book::OrderBook* book, lv::feed::Health* health = nullptr) {
  auto [tx, rx] = lv::rt::make_channel<lv::book::BookUpdate>(1024);
  lv::feed::FeedOutputs out = outputs_with_book(std::move(tx));
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t arrival = 0;
    if (health) {
      arrival = lv::feed::steady_now_ns();
      health->message(arrival);
    }
    auto r = lv::relay::decode(view((*messages)[i & 1023]));
    if (co_await lv::relay::dispatch(std::move(r.value().message), out, arrival) !=
        lv::relay::DispatchResult::delivered)
      std::abort();
    while (auto u = rx.try_receive_optional()) book->apply(*u);
  }
}

// CPU time of the whole process (all threads), in nanoseconds: the queue benchmarks report it per message next
// to wall-clock throughput, which on a shared machine depends on how much of the cores the threads get.
double process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The whole path on one thread: what a message costs in CPU when no thread has to be woken.
void BM_DecodeDispatchApplyOneThread(benchmark::State& state) {
  const auto messages = depth_messages(1024);
  constexpr std::size_t batch = 200'000;
  lv::rt::Runtime rt(1);
  auto book = lv::book::OrderBook::create("ABAT");
  double cpu = 0;
  for (auto _ : state) {
    double start = process_cpu_ns();
    rt.block_on(produce_and_apply(&messages, batch, &book));
    cpu += process_cpu_ns() - start;
  }
  benchmark::DoNotOptimize(book.update_count());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["cpu_ns_per_msg"] = cpu / static_cast<double>(state.iterations() * batch);
}
BENCHMARK(BM_DecodeDispatchApplyOneThread)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with every message stamped and counted in a feed health record, as the relay clients do.
void BM_DecodeDispatchApplyOneThreadCounted(benchmark::State& state) {
  const auto messages = depth_messages(1024);
  constexpr std::size_t batch = 200'000;
  lv::rt::Runtime rt(1);
  auto book = lv::book::OrderBook::create("ABAT");
  lv::feed::Health health(true);
  double cpu = 0;
  for (auto _ : state) {
    double start = process_cpu_ns();
    rt.block_on(produce_and_apply(&messages, batch, &book, &health));
    cpu += process_cpu_ns() - start;
  }
  benchmark::DoNotOptimize(book.update_count());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["cpu_ns_per_msg"] = cpu / static_cast<double>(state.iterations() * batch);
}
BENCHMARK(BM_DecodeDispatchApplyOneThreadCounted)->UseRealTime()->Unit(benchmark::kMillisecond);

// Decode + dispatch on one task, receive + apply on another, one runtime thread each; capacity as the session's
// book queue might have it.
void BM_DecodeQueueApply(benchmark::State& state) {
  const auto messages = depth_messages(1024);
  constexpr std::size_t batch = 200'000;
  lv::rt::Runtime rt(2);
  auto book = lv::book::OrderBook::create("ABAT");
  double cpu = 0;
  for (auto _ : state) {
    double start = process_cpu_ns();
    auto [tx, rx] = lv::rt::make_channel<lv::book::BookUpdate>(static_cast<std::size_t>(state.range(0)));
    lv::feed::FeedOutputs out = outputs_with_book(std::move(tx));
    auto consumer = lv::rt::spawn(rt.executor(), consume(&rx, &book, batch), "consumer");
    auto producer = lv::rt::spawn(rt.executor(), produce(&messages, batch, std::move(out)), "producer");
    producer.wait_blocking();
    consumer.wait_blocking();
    cpu += process_cpu_ns() - start;
  }
  benchmark::DoNotOptimize(book.update_count());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["cpu_ns_per_msg"] = cpu / static_cast<double>(state.iterations() * batch);
}
BENCHMARK(BM_DecodeQueueApply)
    ->ArgName("capacity")
    ->Arg(1024)
    ->Arg(16384)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
