/*
 * Tests a simulated relay that carries local TCP streams over a QUIC tunnel to named TCP backends.
 * Each fixture test starts a Simulator with a TunnelService on a loopback QUIC port chosen by the
 * OS, then starts a tunnel client that trusts the generated CA and listens on a local TCP
 * endpoint. Blocking Client sockets connect to that endpoint and talk through the tunnel to small
 * coroutine backends that echo, close at once or half-close. Results are judged by the bytes
 * returned, the service's counters and lines in the captured log, and TearDown stops the tunnel
 * clients before the simulator and the backend.
 */
#include "relay_sim/tunnel.hpp"

#include "ibkr/ibkr.hpp"
#include "log/log.hpp"
#include "log_capture.hpp"
#include "run_async.hpp"
#include "runtime/runtime.hpp"
#include "tunnel_client/tunnel_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <iostream>
#include <mutex>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace lv;
using tcp = asio::ip::tcp;

namespace {

// A TCP backend that answers every connection with "hi " and then echoes.
asio::awaitable<void> echo_connection(tcp::socket s) {
  std::array<char, 4096> buf;
  (void)co_await asio::async_write(s, asio::buffer("hi ", 3), asio::as_tuple(asio::use_awaitable));
  // Reads whatever has arrived and writes back exactly those n bytes; any read or write error,
  // including eof when the client closes, ends this connection.
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Each accepted socket gets its own coroutine, so one open connection never holds up the next
// accept; the loop ends on the first accept error.
asio::awaitable<void> echo_server(tcp::acceptor* acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The spawned connection is not awaited, so the loop returns to accepting at once.
    rt::spawn(co_await asio::this_coro::executor, echo_connection(std::move(s)), "echo");
  }
}

// Accepts each connection and closes it at once, as a gateway does that turns a client away mid-handshake.
asio::awaitable<void> closing_server(tcp::acceptor* acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Errors are ignored because the peer may already be gone; shutting down both directions
    // before closing makes the client see the end of the stream.
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }
}

// Says "bye", ends its sending side, then keeps whatever the client still sends until the client ends too.
struct HalfCloser {
  // Guards both fields below, which the backend coroutine writes on a runtime thread while the
  // test thread reads them.
  std::mutex mutex;
  std::string received;
  bool client_ended = false;
};

// Accepts a single connection, which is all the half-close test opens.
asio::awaitable<void> half_closing_server(tcp::acceptor* acceptor, HalfCloser* state) {
  auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  (void)co_await asio::async_write(s, asio::buffer("bye", 3), asio::as_tuple(asio::use_awaitable));
  // Ends only the sending direction, so the client reads "bye" then eof while its own direction
  // stays open.
  s.shutdown(tcp::socket::shutdown_send);
  std::array<char, 4096> buf;
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::lock_guard l(state->mutex);
    if (rec) {
      // Only a clean eof counts as the client ending its side; any other error records false and
      // stops the loop.
      state->client_ended = rec == asio::error::eof;
      co_return;
    }
    state->received.append(buf.data(), n);
  }
}

struct Client {
  // Connects with a blocking call on its own io_context, which is never run; the 10 second receive
  // timeout makes a read that gets no data fail instead of hanging the test.
  explicit Client(tcp::endpoint to) : socket(io) {
    socket.connect(to);
    timeval tv{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The client's local address is what the tunnel client sees as the far end of the session, so
  // log lines are matched against it.
  std::string peer() const {
    return fmt::format("{}:{}", socket.local_endpoint().address().to_string(), socket.local_endpoint().port());
  }
  // Writes out unless it is empty, then reads until in bytes have come or an error such as eof or
  // the timeout occurs, shrinking the result to what arrived; exchange("", 1) on a connection the
  // tunnel closed therefore returns "".
  std::string exchange(std::string_view out, std::size_t in) {
    if (!out.empty()) asio::write(socket, asio::buffer(out.data(), out.size()));
    std::string got(in, '\0');
    boost::system::error_code ec;
    got.resize(asio::read(socket, asio::buffer(got), ec));
    return got;
  }
  asio::io_context io;
  tcp::socket socket;
};

struct SimTunnel : ::testing::Test {
  std::shared_ptr<lv::test::LogSink> sink = std::make_shared<lv::test::LogSink>();
  rt::Runtime rt{2};
  // Port 0 lets the OS pick a free port; config() reads it back through local_endpoint.
  tcp::acceptor backend{rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}};
  rt::TaskHandle backend_task;
  std::optional<relay_sim::GeneratedTls> tls;
  std::unique_ptr<relay_sim::Simulator> sim;
  std::shared_ptr<relay_sim::TunnelService> service;
  std::optional<rt::ShutdownSender> stop;
  tcp::endpoint local;
  std::vector<rt::TaskHandle> tunnels;  // every tunnel started, awaited at the end

  void SetUp() override {
    // The sink is installed at debug level before anything is spawned, so has_line and count see
    // every line the tunnel writes.
    log::set_sink(sink, spdlog::level::debug);
    backend_task = rt::spawn(rt.executor(), echo_server(&backend), "backend");
    auto made = relay_sim::GeneratedTls::create();
    ASSERT_TRUE(made) << made.error().text;
    tls.emplace(std::move(*made));
  }
  void TearDown() override {
    // Sending true on the watch asks each tunnel client to stop, and waiting on their tasks before
    // stopping the simulator keeps them from seeing it vanish mid-session.
    if (stop) stop->send(true);
    for (auto& t : tunnels) t.wait_blocking();
    if (sim) sim->stop();
    backend_task.abort();
    backend_task.wait_blocking();
  }

  // Starts the simulator with its tunnel side and a tunnel towards it.
  void start(relay_sim::TunnelConfig config) {
    relay_sim::SimConfig sim_config;
    sim_config.api_keys = {"good-key"};
    sim = std::make_unique<relay_sim::Simulator>(rt.executor(), sim_config);
    // start may run several times in one test; each call replaces sim, service and stop, while the
    // tunnel tasks accumulate for TearDown.
    service = std::make_shared<relay_sim::TunnelService>(rt.executor(), std::move(config));
    sim->add_quic_service(std::string(relay_sim::tunnel_alpn), service);
    auto bound = sim->start_quic({asio::ip::make_address("127.0.0.1"), 0}, tls->files());
    ASSERT_TRUE(bound) << bound.error().text;
    // The watch starts false; its receiver goes to the tunnel client, which stops once true is
    // sent.
    auto [tx, rx] = rt::make_watch(false);
    stop.emplace(std::move(tx));
    tunnel_client::Options options;
    options.extra_ca_file = tls->files().ca;
    // The URL carries the port the QUIC listener actually bound, and "ibkr" names the service the
    // tunnel asks the simulator to join.
    auto started = tunnel_client::start(rt.executor(), fmt::format("quic://127.0.0.1:{}", bound->port()),
                                        "good-key", "ibkr", std::move(rx), options);
    ASSERT_TRUE(started.ok()) << started.error();
    // The tunnel client's listening TCP endpoint, which every Client connects to.
    local = started->local;
    tunnels.push_back(started->task);
  }
  relay_sim::TunnelConfig config() {
    relay_sim::TunnelConfig c;
    // Only "good-key" is accepted, and the requested service maps to the echo backend.
    c.api_keys = {"good-key"};
    c.services["ibkr"] = backend.local_endpoint();
    return c;
  }
  bool session_ended(const Client& c, const std::string& error) {
    // Polls the captured log because the session ends asynchronously after the client's read has
    // already returned.
    return test::eventually([&] {
      return sink->has_line("ladderview::tunnel_client",
                            fmt::format("Tunnel session from {} ended: {}", c.peer(), error));
    });
  }
};

// Both clients share one QUIC connection (connections is 1) but each gets its own stream joined to
// the backend (joined is 2); 6 bytes are the 3-byte greeting plus the 3 sent, and a's second
// exchange reads only 5 because its greeting was already consumed.
TEST_F(SimTunnel, JoinsEachStreamToItsServiceBackend) {
  start(config());
  Client a(local), b(local);
  EXPECT_EQ(a.exchange("one", 6), "hi one");
  EXPECT_EQ(b.exchange("two", 6), "hi two");
  EXPECT_EQ(a.exchange("again", 5), "again");
  auto c = service->counters();
  EXPECT_EQ(c.connections, 1u);
  EXPECT_EQ(c.joined, 2u);
}

TEST_F(SimTunnel, AnswersWhatItCannotServeWithErrorLines) {
  struct Case {
    const char* name;
    relay_sim::TunnelConfig config;
    std::string error;
  };
  auto unknown = config();
  unknown.services.clear();
  unknown.services["other"] = backend.local_endpoint();
  auto refused = config();
  refused.refused_services = {"ibkr"};
  auto down = config();
  // Nothing is expected to listen on loopback port 1, so joining the backend fails and the
  // handshake reports the service as unavailable.
  down.services["ibkr"] = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1);
  auto bad_key = config();
  bad_key.api_keys = {"another-key"};
  auto refuse_all = config();
  refuse_all.refuse_auth = true;
  const Case cases[] = {
      {"unknown service", unknown,
       R"(Tunnel handshake failed: {"status":"error","message":"unknown service: ibkr"})"},
      {"refused service", refused,
       R"(Tunnel handshake failed: {"status":"error","message":"service refused: ibkr"})"},
      {"backend down", down,
       R"(Tunnel handshake failed: {"status":"error","message":"service unavailable: ibkr"})"},
      {"unknown key", bad_key, R"(Tunnel auth failed: {"status":"error","message":"invalid api key"})"},
      {"every auth refused", refuse_all, R"(Tunnel auth failed: {"status":"error","message":"invalid api key"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a fresh simulator and tunnel; the previous ones were stopped at the end of
    // the last iteration, and their tunnel tasks are awaited in TearDown.
    start(c.config);
    Client client(local);
    // The tunnel closes the TCP connection without sending data, so the one-byte read returns
    // nothing.
    EXPECT_EQ(client.exchange("", 1), "");
    EXPECT_TRUE(session_ended(client, c.error));
    stop->send(true);
    sim->stop();
  }
}

TEST_F(SimTunnel, ClosingTheConnectionMakesTheNextSessionReconnect) {
  auto c = config();
  // The simulator closes the QUIC connection 300 ms after it opens, under the first session.
  c.close_after = 300ms;
  start(c);
  Client first(local);
  // 4 bytes are the greeting "hi " plus the echoed "x".
  EXPECT_EQ(first.exchange("x", 4), "hi x");
  // The fault closes the connection under the open session: its TCP client sees the end.
  EXPECT_EQ(first.exchange("", 1), "");
  // The second client's session needs a new QUIC connection, hence one reconnect log line and a
  // connection count of 2.
  Client second(local);
  EXPECT_EQ(second.exchange("y", 4), "hi y");
  EXPECT_EQ(sink->count("Tunnel QUIC connection lost, reconnecting..."), 1u);
  EXPECT_EQ(service->counters().connections, 2u);
}

// The end of one direction travels as a half-close, both ways and through both ends of the tunnel; the other
// direction keeps flowing until it ends too.
TEST_F(SimTunnel, EachDirectionsEndIsPassedOnWhileTheOtherKeepsFlowing) {
  tcp::acceptor half(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  HalfCloser state;
  auto task = rt::spawn(rt.executor(), half_closing_server(&half, &state), "half-closing backend");
  auto c = config();
  c.services["ibkr"] = half.local_endpoint();
  start(c);
  Client client(local);
  // Exactly the 3 bytes of "bye", after which the backend has ended its sending side.
  EXPECT_EQ(client.exchange("", 3), "bye");
  char byte;
  boost::system::error_code ec;
  // A zero-byte read with eof shows the backend's half-close reached the client while the client's
  // socket can still send.
  EXPECT_EQ(client.socket.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof) << "the backend's end did not reach the client: " << ec.message();
  // 11 bytes sent after the other direction ended; they reappear as Ok(11) for tcp->quic in the
  // closing log line, and the 3 bytes of "bye" as Ok(3) for quic->tcp.
  client.socket.send(asio::buffer("later bytes", 11));
  client.socket.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard l(state.mutex);
    return state.client_ended;
  }));
  {
    std::lock_guard l(state.mutex);
    EXPECT_EQ(state.received, "later bytes");
  }
  EXPECT_TRUE(test::eventually([&] {
    return sink->has_line("ladderview::tunnel_client",
                          fmt::format("Tunnel closed: {} (tcp->quic: Ok(11), quic->tcp: Ok(3))", client.peer()));
  }));
  task.abort();
  task.wait_blocking();
}

// A gateway that closes every connection during the API handshake must look closed through the tunnel, so the
// client-id search moves on at once instead of waiting out each handshake timeout.
TEST_F(SimTunnel, AGatewayClosingEveryHandshakeGivesTenQuickAttempts) {
  tcp::acceptor closing(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // Every connection to this backend is closed during the API handshake.
  auto task = rt::spawn(rt.executor(), closing_server(&closing), "closing backend");
  auto c = config();
  c.services["ibkr"] = closing.local_endpoint();
  start(c);
  ibkr::Endpoint args;
  args.host = local.address().to_string();
  args.port = local.port();
  tws::ClientOptions options;
  options.handshake_timeout = 20s;  // an end that is not passed on would cost this much per attempt
  const auto began = std::chrono::steady_clock::now();
  // The 60 second bound is far below ten attempts each waiting out the 20 second handshake
  // timeout, so finishing in time shows each close reached the client.
  auto r = test::run_with_deadline(rt, ibkr::connect_with_retry(rt.executor(), args, options), 60s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("early eof"), std::string::npos) << r.error();
  // One connecting log line per attempt, so exactly ten attempts were made before giving up.
  EXPECT_EQ(sink->count("Connecting to IBKR at "), 10u);
  std::cout << "ten attempts took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  task.abort();
  task.wait_blocking();
}

// A service option is name=host:port; loopback IPv4, bracketed IPv6 loopback and localhost pass,
// while a missing '=', an empty name, a non-loopback address, a missing port, port 0 or another
// host name are rejected.
TEST(TunnelServiceOption, AcceptsLoopbackBackendsOnly) {
  auto ok = relay_sim::parse_service("ibkr=127.0.0.1:4002");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "ibkr");
  EXPECT_EQ(ok->second.port(), 4002);
  EXPECT_TRUE(relay_sim::parse_service("x=[::1]:9").ok());
  EXPECT_TRUE(relay_sim::parse_service("x=localhost:9").ok());
  for (const char* bad : {"ibkr", "=127.0.0.1:1", "x=10.0.0.1:4002", "x=127.0.0.1", "x=127.0.0.1:0", "x=host:1"})
    EXPECT_FALSE(relay_sim::parse_service(bad).ok()) << bad;
}

}  // namespace
