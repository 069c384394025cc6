/*
 * Drives the tunnel client against an in-process fake relay and checks what it sends, echoes and
 * logs. Each test starts the tunnel through the Tunnel fixture and connects blocking Client
 * sockets to its loopback listener. It then compares the echoed bytes, the lines FakeRelay read
 * and the exact log lines under the tunnel's target. FakeRelay answers the auth line and each
 * service line from a RelayScript, then echoes; TearDown sends stop before waiting on every
 * started task.
 */
#include "relay_feed/control.hpp"
#include "tunnel_client/tunnel_client.hpp"

#include "log/log.hpp"
#include "log_capture.hpp"
#include "quic_test_server.hpp"
#include "quic/certs.hpp"
#include "run_async.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace lv;
using tcp = asio::ip::tcp;
using test::eventually;

namespace {

// ---- a relay that speaks the tunnel protocol, with scriptable replies ----

const quic::CertificateFiles& certs() { return test::test_certificates(); }

quic::Bytes bytes(std::string_view s) { return quic::Bytes(s.begin(), s.end()); }

// Defaults answer both handshakes with success. The relay appends the newline to each reply, and
// the greeting goes out in the same write right after the service reply's newline, so it carries
// none.
struct RelayScript {
  std::string auth_reply = R"({"status":"ok"})";
  std::string service_reply = R"({"status":"connected","service":"ibkr"})";
  std::string greeting;  // written right after the service reply, before any echo
};

RelayScript auth_reply(std::string r) {
  RelayScript s;
  s.auth_reply = std::move(r);
  return s;
}
RelayScript service_reply(std::string r) {
  RelayScript s;
  s.service_reply = std::move(r);
  return s;
}
RelayScript greeting(std::string g) {
  RelayScript s;
  s.greeting = std::move(g);
  return s;
}

// Echoes each tunnel stream until told to finish them.
class FakeRelay {
 public:
  // Members are initialised in declaration order, so mutex_ and the vectors exist before server_
  // starts accepting. Its handler starts one connection coroutine per QUIC connection and ignores
  // the size_t argument.
  FakeRelay(rt::Runtime& rt, RelayScript script)
      : rt_(rt),
        script_(std::move(script)),
        server_(rt, std::string(tunnel_client::alpn),
                [this](quic::Connection c, std::size_t) { return connection(this, std::move(c)); }) {}

  std::string url() const { return server_.url(); }
  // Counted from the server's accepted list, so tests can tell whether later TCP clients reused
  // the first QUIC connection.
  std::size_t connections() { return server_.accepted().size(); }
  std::vector<std::string> lines() {
    std::lock_guard l(mutex_);
    return lines_;
  }
  void close_all() {
    std::lock_guard l(mutex_);
    for (auto& c : conns_) c.close(7, "relay closes");
  }
  // Writes last_words on every open tunnel stream, then finishes it (the service ending its side).
  void finish_all(std::string last_words) {
    test::run_with_deadline(rt_, finish_streams(this, std::move(last_words)));
  }
  std::optional<quic::Error> first_close_error() {
    std::lock_guard l(mutex_);
    return conns_.empty() ? std::nullopt : conns_.front().close_error();
  }

 private:
  // A failed read is recorded as its error text in parentheses, so lines() shows a line that never
  // arrived instead of dropping it.
  static asio::awaitable<std::string> line_of(quic::Stream& s) {
    auto r = co_await relay_feed::read_line(s);
    co_return r ? *r : "(" + r.error() + ")";
  }

  static asio::awaitable<void> write(quic::Stream& s, std::string text) {
    auto b = bytes(text);
    (void)co_await s.write_all(b);
  }

  // Records the service line and registers the stream for finish_all before replying, so a test
  // that has seen the reply can finish it. s is not moved into streams_, so this coroutine keeps
  // echoing on it.
  static asio::awaitable<void> tunnel_stream(FakeRelay* self, quic::Stream s) {
    auto line = co_await line_of(s);
    self->record(line);
    {
      std::lock_guard l(self->mutex_);
      self->streams_.push_back(s);
    }
    co_await write(s, self->script_.service_reply + "\n" + self->script_.greeting);
    // Echoes in chunks of up to 16384 bytes until a read ends with end of stream or an error, or a
    // write fails.
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto r = co_await s.read_some(buf);
      if (!r) co_return;
      if (!co_await s.write_all(std::span(buf.data(), *r))) co_return;
    }
  }

  // Takes the list under the lock and writes outside it, so each registered stream gets last_words
  // and its finish once. Streams registered afterwards are left alone.
  static asio::awaitable<void> finish_streams(FakeRelay* self, std::string last_words) {
    std::vector<quic::Stream> streams;
    {
      std::lock_guard l(self->mutex_);
      streams.swap(self->streams_);
    }
    for (auto& s : streams) {
      co_await write(s, last_words);
      (void)s.finish();
    }
  }

  // The first bidirectional stream the client opens is the control stream: its one line is the
  // auth request, answered with auth_reply. Each later stream gets its own tunnel task. The
  // connection is recorded before any read, so close_all and first_close_error see it even when
  // auth never completes.
  static asio::awaitable<void> connection(FakeRelay* self, quic::Connection c) {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard l(self->mutex_);
      self->conns_.push_back(c);
    }
    auto control = co_await c.incoming_bidi().receive();
    if (!control) co_return;
    self->record(co_await line_of(*control));
    co_await write(*control, self->script_.auth_reply + "\n");
    for (;;) {
      auto s = co_await c.incoming_bidi().receive();
      if (!s) co_return;
      self->server_.own(rt::spawn(ex, tunnel_stream(self, std::move(*s)), "relay stream"));
    }
  }

  void record(std::string line) {
    std::lock_guard l(mutex_);
    lines_.push_back(std::move(line));
  }

  rt::Runtime& rt_;
  // Never changes after construction, so relay coroutines on the runtime threads read it without
  // mutex_.
  const RelayScript script_;
  std::mutex mutex_;
  std::vector<std::string> lines_;  // auth and service lines as received
  std::vector<quic::Connection> conns_;
  std::vector<quic::Stream> streams_;  // tunnel streams not yet finished
  test::QuicTestServer server_;        // last: destroyed first, so no connection task outlives what it writes to
};

// ---- a blocking TCP client with a receive deadline ----

struct Client {
  explicit Client(tcp::endpoint to) : socket(io) {
    socket.connect(to);
    timeval tv{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::string peer_text() const {
    auto ep = socket.local_endpoint();
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }
  void send(std::string_view s) { asio::write(socket, asio::buffer(s.data(), s.size())); }
  // Reads until n bytes arrive or an error such as end of stream ends the read. The error is
  // dropped and the string is cut to what came, so a short reply shows up as a mismatch in the
  // caller's check.
  std::string receive(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    auto got = asio::read(socket, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // True when the tunnel closed the connection (end of stream or reset) before any byte came.
  bool closed_by_peer() {
    char c;
    boost::system::error_code ec;
    auto n = socket.read_some(asio::buffer(&c, 1), ec);
    // Zero bytes with any other error does not count, and a byte arriving first makes the result
    // false.
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
  asio::io_context io;
  tcp::socket socket;
};

constexpr const char* target = "ladderview::tunnel_client";
// Used as the API key unless a test passes its own; the first test checks that no log line
// contains it.
constexpr const char* key = "k-secret-123";

struct Tunnel : ::testing::Test {
  std::shared_ptr<lv::test::LogSink> sink = std::make_shared<lv::test::LogSink>();
  rt::Runtime rt{2};
  // Empty until start. Each start replaces it, so tests that start several tunnels send true to
  // the current one before the next start.
  std::optional<rt::ShutdownSender> stop;
  tcp::endpoint local;
  std::vector<rt::TaskHandle> tunnels;  // every tunnel started, awaited at the end

  void SetUp() override { log::set_sink(sink, spdlog::level::debug); }
  // Stop goes out first because the accept loops only end on it; wait_blocking would otherwise
  // wait on a running loop.
  void TearDown() override {
    if (stop) stop->send(true);
    // The accept loop ends once its sessions have (they end through the closed connection).
    for (auto& t : tunnels) t.wait_blocking();
  }

  // Binds the listener and returns without waiting for any session; local is where clients
  // connect. When binding fails, ASSERT_TRUE returns from start alone and the failure is still
  // recorded for the test.
  void start(const std::string& url, tunnel_client::Options options = test_options(), std::string api_key = key) {
    auto [tx, rx] = rt::make_watch(false);
    stop.emplace(std::move(tx));
    auto bound =
        tunnel_client::start(rt.executor(), url, std::move(api_key), "ibkr", std::move(rx), std::move(options));
    ASSERT_TRUE(bound.ok()) << bound.error();
    local = bound->local;
    tunnels.push_back(bound->task);
  }
  static tunnel_client::Options test_options() {
    tunnel_client::Options o;
    o.extra_ca_file = certs().ca.string();
    return o;
  }

  // An empty contains matches every line, since finding an empty string succeeds at offset 0.
  std::vector<std::string> texts(spdlog::level::level_enum level, std::string_view contains = {}) {
    std::vector<std::string> out;
    for (const auto& l : sink->lines())
      if (l.target == target && l.level == level && l.text.find(contains) != std::string::npos)
        out.push_back(l.text);
    return out;
  }
  // The tunnel's lines with their level letter, in order: "D Tunnel accepted ...".
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    for (const auto& l : sink->lines())
      if (l.target == target) out.push_back(std::string(1, "TDIWEC"[l.level]) + " " + l.text);
    return out;
  }
  // Polls, because session lines are logged on runtime threads and may come after the client has
  // seen its connection close. The text must match in full.
  bool logged(spdlog::level::level_enum level, const std::string& text) {
    return eventually([&] {
      for (const auto& l : sink->lines())
        if (l.target == target && l.level == level && l.text == text) return true;
      return false;
    });
  }
};

TEST_F(Tunnel, FirstConnectionConnectsAndAuthenticatesTheSecondOnlyOpensAStream) {
  FakeRelay relay(rt, greeting("hello from the service"));
  start(relay.url());
  // Only the bind line so far: the relay is not contacted until the first TCP client arrives.
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{fmt::format("I Tunnel listener bound on 127.0.0.1:{}", local.port())}));
  EXPECT_TRUE(local.address().is_loopback());

  Client first(local);
  // Bytes the service sends right behind its reply line are the first data the TCP client sees.
  EXPECT_EQ(first.receive(22), "hello from the service");
  first.send("ping");
  EXPECT_EQ(first.receive(4), "ping");
  const auto relay_text = fmt::format("127.0.0.1:{}", relay.url().substr(relay.url().rfind(':') + 1));
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{
                fmt::format("I Tunnel listener bound on 127.0.0.1:{}", local.port()),
                "D Tunnel accepted TCP from " + first.peer_text(),
                fmt::format("I Tunnel connecting to {} ({})", relay.url(), relay_text),
                "I Tunnel QUIC connected to " + relay_text,
                "I Tunnel authenticated with " + relay.url(),
                fmt::format("D Tunnel established: {} -> {} (service: ibkr)", first.peer_text(), relay.url()),
            }));

  // Cleared so the next check sees only the second client's lines: no connect or auth lines
  // appear, since the QUIC connection is reused.
  sink->clear();
  Client second(local);
  EXPECT_EQ(second.receive(22), "hello from the service");
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{
                "D Tunnel accepted TCP from " + second.peer_text(),
                fmt::format("D Tunnel established: {} -> {} (service: ibkr)", second.peer_text(), relay.url()),
            }));
  EXPECT_EQ(relay.connections(), 1u);
  // What the relay read: the auth line once, then one 19-byte service line per TCP connection.
  EXPECT_EQ(relay.lines(), (std::vector<std::string>{R"({"action":"auth","api_key":"k-secret-123"})",
                                                     R"({"service":"ibkr"})", R"({"service":"ibkr"})"}));
  // The service line {"service":"ibkr"} is 18 characters, and its trailing newline makes 19.
  EXPECT_EQ(tunnel_client::service_line("ibkr").size(), 19u);
  EXPECT_EQ(tunnel_client::service_line("a\"b"), "{\"service\":\"a\\\"b\"}\n");
  for (const auto& l : sink->lines()) EXPECT_EQ(l.text.find(key), std::string::npos) << l.text;
}

TEST_F(Tunnel, ConnectionsArrivingTogetherShareOneConnect) {
  FakeRelay relay(rt, {});
  start(relay.url());
  std::vector<std::unique_ptr<Client>> clients;
  // All six connect before any of them sends, so their sessions start together and must share one
  // QUIC connect: one connecting line and six established lines.
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<Client>(local));
  for (int i = 0; i < 6; ++i) {
    auto word = fmt::format("client-{}", i);
    clients[i]->send(word);
    EXPECT_EQ(clients[i]->receive(word.size()), word);
  }
  EXPECT_EQ(relay.connections(), 1u);
  EXPECT_EQ(texts(spdlog::level::info, "Tunnel connecting to").size(), 1u);
  EXPECT_EQ(texts(spdlog::level::debug, "Tunnel established").size(), 6u);
}

TEST_F(Tunnel, AClosedConnectionIsNoticedByTheNextSessionWhichReconnects) {
  FakeRelay relay(rt, {});
  start(relay.url());
  Client first(local);
  first.send("a");
  EXPECT_EQ(first.receive(1), "a");
  relay.close_all();
  // The open session ends through its copy errors; its TCP client sees the connection go.
  EXPECT_TRUE(first.closed_by_peer());
  // No reconnect line yet: the loss is only noticed and logged by the next session that tries to
  // use the connection.
  EXPECT_EQ(texts(spdlog::level::info, "reconnecting").size(), 0u);

  Client second(local);
  second.send("b");
  EXPECT_EQ(second.receive(1), "b");
  EXPECT_EQ(texts(spdlog::level::info, "Tunnel QUIC connection lost, reconnecting...").size(), 1u);
  EXPECT_EQ(relay.connections(), 2u);
}

TEST_F(Tunnel, RefusalsAndBadRepliesEndTheSessionAndCloseTheTcpConnection) {
  struct Case {
    const char* name;
    RelayScript script;
    std::string error;         // the session's WARN text after "ended: "
    std::size_t connects = 1;  // QUIC connections after two TCP connections
  };
  // One byte over the 4096-byte reply that a later test accepts.
  const std::string big(4097, 'x');
  // Auth failures leave no connection to reuse, so each of the two clients connects anew. In the
  // UTF-8 case the quoted word fills indices 0 to 10 and the space is 11. The lead byte 0xC3 is at
  // 12, and the '(' at 13 is not a continuation byte.
  const Case cases[] = {
      {"auth refused", auth_reply(R"({"status":"error","error":"bad key"})"),
       R"(Tunnel auth failed: {"status":"error","error":"bad key"})", 2},
      {"auth OK in capitals", auth_reply(R"({"status":"OK"})"), R"(Tunnel auth failed: {"status":"OK"})", 2},
      {"service says ok only", service_reply(R"({"status":"ok"})"), R"(Tunnel handshake failed: {"status":"ok"})"},
      {"connected without quotes", service_reply("connected"), "Tunnel handshake failed: connected"},
      {"service reply of 4097 bytes", service_reply(big), "Response too large"},
      {"auth reply of 4097 bytes", auth_reply(big), "Response too large", 2},
      {"service reply not UTF-8", service_reply("\"connected\" \xc3("),
       "Reply is not valid UTF-8: bad continuation byte at index 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    FakeRelay relay(rt, c.script);
    start(relay.url());
    for (int i = 0; i < 2; ++i) {
      Client client(local);
      EXPECT_TRUE(client.closed_by_peer());
      EXPECT_TRUE(logged(spdlog::level::warn,
                         fmt::format("Tunnel session from {} ended: {}", client.peer_text(), c.error)));
    }
    EXPECT_EQ(relay.connections(), c.connects);
    // After a refused auth the slot kept its content (empty here), so the retry logs no reconnect line.
    EXPECT_EQ(texts(spdlog::level::info, "reconnecting").size(), 0u);
    stop->send(true);
  }
}

// A relay may echo the key in any reply; no tunnel line may carry it, in whatever form it comes back.
TEST_F(Tunnel, AKeyEchoedByTheRelayNeverReachesTheLog) {
  const std::string secret = "k/s%2Bcret 9";         // as the user typed it
  const std::string decoded = "k/s+cret 9";          // percent-decoded
  const std::string encoded = "k%2Fs%252Bcret%209";  // percent-encoded
  const std::string echo = "seen " + secret + " | " + decoded + " | " + encoded;
  const RelayScript scripts[] = {auth_reply(R"({"status":"error","message":")" + echo + "\"}"),
                                 service_reply(R"({"status":"error","message":")" + echo + "\"}")};
  for (const auto& script : scripts) {
    sink->clear();
    FakeRelay relay(rt, script);
    start(relay.url(), test_options(), secret);
    Client client(local);
    EXPECT_TRUE(client.closed_by_peer());
    // Waiting for a warning with the redacted marker shows the reply reached the log before the
    // lines are scanned.
    EXPECT_TRUE(eventually([&] { return !texts(spdlog::level::warn, "[redacted]").empty(); }));
    for (const auto& l : sink->lines())
      for (const auto& form : {secret, decoded, encoded}) EXPECT_EQ(l.text.find(form), std::string::npos) << l.text;
    stop->send(true);
  }
}

TEST_F(Tunnel, AReplyOfExactly4096BytesIsAccepted) {
  // The quoted word is 11 bytes, so 11 plus 4085 spaces is exactly 4096 bytes.
  FakeRelay relay(rt, service_reply("\"connected\"" + std::string(4096 - 11, ' ')));
  start(relay.url());
  Client client(local);
  client.send("z");
  EXPECT_EQ(client.receive(1), "z");
}

TEST_F(Tunnel, BadUrlsLetTheTunnelStartAndFailEverySession) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"quic:/127.0.0.1:4433", "QUIC URL must start with quic://"},
      {"quic://localhost", "QUIC URL must include port: localhost"},
      {"quic://localhost:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://localhost:99999", "Invalid port '99999': number too large to fit in target type"},
      {"quic://localhost:44x", "Invalid port '44x': invalid digit found in string"},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    // Each iteration's start replaces stop and local; the previous tunnel was stopped at the end
    // of its own iteration.
    start(url);
    Client client(local);
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_TRUE(
        logged(spdlog::level::warn, fmt::format("Tunnel session from {} ended: {}", client.peer_text(), error)));
    stop->send(true);
  }
}

TEST_F(Tunnel, AHalfClosedClientKeepsTheSessionUntilTheServiceEnds) {
  FakeRelay relay(rt, {});
  start(relay.url());
  Client client(local);
  client.send("abc");
  EXPECT_EQ(client.receive(3), "abc");
  client.socket.shutdown(tcp::socket::shutdown_send);
  // The client's end reaches the service as the stream's end; the service can still talk to the client, and
  // only its own end closes the session.
  relay.finish_all("late words");
  EXPECT_EQ(client.receive(10), "late words");
  EXPECT_TRUE(client.closed_by_peer());
  // tcp->quic counts the 3 bytes of abc. quic->tcp counts abc echoed plus the 10 bytes of late
  // words: 3 + 10 = 13.
  EXPECT_TRUE(logged(spdlog::level::debug,
                     fmt::format("Tunnel closed: {} (tcp->quic: Ok(3), quic->tcp: Ok(13))", client.peer_text())));
}

TEST_F(Tunnel, ShutdownClosesTheSharedConnectionAndEndsRunningSessionsWithErrors) {
  FakeRelay relay(rt, {});
  start(relay.url());
  Client client(local);
  client.send("a");
  EXPECT_EQ(client.receive(1), "a");

  // A signal that does not say stop has no effect, also on a connection arriving just as it changes (the
  // accept it raced used to be cancelled and the connection dropped).
  for (int i = 0; i < 50; ++i) {
    // Each false is sent right before a connection, so an accept racing the change must still let
    // that connection through.
    stop->send(false);
    Client passing(local);
    passing.send("c");
    ASSERT_EQ(passing.receive(1), "c") << "connection " << i;
  }
  Client another(local);
  another.send("b");
  EXPECT_EQ(another.receive(1), "b");

  stop->send(true);
  EXPECT_TRUE(logged(spdlog::level::info, "Tunnel accept loop shutting down"));
  EXPECT_TRUE(client.closed_by_peer());
  // The two sessions still running at the stop end with errors both ways.
  const auto closed_line = [&](const Client& c) -> std::optional<std::string> {
    auto lines = texts(spdlog::level::debug, "Tunnel closed: " + c.peer_text() + " ");
    if (lines.empty()) return std::nullopt;
    return lines.front();
  };
  for (const Client* c : {&client, &another}) {
    ASSERT_TRUE(eventually([&] { return closed_line(*c).has_value(); })) << c->peer_text();
    const auto line = *closed_line(*c);
    EXPECT_NE(line.find("tcp->quic: Err("), std::string::npos) << line;
    EXPECT_NE(line.find("quic->tcp: Err("), std::string::npos) << line;
  }
  ASSERT_TRUE(eventually([&] { return relay.first_close_error().has_value(); }));
  auto closed = *relay.first_close_error();
  // The tunnel closes the shared connection with application code 0 and a reason mentioning
  // shutdown.
  EXPECT_EQ(closed.code, 0u);
  EXPECT_TRUE(closed.application);
  EXPECT_NE(closed.text.find("shutdown"), std::string::npos) << closed.text;
  // The listener is gone with the loop.
  asio::io_context io;
  EXPECT_TRUE(eventually([&] {
    tcp::socket late(io);
    boost::system::error_code ec;
    late.connect(local, ec);
    return bool(ec);
  }));
}

TEST_F(Tunnel, ConnectionsFromAnotherUserAreClosedAtOnce) {
  FakeRelay relay(rt, {});
  auto options = test_options();
  // One above our own uid, so the owner lookup finds this process's uid and the tunnel refuses
  // before contacting the relay.
  options.allowed_uid = ::geteuid() + 1;
  start(relay.url(), options);
  Client client(local);
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(
      logged(spdlog::level::warn, fmt::format("Tunnel refused TCP from {}: its socket belongs to uid {}, not {}",
                                              client.peer_text(), ::geteuid(), ::geteuid() + 1)));
  EXPECT_EQ(relay.connections(), 0u);
}

// 100 MB each way takes about 3 s in an optimised build; sanitizer builds run eight times slower and use 16 MB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t large_transfer_bytes = 16u << 20;
#else
constexpr std::size_t large_transfer_bytes = 100u << 20;
#endif

TEST_F(Tunnel, LargeTransferArrivesByteIdenticalBothWays) {
  constexpr std::size_t total = large_transfer_bytes;
  FakeRelay relay(rt, {});
  start(relay.url());
  Client client(local);
  std::string data(total, '\0');
  // Byte i is (i * 131 + i / 4099) & 0xff, so 0 gives 0, 1 gives 131 and 2 gives 6. The i / 4099
  // term shifts the pattern every 4099 bytes, so a block copied to the wrong place is unlikely to
  // match.
  for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  // Sends on another thread while this one reads. One thread writing all the data first could
  // block once the socket buffers fill with echo that nobody reads.
  std::thread writer([&] { client.send(data); });
  auto start_time = std::chrono::steady_clock::now();
  auto echoed = client.receive(total);
  writer.join();
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  ASSERT_EQ(echoed.size(), total);
  EXPECT_TRUE(echoed == data);
  std::printf("%zu MB each way through the tunnel in %.2f s\n", total >> 20, seconds);
}

}  // namespace
