/*
 * Connects to the broker's socket API over TCP and serves each request as a stream over one shared
 * socket. connect parses host:port, connects under a watchdog timer, and runs the version exchange
 * and START_API on the bare socket. It then hands the socket and its partly filled FrameReader to
 * a Connection, whose reader and writer tasks run on the socket's strand. Requests reach the
 * writer through a mutex-guarded outbox; the reader decodes each frame and routes it by request
 * id, through a table of channel senders, to the Subscription that holds the matching receiver.
 * Releasing a Subscription erases its route and queues its cancel; dropping the Client starts a
 * polite close, and the reader's exit ends every stream still open.
 */
#include "tws/client.hpp"

#include "log/log.hpp"
#include "runtime/timer.hpp"
#include "tws/wire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace lv::tws {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

auto logger() { return lv::log::get("ladderview::tws"); }

// Completion token that hands back the error code instead of throwing, for reads, connects and
// writes whose failures are expected outcomes handled inline.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Requests beyond this many queued bytes fail; cancels are always queued (there is one per request at most).
constexpr std::size_t outbox_limit = 1 << 20;

// Result of split_address; the port is already range-checked and any IPv6 brackets are removed
// from host.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last colon so unbracketed IPv6 literals still work: "::1:7497" gives host "::1"
// and port 7497, and "[::1]:7497" gives the same after the brackets are stripped. ":7497", a
// string with no colon, and port 0 or 65536 all give nullopt.
std::optional<Endpoint> split_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto port = parse_int(address.substr(colon + 1));
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  std::string host(address.substr(0, colon));
  // The size check keeps a bare "[]" as it is instead of turning it into an empty host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return Endpoint{std::move(host), static_cast<std::uint16_t>(*port)};
}

// What the server's handshake reply carries; connection_time is its second field, or empty when
// the reply has only one.
struct Handshake {
  int version = 0;
  std::string connection_time;
};

}  // namespace

std::string Notice::render() const { return fmt::format("TWS notice {}: {}", code, text); }
std::string StreamError::render() const { return fmt::format("TWS error {}: {}", code, text); }

namespace detail {

// Socket, routing table and outbox of one session. The reader and writer tasks run on strand_ and are the only
// users of the socket after the handshake; the table and the outbox are guarded by mutex_ and touched from any
// thread (subscriptions are released wherever their owner lets go).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The socket's own executor, the strand made in connect, becomes strand_, so the timer and both
  // tasks share it with the socket.
  Connection(tcp::socket socket, FrameReader frames, int version, std::int32_t client_id, ClientOptions options)
      : strand_(socket.get_executor()),
        socket_(std::move(socket)),
        grace_timer_(strand_),
        frames_(std::move(frames)),
        version_(version),
        client_id_(client_id),
        options_(options) {}

  // Must run on a Connection owned by a shared_ptr, because of shared_from_this. Each task holds
  // its own reference, so the Connection outlives the Client for as long as either task runs.
  void start() {
    reader_ = rt::spawn(strand_, read_loop(shared_from_this()), "tws reader");
    writer_ = rt::spawn(strand_, write_loop(shared_from_this()), "tws writer");
  }

  int version() const { return version_; }
  std::int32_t client_id() const { return client_id_; }
  const ClientOptions& options() const { return options_; }
  // Turns false as soon as close() begins, not only once the socket is gone.
  bool connected() const {
    std::lock_guard l(mutex_);
    return !closed_ && !closing_;
  }
  // Atomic and starting at 1, so requests issued from different threads always get distinct,
  // positive ids.
  std::int32_t next_request_id() { return next_req_id_.fetch_add(1); }

  // The channel is built before the lock is taken. insert_or_assign replaces any older route under
  // the same id, and no route opens once closing has begun.
  std::optional<rt::Receiver<Item>> open_route(std::int32_t req_id) {
    auto [tx, rx] = rt::make_channel<Item>(options_.stream_capacity);
    std::lock_guard l(mutex_);
    if (closed_ || closing_) return std::nullopt;
    routes_.insert_or_assign(req_id, std::move(tx));
    return std::move(rx);
  }

  // False when the connection is going away or the outbox is over its limit.
  bool enqueue(std::string frame) {
    {
      std::lock_guard l(mutex_);
      // The limit is checked before this frame is added, so the outbox can go past 1 MiB by up to
      // one frame. With 1,048,576 bytes queued, a request is still accepted; after that, further
      // requests are refused until the writer drains the outbox.
      if (closed_ || closing_ || outbox_bytes_ > outbox_limit) return false;
      outbox_bytes_ += frame.size();
      outbox_.push_back(std::move(frame));
    }
    wake_.fire();
    return true;
  }

  // Removes the route; queues the cancel only when the gateway still held the request.
  void release(std::int32_t req_id, std::string cancel) {
    bool queued = false;
    {
      std::lock_guard l(mutex_);
      // held is false when the gateway already ended the request (a request_failed error erased
      // the route) or finish() cleared the table; in either case no cancel goes out.
      bool held = routes_.erase(req_id) > 0;
      // Only closed_ blocks the cancel, and the limit is ignored here, so cancels queued while
      // closing_ are still written before the writer shuts its sending side.
      if (held && !closed_ && !cancel.empty()) {
        outbox_bytes_ += cancel.size();
        outbox_.push_back(std::move(cancel));
        queued = true;
      }
    }
    if (queued) wake_.fire();
  }

  // Polite shutdown: queued frames go out, then our sending side is shut; the reader keeps draining until the
  // gateway closes or the grace period ends.
  void close() {
    {
      std::lock_guard l(mutex_);
      // A second call, or one made after the reader finished, does nothing, so the grace timer is
      // armed at most once.
      if (closing_ || closed_) return;
      closing_ = true;
    }
    // Wakes the writer so it flushes what is queued and then, seeing closing_, shuts its sending
    // side.
    wake_.fire();
    // grace_timer_ belongs to strand_, so arming it is posted there rather than done on the
    // caller's thread.
    asio::post(strand_, [self = shared_from_this()] {
      self->grace_timer_.expires_after(self->options_.close_grace);
      self->grace_timer_.async_wait([self](boost::system::error_code ec) {
        // An error here means finish() cancelled the timer because the reader already ended, and
        // then nothing more is needed.
        if (!ec) self->hard_close();
      });
    });
  }

 private:
  // On strand_.
  void hard_close() {
    boost::system::error_code ignored;
    // Closing the socket fails the reader's pending read, which runs finish() through
    // FinishOnExit; the aborts cover tasks parked on something else.
    socket_.close(ignored);
    reader_.abort();
    writer_.abort();
  }

  // Ends every route when the reader goes, however it goes. A reader frame destroyed without being resumed (the
  // runtime shutting down under a live connection) must still close the routes: a subscriber parked on its
  // route holds the connection that holds the route's sending end, a cycle only the close can break.
  struct FinishOnExit {
    std::shared_ptr<Connection> self;
    ~FinishOnExit() { self->finish(); }
  };

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    FinishOnExit finish_on_exit{self};
    try {
      co_await self->read_frames();
    } catch (const boost::system::system_error& e) {
      // operation_aborted is the expected result of hard_close or a cancelled read, so only other
      // socket errors are logged.
      if (e.code() != asio::error::operation_aborted) logger()->warn("reader stopped: {}", e.what());
    }
  }

  asio::awaitable<void> read_frames() {
    std::vector<char> buf(65536);
    std::string payload;
    std::vector<std::string_view> fields;
    for (;;) {
      for (;;) {
        // Drains every complete frame already buffered before reading again. A single read can
        // carry several frames, and the FrameReader handed over from the handshake may already
        // hold bytes read past the first valid id.
        auto st = frames_.next(payload);
        if (st == FrameReader::Status::need_more) break;
        if (st == FrameReader::Status::bad_length) {
          logger()->error("frame length above the 16 MiB limit; closing the connection");
          // Ending the reader here runs finish(), so every subscriber gets End rather than waiting
          // on a stream that can no longer be parsed.
          co_return;
        }
        co_await dispatch(payload, fields);
      }
      // The 64 KiB buffer is reused for each read; feed() receives only the n bytes actually read.
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), as_tuple_awaitable);
      if (ec) {
        if (ec != asio::error::eof && ec != asio::error::operation_aborted)
          logger()->info("connection closed: {}", ec.message());
        co_return;
      }
      frames_.feed(std::string_view(buf.data(), n));
    }
  }

  asio::awaitable<void> dispatch(const std::string& payload, std::vector<std::string_view>& fields) {
    if (!split_fields(payload, fields)) {
      logger()->warn("skipping a malformed frame of {} bytes", payload.size());
      co_return;
    }
    auto decoded = decode_message(fields, version_);
    if (!decoded) {
      logger()->warn("skipping a malformed message: {}", decoded.error());
      co_return;
    }
    Message& m = decoded.value();
    // A negative id means the message is tied to no request; those errors go only to the log.
    std::int64_t rid = request_id_of(m);
    if (auto* err = std::get_if<ErrorMessage>(&m)) {
      const ErrorRoute route = route_of(err->code);
      const bool request_failed = route == ErrorRoute::request_failed;
      // Notices and errors both go into the request's stream; only errors that fail the request
      // are flagged so the route is dropped.
      Item item = route == ErrorRoute::notice ? Item{Notice{err->code, err->text}}
                                              : Item{StreamError{err->code, err->text, request_failed}};
      bool delivered = false;
      // request_failed is passed as last, so the route is erased and the gateway's later messages
      // for this id are not delivered.
      if (rid >= 0) delivered = co_await deliver(rid, std::move(item), request_failed);
      if (!delivered) log_session_error(*err);
      co_return;
    }
    if (rid >= 0) {
      bool delivered = co_await deliver(rid, std::move(m), false);
      if (!delivered) logger()->debug("no subscription for request {}; message dropped", rid);
      co_return;
    }
    // Other messages with no request id are dropped silently; only Unhandled ids are logged.
    if (auto* u = std::get_if<Unhandled>(&m)) logger()->debug("ignoring message id {}", u->message_id);
  }

  // False when no route has this id. A send waits while the subscriber's queue is full.
  asio::awaitable<bool> deliver(std::int64_t rid, Item item, bool last) {
    rt::Sender<Item> tx;
    {
      std::lock_guard l(mutex_);
      auto it = routes_.find(static_cast<std::int32_t>(rid));
      if (it == routes_.end()) co_return false;
      // The sender is copied under the lock and used after it is released, so a subscriber with a
      // full queue parks only the reader, never threads calling enqueue or release. That wait
      // still stops reading for every other route until it clears.
      tx = it->second;
      if (last) routes_.erase(it);
    }
    co_await tx.send(std::move(item));
    co_return true;
  }

  void log_session_error(const ErrorMessage& e) {
    if (route_of(e.code) == ErrorRoute::notice)
      logger()->info("TWS notice {} (id {}): {}", e.code, e.id, e.text);
    else
      logger()->warn("TWS error {} (id {}): {}", e.code, e.id, e.text);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    try {
      co_await self->write_frames();
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) logger()->warn("writer stopped: {}", e.what());
    }
  }

  asio::awaitable<void> write_frames() {
    // Every queued frame is joined into one buffer and sent with one write per pass.
    std::string batch;
    for (;;) {
      bool closing = false;
      batch.clear();
      {
        std::lock_guard l(mutex_);
        // After finish() the outbox has already been dropped, so nothing is left to write.
        if (closed_) co_return;
        for (auto& f : outbox_) batch += f;
        outbox_.clear();
        // Resetting the byte count when taking the batch frees the outbox for new requests while
        // this batch is being written.
        outbox_bytes_ = 0;
        closing = closing_;
      }
      if (!batch.empty()) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(batch), as_tuple_awaitable);
        if (ec) {
          boost::system::error_code ignored;
          // Closing the socket fails the reader's read, and the reader's exit then ends every
          // stream.
          socket_.close(ignored);
          co_return;
        }
        // Loops back without waiting, so frames queued during the write go out before the writer
        // considers closing or sleeping.
        continue;
      }
      // Reached only once a pass finds the outbox empty, so every frame queued before close() was
      // written first.
      if (closing) {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      // Sleeps until enqueue, release, close or finish fires wake_.
      co_await wake_.wait_ready();
      wake_.consume();
    }
  }

  // Reader's exit: every stream ends, queued frames are dropped, the socket closes.
  void finish() {
    // The routes are swapped out under the lock and destroyed after it, so dropping their senders
    // happens outside mutex_.
    std::map<std::int32_t, rt::Sender<Item>> routes;
    {
      std::lock_guard l(mutex_);
      // From here on, open_route, enqueue and release refuse or skip their work, and the writer
      // exits on its next pass.
      closed_ = true;
      routes.swap(routes_);
      outbox_.clear();
      outbox_bytes_ = 0;
    }
    routes.clear();
    // Wakes a writer parked on wake_ so it sees closed_ and returns.
    wake_.fire();
    boost::system::error_code ignored;
    socket_.close(ignored);
    // Stops a pending grace timer from calling hard_close on a connection that has already
    // finished.
    grace_timer_.cancel();
  }

  rt::Executor strand_;  // the socket's own strand
  tcp::socket socket_;
  asio::steady_timer grace_timer_;
  FrameReader frames_;
  const int version_;
  const std::int32_t client_id_;
  const ClientOptions options_;
  // Request ids start at 1.
  std::atomic<std::int32_t> next_req_id_{1};

  // Mutable so the const connected() can lock it.
  mutable std::mutex mutex_;
  std::map<std::int32_t, rt::Sender<Item>> routes_;
  std::deque<std::string> outbox_;
  // Sum of the sizes of the frames in outbox_; it is the value compared against outbox_limit.
  std::size_t outbox_bytes_ = 0;
  // closing_ marks the polite phase started by close(); closed_ is set only by finish(), once the
  // reader has gone.
  bool closing_ = false;
  bool closed_ = false;

  rt::ManualTicker wake_;
  rt::TaskHandle reader_;
  rt::TaskHandle writer_;
};

}  // namespace detail

namespace {

// Reads until one whole frame is buffered. False on end of stream; throws on other socket errors.
asio::awaitable<bool> read_frame(tcp::socket& socket, FrameReader& frames, std::string& payload) {
  // Reads are capped at 4 KiB here, so bytes read past a frame stay in frames for the next call or
  // for the Connection.
  std::array<char, 4096> buf;
  for (;;) {
    auto st = frames.next(payload);
    if (st == FrameReader::Status::frame) co_return true;
    if (st == FrameReader::Status::bad_length) throw std::runtime_error("frame length above the 16 MiB limit");
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple_awaitable);
    // A reset is treated as the peer closing, so callers report it as an early eof like a clean
    // end of stream.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return false;
    if (ec) throw boost::system::system_error(ec);
    frames.feed(std::string_view(buf.data(), n));
  }
}

// One wording for every way the endpoint can vanish mid-handshake, so callers see the same text
// and the "early eof" peer text.
std::string early_eof(const std::string& address) {
  return fmt::format("connection to {} closed before the API handshake finished (early eof)", address);
}

// Everything after the TCP connect: version exchange, START_API, and waiting for the first valid order id.
asio::awaitable<Result<Handshake>> handshake(tcp::socket& socket, FrameReader& frames, const std::string& address,
                                             std::int32_t client_id) {
  // Announces the supported version range; the server's reply picks one version from it.
  std::string hello = encode_handshake(announced_min_version, announced_max_version);
  co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);

  std::string payload;
  std::vector<std::string_view> fields;
  bool got_reply = co_await read_frame(socket, frames, payload);
  if (!got_reply) co_return fail(early_eof(address), "early eof");
  if (!split_fields(payload, fields) || fields.empty())
    co_return fail(fmt::format("malformed handshake reply from {}", address));
  auto version = parse_int(fields[0]);
  if (!version)
    co_return fail(fmt::format("malformed server version '{}' from {}", fields[0].substr(0, 16), address));
  // A negative version is the server asking for a redirect, which ends the attempt.
  if (*version < 0)
    co_return fail(fmt::format("{} asked to redirect the connection; redirects are not supported", address));
  if (*version < supported_min_version || *version > announced_max_version)
    co_return fail(fmt::format("server version {} of {} is not supported (needs {}..{})", *version, address,
                               supported_min_version, announced_max_version));
  // The chosen version decodes every later message, both here and in the Connection.
  Handshake result{static_cast<int>(*version), fields.size() > 1 ? std::string(fields[1]) : std::string()};

  std::string start = encode_start_api(client_id);
  co_await asio::async_write(socket, asio::buffer(start), asio::use_awaitable);

  for (;;) {
    bool got = co_await read_frame(socket, frames, payload);
    if (!got) co_return fail(early_eof(address), "early eof");
    // Frames that cannot be split are skipped without logging while waiting for the first valid
    // id.
    if (!split_fields(payload, fields)) continue;
    auto decoded = decode_message(fields, result.version);
    if (!decoded) {
      logger()->warn("skipping a malformed message during the handshake: {}", decoded.error());
      continue;
    }
    // The first valid id completes the handshake; any frames already buffered after it stay in
    // frames for the reader.
    if (std::holds_alternative<NextValidId>(decoded.value())) co_return result;
    if (auto* e = std::get_if<ErrorMessage>(&decoded.value())) {
      // Error 326 ends the attempt at once and carries "326: text" as the peer's side; every other
      // error is only logged and the wait goes on.
      if (e->code == 326)
        co_return fail(fmt::format("TWS error 326: {}", e->text), fmt::format("326: {}", e->text));
      if (route_of(e->code) == ErrorRoute::notice)
        logger()->info("TWS notice {}: {}", e->code, e->text);
      else
        logger()->warn("TWS error {} during the handshake: {}", e->code, e->text);
    }
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Client>>> Client::connect(rt::Executor ex, std::string address,
                                                                 std::int32_t client_id, ClientOptions options) {
  auto ep = split_address(address);
  if (!ep) co_return fail(fmt::format("invalid address '{}' (expected host:port)", address));

  // The socket lives on a strand of its own for the reader and writer. During the handshake only this coroutine
  // uses it; the watchdog runs on this coroutine's executor (a strand for every lv::rt task), so its close never
  // overlaps an operation started here.
  auto own = co_await asio::this_coro::executor;
  // Held by shared_ptr so the watchdog handler can close it from outside this coroutine.
  auto socket = std::make_shared<tcp::socket>(asio::make_strand(ex));
  std::vector<tcp::endpoint> targets;
  boost::system::error_code ec;
  // A literal IP address skips name resolution entirely.
  auto ip = asio::ip::make_address(ep->host, ec);
  if (!ec) {
    targets.emplace_back(ip, ep->port);
  } else {
    // Host names are rare here (the tunnel hands out an address); the lookup is synchronous.
    tcp::resolver resolver(own);
    auto found = resolver.resolve(ep->host, std::to_string(ep->port), ec);
    if (ec) co_return fail(fmt::format("cannot resolve {}: {}", ep->host, ec.message()));
    for (const auto& r : found) targets.push_back(r.endpoint());
  }

  // Shared with the watchdog handler, which sets it when it fires, so the later checks can tell a
  // timeout from an ordinary failure.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer watchdog(own, options.handshake_timeout);
  watchdog.async_wait([timed_out, socket](boost::system::error_code wec) {
    // The wait fails only when it is cancelled, and then the socket is left alone.
    if (wec) return;
    *timed_out = true;
    boost::system::error_code ignored;
    socket->close(ignored);
  });

  // Starts as host_not_found so that an empty target list still fails with a reason.
  boost::system::error_code connect_ec = asio::error::host_not_found;
  for (const auto& t : targets) {
    // Each retry starts from a closed socket; async_connect opens it again for the next target's
    // protocol.
    if (socket->is_open()) socket->close(ec);
    auto [cec] = co_await socket->async_connect(t, as_tuple_awaitable);
    connect_ec = cec;
    // Stops at the first target that connects; after a timeout the socket is already closed, so
    // further attempts are pointless.
    if (!cec || *timed_out) break;
  }
  if (*timed_out) co_return fail(fmt::format("connecting to {} timed out", address));
  if (connect_ec) {
    watchdog.cancel();
    co_return fail(fmt::format("cannot connect to {}: {}", address, connect_ec.message()));
  }
  // Errors from setting the option are ignored.
  socket->set_option(tcp::no_delay(true), ec);

  FrameReader frames;
  std::optional<Result<Handshake>> outcome;
  try {
    auto done = co_await handshake(*socket, frames, address, client_id);
    outcome.emplace(std::move(done));
  } catch (const boost::system::system_error& e) {
    // A write refused because the endpoint already closed is the same event as reading its end.
    if (e.code() == asio::error::broken_pipe || e.code() == asio::error::connection_reset)
      outcome.emplace(fail(early_eof(address), "early eof"));
    else
      outcome.emplace(fail(fmt::format("API handshake with {} failed: {}", address, e.what())));
  } catch (const std::exception& e) {
    outcome.emplace(fail(fmt::format("API handshake with {} failed: {}", address, e.what())));
  }
  // A watchdog close during the handshake surfaces as a socket error in outcome, so the timeout
  // check below takes precedence and names the real cause.
  watchdog.cancel();
  if (*timed_out)
    co_return fail(
        fmt::format("API handshake with {} timed out after {} ms", address, options.handshake_timeout.count()));
  if (!*outcome) {
    socket->close(ec);
    // Keeps the peer-side text ("326: ..." or "early eof") alongside the error.
    co_return fail(outcome->error(), outcome->peer_error());
  }

  logger()->debug("connected to {} as client {} (server version {}, {})", address, client_id,
                  outcome->value().version, outcome->value().connection_time);
  // The socket moves out of the shared_ptr into the Connection, keeping its strand; frames goes
  // with it, along with any bytes read past the handshake.
  auto conn = std::make_shared<detail::Connection>(std::move(*socket), std::move(frames), outcome->value().version,
                                                   client_id, options);
  conn->start();
  co_return std::make_shared<Client>(std::move(conn));
}

Client::Client(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
// Starts the polite close even while Subscriptions still hold the connection; their streams end
// once the reader finishes.
Client::~Client() { conn_->close(); }

int Client::server_version() const { return conn_->version(); }
std::int32_t Client::client_id() const { return conn_->client_id(); }
bool Client::connected() const { return conn_->connected(); }

// Both frames are encoded before anything is sent, so the cancel is ready whenever the
// Subscription is released; its form depends on smart_depth.
asio::awaitable<Result<Subscription>> Client::market_depth(const Contract& c, std::int32_t rows, bool smart_depth) {
  if (auto bad = check_contract(c); !bad.empty()) co_return fail(bad);
  auto id = conn_->next_request_id();
  std::string request = encode_req_mkt_depth(id, c, rows, smart_depth);
  std::string cancel = encode_cancel_mkt_depth(id, smart_depth);
  auto sub = co_await start_stream(id, std::move(request), std::move(cancel));
  co_return sub;
}

asio::awaitable<Result<Subscription>> Client::tick_by_tick(const Contract& c, std::string tick_type,
                                                           std::int32_t number_of_ticks, bool ignore_size) {
  if (auto bad = check_contract(c); !bad.empty()) co_return fail(bad);
  auto id = conn_->next_request_id();
  std::string request = encode_req_tick_by_tick(id, c, tick_type, number_of_ticks, ignore_size);
  std::string cancel = encode_cancel_tick_by_tick(id);
  auto sub = co_await start_stream(id, std::move(request), std::move(cancel));
  co_return sub;
}

asio::awaitable<Result<Subscription>> Client::market_data(const Contract& c, std::string generic_ticks,
                                                          bool snapshot, bool regulatory_snapshot) {
  if (auto bad = check_contract(c); !bad.empty()) co_return fail(bad);
  auto id = conn_->next_request_id();
  std::string request = encode_req_mkt_data(id, c, generic_ticks, snapshot, regulatory_snapshot);
  std::string cancel = encode_cancel_mkt_data(id);
  auto sub = co_await start_stream(id, std::move(request), std::move(cancel));
  co_return sub;
}

asio::awaitable<Result<Subscription>> Client::start_stream(std::int32_t req_id, std::string request,
                                                           std::string cancel) {
  using namespace asio::experimental::awaitable_operators;
  // The route is opened before the request is queued, so no reply can arrive with nowhere to go.
  auto rx = conn_->open_route(req_id);
  if (!rx) co_return fail("not connected to TWS");
  // From here on the Subscription owns the route, so every early return erases it through its
  // destructor.
  Subscription sub(conn_, req_id, std::move(*rx), std::move(cancel));
  if (!conn_->enqueue(std::move(request))) co_return fail("not connected to TWS");

  // A refusal normally follows the request at once; wait briefly so it can be reported as a failed request.
  asio::steady_timer window(co_await asio::this_coro::executor, conn_->options().refusal_window);
  // Whichever finishes first wins, and the other wait is cancelled.
  co_await (sub.items_.wait_ready() || window.async_wait(asio::use_awaitable));
  Item first;
  switch (sub.items_.try_receive(first)) {
    // Nothing arrived in time, so the subscription counts as active; a later refusal arrives in
    // the stream instead.
    case rt::Receiver<Item>::Status::empty:
      co_return std::move(sub);
    case rt::Receiver<Item>::Status::closed:
      sub.ended_ = true;
      co_return fail("the connection to TWS closed before the request was answered");
    case rt::Receiver<Item>::Status::value:
      break;
  }
  if (auto* e = std::get_if<StreamError>(&first); e && e->request_failed) {
    sub.ended_ = true;
    co_return fail(e->render());
  }
  // Any other first item, a notice or data, is kept so next() hands it out before reading the
  // channel.
  sub.pending_ = std::move(first);
  co_return std::move(sub);
}

asio::awaitable<Result<std::vector<ContractDetails>>> Client::contract_details(const Contract& c) {
  if (auto bad = check_contract(c); !bad.empty()) co_return fail(bad);
  auto id = conn_->next_request_id();
  auto rx = conn_->open_route(id);
  if (!rx) co_return fail("not connected to TWS");
  // An empty cancel frame means releasing this request sends nothing to the gateway.
  Subscription sub(conn_, id, std::move(*rx), std::string());
  if (!conn_->enqueue(encode_req_contract_data(id, c))) co_return fail("not connected to TWS");
  std::vector<ContractDetails> list;
  for (;;) {
    // Notices fall through and are ignored; the loop ends only on the list's end, an error or End.
    Item item = co_await sub.next();
    if (auto* m = std::get_if<Message>(&item)) {
      if (auto* d = std::get_if<ContractData>(m))
        list.push_back(std::move(d->details));
      else if (std::holds_alternative<ContractDataEnd>(*m))
        co_return list;
    } else if (auto* e = std::get_if<StreamError>(&item)) {
      // Any StreamError fails the whole lookup, even one that does not end the request.
      co_return fail(e->render());
    } else if (std::holds_alternative<End>(item)) {
      co_return fail("the connection to TWS closed before the contract details ended");
    }
  }
}

Subscription::Subscription(std::shared_ptr<detail::Connection> conn, std::int32_t req_id, rt::Receiver<Item> items,
                           std::string cancel_frame)
    : conn_(std::move(conn)), req_id_(req_id), items_(std::move(items)), cancel_frame_(std::move(cancel_frame)) {}

// The moved-from object keeps a null conn_, so its destructor's release() does nothing.
Subscription::Subscription(Subscription&& o) noexcept
    : conn_(std::move(o.conn_)),
      req_id_(o.req_id_),
      items_(std::move(o.items_)),
      cancel_frame_(std::move(o.cancel_frame_)),
      pending_(std::move(o.pending_)),
      ended_(o.ended_) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Releases this object's own request before taking over the other one's.
    release();
    conn_ = std::move(o.conn_);
    req_id_ = o.req_id_;
    items_ = std::move(o.items_);
    cancel_frame_ = std::move(o.cancel_frame_);
    pending_ = std::move(o.pending_);
    ended_ = o.ended_;
  }
  return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  // Null after a move or an earlier release, which keeps the cancel to one send at most.
  if (!conn_) return;
  // Receiver first: a reader waiting to hand this stream an item is released at once.
  items_.reset();
  conn_->release(req_id_, std::move(cancel_frame_));
  // Dropping the reference may leave a closed Connection with no holders.
  conn_.reset();
}

asio::awaitable<Item> Subscription::next() {
  // An item kept back by start_stream is always returned first.
  if (pending_) {
    Item it = std::move(*pending_);
    pending_.reset();
    co_return it;
  }
  if (ended_ || !items_) co_return End{};
  auto item = co_await items_.receive();
  // An empty result is taken as the stream's end; ended_ makes every later call return End without
  // touching the channel.
  if (!item) {
    ended_ = true;
    co_return End{};
  }
  co_return std::move(*item);
}

}  // namespace lv::tws
