// Order book: applying depth updates, and building display levels from books of several sizes.
#include "book/order_book.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

using lv::book::BookOperation;
using lv::book::BookUpdate;
using lv::book::OrderBook;
using lv::book::Side;

namespace {

const char* const makers[] = {"ARCA", "EDGX", "NSDQ", "IEX", "BATS", "MEMX", "CDRG", "NITE"};

// A stream as a busy depth feed sends it: mostly size changes of existing rows on the top 50 positions of each
// side, with inserts and deletes mixed in, on a 0.01 grid.
std::vector<BookUpdate> depth_stream(std::size_t count) {
  std::mt19937 rng(7);
  std::vector<BookUpdate> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto roll = rng() % 10;
    const BookOperation op = roll < 6   ? BookOperation::Update
                             : roll < 8 ? BookOperation::Insert
                                        : BookOperation::Delete;
    const Side side = rng() % 2 ? Side::Bid : Side::Ask;
    const auto position = static_cast<std::int32_t>(rng() % 50);
    const double price = side == Side::Bid ? 10.00 - position * 0.01 : 10.01 + position * 0.01;
    out.push_back({position, makers[rng() % 8], side, op, price, static_cast<std::int64_t>(rng() % 5000) + 1});
  }
  return out;
}

void BM_Apply(benchmark::State& state) {
  const auto stream = depth_stream(1 << 16);
  auto book = OrderBook::create("ABAT");
  std::size_t i = 0;
  for (auto _ : state) {
    book.apply(stream[i]);
    i = (i + 1) & (stream.size() - 1);
  }
  benchmark::DoNotOptimize(book.update_count());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Apply);

// rows per side, with about four rows per 0.0001 key (several market makers and sub-key price differences), so
// grouping merges rows and the levels have to be ranked.
OrderBook book_of(std::int64_t rows) {
  std::mt19937 rng(11);
  auto book = OrderBook::create("ABAT");
  const auto distinct = std::max<std::int64_t>(1, rows / 4);
  for (std::int32_t p = 0; p < rows; ++p) {
    const auto tick = static_cast<double>(rng() % distinct);
    const double jitter = (rng() % 3) * 0.00001;
    const auto size = static_cast<std::int64_t>(rng() % 2000) + 1;
    book.apply({p, makers[rng() % 8], Side::Bid, BookOperation::Insert, 10.00 - tick * 0.0001 - jitter, size});
    book.apply({p, makers[rng() % 8], Side::Ask, BookOperation::Insert, 10.01 + tick * 0.0001 + jitter, size});
  }
  return book;
}

void BM_Levels(benchmark::State& state) {
  auto book = book_of(state.range(0));
  const auto depth = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    auto levels = book.levels(Side::Bid, depth);
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(BM_Levels)
    ->ArgNames({"rows", "depth"})
    ->ArgsProduct({{20, 200, 2000}, {10, 50}})
    ->Unit(benchmark::kMicrosecond);

// What the publisher does under the book lock each tick: both sides and both best prices.
void BM_PublishRead(benchmark::State& state) {
  auto book = book_of(state.range(0));
  for (auto _ : state) {
    auto bids = book.levels(Side::Bid, 50);
    auto asks = book.levels(Side::Ask, 50);
    benchmark::DoNotOptimize(bids.data());
    benchmark::DoNotOptimize(asks.data());
    benchmark::DoNotOptimize(book.best_bid());
    benchmark::DoNotOptimize(book.best_ask());
  }
}
BENCHMARK(BM_PublishRead)->ArgName("rows")->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
