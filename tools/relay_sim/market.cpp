/*
 * Simulates one symbol's order book as a seeded, deterministic stream of relay messages. The
 * constructor draws an opening book from a generator seeded by the options seed mixed with a hash
 * of the symbol. next() then picks each message: first any queued trade follow-ups, then scheduled
 * LULD bands and depth-status lines, and otherwise a weighted random trade or depth change. Depth
 * changes get their prices from price_bounds, which keeps each side ordered by position and bids
 * under asks. sides_ changes only as its message is returned, so snapshot() and book() match the
 * messages so far.
 */
#include "relay_sim/market.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

namespace lv::relay_sim {

namespace {

// Rows and trades draw from these names, and depth_status cycles through them in order;
// exchange_count follows the array length.
const char* const exchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE", "MEMX", "BYX", "EDGA", "PSX"};
constexpr std::size_t exchange_count = std::size(exchanges);

// FNV-1a: stable across runs and platforms, unlike std::hash.
std::uint64_t text_hash(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A deterministic 64-bit bit mixer, applied to the symbol hash before its bits pick table entries,
// and used to build the generator seed.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Book prices are kept as integer cents and converted only when a message is built: 12345 gives
// 123.45.
double to_price(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

// Side 0 is bids and any other value is asks, matching the index into sides_.
constexpr const char* side_text(int side) { return side == 0 ? "bid" : "ask"; }

}  // namespace

// Depends only on the symbol, so every run and every seed give the same info for it. The sector
// comes from h % 10 and the suffix from the bits above 16, so the two picks use different bits.
relay::ContractInfo contract_info_for(std::string_view symbol) {
  struct Sector {
    const char* industry;
    const char* category;
  };
  static const Sector sectors[] = {
      {"Technology", "Semiconductors"},
      {"Technology", "Software - Infrastructure"},
      {"Healthcare", "Biotechnology"},
      {"Healthcare", "Medical Devices"},
      {"Energy", "Renewable Utilities"},
      {"Financial Services", "Regional Banks"},
      {"Industrials", "Specialty Industrial Machinery"},
      {"Consumer Cyclical", "Auto Parts"},
      {"Basic Materials", "Other Industrial Metals & Mining"},
      {"Communication Services", "Telecom Services"},
  };
  static const char* const suffixes[] = {"Holdings Inc",   "Technologies Corp", "Group Inc",     "Systems Ltd",
                                         "Industries Inc", "Sciences Inc",      "Resources Corp"};
  auto h = mix(text_hash(symbol));
  std::string name;
  // Title-cases byte by byte, so "aapl" becomes "Aapl".
  for (std::size_t i = 0; i < symbol.size(); ++i) {
    auto c = static_cast<unsigned char>(symbol[i]);
    name += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  if (name.empty()) name = "Unnamed";
  const auto& sector = sectors[h % std::size(sectors)];
  relay::ContractInfo info;
  info.symbol = std::string(symbol);
  info.long_name = name + " " + suffixes[(h >> 16) % std::size(suffixes)];
  info.industry = sector.industry;
  info.category = sector.category;
  return info;
}

// rng_ reads symbol_, which is declared and therefore initialized before it. The same seed and
// symbol replay the same messages, and two symbols sharing a seed still get different books.
Market::Market(std::string symbol, MarketOptions options)
    : symbol_(std::move(symbol)), options_(options), rng_(mix(options.seed ^ mix(text_hash(symbol_)))) {
  // rows sizes the opening book, the hole scan in try_insert and the floor in try_delete.
  options_.rows = std::clamp<std::int32_t>(options_.rows, 1, 500);
  auto start = static_cast<std::int64_t>(500 + below(30000));  // $5 to $305
  last_cents_ = start;
  // A spread of 1 to 3 cents: bids start at start and asks at start + spread, so the book opens
  // uncrossed.
  auto spread = static_cast<std::int64_t>(1 + below(3));
  for (int side = 0; side < 2; ++side) {
    // Rows share a price level with up to two others (different exchanges), then the price steps away.
    std::int64_t cents = side == 0 ? start : start + spread;
    std::int64_t step = side == 0 ? -1 : 1;
    int at_level = 0;
    std::set<std::string> used;
    for (std::int32_t p = 0; p < options_.rows; ++p) {
      // Before each row but the first, a 55% roll decides whether to stay on a level that holds
      // fewer than 3 rows. Otherwise bids step down and asks step up by 1 or 2 cents, never below
      // 1 cent.
      if (p > 0 && !(at_level < 3 && chance(55))) {
        cents = std::max<std::int64_t>(1, cents + step * static_cast<std::int64_t>(1 + below(2)));
        at_level = 0;
        used.clear();
      }
      const char* exchange = random_exchange();
      // Up to 8 redraws avoid repeating an exchange within a level; after that a duplicate is
      // kept.
      for (int tries = 0; tries < 8 && used.count(exchange); ++tries) exchange = random_exchange();
      used.insert(exchange);
      sides_[side][p] = Row{exchange, cents, random_size()};
      ++at_level;
    }
  }
  // Opening volume is 200,000 to 3,199,999 shares, priced within 20 cents of the start, so the
  // first VWAP sits near the opening price.
  total_volume_ = static_cast<double>(200'000 + below(3'000'000));
  notional_ = total_volume_ * to_price(start + static_cast<std::int64_t>(below(41)) - 20);
}

// 12% odd lots of 1 to 99 shares, otherwise round lots of 100 to 3000.
std::int64_t Market::random_size() {
  if (chance(12)) return static_cast<std::int64_t>(1 + below(99));  // odd lot
  return 100 * static_cast<std::int64_t>(1 + below(30));
}

const char* Market::random_exchange() { return exchanges[below(exchange_count)]; }

std::string Market::clock_text() const {
  // 09:30:00 is 34,200,000 ms after midnight, and the total wraps at 24 hours. For example, 1,000
  // messages at 20 ms give 09:30:20.
  auto ms = (34'200'000 + clock_ms_) % 86'400'000;  // from 09:30:00
  auto s = ms / 1000;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// Each side comes out in position order because sides_ is a map keyed by position.
relay::Snapshot Market::snapshot() const {
  relay::Snapshot snap;
  snap.symbol = symbol_;
  for (int side = 0; side < 2; ++side) {
    auto& out = side == 0 ? snap.bids : snap.asks;
    for (const auto& [position, row] : sides_[side])
      out.push_back(relay::SnapshotEntry{position, side_text(side), to_price(row.cents), row.size, row.exchange});
  }
  return snap;
}

// Holds the same rows as snapshot(), but keyed by position and with seq left at 0.
SimBook Market::book() const {
  SimBook b;
  for (int side = 0; side < 2; ++side) {
    auto& out = side == 0 ? b.bids : b.asks;
    for (const auto& [position, row] : sides_[side])
      out[position] = BookRow{row.exchange, to_price(row.cents), row.size};
  }
  return b;
}

// Repeat calls do nothing. The first band goes out on the next call to next() that has no trade
// follow-ups pending, because next_luld_ is one past produced_.
void Market::enable_luld() {
  if (luld_) return;
  luld_ = true;
  next_luld_ = produced_ + 1;
}

// Scans every row: the highest price on side 0, the lowest otherwise. It returns 0 on an empty
// side, which callers read as no price.
std::int64_t Market::best(int side) const {
  const auto& rows = sides_[side];
  if (rows.empty()) return 0;
  std::int64_t b = rows.begin()->second.cents;
  for (const auto& [position, row] : rows) b = side == 0 ? std::max(b, row.cents) : std::min(b, row.cents);
  return b;
}

// lower_bound finds the row at or after position, so before is the nearest shallower row whether
// or not position is occupied. upper_bound skips the row itself to reach the nearest deeper one. A
// row may be no better than before and no worse than deeper, and must not cross the other side.
// With no deeper row, the range is left 4 cents wide.
bool Market::price_bounds(int side, std::int32_t position, std::int64_t& lo, std::int64_t& hi) const {
  const auto& rows = sides_[side];
  auto after = rows.upper_bound(position);  // the next deeper row
  auto at = rows.lower_bound(position);
  const Row* before = at == rows.begin() ? nullptr : &std::prev(at)->second;  // the next better row
  const Row* deeper = after == rows.end() ? nullptr : &after->second;
  if (side == 0) {
    // With no asks, the cap is 3 cents above the higher of the best bid and the last trade.
    // Example: best ask 1005, shallower bid 1002 and deeper bid 1000 give hi 1002 and lo 1000.
    std::int64_t ceiling =
        sides_[1].empty() ? std::max(best(0), last_cents_) + 3 : best(1) - 1;  // stay below the best ask
    hi = before ? std::min(before->cents, ceiling) : ceiling;
    lo = std::max<std::int64_t>(1, deeper ? deeper->cents : hi - 4);
  } else {
    // With no bids, asks may fall to 3 cents under the lower of the best ask and the last trade,
    // or under the last trade alone if asks are empty too, but not below 1 cent.
    std::int64_t floor = sides_[0].empty()
                             ? std::max<std::int64_t>(1, std::min(best(1) ? best(1) : last_cents_, last_cents_) - 3)
                             : best(0) + 1;  // stay above the best bid
    lo = before ? std::max(before->cents, floor) : floor;
    hi = deeper ? deeper->cents : lo + 4;
  }
  // Callers make no change when the range is empty.
  return lo <= hi;
}

// Operations as used here: 0 insert, 1 update, 2 delete.
relay::Depth Market::depth(int side, std::int32_t position, std::int32_t operation, const Row& row) const {
  return relay::Depth{symbol_, position, operation, side_text(side), to_price(row.cents), row.size, row.exchange};
}

// Swaps to the other side when the drawn one is empty. Otherwise the size moves by -300 to +300 in
// steps of 100, with a floor of 100. An unchanged result gets 100 added, so every update changes
// the size. Example: 200 with a draw of -3 gives max(100, -100) = 100.
bool Market::try_size_change(relay::Message& out) {
  int side = static_cast<int>(below(2));
  if (sides_[side].empty()) side = 1 - side;
  auto& rows = sides_[side];
  if (rows.empty()) return false;
  auto it = std::next(rows.begin(), static_cast<std::ptrdiff_t>(below(rows.size())));
  auto& row = it->second;
  std::int64_t size = chance(10)
                          ? static_cast<std::int64_t>(1 + below(99))
                          : std::max<std::int64_t>(100, row.size + 100 * (static_cast<std::int64_t>(below(7)) - 3));
  if (size == row.size) size += 100;
  row.size = size;
  out = depth(side, it->first, 1, row);
  return true;
}

// The row keeps its position and moves one cent: first in the drawn direction, then the opposite
// one if the first leaves [lo, hi]. If neither fits, no message is made. An empty drawn side is
// not swapped.
bool Market::try_price_move(relay::Message& out) {
  int side = static_cast<int>(below(2));
  auto& rows = sides_[side];
  if (rows.empty()) return false;
  auto it = std::next(rows.begin(), static_cast<std::ptrdiff_t>(below(rows.size())));
  std::int64_t lo = 0, hi = 0;
  if (!price_bounds(side, it->first, lo, hi)) return false;
  std::int64_t step = chance(50) ? 1 : -1;
  std::int64_t cents = it->second.cents + step;
  if (cents < lo || cents > hi) cents = it->second.cents - step;
  if (cents < lo || cents > hi || cents < 1) return false;
  it->second.cents = cents;
  out = depth(side, it->first, 1, it->second);
  return true;
}

// Only a side holding more than half the configured rows (at least one row) loses a row. The
// message is built before the erase because it reads the row.
bool Market::try_delete(relay::Message& out) {
  const std::size_t keep = static_cast<std::size_t>(std::max(1, options_.rows / 2));
  int side = static_cast<int>(below(2));
  if (sides_[side].size() <= keep) side = 1 - side;
  auto& rows = sides_[side];
  if (rows.size() <= keep) return false;
  auto it = std::next(rows.begin(), static_cast<std::ptrdiff_t>(below(rows.size())));
  out = depth(side, it->first, 2, it->second);
  rows.erase(it);
  return true;
}

// Tries the drawn side, then the other. A side moves on if it is full or if the chosen hole has an
// empty price range. Every key ever set lies in 0..rows-1, so a side with fewer than rows entries
// always has a hole.
bool Market::try_insert(relay::Message& out) {
  int side = static_cast<int>(below(2));
  for (int attempt = 0; attempt < 2; ++attempt, side = 1 - side) {
    auto& rows = sides_[side];
    if (rows.size() >= static_cast<std::size_t>(options_.rows)) continue;
    std::vector<std::int32_t> holes;
    for (std::int32_t p = 0; p < options_.rows; ++p)
      if (!rows.count(p)) holes.push_back(p);
    auto position = holes[below(holes.size())];
    std::int64_t lo = 0, hi = 0;
    if (!price_bounds(side, position, lo, hi)) continue;
    // below(hi - lo + 1) spans lo..hi inclusive: lo 1000 and hi 1002 pick 1000, 1001 or 1002.
    Row row{random_exchange(), lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1))),
            random_size()};
    out = depth(side, position, 0, row);
    rows[position] = std::move(row);
    return true;
  }
  return false;
}

// Prints at the best price of the drawn side, capped at the size of the shallowest row at that
// price. That row is not changed here but queued as a follow-up, followed by a volume message. If
// the side is empty, the trade prints at the last price on a random exchange, and only the volume
// follows.
relay::Message Market::trade() {
  int side = static_cast<int>(below(2));  // 0: a sell hits the best bid, 1: a buy lifts the best ask
  auto& rows = sides_[side];
  relay::Trade t;
  t.symbol = symbol_;
  t.time = clock_text();
  std::int64_t size =
      chance(20) ? static_cast<std::int64_t>(1 + below(99)) : 100 * static_cast<std::int64_t>(1 + below(5));
  std::int64_t cents = last_cents_;
  if (rows.empty()) {
    t.exchange = random_exchange();
  } else {
    auto b = best(side);
    // Map order makes this the shallowest position carrying the best price.
    auto it = std::find_if(rows.begin(), rows.end(), [b](const auto& r) { return r.second.cents == b; });
    size = std::min(size, it->second.size);
    cents = it->second.cents;
    t.exchange = it->second.exchange;
    follow_ups_.push_back(FollowUp{false, side, it->first, size});
  }
  follow_ups_.push_back(FollowUp{true});
  t.price = to_price(cents);
  t.size = size;
  // last_cents_ feeds later LULD bands and empty-side bounds; the totals feed the queued volume
  // message.
  last_cents_ = cents;
  total_volume_ += static_cast<double>(size);
  notional_ += to_price(cents) * static_cast<double>(size);
  return t;
}

// A trade that leaves size behind becomes an update. One that takes the whole row becomes a
// delete, which carries the row as copied before the erase.
relay::Message Market::hit(const FollowUp& f) {
  auto& rows = sides_[f.side];
  auto it = rows.find(f.position);
  if (it == rows.end()) return volume();  // cannot happen: nothing runs between a trade and its follow-ups
  Row row = it->second;
  if (row.size > f.traded) {
    it->second.size -= f.traded;
    return depth(f.side, f.position, 1, it->second);
  }
  rows.erase(it);
  return depth(f.side, f.position, 2, row);
}

relay::Message Market::volume() const {
  // Rounded to 4 decimals: a notional of 1,234,567.891 over 100,000 shares gives 12.3457.
  double vwap = total_volume_ > 0 ? std::round(notional_ / total_volume_ * 10000.0) / 10000.0 : 0;
  return relay::RtVolume{symbol_, total_volume_, vwap};
}

relay::Message Market::luld() const {
  // The band is 5% either side of the last trade, 20% below $3.
  std::int64_t percent = last_cents_ >= 300 ? 5 : 20;
  // Last trade 1000 cents gives 1050 and 950; 250 cents gives 300 and 200. Down never goes below 1
  // cent.
  auto up = static_cast<std::int64_t>(std::llround(static_cast<double>(last_cents_ * (100 + percent)) / 100.0));
  auto down = static_cast<std::int64_t>(std::llround(static_cast<double>(last_cents_ * (100 - percent)) / 100.0));
  return relay::Luld{symbol_, to_price(up), to_price(std::max<std::int64_t>(1, down)), std::nullopt};
}

// Cycles through three texts. The first counts the distinct exchanges in the book; the next two
// report a delay and then a restore for the same exchange. The exchange advances every third turn,
// so turns 4 and 5 name the second exchange.
relay::Message Market::depth_status() {
  auto turn = status_turn_++;
  const char* exchange = exchanges[(turn / 3) % exchange_count];
  std::string text;
  switch (turn % 3) {
    case 0: {
      std::set<std::string> venues;
      for (const auto& side : sides_)
        for (const auto& [position, row] : side) venues.insert(row.exchange);
      text = fmt::format("Market depth for {} is live on {} exchanges", symbol_, venues.size());
      break;
    }
    case 1:
      text = fmt::format("{} depth feed delayed; its rows may be stale", exchange);
      break;
    default:
      text = fmt::format("{} depth feed restored", exchange);
      break;
  }
  return relay::DepthStatus{symbol_, std::move(text)};
}

// Each call advances produced_ and the clock, even when it only plays a follow-up. The roll sends
// 0-14 to trade, 15-54 to a size change, 55-66 to a price move, 67-79 to a delete and 80-99 to an
// insert. A failed change falls back to an insert, then a size change, then a trade, so every call
// returns a message.
relay::Message Market::next() {
  ++produced_;
  clock_ms_ += options_.clock_ms_per_message;
  if (!follow_ups_.empty()) {
    auto f = follow_ups_.front();
    follow_ups_.pop_front();
    return f.volume ? volume() : hit(f);
  }
  if (luld_ && produced_ >= next_luld_) {
    // Bands come every 300 messages; one that falls due during follow-ups goes out right after
    // them. Status lines start at message 20 and then come every 250.
    next_luld_ = produced_ + 300;
    return luld();
  }
  if (produced_ >= next_status_) {
    next_status_ = produced_ + 250;
    return depth_status();
  }
  auto roll = below(100);
  if (roll < 15) return trade();
  relay::Message m;
  bool done = roll < 55   ? try_size_change(m)
              : roll < 67 ? try_price_move(m)
              : roll < 80 ? try_delete(m)
                          : try_insert(m);
  if (done || try_insert(m) || try_size_change(m)) return m;
  return trade();
}

}  // namespace lv::relay_sim
