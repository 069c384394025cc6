#include "book/order_book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace lv::book {

namespace {

constexpr std::uint32_t no_row = std::numeric_limits<std::uint32_t>::max();

// Levels longer than this are ordered with std::stable_sort; shorter ones (nearly all) with an in-place
// insertion sort, which needs no temporary buffer.
constexpr std::size_t insertion_sort_limit = 16;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Fibonacci hashing: spreads neighbouring keys (adjacent ticks) over the whole table.
std::size_t slot_of(std::int64_t key, int shift) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift);
}

void sort_by_size_descending(std::vector<std::pair<std::string, std::int64_t>>& exchanges) {
  auto larger = [](const auto& a, const auto& b) { return a.second > b.second; };
  if (exchanges.size() > insertion_sort_limit) {
    std::stable_sort(exchanges.begin(), exchanges.end(), larger);
    return;
  }
  for (std::size_t i = 1; i < exchanges.size(); ++i) {
    auto item = std::move(exchanges[i]);
    std::size_t j = i;
    for (; j > 0 && larger(item, exchanges[j - 1]); --j) exchanges[j] = std::move(exchanges[j - 1]);
    exchanges[j] = std::move(item);
  }
}

}  // namespace

std::int64_t price_key(double price) {
  if (std::isnan(price)) return 0;
  const double scaled = price * 10000.0;
  // 2^63 is exact as a double, so these bounds are the int64 range. No double in [2^63 - 0.5, 2^63) exists, so
  // testing before rounding gives the same answer as testing after.
  constexpr double two_pow_63 = 9223372036854775808.0;
  if (scaled >= two_pow_63) return std::numeric_limits<std::int64_t>::max();
  if (scaled < -two_pow_63) return std::numeric_limits<std::int64_t>::min();
  // Rounding half away from zero without a libm call (this runs once per row per build). The conversion
  // truncates; the fraction it drops is computed exactly, since a double of magnitude 2^52 or more has none.
  auto key = static_cast<std::int64_t>(scaled);
  const double dropped = scaled - static_cast<double>(key);
  if (dropped >= 0.5) {
    ++key;
  } else if (dropped <= -0.5) {
    --key;
  }
  return key;
}

OrderBook OrderBook::create(std::string symbol) { return OrderBook(std::move(symbol)); }

OrderBook::OrderBook(std::string symbol) : symbol_(std::move(symbol)) {
  // Feeds send tens of rows per side; reserving avoids the early rehashes.
  bids_.reserve(64);
  asks_.reserve(64);
}

void OrderBook::apply(const BookUpdate& update) {
  Rows& side = rows(update.side);
  if (update.operation != BookOperation::Delete && update.size != 0) {
    BookEntry& entry = side[update.position];
    entry.market_maker = update.market_maker;  // reuses the stored string's buffer when replacing
    entry.price = update.price;
    entry.size = update.size;
  } else {
    side.erase(update.position);
  }
  ++update_count_;
}

const BookEntry* OrderBook::find(Side side, std::int32_t position) const {
  const Rows& r = rows(side);
  auto it = r.find(position);
  return it == r.end() ? nullptr : &it->second;
}

std::optional<double> OrderBook::best_bid() const {
  std::optional<double> best;
  for (const auto& [position, entry] : bids_) {
    if (!std::isnan(entry.price) && (!best || entry.price > *best)) best = entry.price;
  }
  return best;
}

std::optional<double> OrderBook::best_ask() const {
  std::optional<double> best;
  for (const auto& [position, entry] : asks_) {
    if (!std::isnan(entry.price) && (!best || entry.price < *best)) best = entry.price;
  }
  return best;
}

std::uint32_t OrderBook::level_for_key(std::int64_t key) {
  const int shift = 64 - std::countr_zero(slots_.size());
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(key, shift);; i = (i + 1) & mask) {
    KeySlot& slot = slots_[i];
    if (slot.generation != generation_) {
      slot = {key, static_cast<std::uint32_t>(level_builds_.size()), generation_};
      level_builds_.push_back({key, 0, 0, no_row, no_row, 0});
      return slot.level;
    }
    if (slot.key == key) return slot.level;
  }
}

void OrderBook::group_rows(const Rows& rows) {
  level_builds_.clear();
  row_links_.clear();
  // At most half full, so probe runs stay short; the table only ever grows.
  const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, rows.size() * 2));
  if (slots_.size() < wanted) {
    slots_.assign(wanted, KeySlot{});
    generation_ = 0;
  }
  // A new generation empties every slot at once; on wrap-around the stale stamps must be wiped for real.
  if (++generation_ == 0) {
    std::fill(slots_.begin(), slots_.end(), KeySlot{});
    generation_ = 1;
  }

  for (const auto& [position, entry] : rows) {
    if (std::isnan(entry.price)) continue;
    const auto row = static_cast<std::uint32_t>(row_links_.size());
    row_links_.push_back({&entry, no_row});
    LevelBuild& level = level_builds_[level_for_key(price_key(entry.price))];
    if (level.row_count == 0) {
      level.price = entry.price;  // the first row met gives the level its price
      level.first_row = row;
    } else {
      row_links_[level.last_row].next = row;
    }
    level.last_row = row;
    level.total_size = saturating_add(level.total_size, entry.size);
    ++level.row_count;
  }
}

std::vector<AggregatedLevel> OrderBook::levels(Side side, std::size_t depth) {
  if (depth == 0) return {};
  group_rows(rows(side));

  ranking_.clear();
  for (std::uint32_t i = 0; i < level_builds_.size(); ++i) ranking_.emplace_back(level_builds_[i].key, i);
  const std::size_t count = std::min(depth, ranking_.size());
  // Keys are unique per level, so comparing keys alone gives a strict order.
  auto select = [&](auto better) {
    if (count < ranking_.size())
      std::nth_element(ranking_.begin(), ranking_.begin() + count, ranking_.end(), better);
    std::sort(ranking_.begin(), ranking_.begin() + count, better);
  };
  if (side == Side::Bid) {
    select(std::greater<>{});
  } else {
    select(std::less<>{});
  }

  std::vector<AggregatedLevel> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const LevelBuild& build = level_builds_[ranking_[i].second];
    AggregatedLevel& level = out[i];
    level.price = build.price;
    level.total_size = build.total_size;
    level.exchanges.reserve(build.row_count);
    for (std::uint32_t row = build.first_row; row != no_row; row = row_links_[row].next) {
      const BookEntry& entry = *row_links_[row].entry;
      level.exchanges.emplace_back(entry.market_maker, entry.size);
    }
    sort_by_size_descending(level.exchanges);
  }
  return out;
}

}  // namespace lv::book
