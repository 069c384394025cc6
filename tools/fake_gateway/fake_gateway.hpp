// A stand-in for the broker's gateway on loopback: speaks the socket API from the server side (handshake, client
// ids in use, depth in both forms, tick-by-tick trades, market data ticks, contract details, notices and errors),
// follows a scripted scenario and/or plays a plausible live market, and records what clients ask and cancel.
#pragma once

#include "runtime/task.hpp"
#include "tws/result.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// What a client did, in order of arrival. kind: "connected", "refused" (326), "request", "cancel", "closed".
// what: for requests and cancels "mkt_depth", "tick_by_tick", "mkt_data", "contract_data", "current_time".
struct Event {
  std::string kind;
  std::int32_t client_id = -1;
  std::int32_t req_id = -1;
  std::string what;
  std::string symbol;
  std::string to_json() const;
};

class FakeGateway {
 public:
  FakeGateway(rt::Executor ex, Scenario scenario);
  ~FakeGateway();  // stop(); must not run on a thread of the runtime
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Binds "ip:port" (loopback; port 0 = any) and starts accepting. Returns the bound "ip:port".
  tws::Result<std::string> listen(const std::string& address);
  std::uint16_t port() const;

  // Called for every event, on a runtime thread, after it is recorded.
  void on_event(std::function<void(const Event&)> fn);
  std::vector<Event> events() const;
  std::size_t count(const std::string& kind, const std::string& what = {}) const;

  // Closes the listener and every connection and waits for their tasks. Idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace lv::fake_gateway
