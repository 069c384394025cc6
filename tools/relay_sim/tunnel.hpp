// The relay simulator's tunnel side: QUIC connections that chose ALPN "orvane-tunnel" authenticate on their
// control stream, then each further bidirectional stream names a service and is joined to that service's TCP
// backend on loopback, bytes copied unchanged both ways. Faults: refused auth, refused services, closing.
#pragma once

#include "relay_sim/simulator.hpp"
#include "runtime/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lv::relay_sim {

inline constexpr std::string_view tunnel_alpn = "orvane-tunnel";

struct TunnelConfig {
  std::vector<std::string> api_keys;  // accepted keys; never logged
  bool refuse_auth = false;
  std::map<std::string, boost::asio::ip::tcp::endpoint> services;  // backends, loopback only
  std::set<std::string> refused_services;  // answered with an error line although configured
  // Closes each tunnel connection this long after its auth was accepted (code 0x12, streams die with it).
  std::optional<std::chrono::milliseconds> close_after;
};

// "NAME=IP:PORT" (IPv6 in brackets) or "NAME=localhost:PORT"; the address must be loopback.
Result<std::pair<std::string, boost::asio::ip::tcp::endpoint>> parse_service(std::string_view text);

// Connections served so far, and streams joined to a backend.
struct TunnelCounters {
  std::uint64_t connections = 0, joined = 0, refused = 0;
};

class TunnelService final : public QuicService {
 public:
  TunnelService(rt::Executor ex, TunnelConfig config);
  boost::asio::awaitable<void> serve(quic::Connection connection, std::uint64_t client_id) override;
  TunnelCounters counters() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace lv::relay_sim
