// The made-up market of one symbol as the relay simulator plays it: a seeded, deterministic source of relay
// messages (snapshot, contract info, depth changes, trades, volume, depth status, LULD) and the book they describe.
#pragma once

#include "relay/messages.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <string_view>

namespace lv::relay_sim {

struct BookRow {
  std::string exchange;
  double price = 0;
  std::int64_t size = 0;
  std::uint64_t seq = 0;  // the message that last wrote this row (0 where only the market is known, not the feed)
  friend bool operator==(const BookRow&, const BookRow&) = default;
};

// Rows keyed by position, as the depth messages address them; a client that applies every message it was sent,
// in order, holds exactly these rows.
struct SimBook {
  std::map<std::int32_t, BookRow> bids;
  std::map<std::int32_t, BookRow> asks;
  friend bool operator==(const SimBook&, const SimBook&) = default;
};

struct MarketOptions {
  std::uint64_t seed = 1;
  std::int32_t rows = 15;                   // rows per side in the opening book (positions 0 .. rows-1)
  std::uint32_t clock_ms_per_message = 20;  // how far the simulated trade clock moves per message
};

// A plausible long name, industry and category, derived from the symbol alone (not the seed).
relay::ContractInfo contract_info_for(std::string_view symbol);

// Not thread-safe: one owner drives it.
class Market {
 public:
  Market(std::string symbol, MarketOptions options);

  const std::string& symbol() const { return symbol_; }

  // The whole current book as one snapshot message (bids then asks, each by position).
  relay::Snapshot snapshot() const;

  // The next live message; the book moves with every depth message it returns. Prices stay on a cent grid, a
  // side's prices never improve with a deeper position, and the best bid stays below the best ask.
  relay::Message next();

  // From now on a LULD band comes soon and then every few hundred messages.
  void enable_luld();

  SimBook book() const;

 private:
  struct Row {
    std::string exchange;
    std::int64_t cents = 0;
    std::int64_t size = 0;
  };
  using Side = std::map<std::int32_t, Row>;  // 0 bids, 1 asks

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::int64_t random_size();
  const char* random_exchange();
  std::string clock_text() const;
  relay::Depth depth(int side, std::int32_t position, std::int32_t operation, const Row& row) const;
  // Cent bounds for a row at position on side, given the rows around it (the row itself left out).
  bool price_bounds(int side, std::int32_t position, std::int64_t& lo, std::int64_t& hi) const;
  std::int64_t best(int side) const;  // best price in cents, or 0 when the side is empty

  bool try_size_change(relay::Message& out);
  bool try_price_move(relay::Message& out);
  bool try_delete(relay::Message& out);
  bool try_insert(relay::Message& out);
  relay::Message trade();
  relay::Message volume() const;
  relay::Message luld() const;
  relay::Message depth_status();

  std::string symbol_;
  MarketOptions options_;
  std::mt19937_64 rng_;
  Side sides_[2];
  std::int64_t last_cents_ = 0;  // last trade price: the reference when a side runs empty and for LULD
  double total_volume_ = 0;
  double notional_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t clock_ms_ = 0;
  bool luld_ = false;
  std::uint64_t next_luld_ = 0;
  std::uint64_t next_status_ = 20;
  unsigned status_turn_ = 0;
  // What a trade leaves behind, played before anything else: the change of the row it hit, then the volume.
  // The hit row changes only when its message is played, so the book always matches the messages returned.
  struct FollowUp {
    bool volume = false;
    int side = 0;
    std::int32_t position = 0;
    std::int64_t traded = 0;
  };
  std::deque<FollowUp> follow_ups_;
  relay::Message hit(const FollowUp& f);
};

}  // namespace lv::relay_sim
