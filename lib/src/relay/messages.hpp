// The seven kinds of relay message, as decoded from an L2Envelope: each keeps its fields as received, and the
// variant's index is the kind's number on the wire ("type" 0 to 6).
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lv::relay {

struct Depth {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;  // 0 insert, 2 delete, anything else update
  std::string side;            // "bid" means bid; any other text ask
  double price = 0;
  std::int64_t size = 0;
  std::string exchange;  // empty when the relay left it out
  friend bool operator==(const Depth&, const Depth&) = default;
};

struct Trade {
  std::string symbol;
  std::string time;
  double price = 0;
  std::int64_t size = 0;
  std::string exchange;
  friend bool operator==(const Trade&, const Trade&) = default;
};

struct RtVolume {
  std::string symbol;
  double total_volume = 0;
  double vwap = 0;
  friend bool operator==(const RtVolume&, const RtVolume&) = default;
};

struct ContractInfo {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
  friend bool operator==(const ContractInfo&, const ContractInfo&) = default;
};

// One snapshot row: on the wire a map, or an array (position, side, price, size[, exchange]).
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0;
  std::int64_t size = 0;
  std::string exchange;
  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct Snapshot {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct DepthStatus {
  std::string symbol;
  std::string message;
  friend bool operator==(const DepthStatus&, const DepthStatus&) = default;
};

struct Luld {
  std::string symbol;
  double limit_up = 0;
  double limit_down = 0;
  std::optional<std::string> indicator;  // nil and absent both read as nullopt; never dispatched
  friend bool operator==(const Luld&, const Luld&) = default;
};

using Message = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld>;

// The wire names of the kinds, indexed like Message.
inline constexpr std::string_view kind_names[] = {"depth",    "trade",        "rt_volume", "contract_info",
                                                  "snapshot", "depth_status", "luld"};
static_assert(std::size(kind_names) == std::variant_size_v<Message>);

struct L2Envelope {
  std::uint64_t seq = 0;
  Message message;
  friend bool operator==(const L2Envelope&, const L2Envelope&) = default;
};

}  // namespace lv::relay
