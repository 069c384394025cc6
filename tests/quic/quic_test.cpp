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

// The server side of the relay-like exchange: framed messages on server-opened uni streams, datagrams, and a
// reply line on the client's bidi stream.
asio::awaitable<void> relay_like_server(Listener l, int streams, int datagrams) {
  auto c = expect_ok(co_await l.accept());
  auto control = expect_ok(co_await c.incoming_bidi().receive());
  auto line = expect_ok(co_await control.read_exact(6));
  EXPECT_EQ(std::string(line.begin(), line.end()), std::string("hello\n"));
  for (int i = 0; i < datagrams; ++i) expect_done(co_await c.send_datagram(text("dgram " + std::to_string(i))));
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
  // Datagrams from the client come back with a prefix.
  for (int i = 0; i < 3; ++i) {
    auto d = co_await c.datagrams().receive();
    if (!d) break;
    Bytes echo = text("echo:");
    echo.insert(echo.end(), d->begin(), d->end());
    (void)c.try_send_datagram(echo);
  }
  // Keep the connection until the client closes it.
  auto end = co_await c.datagrams().receive();
  while (end) end = co_await c.datagrams().receive();
}

asio::awaitable<void> relay_like_client(int streams, int datagrams) {
  auto ex = co_await asio::this_coro::executor;
  auto l = expect_ok(Listener::bind(ex, loopback_any(), server_config()));
  auto server = rt::spawn(ex, relay_like_server(l, streams, datagrams), "relay-like server");
  auto c = expect_ok(co_await connect(ex, l.local_endpoint(), client_config()));
  auto control = expect_ok(co_await c.open_bidi());
  expect_done(co_await control.write_all(text("hello\n")));

  std::set<std::string> got_dgrams;
  std::map<std::size_t, Bytes> got_messages;  // by length, which identifies the stream
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  while (got_dgrams.size() < static_cast<std::size_t>(datagrams) ||
         got_messages.size() < static_cast<std::size_t>(streams)) {
    auto which = co_await rt::first_ready(stop_rx, c.datagrams(), c.incoming_uni());
    if (which == 1) {
      auto d = c.datagrams().try_take();
      require(d && *d, "datagram source open");
      got_dgrams.insert(std::string((*d)->begin(), (*d)->end()));
    } else if (which == 2) {
      auto s = c.incoming_uni().try_take();
      require(s && *s, "stream source open");
      auto header = expect_ok(co_await (*s)->read_exact(4));
      std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                      (std::size_t{header[2]} << 8) | header[3];
      got_messages[n] = expect_ok(co_await (*s)->read_exact(n));
    }
  }
  for (int i = 0; i < datagrams; ++i) EXPECT_TRUE(got_dgrams.count("dgram " + std::to_string(i)));
  for (int i = 0; i < streams; ++i) {
    auto n = 100 + static_cast<std::size_t>(i) * 5000;
    require(got_messages.count(n) == 1, "stream of " + std::to_string(n) + " bytes");
    EXPECT_TRUE(got_messages[n] == pattern(n, static_cast<std::uint8_t>(i)));
  }
  // The reply line may arrive after the data that followed it on other carriers; it still arrives.
  auto reply = expect_ok(co_await control.read_exact(12));
  EXPECT_EQ(std::string(reply.begin(), reply.end()), std::string("{\"ok\":true}\n"));

  // Client datagrams reach the server, which echoes them.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.try_send_datagram(text("up" + std::to_string(i))));
  std::set<std::string> echoes;
  while (echoes.size() < 3) {
    auto d = expect_ok(co_await c.datagrams().receive());
    echoes.insert(std::string(d.begin(), d.end()));
  }
  EXPECT_EQ(echoes, (std::set<std::string>{"echo:up0", "echo:up1", "echo:up2"}));
  c.close(0, "done");
  co_await server.join();
  l.close();
}

TEST(QuicStreams, ServerUniStreamsFramedMessagesAndDatagramsBothWays) {
  rt::Runtime rt(2);
  run_with_deadline(rt, relay_like_client(20, 10), 30s);
}

}  // namespace
}  // namespace lv::quic::test
