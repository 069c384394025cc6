// Inside the relay simulator: what every transport side shares (configuration, the client records, the task
// group that stop() waits for, the book-dump sink). Not for use outside tools/relay_sim.
#pragma once

#include "relay_sim/pacer.hpp"
#include "relay_sim/simulator.hpp"

#include <atomic>
#include <deque>
#include <mutex>

namespace lv::relay_sim::detail {

// One client's feed and counters. The transport task changes it under mutex; clients() copies it under mutex.
struct ClientRecord {
  ClientRecord(std::uint64_t id, std::string transport, std::string remote, const FeedOptions& options)
      : id(id), transport(std::move(transport)), remote(std::move(remote)), feed(options) {}
  const std::uint64_t id;
  const std::string transport;
  const std::string remote;

  mutable std::mutex mutex;
  Feed feed;
  ClientCounters counters;
  bool authenticated = false;
  bool connected = true;
  bool luld = false;

  ClientView view() const;  // takes the lock
};

// A subscribe command for symbol, with its log lines; the caller holds client.mutex.
void subscribe_client(ClientRecord& client, const std::string& symbol);

// A transport's pace: how often to look, and how many items are due some time after sending began. The made-up
// market goes at the configured rate (Pacer); a replay at its recorded times, looked at every 5 ms.
class Pace {
 public:
  explicit Pace(const SimConfig& config) : pacer_(config.rate), replay_(config.feed.replay.has_value()) {}
  std::chrono::steady_clock::duration period() const;
  // Takes client.mutex only for a replay, whose feed knows what is due.
  std::uint64_t due(ClientRecord& client, std::chrono::duration<double> elapsed);

 private:
  Pacer pacer_;
  bool replay_;
};

// Live clients and the newest finished ones (older finished records are let go, so a long run stays bounded).
class ClientRegistry {
 public:
  std::shared_ptr<ClientRecord> add(std::uint64_t id, std::string transport, std::string remote,
                                    const FeedOptions& options);
  std::vector<ClientView> views() const;
  std::optional<ClientView> find(std::uint64_t id) const;

 private:
  static constexpr std::size_t kept_finished = 256;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<ClientRecord>> records_;
};

// Tasks stop() aborts and waits for. Thread-safe.
class TaskGroup {
 public:
  rt::TaskHandle spawn(rt::Executor ex, boost::asio::awaitable<void> body, std::string name);
  // Aborts every task, those spawned meanwhile included, and waits until all have ended. Not on a runtime thread.
  void stop_all();

 private:
  std::mutex mutex_;
  std::vector<rt::TaskHandle> tasks_;
  bool stopping_ = false;
};

struct Shared {
  Shared(rt::Executor ex, SimConfig cfg) : executor(std::move(ex)), config(std::move(cfg)) {}
  rt::Executor executor;
  const SimConfig config;
  ClientRegistry clients;
  TaskGroup tasks;
  std::atomic<std::uint64_t> next_client_id{1};

  void set_book_sink(std::function<void(const std::string&)> sink);
  void dump_book(const ClientView& client);

 private:
  std::mutex sink_mutex_;
  std::function<void(const std::string&)> book_sink_;
};

// The "orvane-l2" service over QUIC. shared outlives every connection it serves.
std::shared_ptr<QuicService> make_l2_quic_service(Shared* shared);

// The WebSocket listener (wss when tls is given) on a loopback address; its tasks join shared's task group.
quic::Result<boost::asio::ip::tcp::endpoint> start_ws_listener(Shared* shared, boost::asio::ip::tcp::endpoint local,
                                                               const TlsFiles* tls);
// ws://ip:port/api/ws/l2 or wss://...
std::string ws_url(bool tls, const boost::asio::ip::tcp::endpoint& bound);

}  // namespace lv::relay_sim::detail
