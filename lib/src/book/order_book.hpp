// The Level II book of one symbol: rows keyed by position on each side, as depth feeds address them, and the
// display levels built from them on demand by grouping rows whose prices agree to 0.0001.
#pragma once

#include "book/events.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lv::book {

// One row of one side. size is never 0 for a stored row: a zero size removes the row instead.
struct BookEntry {
  std::string market_maker;
  double price = 0;
  std::int64_t size = 0;
  friend bool operator==(const BookEntry&, const BookEntry&) = default;
};

// One display level: every row whose price has the same grouping key. exchanges holds one (market maker, size)
// pair per row, largest size first.
struct AggregatedLevel {
  double price = 0;
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> exchanges;
  friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};

// The grouping key of a price: price * 10000 rounded half away from zero, saturated to the int64 range; NaN
// gives 0. The key never decreases as the price grows, so ordering levels by key orders them by price.
std::int64_t price_key(double price);

// Not thread-safe: the owner serialises access (the application keeps it behind an async mutex, and the depth
// publisher is its only writer).
//
// Rows priced NaN are stored, replaced, removed and counted like any other, so positions and update_count stay
// exact, but they take no part in levels(), best_bid() or best_ask(): a NaN has no place in a price order.
class OrderBook {
 public:
  static OrderBook create(std::string symbol);

  explicit OrderBook(std::string symbol = {});

  // Insert or Update with a non-zero size stores the row under its position, replacing what was there;
  // Delete, or a zero size, removes the row at that position if any. Either way update_count grows by one.
  void apply(const BookUpdate& update);

  // The best `depth` levels of one side: bids by price from highest, asks from lowest. Within a level,
  // exchanges with equal sizes keep the order in which the rows were met, which is unspecified.
  // Totals saturate at the int64 limits instead of overflowing.
  // Not const: it reuses scratch buffers held by the book, so a build allocates little beyond its result.
  std::vector<AggregatedLevel> levels(Side side, std::size_t depth);

  // Highest bid and lowest ask over every row of the side (not limited by depth); absent when the side has no
  // row with a numeric price.
  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;

  // Updates applied since creation, removals of absent positions included.
  std::uint64_t update_count() const { return update_count_; }
  const std::string& symbol() const { return symbol_; }

  // Rows stored on one side, NaN-priced ones included.
  std::size_t row_count(Side side) const { return rows(side).size(); }
  // The row at a position, or nullptr. The pointer is valid until the next apply.
  const BookEntry* find(Side side, std::int32_t position) const;

 private:
  using Rows = std::unordered_map<std::int32_t, BookEntry>;

  // Scratch for levels(): an open-addressing table from grouping key to level, the levels met, and the rows of
  // each level chained in the order met. Contents are meaningful only during one levels() call.
  struct KeySlot {
    std::int64_t key = 0;
    std::uint32_t level = 0;
    std::uint32_t generation = 0;  // the slot is in use only when this equals generation_
  };
  struct LevelBuild {
    std::int64_t key = 0;
    double price = 0;
    std::int64_t total_size = 0;
    std::uint32_t first_row = 0;
    std::uint32_t last_row = 0;
    std::uint32_t row_count = 0;
  };
  struct RowLink {
    const BookEntry* entry = nullptr;
    std::uint32_t next = 0;
  };

  Rows& rows(Side side) { return side == Side::Bid ? bids_ : asks_; }
  const Rows& rows(Side side) const { return side == Side::Bid ? bids_ : asks_; }
  void group_rows(const Rows& rows);
  std::uint32_t level_for_key(std::int64_t key);

  std::string symbol_;
  Rows bids_;
  Rows asks_;
  std::uint64_t update_count_ = 0;

  std::vector<KeySlot> slots_;
  std::uint32_t generation_ = 0;
  std::vector<LevelBuild> level_builds_;
  std::vector<RowLink> row_links_;
  std::vector<std::pair<std::int64_t, std::uint32_t>> ranking_;  // (key, index into level_builds_)
};

}  // namespace lv::book
