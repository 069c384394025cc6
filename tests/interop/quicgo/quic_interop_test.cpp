/*
 * Runs the Go peer program named by LV_QUICGO_PEER against our QUIC stack in both directions, and
 * skips both tests when that variable is empty. In each direction the client sends "hello\n" on a
 * bidirectional control stream. The server answers with three datagrams, two length-framed
 * messages on unidirectional streams and a 12-byte JSON reply on the control stream, then echoes
 * datagrams back with an "echo:" prefix. When the Go program is the server, it reports its address
 * and the close reason it saw as JSON lines on standard output.
 */
#include "quic/quic.hpp"

#include "child_process.hpp"
#include "quic_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <set>
#include <unistd.h>

namespace lv::quic::test {
namespace {

using lv::test::run_with_deadline;

// Both sides must agree on this ALPN: it goes to the Go peer as -alpn and into our client and
// server configs.
const char* kAlpn = "lv-interop";

// The Go peer with its standard output and error on pipes; killed if still running at the end.
lv::test::ChildProcess::Options go_peer(std::vector<std::string> args) {
  // Only the arguments are set; every other option keeps its default.
  lv::test::ChildProcess::Options options;
  options.args = std::move(args);
  return options;
}

std::string peer_program() {
  const char* p = std::getenv("LV_QUICGO_PEER");
  // An empty result makes each test skip.
  return p ? p : "";
}

// The same framed message the Go peer builds: "message i;" repeated 1 + 37i times, with a 4-byte length.
Bytes message(int i) {
  // For i=0 the unit "message 0;" (10 bytes) appears once, so the header is 00 00 00 0A. For i=1
  // it appears 38 times, giving 380 bytes and the header 00 00 01 7C.
  std::string unit = "message " + std::to_string(i) + ";";
  std::string body;
  for (int k = 0; k < 1 + i * 37; ++k) body += unit;
  auto n = static_cast<std::uint32_t>(body.size());
  Bytes out(4 + body.size());
  // The length is big-endian: k=0 shifts by 24 and takes the high byte.
  for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// Datagrams are never retransmitted and a busy machine loses some: both sides ask for them again (an "again"
// line on the request stream) or send them again until everything expected has arrived.
constexpr auto kAskAgainAfter = 200ms;

// ---- our client, the Go server ----

asio::awaitable<void> client_against_go(udp::endpoint server) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto c = expect_ok(co_await connect(ex, server, client_config("127.0.0.1", kAlpn)));
  auto control = expect_ok(co_await c.open_bidi());
  expect_done(co_await control.write_all(text("hello\n")));
  std::set<std::string> datagrams;
  std::set<Bytes> messages;
  // The stop watch is never set, so first_ready, which counts its arguments from 0, returns 1 for
  // a datagram and 2 for a stream here.
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  // Datagrams that arrive before both messages are kept, so they count towards the three expected
  // later.
  while (messages.size() < 2) {
    auto which = co_await rt::first_ready(stop_rx, c.datagrams(), c.incoming_uni());
    if (which == 1) {
      auto d = expect_ok(std::move(*c.datagrams().try_take()));
      datagrams.insert(std::string(d.begin(), d.end()));
    } else if (which == 2) {
      auto s = expect_ok(std::move(*c.incoming_uni().try_take()));
      auto header = expect_ok(co_await s.read_exact(4));
      // Decodes the big-endian length that message() writes.
      std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                      (std::size_t{header[2]} << 8) | header[3];
      // Sets ignore arrival order and duplicates.
      messages.insert(expect_ok(co_await s.read_exact(n)));
    }
  }
  std::set<Bytes> bodies;
  // The received set holds bodies only, so the expected set strips the 4-byte header as well.
  for (int i = 0; i < 2; ++i) {
    auto m = message(i);
    bodies.insert(Bytes(m.begin() + 4, m.end()));
  }
  EXPECT_EQ(messages, bodies);
  // {"ok":true} is 11 bytes, and the newline makes 12.
  auto reply = expect_ok(co_await control.read_exact(12));
  EXPECT_EQ(std::string(reply.begin(), reply.end()), std::string("{\"ok\":true}\n"));
  while (datagrams.size() < 3) {
    asio::steady_timer patience(ex, kAskAgainAfter);
    // Index 1 means the timer fired before any datagram arrived.
    auto which = co_await (c.datagrams().wait_ready() || patience.async_wait(asio::use_awaitable));
    if (which.index() == 1) {
      // "again\n" is 6 bytes, matching the read_exact(6) the server side uses for each request.
      expect_done(co_await control.write_all(text("again\n")));
      continue;
    }
    auto d = expect_ok(std::move(*c.datagrams().try_take()));
    datagrams.insert(std::string(d.begin(), d.end()));
  }
  EXPECT_EQ(datagrams, (std::set<std::string>{"go datagram 0", "go datagram 1", "go datagram 2"}));
  // Our datagram comes back with a prefix (late repeats of the server's own may come first).
  for (bool echoed = false; !echoed;) {
    // "up" is sent again after every 200 ms without an echo, because either datagram may be lost.
    expect_done(c.try_send_datagram(text("up")));
    asio::steady_timer patience(ex, kAskAgainAfter);
    for (;;) {
      auto which = co_await (c.datagrams().wait_ready() || patience.async_wait(asio::use_awaitable));
      if (which.index() == 1) break;
      auto d = expect_ok(std::move(*c.datagrams().try_take()));
      auto got = std::string(d.begin(), d.end());
      // Checks the "go datagram " prefix, so repeats of the server's own datagrams are skipped.
      if (got.rfind("go datagram ", 0) == 0) continue;
      EXPECT_EQ(got, "echo:up");
      echoed = true;
      break;
    }
  }
  // The Go server must report this reason back, as {"closed":"client done"}.
  c.close(0, "client done");
}

TEST(QuicGoInterop, OurClientAgainstGoServer) {
  if (peer_program().empty()) GTEST_SKIP() << "LV_QUICGO_PEER not set (Go toolchain missing at configure time)";
  lv::test::ChildProcess go(go_peer({peer_program(), "server", "-cert", test_certs().cert.string(), "-key",
                                     test_certs().key.string(), "-alpn", kAlpn}));
  auto line = go.read_line(30s).value_or("");
  auto at = line.find("\"addr\":\"");
  ASSERT_NE(at, std::string::npos) << "no address line from the Go server: " << line;
  auto addr = line.substr(at + 8, line.find('"', at + 8) - at - 8);
  auto colon = addr.rfind(':');
  udp::endpoint server(asio::ip::make_address(addr.substr(0, colon)),
                       static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  {
    // The block ends the runtime's lifetime before the Go server's exit status is checked.
    rt::Runtime rt(2);
    run_with_deadline(rt, client_against_go(server), 30s);
  }
  EXPECT_EQ(go.wait(30s), 0) << "the Go server did not see our close code and reason: " << go.stderr_text();
  EXPECT_EQ(go.read_line(1s), "{\"closed\":\"client done\"}");
}

// ---- the Go client, our server ----

asio::awaitable<void> send_server_datagrams(Connection c) {
  for (int i = 0; i < 3; ++i) {
    auto sent = co_await c.send_datagram(text("server datagram " + std::to_string(i)));
    // An error means the connection is ending, so the remaining datagrams are not sent.
    if (!sent) co_return;  // the connection is ending
  }
}

// Every "again" line sends the datagrams anew, until the stream or the connection ends.
asio::awaitable<void> send_again_on_request(Connection c, Stream control) {
  for (;;) {
    // Not in the loop condition: g++ 12 corrupts memory with a co_await result there.
    auto line = co_await control.read_exact(6);
    // Any 6 bytes count as a request; the content is not checked. A failed read ends the resend
    // task.
    if (!line) co_return;
    co_await send_server_datagrams(c);
  }
}

asio::awaitable<void> serve_go_client(Listener l) {
  auto ex = co_await asio::this_coro::executor;
  // Only one connection is accepted.
  auto c = expect_ok(co_await l.accept());
  EXPECT_EQ(c.alpn(), std::string(kAlpn));
  // The client's first bidirectional stream is the control stream.
  auto control = expect_ok(co_await c.incoming_bidi().receive());
  auto line = expect_ok(co_await control.read_exact(6));
  EXPECT_EQ(std::string(line.begin(), line.end()), std::string("hello\n"));
  co_await send_server_datagrams(c);
  for (int i = 0; i < 2; ++i) {
    auto u = expect_ok(co_await c.open_uni());
    expect_done(co_await u.write_all(message(i)));
    // Finishing each stream lets the peer see where the message ends.
    expect_done(u.finish());
  }
  expect_done(co_await control.write_all(text("{\"ok\":true}\n")));
  // Runs alongside the echo loop below, so resend requests are answered while datagrams are
  // echoed.
  auto again = rt::spawn(ex, send_again_on_request(c, control), "send again");
  for (;;) {
    // The loop ends only when the connection ends. The expected ending is the Go client's close
    // with code 5 and a reason containing "go bye".
    auto d = co_await c.datagrams().receive();
    if (!d) {
      EXPECT_EQ(d.error().kind, ErrorKind::peer_closed) << d.error().text;
      EXPECT_EQ(d.error().code, 5u);
      EXPECT_NE(d.error().text.find("go bye"), std::string::npos) << d.error().text;
      break;
    }
    Bytes echo = text("echo:");
    echo.insert(echo.end(), d->begin(), d->end());
    (void)c.try_send_datagram(echo);
  }
  // The resend task ends once its read fails on the closed connection. Joining it keeps the task
  // from outliving this coroutine.
  co_await again.join();
}

TEST(QuicGoInterop, GoClientAgainstOurServer) {
  if (peer_program().empty()) GTEST_SKIP() << "LV_QUICGO_PEER not set (Go toolchain missing at configure time)";
  rt::Runtime rt(2);
  auto sc = server_config(std::vector<std::string>{std::string(kAlpn)});
  // Port 0 lets the system pick the port, which is read back for the Go client's -addr.
  auto l = expect_ok(Listener::bind(rt.executor(), loopback_any(), sc));
  auto server = rt::spawn(rt.executor(), serve_go_client(l), "interop server");
  lv::test::ChildProcess go(
      go_peer({peer_program(), "client", "-addr", "127.0.0.1:" + std::to_string(l.local_endpoint().port()), "-ca",
               test_certs().ca.string(), "-alpn", kAlpn, "-name", "localhost"}));
  EXPECT_EQ(go.wait(30s), 0) << "the Go client failed: " << go.stderr_text();
  EXPECT_EQ(go.read_line(1s), "{\"ok\":true}");
  // Polls until serve_go_client has seen the peer close.
  EXPECT_TRUE(lv::test::eventually([&] { return server.finished(); }));
  l.close();
  // Aborting and waiting tears the server task down even if the check above failed.
  server.abort();
  server.wait_blocking();
}

}  // namespace
}  // namespace lv::quic::test
