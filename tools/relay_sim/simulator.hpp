// The relay simulator in-process: loopback listeners whose connections are routed to services by ALPN
// ("orvane-l2" built in), one independent market feed per client, the clients' books for inspection, the ready
// line.
#pragma once

#include "quic/quic.hpp"
#include "relay_sim/feed.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv::relay_sim {

inline constexpr std::string_view l2_alpn = "orvane-l2";

// The WebSocket side's own notices: {"type":"Ping"}, a WebSocket ping frame and, once, a Status notice every
// interval; the two odd notices once, after the first ping.
struct WsOptions {
  std::chrono::milliseconds notice_interval{5000};
  bool lowercase_ping = false;  // {"type":"ping"}
  bool non_json_text = false;   // a text frame that is not JSON
};

struct SimConfig {
  std::vector<std::string> api_keys;  // accepted keys; never logged
  FeedOptions feed;
  double rate = 50;    // messages per second per client
  bool blast = false;  // as fast as each connection takes them; rate is ignored
  // After a message on a stream, the next send waits this long: the client serves datagrams before streams, so
  // without the pause a datagram numbered later could be applied before the stream's message (snapshot first).
  std::chrono::milliseconds settle{50};
  std::size_t max_datagram = 1100;  // larger messages go on a stream (so does one above the path's limit)
  std::chrono::milliseconds close_delay{200};  // between the last words (refusal, last message) and the close
  WsOptions ws;
};

struct ClientCounters {
  std::uint64_t messages = 0;  // numbered messages handed to the transport, dropped datagrams included
  std::uint64_t datagrams = 0, streams = 0, dropped_datagrams = 0, malformed = 0, oversized = 0;
  friend bool operator==(const ClientCounters&, const ClientCounters&) = default;
};

// A copy of one client's state at one moment.
struct ClientView {
  std::uint64_t id = 0;   // 1, 2, ... in order of connection
  std::string transport;  // "quic", "ws" or "wss"
  std::string remote;     // ip:port
  bool authenticated = false;
  bool connected = true;
  std::string symbol;  // empty before the first subscribe
  bool luld = false;
  std::uint64_t last_seq = 0;
  SimBook book;  // what the client holds if it applied everything it was sent
  ClientCounters counters;
  std::uint64_t trades = 0;                         // trade messages sent
  std::optional<std::pair<double, double>> volume;  // the last volume message's total and VWAP
};

// {"client":1,"symbol":"ABAT","seq":40,"bids":[{"position":0,"exchange":"NSDQ","price":187.5,"size":300,"seq":37},
// ...],"asks":[...],"trades":12,"volume":{"total":5400,"vwap":187.41}}, rows by position; a row's seq names the
// message that last wrote it; volume is null before the first volume message.
std::string book_json(const ClientView& client);

// Where the certificate files are; ca may be empty when it is not known.
struct TlsFiles {
  std::string cert, key, ca;
};

// A fresh CA and a server certificate for localhost, 127.0.0.1 and ::1 in a private temporary directory that
// goes away with the object.
class GeneratedTls {
 public:
  static quic::Result<GeneratedTls> create();
  GeneratedTls(GeneratedTls&& o) noexcept;
  GeneratedTls& operator=(GeneratedTls&&) = delete;
  ~GeneratedTls();
  const TlsFiles& files() const { return files_; }

 private:
  GeneratedTls() = default;
  std::filesystem::path dir_;
  TlsFiles files_;
};

// One kind of QUIC connection, chosen by the ALPN the client negotiated.
class QuicService {
 public:
  virtual ~QuicService() = default;
  // Serves one connection until it ends; runs on its own strand and is cancelled when the simulator stops.
  // client_id numbers every connection the simulator accepted, whatever its service.
  virtual boost::asio::awaitable<void> serve(quic::Connection connection, std::uint64_t client_id) = 0;
};

class Simulator {
 public:
  Simulator(rt::Executor ex, SimConfig config);
  ~Simulator();  // stop()
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Services by ALPN. "orvane-l2" is registered from the start; others (the tunnel) must be added before
  // start_quic(), since the listener offers exactly the registered names.
  void add_quic_service(std::string alpn, std::shared_ptr<QuicService> service);

  // Listens on a loopback address (any other is refused). Returns the bound address.
  quic::Result<quic::udp::endpoint> start_quic(quic::udp::endpoint local, const TlsFiles& tls);

  // A WebSocket listener at /api/ws/l2 on a loopback address, TLS with tls's certificate when given; adds "ws" or
  // "wss" (the full URL) to the ready line. Returns the bound address.
  quic::Result<boost::asio::ip::tcp::endpoint> start_ws(boost::asio::ip::tcp::endpoint local,
                                                        const TlsFiles* tls = nullptr);

  // Ready-line members in the order added; start_quic adds "quic", other listeners add theirs ("ws", "wss").
  void add_ready_member(std::string key, std::string value);
  // One JSON object: the members above, then "ca" when a CA file is known.
  std::string ready_line() const;

  std::vector<ClientView> clients() const;  // every live client and the most recent finished ones
  std::optional<ClientView> client(std::uint64_t id) const;

  // Receives a book_json line for each message marked by FeedOptions::dump_book_after; runs on a runtime thread.
  void on_book_dump(std::function<void(const std::string&)> sink);

  // Closes the listeners and every connection and waits for every task. Idempotent; never on a runtime thread.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace lv::relay_sim
