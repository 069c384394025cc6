// Market events: the records every feed produces and the display side consumes. Plain values; the queues that
// carry them belong to the feed module (feed/outputs.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lv::book {

enum class Side : std::uint8_t { Bid, Ask };
enum class BookOperation : std::uint8_t { Insert, Update, Delete };

// Every feed maps its operation code the same way: 0 Insert, 2 Delete, anything else Update.
constexpr BookOperation operation_from_code(std::int64_t code) {
  return code == 0 ? BookOperation::Insert : code == 2 ? BookOperation::Delete : BookOperation::Update;
}

// One change to one row of the book. position is a key on its side, not an index.
struct BookUpdate {
  std::int32_t position = 0;
  std::string market_maker;  // empty: a plain top-of-book row
  Side side = Side::Bid;
  BookOperation operation = BookOperation::Insert;
  double price = 0;
  std::int64_t size = 0;
  // When the message that carried the change arrived (steady clock, ns), for the delay to the publish that shows
  // it; 0 when unknown. Not part of what the change is, so equality leaves it out.
  std::int64_t arrival_ns = 0;
  friend bool operator==(const BookUpdate& a, const BookUpdate& b) {
    return a.position == b.position && a.market_maker == b.market_maker && a.side == b.side &&
           a.operation == b.operation && a.price == b.price && a.size == b.size;
  }
};

// One print for the Time & Sales tape; time is shown as the feed wrote it.
struct TradeTick {
  std::string time;
  std::string exchange;
  double price = 0;
  std::int64_t size = 0;
  friend bool operator==(const TradeTick&, const TradeTick&) = default;
};

// The day's volume and VWAP; a value of 0 or less means "no new value" for that field.
struct VolumeUpdate {
  double total_volume = 0;
  double vwap = 0;
  friend bool operator==(const VolumeUpdate&, const VolumeUpdate&) = default;
};

struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;
  friend bool operator==(const CompanyInfo&, const CompanyInfo&) = default;
};

struct LuldBand {
  double limit_up = 0;
  double limit_down = 0;
  friend bool operator==(const LuldBand&, const LuldBand&) = default;
};

// The company-information queue carries an absent record when a lookup found nothing.
using CompanyInfoMessage = std::optional<CompanyInfo>;

}  // namespace lv::book
