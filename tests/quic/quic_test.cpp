#include "quic/quic.hpp"

#include "quic_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>

namespace lv::quic::test {
namespace {

using lv::test::run_with_deadline;

// A server task plus a client connection, torn down in order at the end of each test body.
struct Pair {
  Listener listener;
  Connection client;
  rt::TaskHandle server;
};

asio::awaitable<Pair> start_echo_pair(ServerConfig sc = server_config(), ClientConfig cc = client_config()) {
  auto ex = co_await asio::this_coro::executor;
  Pair p;
  p.listener = expect_ok(Listener::bind(ex, loopback_any(), std::move(sc)));
  p.server = rt::spawn(ex, echo_server(p.listener), "echo server");
  p.client = expect_ok(co_await connect(ex, p.listener.local_endpoint(), std::move(cc)));
  co_return p;
}

asio::awaitable<void> stop(Pair& p) {
  if (p.client) p.client.close(0, "done");
  p.listener.close();
  co_await p.server.abort_and_join();
}

// ---- streams ----

asio::awaitable<void> bidi_round_trip() {
  auto p = co_await start_echo_pair();
  EXPECT_EQ(p.client.alpn(), std::string("lv-test"));
  auto s = expect_ok(co_await p.client.open_bidi());
  auto payload = pattern(3 << 20);
  expect_done(co_await s.write_all(payload));
  EXPECT_TRUE(s.finish());
  auto back = co_await read_to_end(s);
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload);
  // After the FIN, reads keep reporting the end, not an error of another kind.
  Bytes buf(4);
  auto again = co_await s.read_some(buf);
  require(!again, "read after FIN");
  EXPECT_EQ(again.error().kind, ErrorKind::stream_end);
  co_await stop(p);
}

TEST(QuicStreams, BidiStreamCarriesMegabytesBothWays) {
  rt::Runtime rt(2);
  run_with_deadline(rt, bidi_round_trip(), 30s);
}

// Datagrams are never retransmitted and a loaded machine does lose some, so the exchange below repeats them
// until each has arrived: every distinct datagram must arrive intact, however many tries that takes.
constexpr auto kAskAgainAfter = 200ms;

asio::awaitable<void> send_server_datagrams(Connection c, int datagrams) {
  for (int i = 0; i < datagrams; ++i) expect_done(co_await c.send_datagram(text("dgram " + std::to_string(i))));
}

// Datagrams from the client come back with a prefix, until the connection ends.
asio::awaitable<void> echo_datagrams(Connection c) {
  for (;;) {
    auto d = co_await c.datagrams().receive();
    if (!d) co_return;
    Bytes echo = text("echo:");
    echo.insert(echo.end(), d->begin(), d->end());
    (void)c.try_send_datagram(echo);
  }
}

// The server side of the relay-like exchange: framed messages on server-opened uni streams, datagrams, and a
// reply line on the client's bidi stream; then every "again" line from the client sends the datagrams anew.
asio::awaitable<void> relay_like_server(Listener l, int streams, int datagrams) {
  auto ex = co_await asio::this_coro::executor;
  auto c = expect_ok(co_await l.accept());
  auto control = expect_ok(co_await c.incoming_bidi().receive());
  auto line = expect_ok(co_await control.read_exact(6));
  EXPECT_EQ(std::string(line.begin(), line.end()), std::string("hello\n"));
  auto echo = rt::spawn(ex, echo_datagrams(c), "datagram echo");
  co_await send_server_datagrams(c, datagrams);
  for (int i = 0; i < streams; ++i) {
    auto u = expect_ok(co_await c.open_uni());
    auto body = pattern(100 + static_cast<std::size_t>(i) * 5000, static_cast<std::uint8_t>(i));
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    Bytes frame{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    frame.insert(frame.end(), body.begin(), body.end());
    expect_done(co_await u.write_all(frame));
    EXPECT_TRUE(u.finish());
  }
  expect_done(co_await control.write_all(text("{\"ok\":true}\n")));
  // Until the client closes the connection. (The read is not in the loop condition: g++ 12 corrupts memory
  // with a co_await result there.)
  for (;;) {
    auto again = co_await control.read_exact(6);
    if (!again) break;
    co_await send_server_datagrams(c, datagrams);
  }
  co_await echo.join();
}

asio::awaitable<void> relay_like_client(int streams, int datagrams) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto l = expect_ok(Listener::bind(ex, loopback_any(), server_config()));
  auto server = rt::spawn(ex, relay_like_server(l, streams, datagrams), "relay-like server");
  auto c = expect_ok(co_await connect(ex, l.local_endpoint(), client_config()));
  auto control = expect_ok(co_await c.open_bidi());
  expect_done(co_await control.write_all(text("hello\n")));

  std::set<std::string> got_dgrams;
  std::map<std::size_t, Bytes> got_messages;  // by length, which identifies the stream
  auto take_datagram = [&] {
    auto d = c.datagrams().try_take();
    require(d && *d, "datagram source open");
    got_dgrams.insert(std::string((*d)->begin(), (*d)->end()));
  };
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  while (got_messages.size() < static_cast<std::size_t>(streams)) {
    auto which = co_await rt::first_ready(stop_rx, c.datagrams(), c.incoming_uni());
    if (which == 1) {
      take_datagram();
    } else if (which == 2) {
      auto s = c.incoming_uni().try_take();
      require(s && *s, "stream source open");
      auto header = expect_ok(co_await (*s)->read_exact(4));
      std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                      (std::size_t{header[2]} << 8) | header[3];
      got_messages[n] = expect_ok(co_await (*s)->read_exact(n));
    }
  }
  for (int i = 0; i < streams; ++i) {
    auto n = 100 + static_cast<std::size_t>(i) * 5000;
    require(got_messages.count(n) == 1, "stream of " + std::to_string(n) + " bytes");
    EXPECT_TRUE(got_messages[n] == pattern(n, static_cast<std::uint8_t>(i)));
  }
  // The reply line may arrive after the data that followed it on other carriers; it still arrives.
  auto reply = expect_ok(co_await control.read_exact(12));
  EXPECT_EQ(std::string(reply.begin(), reply.end()), std::string("{\"ok\":true}\n"));

  // Every datagram arrives, some perhaps only after being asked for again.
  while (got_dgrams.size() < static_cast<std::size_t>(datagrams)) {
    asio::steady_timer patience(ex, kAskAgainAfter);
    auto which = co_await (c.datagrams().wait_ready() || patience.async_wait(asio::use_awaitable));
    if (which.index() == 0)
      take_datagram();
    else
      expect_done(co_await control.write_all(text("again\n")));
  }
  std::set<std::string> want;
  for (int i = 0; i < datagrams; ++i) want.insert("dgram " + std::to_string(i));
  EXPECT_EQ(got_dgrams, want);

  // Client datagrams reach the server, which echoes them (late repeats of the server's own may still come).
  std::set<std::string> echoes;
  const std::set<std::string> all_echoes{"echo:up0", "echo:up1", "echo:up2"};
  while (echoes != all_echoes) {
    for (int i = 0; i < 3; ++i) {
      auto up = "up" + std::to_string(i);
      if (!echoes.count("echo:" + up)) expect_done(c.try_send_datagram(text(up)));
    }
    asio::steady_timer patience(ex, kAskAgainAfter);
    for (;;) {
      auto which = co_await (c.datagrams().wait_ready() || patience.async_wait(asio::use_awaitable));
      if (which.index() == 1) break;
      auto d = expect_ok(std::move(*c.datagrams().try_take()));
      auto got = std::string(d.begin(), d.end());
      if (got.rfind("dgram ", 0) == 0) continue;
      EXPECT_TRUE(all_echoes.count(got)) << got;
      echoes.insert(got);
      if (echoes == all_echoes) break;
    }
  }
  c.close(0, "done");
  co_await server.join();
  l.close();
}

TEST(QuicStreams, ServerUniStreamsFramedMessagesAndDatagramsBothWays) {
  rt::Runtime rt(2);
  run_with_deadline(rt, relay_like_client(20, 10), 30s);
}

// ---- TLS and ALPN ----

struct TlsCase {
  const char* name;
  const char* server_name;
  const char* alpn;
  bool trust_test_ca;                 // via ClientConfig::extra_ca_file
  bool trust_via_env;                 // via LADDERVIEW_EXTRA_CA and the config's default
  std::optional<ErrorKind> expected;  // nullopt: the handshake succeeds
  const char* text_contains;
};

const TlsCase kTlsCases[] = {
    {"trusted_ip_literal", "127.0.0.1", "lv-test", true, false, std::nullopt, ""},
    {"trusted_dns_name", "localhost", "lv-test", true, false, std::nullopt, ""},
    {"extra_ca_from_environment", "localhost", "lv-test", false, true, std::nullopt, ""},
    {"untrusted_without_extra_ca", "127.0.0.1", "lv-test", false, false, ErrorKind::tls, "issuer is unknown"},
    {"wrong_host_name", "wrong.example", "lv-test", true, false, ErrorKind::tls, "does not match"},
    {"wrong_ip_literal", "127.0.0.2", "lv-test", true, false, ErrorKind::tls, "does not match"},
    {"alpn_refused", "127.0.0.1", "other-proto", true, false, ErrorKind::alpn, "other-proto"},
};

class QuicTls : public ::testing::TestWithParam<TlsCase> {};

asio::awaitable<Result<Connection>> tls_attempt(TlsCase tc) {
  auto ex = co_await asio::this_coro::executor;
  ServerConfig sc = server_config(std::vector<std::string>{std::string("lv-test"), std::string("lv-other")});
  auto l = expect_ok(Listener::bind(ex, loopback_any(), sc));
  auto server = rt::spawn(ex, echo_server(l), "echo server");
  if (tc.trust_via_env) ::setenv("LADDERVIEW_EXTRA_CA", test_certs().ca.c_str(), 1);
  ClientConfig cc;  // the default extra CA comes from the environment
  cc.alpn = tc.alpn;
  cc.server_name = tc.server_name;
  if (tc.trust_via_env) ::unsetenv("LADDERVIEW_EXTRA_CA");
  if (tc.trust_test_ca) cc.extra_ca_file = test_certs().ca.string();
  auto r = co_await connect(ex, l.local_endpoint(), cc);
  if (r) {
    auto s = expect_ok(co_await r->open_bidi());
    expect_done(co_await s.write_all(text("ping")));
    expect_done(s.finish());
    auto back = co_await read_to_end(s);
    EXPECT_EQ(std::string(back.begin(), back.end()), std::string("ping"));
    r->close(0, "");
  }
  l.close();
  co_await server.abort_and_join();
  co_return r;
}

TEST_P(QuicTls, HandshakeOutcome) {
  const auto& tc = GetParam();
  ::unsetenv("LADDERVIEW_EXTRA_CA");
  rt::Runtime rt(2);
  auto r = run_with_deadline(rt, tls_attempt(tc), 20s);
  if (!tc.expected) {
    EXPECT_TRUE(r.has_value()) << r.error().text;
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, *tc.expected) << r.error().text;
  EXPECT_NE(r.error().text.find(tc.text_contains), std::string::npos) << r.error().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicTls, ::testing::ValuesIn(kTlsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicTlsConfig, MissingExtraCaFileIsAConfigurationError) {
  rt::Runtime rt(1);
  auto cc = client_config();
  cc.extra_ca_file = "/nonexistent/ca.pem";
  auto r = run_with_deadline(rt, connect(rt.executor(), {asio::ip::make_address("127.0.0.1"), 9}, cc), 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::config);
  EXPECT_NE(r.error().text.find("/nonexistent/ca.pem"), std::string::npos) << r.error().text;
}

// ---- ends of connections ----

asio::awaitable<void> close_seen_by_peer(bool client_closes) {
  auto ex = co_await asio::this_coro::executor;
  auto l = expect_ok(Listener::bind(ex, loopback_any(), server_config()));
  auto c = expect_ok(co_await connect(ex, l.local_endpoint(), client_config()));
  auto s = expect_ok(co_await l.accept());
  Connection& closer = client_closes ? c : s;
  Connection& peer = client_closes ? s : c;
  closer.close(7, "going away");
  EXPECT_TRUE(closer.is_closed());
  EXPECT_EQ(closer.close_error()->kind, ErrorKind::local_closed);
  // The peer learns through its receive sources, as the relay client does.
  auto d = co_await peer.datagrams().receive();
  require(!d, "datagram source reports the close");
  EXPECT_EQ(d.error().kind, ErrorKind::peer_closed);
  EXPECT_EQ(d.error().code, 7u);
  EXPECT_TRUE(d.error().application);
  EXPECT_NE(d.error().text.find("going away"), std::string::npos) << d.error().text;
  auto u = co_await peer.incoming_uni().receive();
  require(!u, "stream source reports the close");
  EXPECT_EQ(u.error().kind, ErrorKind::peer_closed);
  EXPECT_TRUE(peer.is_closed());
  auto o = co_await peer.open_bidi();
  require(!o, "no stream on a closed connection");
  l.close();
}

TEST(QuicClose, ClientCloseCodeAndReasonReachTheServer) {
  rt::Runtime rt(2);
  run_with_deadline(rt, close_seen_by_peer(true), 10s);
}

TEST(QuicClose, ServerCloseCodeAndReasonReachTheClient) {
  rt::Runtime rt(2);
  run_with_deadline(rt, close_seen_by_peer(false), 10s);
}

asio::awaitable<void> idle_timeout() {
  auto ex = co_await asio::this_coro::executor;
  auto sc = server_config();
  sc.transport.idle_timeout = 400ms;
  auto cc = client_config();
  cc.transport.idle_timeout = 400ms;
  auto l = expect_ok(Listener::bind(ex, loopback_any(), sc));
  // Taken before any packet: the idle period starts at the last one, so at least 400 ms lie between.
  auto t0 = std::chrono::steady_clock::now();
  auto c = expect_ok(co_await connect(ex, l.local_endpoint(), cc));
  auto s = expect_ok(co_await l.accept());
  auto d = co_await c.datagrams().receive();  // nothing is ever sent: no keep-alive either
  auto waited = std::chrono::steady_clock::now() - t0;
  require(!d, "idle connection ends");
  EXPECT_EQ(d.error().kind, ErrorKind::idle_timeout) << d.error().text;
  EXPECT_GE(waited, 400ms);
  auto sd = co_await s.datagrams().receive();
  require(!sd, "server side ends too");
  EXPECT_EQ(sd.error().kind, ErrorKind::idle_timeout) << sd.error().text;
  l.close();
}

TEST(QuicClose, IdleTimeoutClosesBothSidesWithoutKeepAlive) {
  rt::Runtime rt(2);
  run_with_deadline(rt, idle_timeout(), 30s);
}

asio::awaitable<Result<Connection>> connect_with_timeout(udp::endpoint target, std::chrono::milliseconds timeout) {
  auto cc = client_config();
  cc.transport.handshake_timeout = timeout;
  co_return co_await connect(co_await asio::this_coro::executor, target, cc);
}

TEST(QuicClose, HandshakeTimesOutAgainstASilentPeer) {
  rt::Runtime rt(2);
  asio::io_context io;
  udp::socket silent(io, loopback_any());  // bound, never answers
  auto r = run_with_deadline(rt, connect_with_timeout(silent.local_endpoint(), 300ms), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::handshake_timeout) << r.error().text;
}

TEST(QuicClose, NothingListeningFailsFast) {
  rt::Runtime rt(2);
  udp::endpoint target;
  {
    asio::io_context io;
    udp::socket probe(io, loopback_any());
    target = probe.local_endpoint();
  }  // closed again: the port now answers with ICMP port unreachable
  // Only the ICMP error can end it: the handshake would wait an hour, far beyond run_with_deadline's bound.
  auto r = run_with_deadline(rt, connect_with_timeout(target, 1h), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::io) << r.error().text;
}

asio::awaitable<void> cancelled_connect(udp::endpoint target) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, 100ms);
  auto cc = client_config();
  cc.transport.handshake_timeout = 1h;  // the timer always wins, however slowly this machine runs
  auto r = co_await (connect(ex, target, cc) || t.async_wait(asio::use_awaitable));
  EXPECT_EQ(r.index(), 1u);  // the timer won; the attempt was abandoned cleanly
}

TEST(QuicClose, CancellingAConnectAbandonsIt) {
  rt::Runtime rt(2);
  asio::io_context io;
  udp::socket silent(io, loopback_any());
  run_with_deadline(rt, cancelled_connect(silent.local_endpoint()), 30s);
}

// ---- loss, oversize datagrams, credit and back-pressure ----

asio::awaitable<void> transfer_under_loss() {
  auto sc = server_config();
  sc.transport.drop_outgoing = drop_every(5);
  auto cc = client_config();
  cc.transport.drop_outgoing = drop_every(4);  // also loses handshake packets
  auto p = co_await start_echo_pair(sc, cc);
  // Datagrams may be lost; they must not disturb the stream.
  for (int i = 0; i < 50; ++i) (void)p.client.try_send_datagram(text("lossy"));
  auto s = expect_ok(co_await p.client.open_bidi());
  auto payload = pattern(1 << 20, 9);
  expect_done(co_await s.write_all(payload));
  expect_done(s.finish());
  auto back = co_await read_to_end(s);
  EXPECT_TRUE(back == payload);
  auto st = p.client.stats();
  EXPECT_GT(st.packets_dropped_by_test_hook, 50u);
  co_await stop(p);
}

TEST(QuicLoss, StreamTransferCompletesWhenEveryFourthPacketIsLost) {
  rt::Runtime rt(2);
  run_with_deadline(rt, transfer_under_loss(), 60s);
}

asio::awaitable<void> oversize_datagram() {
  auto p = co_await start_echo_pair();
  auto limit = p.client.max_datagram_payload();
  EXPECT_GT(limit, 1000u);
  EXPECT_LT(limit, 1500u);
  auto big = co_await p.client.send_datagram(Bytes(limit + 1, 1));
  require(!big, "oversize datagram refused");
  EXPECT_EQ(big.error().kind, ErrorKind::too_large);
  auto huge = p.client.try_send_datagram(Bytes(60000, 1));
  require(!huge, "huge datagram refused");
  EXPECT_EQ(huge.error().kind, ErrorKind::too_large);
  EXPECT_EQ(p.client.stats().datagrams_dropped_tx, 2u);
  // Neither a largest-allowed datagram nor stream data is held back by the refused ones.
  expect_done(p.client.try_send_datagram(Bytes(limit, 2)));
  auto s = expect_ok(co_await p.client.open_bidi());
  expect_done(co_await s.write_all(text("after")));
  expect_done(s.finish());
  auto back = co_await read_to_end(s);
  EXPECT_EQ(std::string(back.begin(), back.end()), std::string("after"));
  co_await stop(p);
}

TEST(QuicDatagrams, OversizeDatagramIsRefusedWithoutStallingAnything) {
  rt::Runtime rt(2);
  run_with_deadline(rt, oversize_datagram(), 20s);
}

asio::awaitable<void> receive_buffer_overflow() {
  auto ex = co_await asio::this_coro::executor;
  auto l = expect_ok(Listener::bind(ex, loopback_any(), server_config()));
  auto cc = client_config();
  cc.transport.datagram_receive_buffer = 8;
  auto c = expect_ok(co_await connect(ex, l.local_endpoint(), cc));
  auto s = expect_ok(co_await l.accept());
  // Rounds of 40 datagrams, each followed by a stream the client reads, until more than 8 have arrived: nobody
  // takes from the buffer meanwhile, so it has overflowed. (The network may lose some, or a stream may overtake
  // a round's datagrams; then another round follows.)
  std::uint64_t sent = 0;
  while (c.stats().datagrams_received <= 8) {
    for (int i = 0; i < 40; ++i) expect_done(co_await s.send_datagram(text("d" + std::to_string(sent++))));
    auto u = expect_ok(co_await s.open_uni());
    expect_done(co_await u.write_all(text("x")));
    expect_done(u.finish());
    auto got_stream = expect_ok(co_await c.incoming_uni().receive());
    (void)co_await read_to_end(got_stream);
  }
  // Once the client has seen the close, nothing more can arrive: the counts are final.
  s.close(0, "done");
  auto end = co_await c.incoming_uni().receive();
  require(!end, "the client sees the close");
  auto st = c.stats();
  EXPECT_LE(st.datagrams_received, sent);
  EXPECT_EQ(st.datagrams_dropped_rx, st.datagrams_received - 8) << "all but the 8 buffered ones are dropped";
  int taken = 0;
  while (auto d = c.datagrams().try_take()) {
    if (!d->has_value()) break;  // the close, after the buffered ones
    ++taken;
  }
  EXPECT_EQ(taken, 8);
  l.close();
}

TEST(QuicDatagrams, FullReceiveBufferDropsAndCounts) {
  rt::Runtime rt(2);
  run_with_deadline(rt, receive_buffer_overflow(), 20s);
}

// The server allows 4 client streams at a time; 60 sequential exchanges need the credit to come back.
asio::awaitable<void> many_bidi_streams() {
  auto sc = server_config();
  sc.transport.max_incoming_streams = 4;
  auto p = co_await start_echo_pair(sc, client_config());
  for (int i = 0; i < 60; ++i) {
    auto s = expect_ok(co_await p.client.open_bidi());
    expect_done(co_await s.write_all(text("n" + std::to_string(i))));
    expect_done(s.finish());
    auto back = co_await read_to_end(s);
    EXPECT_EQ(std::string(back.begin(), back.end()), "n" + std::to_string(i));
  }
  co_await stop(p);
}

TEST(QuicStreams, StreamCreditReturnsForManySequentialBidiStreams) {
  rt::Runtime rt(2);
  run_with_deadline(rt, many_bidi_streams(), 30s);
}

// Server-opened uni streams, each with one message that the client reads and then drops, as the relay client
// does; with a limit of 3 the server can only open 80 if every dropped stream returns its credit exactly once.
asio::awaitable<void> open_uni_streams(Connection c, int count) {
  for (int i = 0; i < count; ++i) {
    auto u = expect_ok(co_await c.open_uni());
    expect_done(co_await u.write_all(text("m")));
    if (i % 2 == 0) expect_done(u.finish());  // odd ones stay open: the client discards them unfinished
  }
}

asio::awaitable<void> many_uni_streams() {
  auto ex = co_await asio::this_coro::executor;
  auto l = expect_ok(Listener::bind(ex, loopback_any(), server_config()));
  auto cc = client_config();
  cc.transport.max_incoming_streams = 3;
  auto c = expect_ok(co_await connect(ex, l.local_endpoint(), cc));
  auto s = expect_ok(co_await l.accept());
  auto opener = rt::spawn(ex, open_uni_streams(s, 80), "uni opener");
  for (int i = 0; i < 80; ++i) {
    auto u = expect_ok(co_await c.incoming_uni().receive());
    auto m = expect_ok(co_await u.read_exact(1));
    EXPECT_EQ(m[0], 'm');
  }
  co_await opener.join();
  // Credit was returned once per stream: never more than the limit above what was used.
  EXPECT_LE(c.stats().packets_received, 10000u);
  c.close(0, "");
  l.close();
}

TEST(QuicStreams, DiscardedUniStreamsReturnCreditSoTheServerCanKeepOpening) {
  rt::Runtime rt(2);
  run_with_deadline(rt, many_uni_streams(), 30s);
}

asio::awaitable<void> sink_later(Stream s, std::shared_ptr<std::atomic<bool>> go,
                                 std::shared_ptr<std::atomic<std::size_t>> received) {
  while (!go->load()) co_await rt::sleep_for(5ms);
  auto all = co_await read_to_end(s);
  received->store(all.size());
}

asio::awaitable<void> write_counted(Stream s, std::size_t total,
                                    std::shared_ptr<std::atomic<std::size_t>> written) {
  Bytes chunk(16 * 1024, 7);
  while (written->load() < total) {
    expect_done(co_await s.write_all(chunk));
    *written += chunk.size();
  }
  expect_done(s.finish());
}

asio::awaitable<void> back_pressure() {
  constexpr std::uint64_t window = 64 * 1024, high_water = 128 * 1024;
  auto ex = co_await asio::this_coro::executor;
  auto sc = server_config();
  sc.transport.stream_window = window;
  sc.transport.connection_window = 256 * 1024;
  auto l = expect_ok(Listener::bind(ex, loopback_any(), sc));
  auto cc = client_config();
  cc.transport.write_high_water = high_water;
  auto c = expect_ok(co_await connect(ex, l.local_endpoint(), cc));
  auto server = expect_ok(co_await l.accept());
  auto s = expect_ok(co_await c.open_bidi());
  constexpr std::size_t total = 4 << 20;
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  auto writer = rt::spawn(ex, write_counted(s, total, written), "writer");
  auto incoming = expect_ok(co_await server.incoming_bidi().receive());
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto received = std::make_shared<std::atomic<std::size_t>>(0);
  auto reader = rt::spawn(ex, sink_later(incoming, go, received), "late reader");
  // Nobody reads yet. The writer is stuck for good once the peer has acknowledged its whole window (it grants no
  // more while nothing is consumed) and the bytes queued beyond that reach the high-water mark.
  auto progress = s.send_progress();
  while (progress.acknowledged < window || progress.queued - progress.acknowledged < high_water) {
    co_await rt::sleep_for(5ms);
    progress = s.send_progress();
  }
  EXPECT_EQ(progress.sent, window) << "more went out than the peer's window allows";
  EXPECT_LE(progress.queued, window + high_water);
  EXPECT_LE(written->load(), progress.queued);
  EXPECT_FALSE(writer.finished());
  go->store(true);
  co_await writer.join();
  co_await reader.join();
  EXPECT_EQ(received->load(), total);
  c.close(0, "");
  l.close();
}

TEST(QuicStreams, WriterWaitsWhileThePeerDoesNotConsume) {
  rt::Runtime rt(2);
  run_with_deadline(rt, back_pressure(), 20s);
}

asio::awaitable<void> reset_stream() {
  auto ex = co_await asio::this_coro::executor;
  auto l = expect_ok(Listener::bind(ex, loopback_any(), server_config()));
  auto c = expect_ok(co_await connect(ex, l.local_endpoint(), client_config()));
  auto server = expect_ok(co_await l.accept());
  auto a = expect_ok(co_await c.open_bidi());
  expect_done(co_await a.write_all(text("abc")));
  auto sa = expect_ok(co_await server.incoming_bidi().receive());
  auto got = expect_ok(co_await sa.read_exact(3));
  a.reset(42);
  Bytes buf(8);
  auto r = co_await sa.read_some(buf);
  require(!r, "read after reset fails");
  EXPECT_EQ(r.error().kind, ErrorKind::stream_reset) << r.error().text;
  EXPECT_EQ(r.error().code, 42u);
  // A finished stream reports its end, distinct from a reset, and a short read_exact says how short.
  auto b = expect_ok(co_await c.open_bidi());
  expect_done(co_await b.write_all(text("xy")));
  expect_done(b.finish());
  auto sb = expect_ok(co_await server.incoming_bidi().receive());
  auto short_read = co_await sb.read_exact(3);
  require(!short_read, "short read fails");
  EXPECT_EQ(short_read.error().kind, ErrorKind::stream_end);
  EXPECT_NE(short_read.error().text.find("2 of 3"), std::string::npos) << short_read.error().text;
  // The connection itself is unaffected.
  EXPECT_FALSE(c.is_closed());
  c.close(0, "");
  l.close();
}

TEST(QuicStreams, ResetAndEndOfStreamAreReportedDistinctly) {
  rt::Runtime rt(2);
  run_with_deadline(rt, reset_stream(), 20s);
}

// ---- addresses and several clients ----

asio::awaitable<void> ipv6_round_trip(udp::endpoint where) {
  auto ex = co_await asio::this_coro::executor;
  auto l = expect_ok(Listener::bind(ex, where, server_config()));
  auto server = rt::spawn(ex, echo_server(l), "echo server");
  auto c = expect_ok(co_await connect(ex, l.local_endpoint(), client_config("::1")));
  EXPECT_TRUE(c.local_endpoint().address().is_v6());
  auto s = expect_ok(co_await c.open_bidi());
  expect_done(co_await s.write_all(text("six")));
  expect_done(s.finish());
  auto back = co_await read_to_end(s);
  EXPECT_EQ(std::string(back.begin(), back.end()), std::string("six"));
  c.close(0, "");
  l.close();
  co_await server.abort_and_join();
}

TEST(QuicAddresses, Ipv6LoopbackWhenAvailable) {
  udp::endpoint where(asio::ip::make_address("::1"), 0);
  {
    asio::io_context io;
    udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(udp::v6(), ec);
    if (!ec) probe.bind(where, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  rt::Runtime rt(2);
  run_with_deadline(rt, ipv6_round_trip(where), 20s);
}

asio::awaitable<void> one_client(udp::endpoint server, int id, std::shared_ptr<std::atomic<int>> done) {
  auto ex = co_await asio::this_coro::executor;
  auto c = expect_ok(co_await connect(ex, server, client_config()));
  for (int i = 0; i < 5; ++i) {
    auto s = expect_ok(co_await c.open_bidi());
    auto payload = pattern(200 * 1024, static_cast<std::uint8_t>(id * 10 + i));
    expect_done(co_await s.write_all(payload));
    expect_done(s.finish());
    auto back = co_await read_to_end(s);
    EXPECT_TRUE(back == payload);
  }
  c.close(0, "");
  ++*done;
}

asio::awaitable<void> several_clients() {
  auto ex = co_await asio::this_coro::executor;
  auto l = expect_ok(Listener::bind(ex, loopback_any(), server_config()));
  auto server = rt::spawn(ex, echo_server(l), "echo server");
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<rt::TaskHandle> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(rt::spawn(ex, one_client(l.local_endpoint(), i, done), "client"));
  for (auto& c : clients) co_await c.join();
  EXPECT_EQ(done->load(), 6);
  l.close();
  co_await server.abort_and_join();
}

TEST(QuicServer, ServesSeveralClientsAtOnce) {
  rt::Runtime rt(2);
  run_with_deadline(rt, several_clients(), 60s);
}

}  // namespace
}  // namespace lv::quic::test
