// A stand-in for the broker's gateway on loopback: speaks the socket API from the server side (handshake, client
// ids in use, depth in both forms, tick-by-tick trades, market data ticks, contract details, notices and errors),
// follows a scripted scenario and/or plays a plausible live market, and records what clients ask and cancel.
#pragma once

#include "fake_gateway/scenario.hpp"
#include "runtime/task.hpp"
#include "tws/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lv::fake_gateway {

// What a client did, in order of arrival. kind: "connected", "refused" (326), "request", "cancel", "closed".
// what: for requests and cancels, the request kind's name (request.hpp): "mkt_depth", "tick_by_tick", "mkt_data",
// "contract_data", "current_time", "ids".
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
