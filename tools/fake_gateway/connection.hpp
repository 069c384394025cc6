// The records the session and the streams share: the gateway's state (listener, connections, event log) and one
// client connection. session.cpp runs them; a stream only reads the scenario, the negotiated version and the
// connection's market, and sends frames on the connection's queue.
#pragma once

#include "fake_gateway/fake_gateway.hpp"
#include "fake_gateway/market.hpp"
#include "fake_gateway/request.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tws/wire.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lv::fake_gateway {

struct Conn;

struct FakeGateway::State : std::enable_shared_from_this<FakeGateway::State> {
  State(rt::Executor e, Scenario sc)
      : ex(std::move(e)), strand(boost::asio::make_strand(ex)), scenario(std::move(sc)) {}
  rt::Executor ex;
  rt::Executor strand;
  const Scenario scenario;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  rt::TaskHandle accept_task;

  mutable std::mutex mutex;
  std::vector<Event> events;
  std::function<void(const Event&)> listener;
  std::multiset<std::int32_t> connected_ids;
  std::vector<std::weak_ptr<Conn>> conns;
  bool stopped = false;

  // Appends to the log, then tells the listener outside the lock (it may ask for the log itself).
  void record(Event e);
};

using GatewayState = FakeGateway::State;

// One client connection. Every task of it runs on its strand, so its members need no lock.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<GatewayState> g, rt::Executor s)
      : gw(std::move(g)), strand(std::move(s)), socket(strand), market(std::random_device{}()) {}

  std::shared_ptr<GatewayState> gw;
  rt::Executor strand;
  boost::asio::ip::tcp::socket socket;
  tws::FrameReader frames;
  rt::Sender<std::string> out;
  int version = 0;
  std::int32_t client_id = -1;
  bool registered = false;
  std::map<std::int32_t, rt::TaskHandle> streams;
  rt::TaskHandle reader, writer;
  Market market;

  // A connection's event ("connected", "refused", "closed"), or one about a request or cancel of that kind.
  Event event(std::string kind) const { return Event{std::move(kind), client_id, -1, {}, {}}; }
  Event event(std::string kind, std::int32_t req, RequestKind what, std::string symbol = {}) const {
    return Event{std::move(kind), client_id, req, std::string(names(what).event), std::move(symbol)};
  }

  // An error or notice in the layout of the negotiated version, stamped with the wall clock.
  std::string error_frame(std::int64_t id, std::int32_t code, std::string_view text) const;

  // Closes at once; used by stop() and by the scripted "close" step.
  void hard_close();
};

// Wall-clock milliseconds since the Unix epoch, as the gateway stamps errors and trade reports.
std::int64_t now_ms();

}  // namespace lv::fake_gateway
