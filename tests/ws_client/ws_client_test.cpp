/*
 * Tests the L2 WebSocket client against an in-process relay simulator: URL parsing and key
 * redaction, streaming with both ping forms, skipping undecodable frames, reconnecting, TLS and
 * key refusals, the three shutdown paths, the delay text in the reconnect line, and backpressure
 * from full queues. The fixture owns the runtime, an optional simulator, the output queues and a
 * watch pair that carries shutdown. start_client moves the queue outputs into the task, so a test
 * that starts another client first replaces the queues and the watch pair. Log lines are captured
 * at debug level and asserted by their exact text.
 */
#include "ws_client/ws_client.hpp"

#include "log/log.hpp"
#include "feed_queues.hpp"
#include "log_capture.hpp"
#include "quic/certs.hpp"
#include "relay_sim/simulator.hpp"
#include "run_async.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using lv::test::eventually;
using tcp = boost::asio::ip::tcp;

// The book capacity defaults to 1000; the backpressure test passes 4 so the book queue fills after
// a few messages.
struct Queues : lv::test::FeedQueues {
  explicit Queues(std::size_t book_capacity = 1000) : FeedQueues({.book = book_capacity}) {}
};

class WsClientTest : public ::testing::Test {
 protected:
  // Debug level is needed because several assertions look for DEBUG lines.
  void SetUp() override { lv::log::set_sink(capture, spdlog::level::debug); }
  // Stops the client before the simulator, then installs a fresh info-level sink so later tests do
  // not write into this capture.
  void TearDown() override {
    stop_task();
    if (sim) sim->stop();
    lv::log::set_sink(std::make_shared<lv::test::LogSink>(), spdlog::level::info);
  }

  // A simulator with a WebSocket listener (wss with tls) and the key "k1".
  std::string start_sim(lv::relay_sim::SimConfig config = {}, const lv::relay_sim::TlsFiles* tls = nullptr) {
    // An empty key list gets "k1", which is what the clients' ?api_key=k1 is checked against; the
    // TLS tests pass a default config and rely on this.
    if (config.api_keys.empty()) config.api_keys = {"k1"};
    sim.emplace(rt.executor(), std::move(config));
    // Port 0 lets the system pick a free port; the returned URL carries the bound port, and its
    // scheme follows whether TLS files were given.
    auto bound = sim->start_ws(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), tls);
    // EXPECT rather than ASSERT because ASSERT_* only compiles in functions returning void.
    EXPECT_TRUE(bound) << bound.error().text;
    return fmt::format("{}://127.0.0.1:{}/api/ws/l2", tls ? "wss" : "ws", bound->port());
  }

  // The luld flag also subscribes to LULD bands, as the "(with LULD)" connect line shows.
  void start_client(const std::string& url, bool luld = false, lv::ws_client::Options options = {}) {
    task = lv::ws_client::start(rt.executor(), "ABAT", url, shutdown_rx, std::move(queues.outputs), luld,
                                std::move(options));
  }

  void stop_task() {
    if (!task) return;
    shutdown_tx.send(true);
    // The signal alone ends the task (with a close handshake); the abort is the controller's backstop.
    eventually([&] { return task.finished(); });
    task.abort();
    task.wait_blocking();
    // An empty handle makes a second call, such as the one from TearDown, return at once.
    task = {};
  }

  // Each drain returns only what it removed, so the count accumulates across polls: drains of 7, 8
  // and 6 reach 21 ≥ 20 on the third poll.
  bool flows(std::size_t events = 20) {
    std::size_t got = 0;
    return eventually([&] { return (got += queues.drain()) >= events; });
  }

  lv::rt::Runtime rt{2};
  std::shared_ptr<lv::test::LogSink> capture = std::make_shared<lv::test::LogSink>();
  // Optional because some tests never start a simulator; TearDown stops it only if present.
  std::optional<lv::relay_sim::Simulator> sim;
  Queues queues;
  lv::rt::WatchSender<bool> shutdown_tx;
  lv::rt::ShutdownReceiver shutdown_rx;
  lv::rt::TaskHandle task;

 public:
  // The watch starts at false and true is the shutdown signal. A watch left at true would make a
  // new client stop before connecting, as the first ShutdownPaths case shows.
  WsClientTest() {
    auto [tx, rx] = lv::rt::make_watch(false);
    shutdown_tx = std::move(tx);
    shutdown_rx = std::move(rx);
  }
};

// The table fixes the defaults: port 80 for ws and 443 for wss, a case-insensitive scheme, "/" for
// an empty path (also before a bare query), a dropped fragment and a bracketed IPv6 host stored
// without brackets. Other schemes, ports above 65535, an empty host and a missing scheme all fail.
TEST(WsUrl, ParsesAndRedacts) {
  struct Case {
    const char* url;
    bool ok;
    lv::ws_client::WsTarget target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8080/api/ws/l2?api_key=k", true, {false, "127.0.0.1", 8080, "/api/ws/l2?api_key=k"}},
      {"WSS://relay.example/api/ws/l2", true, {true, "relay.example", 443, "/api/ws/l2"}},
      {"ws://[::1]:9000?x=1", true, {false, "::1", 9000, "/?x=1"}},
      {"ws://host", true, {false, "host", 80, "/"}},
      {"ws://host/p#frag", true, {false, "host", 80, "/p"}},
      {"http://host/", false, {}},
      {"ws://host:99999/", false, {}},
      {"ws://:80/", false, {}},
      {"relay/api", false, {}},
  };
  for (const auto& c : cases) {
    auto got = lv::ws_client::parse_url(c.url);
    // ASSERT so that an unexpected failure stops before value() is read.
    ASSERT_EQ(got.ok(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(got.value(), c.target) << c.url;
    }
  }

  // Every api_key parameter is removed with its value, even a repeated one, while the other
  // parameters keep their order. A name that only ends in api_key stays, and a URL without a query
  // is unchanged.
  const std::pair<const char*, const char*> redactions[] = {
      {"wss://h/api/ws/l2?api_key=secret", "wss://h/api/ws/l2"},
      {"wss://h/api/ws/l2?region=us&api_key=a%26b%25c", "wss://h/api/ws/l2?region=us"},
      {"wss://h/l2?api_key=x&region=us&api_key=y", "wss://h/l2?region=us"},
      {"wss://h/l2?my_api_key=x", "wss://h/l2?my_api_key=x"},
      {"wss://h/l2", "wss://h/l2"},
  };
  for (const auto& [url, shown] : redactions) EXPECT_EQ(lv::ws_client::redact_url(url), shown) << url;
}

// The simulator sends notices every 50 ms in the lowercase ping form, along with a non-JSON text
// frame. The client must answer each ping, log status and unknown JSON at debug level, and pass
// over the non-JSON frame.
TEST_F(WsClientTest, StreamsAndAnswersBothKindsOfPing) {
  lv::relay_sim::SimConfig config;
  config.rate = 500;
  config.ws.notice_interval = 50ms;
  config.ws.lowercase_ping = true;
  config.ws.non_json_text = true;
  auto url = start_sim(config) + "?api_key=k1";
  start_client(url, true);
  ASSERT_TRUE(flows());
  // On failure, prints how many lines were captured.
  ASSERT_TRUE(eventually([&] { return capture->has("received pong frame sim-2"); })) << capture->strings().size();
  ASSERT_TRUE(eventually([&] { return capture->count("client 1: received pong") >= 2; }));
  EXPECT_TRUE(capture->has("INFO ladderview::ws_client: L2 WS connected, subscribed to ABAT (with LULD)"));
  EXPECT_TRUE(capture->has("client 1 subscribed to LULD bands"));
  EXPECT_FALSE(capture->has("pong command in another form"));
  EXPECT_TRUE(capture->has("DEBUG ladderview::ws_client: L2 WS status message: {\"type\":\"Status\""));
  EXPECT_TRUE(capture->has("DEBUG ladderview::ws_client: L2 WS unknown text message: {\"type\":\"ping\"}"));
  // The non-JSON frame leaves no line at all.
  for (const auto& l : capture->strings()) EXPECT_EQ(l.find("not JSON"), std::string::npos) << l;

  stop_task();
  EXPECT_EQ(capture->count("L2 WS task: shutdown signal for ABAT, closing"), 1u);
  // The connection ends on the simulator's side too. (Whether it saw the Close frame itself depends on how
  // quickly both sides run: the client gives the closing handshake one second, then drops the socket.)
  EXPECT_TRUE(eventually([&] { return capture->has("client 1 done: "); }));
  // The client was given ?api_key=k1, so no logged line may contain the key.
  for (const auto& l : capture->strings()) EXPECT_EQ(l.find("k1"), std::string::npos) << l;
}

TEST_F(WsClientTest, SkipsUndecodableFramesAndReportsGapsAgainstTheLastGoodOne) {
  lv::relay_sim::SimConfig config;
  config.rate = 1000;
  config.feed.faults.malformed_every = 3;
  config.feed.faults.drop_datagram_every = 10;
  config.feed.faults.silent_after = 40;
  start_client(start_sim(config) + "?api_key=k1");
  ASSERT_TRUE(eventually([&] {
    // Draining inside the poll keeps the book queue from filling, which would stop the client
    // reading.
    queues.drain();
    return capture->count("Failed to decode msgpack L2 message") >= 4 && capture->count("L2 seq gap") >= 3;
  }));
  // Every 10th live message is skipped; malformed frames in between move nothing.
  auto lines = capture->strings();
  for (const auto& l : lines) {
    if (l.find("L2 seq gap") == std::string::npos) continue;
    // With last good seq 9, a dropped 10 and the next decoded 11, the gap is 11 − 9 − 1 = 1; a
    // malformed frame in between must not change the reference.
    EXPECT_NE(l.find("WARN ladderview::ws_client: L2 seq gap: 1 messages missed (last="), std::string::npos) << l;
  }
  // Bad frames are skipped without ending or erroring the connection.
  EXPECT_FALSE(capture->has("L2 WS error"));
  EXPECT_FALSE(capture->has("disconnected for ABAT"));
}

// The simulator closes each connection after 30 messages and without delay; a 100 ms reconnect
// delay keeps the test short and shows as "0.1s".
TEST_F(WsClientTest, ReconnectsAfterCloseWithAFreshSequenceReference) {
  lv::relay_sim::SimConfig config;
  config.rate = 1000;
  config.feed.faults.close_after = 30;
  config.close_delay = 0ms;
  lv::ws_client::Options options;
  options.reconnect_delay = 100ms;
  start_client(start_sim(config) + "?api_key=k1", false, options);
  ASSERT_TRUE(eventually([&] {
    queues.drain();
    // Two connect lines prove at least one reconnect took place.
    return capture->count("L2 WS connected, subscribed to ABAT") >= 2;
  }));
  EXPECT_GE(capture->count("INFO ladderview::ws_client: L2 WS disconnected for ABAT, reconnecting in 0.1s..."), 1u);
  // Each connection starts its own sequence reference: seq 1 after seq 30 is no gap.
  EXPECT_FALSE(capture->has("L2 seq gap"));
  EXPECT_FALSE(capture->has("L2 WS error"));
}

TEST_F(WsClientTest, RefusedAndUntrustedConnectionsRetryWithoutShowingTheKey) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("lv-ws-client-test-{}", ::getpid());
  auto files = lv::quic::generate_certificates(dir, {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(files) << files.error().text;
  lv::relay_sim::TlsFiles tls{files->cert.string(), files->key.string(), files->ca.string()};
  auto base = start_sim({}, &tls);

  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> ca;
    const char* error;
  };
  const Case cases[] = {
      {"wrong key", base + "?region=us&api_key=wr%26ng", tls.ca, "declined"},
      {"untrusted", base + "?api_key=k1", std::nullopt, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lv::ws_client::Options options;
    options.extra_ca_file = c.ca;
    options.reconnect_delay = 100ms;
    auto before = capture->count("L2 WS connect failed");
    start_client(c.url, false, options);
    // The capture accumulates across cases, so two failures beyond the earlier count prove this
    // client retried.
    ASSERT_TRUE(eventually([&] { return capture->count("L2 WS connect failed") >= before + 2; }));
    auto shown = lv::ws_client::redact_url(c.url);
    bool found = false;
    // The line must start with the redacted URL, so the query holding the key is stripped even in
    // the error text.
    for (const auto& l : capture->strings())
      if (l.find("WARN ladderview::ws_client: L2 WS connect failed (" + shown + "): ") == 0 &&
          l.find(c.error) != std::string::npos)
        found = true;
    EXPECT_TRUE(found) << shown;
    stop_task();
    // start_client consumed the outputs and the watch already holds true, so both are rebuilt
    // before the next case.
    queues = Queues();
    auto [tx, rx] = lv::rt::make_watch(false);
    shutdown_tx = std::move(tx);
    shutdown_rx = std::move(rx);
  }
  for (const auto& l : capture->strings()) {
    EXPECT_EQ(l.find("k1"), std::string::npos) << l;
    EXPECT_EQ(l.find("wr%26ng"), std::string::npos) << l;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(WsClientTest, HostNameMismatchIsRefused) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("lv-ws-client-host-{}", ::getpid());
  auto files = lv::quic::generate_certificates(dir, {"relay.invalid"}, {});
  ASSERT_TRUE(files) << files.error().text;
  lv::relay_sim::TlsFiles tls{files->cert.string(), files->key.string(), files->ca.string()};
  auto url = start_sim({}, &tls) + "?api_key=k1";
  lv::ws_client::Options options;
  options.extra_ca_file = tls.ca;
  start_client(url, false, options);
  ASSERT_TRUE(eventually([&] { return capture->has("L2 WS connect failed"); }));
  EXPECT_FALSE(capture->has("L2 WS connected"));
  std::filesystem::remove_all(dir);
}

TEST_F(WsClientTest, ShutdownPaths) {
  // Already signalled: one line, no attempt.
  shutdown_tx.send(true);
  // No connection is attempted, so the address is never used.
  start_client("ws://127.0.0.1:9/api/ws/l2");
  task.wait_blocking();
  EXPECT_EQ(capture->count("L2 WS task: shutdown before connect for ABAT"), 1u);
  EXPECT_FALSE(capture->has("connect failed"));

  // During a connect that never completes: a listener that accepts and then says nothing.
  boost::asio::io_context io;
  // Accepts but never answers the upgrade, so the WebSocket handshake hangs.
  tcp::acceptor silent(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  {
    auto [tx, rx] = lv::rt::make_watch(false);
    shutdown_tx = std::move(tx);
    shutdown_rx = std::move(rx);
  }
  start_client(fmt::format("ws://127.0.0.1:{}/api/ws/l2", silent.local_endpoint().port()));
  tcp::socket peer(io);
  // Blocks until the client's TCP connect arrives, so the signal comes only once the connect is
  // under way.
  silent.accept(peer);
  shutdown_tx.send(true);
  task.wait_blocking();
  EXPECT_EQ(capture->count("L2 WS task: shutdown during connect for ABAT"), 1u);

  // While waiting to reconnect: ends at once, without another line. The wait is an hour long, so the task
  // ending within the bound below proves the signal cut it short.
  {
    auto [tx, rx] = lv::rt::make_watch(false);
    shutdown_tx = std::move(tx);
    shutdown_rx = std::move(rx);
  }
  // The accepted socket's local port is the listener's port, which now refuses at once, so the
  // client fails fast and enters the hour-long wait.
  silent.close();
  lv::ws_client::Options hour;
  hour.reconnect_delay = 1h;
  start_client(fmt::format("ws://127.0.0.1:{}/api/ws/l2", peer.local_endpoint().port()), false, hour);
  ASSERT_TRUE(eventually([&] { return capture->has("L2 WS disconnected for ABAT, reconnecting in 3600s..."); }));
  auto lines = capture->strings().size();
  shutdown_tx.send(true);
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  // An unchanged line count shows the wait ended without logging anything.
  EXPECT_EQ(capture->strings().size(), lines);
}

// The production delay is 5 s; the line names whatever delay is configured, in seconds.
TEST_F(WsClientTest, TheReconnectLineNamesTheDelay) {
  EXPECT_EQ(lv::ws_client::Options{}.reconnect_delay, 5s);
  // The probe binds a free port and closes at the end of the scope, leaving a port where
  // connecting is refused.
  std::uint16_t refusing = 0;
  {
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    refusing = probe.local_endpoint().port();
  }  // closed again: connecting is refused at once
  struct Case {
    std::chrono::milliseconds delay;
    const char* shown;
  };
  // Delays are shown in seconds without trailing zeros: 250 ms gives "0.25s" and 1 h gives
  // "3600s".
  const Case cases[] = {{lv::ws_client::Options{}.reconnect_delay, "5s"}, {250ms, "0.25s"}, {1h, "3600s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    lv::ws_client::Options options;
    options.reconnect_delay = c.delay;
    start_client(fmt::format("ws://127.0.0.1:{}/api/ws/l2", refusing), false, options);
    EXPECT_TRUE(eventually([&] {
      return capture->has(std::string("L2 WS disconnected for ABAT, reconnecting in ") + c.shown + "...");
    }));
    stop_task();
    queues = Queues();
    auto [tx, rx] = lv::rt::make_watch(false);
    shutdown_tx = std::move(tx);
    shutdown_rx = std::move(rx);
  }
}

// Blast mode with no malformed frames and a book capacity of 4, so the queue fills almost at once.
TEST_F(WsClientTest, FullQueuesStopTheReadingAndAGoneBookReceiverEndsTheTask) {
  lv::relay_sim::SimConfig config;
  config.blast = true;
  config.feed.faults.malformed_every = 0;
  auto url = start_sim(config) + "?api_key=k1";
  queues = Queues(4);
  start_client(url);
  // Nothing is drained: the client waits on the full book queue and stops reading, and once the socket buffers
  // are full the relay cannot send more.
  ASSERT_TRUE(eventually([&] { return queues.book.parked_senders() == 1; }));
  // Reads the message counter of the simulator's first client; it is 0 until a client exists.
  auto sent = [&] { return sim->clients().empty() ? 0 : sim->clients().front().counters.messages; };
  std::uint64_t last = 0;
  // Two equal counts a fifth of a second apart. A busy machine can only make this see a stall early, which the
  // bound below still holds for; a client that kept reading would never let the count rest.
  ASSERT_TRUE(eventually([&] {
    auto now = sent();
    bool stalled = now > 0 && now == last;
    last = now;
    std::this_thread::sleep_for(200ms);
    return stalled;
  }));
  EXPECT_LT(last, 2'000'000u);  // bounded by the socket buffers, not by memory

  // Dropping both receivers makes the blocked send fail, so the task must end on its own, logging
  // "Receiver dropped" once and never reconnecting.
  queues.book.reset();
  queues.trades.reset();
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_EQ(capture->count("DEBUG ladderview::ws_client: Receiver dropped, closing WS"), 1u);
  EXPECT_FALSE(capture->has("reconnecting"));
}

}  // namespace
