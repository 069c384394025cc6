// What the fake gateway plays: scripted steps per stream, refusals, client ids in use, the version range it
// accepts, and whether a made-up live market follows the scripts. Parsed from a JSON document, or filled in by a
// test directly.
#pragma once

#include "tws/result.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lv::fake_gateway {

// One scripted action on a stream, played in order after the request arrives. Fields hold the values to send as
// text, so malformed values can be scripted too. Kinds: "depth" (position, operation, side, price, size),
// "l2" (position, market maker, operation, side, price, size), "trade" (time, price, size, exchange),
// "tick_price" (type, price, size), "tick_size" (type, size), "tick_string" (type, text), "tick_generic"
// (type, value), "notice" / "error" (code, text), "raw" (whole frame: fields, "{req}" is the request id),
// "sleep_ms" (count), "close" (drop the connection).
struct Step {
  std::string kind;
  std::vector<std::string> fields;
};

struct ContractRecord {
  std::string long_name, industry, category;
};

struct Scenario {
  int max_version = 200;
  int min_version = 164;                       // below: the connection is closed without a reply
  std::set<std::int32_t> ids_in_use;           // answered with error 326, then closed
  bool close_on_handshake = false;             // every connection is closed right after the client's hello
  bool live = true;                            // after the scripts, play a random-walk market
  std::map<std::string, std::int32_t> refuse;  // "depth", "trades", "market_data", "contract" -> error code
  std::vector<Step> depth, trades, market_data;
  // Per symbol. A symbol missing here gets a made-up record when live, else error 200.
  std::map<std::string, std::vector<ContractRecord>> contracts;
  std::uint64_t blast_depth = 0;  // depth updates sent back to back after a depth request (benchmarks)
};

// Parses the scenario JSON document (keys as the members above); an error names the offending key.
tws::Result<Scenario> parse_scenario(const std::string& json_text);

}  // namespace lv::fake_gateway
