// The broker's socket API client: connects and completes the handshake, then one reader task routes every
// incoming message by request id to its subscription or request. Shared by reference count; the connection is
// shut down (pending cancels flushed first) when the last holder lets go.
#pragma once

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tws/messages.hpp"
#include "tws/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lv::tws {

struct ClientOptions {
  std::chrono::milliseconds handshake_timeout{10000};
  // How long a new subscription waits for an immediate refusal before it counts as active. A refusal arriving
  // later is delivered in the stream (an error with request_failed set, then the end).
  std::chrono::milliseconds refusal_window{1000};
  // How long the shutdown waits for queued requests (cancels) to be written before the socket is closed.
  std::chrono::milliseconds close_grace{2000};
  std::size_t stream_capacity = 1024;  // items buffered per subscription before the reader waits
};

// An informational message for a request (warning band 2100..2199 and advisories).
struct Notice {
  std::int32_t code = 0;
  std::string text;
  std::string render() const;
};
// An error the gateway reported for a request. request_failed: the gateway dropped the request; the stream ends.
struct StreamError {
  std::int32_t code = 0;
  std::string text;
  bool request_failed = false;
  std::string render() const;
};
// The stream is over: the request failed, the connection closed, or the subscription was released.
struct End {};

using Item = std::variant<Message, Notice, StreamError, End>;

namespace detail {
class Connection;
}

// One live request at the gateway. Releasing it (destruction) sends its cancel request exactly once, unless the
// gateway already ended it. next() is called by one coroutine at a time.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  std::int32_t request_id() const { return req_id_; }

  // The next item in the order the gateway sent them; End once the stream is over, and on every call after.
  boost::asio::awaitable<Item> next();

 private:
  friend class Client;
  Subscription(std::shared_ptr<detail::Connection> conn, std::int32_t req_id, rt::Receiver<Item> items,
               std::string cancel_frame);
  void release();

  std::shared_ptr<detail::Connection> conn_;
  std::int32_t req_id_ = 0;
  rt::Receiver<Item> items_;
  std::string cancel_frame_;  // empty for requests that have no cancel
  std::optional<Item> pending_;
  bool ended_ = false;
};

class Client {
 public:
  // address is "host:port". Opens TCP, sends the handshake, checks the negotiated version, sends START_API and
  // waits for the first valid order id. Errors: the socket's own text, "TWS error 326: ..." for a client id in
  // use, "... early eof ..." when the endpoint closes before the handshake finished; the last two also carry
  // the broker's side of the story in Failure::peer_text ("326: ..." and "early eof").
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> connect(rt::Executor ex, std::string address,
                                                                         std::int32_t client_id,
                                                                         ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  std::int32_t client_id() const;
  bool connected() const;

  boost::asio::awaitable<Result<Subscription>> market_depth(const Contract& c, std::int32_t rows, bool smart_depth);
  boost::asio::awaitable<Result<Subscription>> tick_by_tick(const Contract& c, std::string tick_type,
                                                            std::int32_t number_of_ticks, bool ignore_size);
  boost::asio::awaitable<Result<Subscription>> market_data(const Contract& c, std::string generic_ticks,
                                                           bool snapshot, bool regulatory_snapshot);
  // Every matching record, in the order sent, once the gateway ends the list.
  boost::asio::awaitable<Result<std::vector<ContractDetails>>> contract_details(const Contract& c);

  // Used by connect(); the connection is already running.
  explicit Client(std::shared_ptr<detail::Connection> conn);

 private:
  boost::asio::awaitable<Result<Subscription>> start_stream(std::int32_t req_id, std::string request,
                                                            std::string cancel);
  std::shared_ptr<detail::Connection> conn_;
};

}  // namespace lv::tws
