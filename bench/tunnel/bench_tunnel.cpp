// The tunnel on loopback: bulk throughput of one TCP connection carried through it (client -> tunnel -> relay
// simulator -> TCP backend) next to the same transfer over a plain loopback TCP connection in the same run,
// and the round trip of a 100-byte request answered by 100 bytes.
//
//   bench_tunnel [--mb N] [--rounds N]
#include "tunnel_client/tunnel_client.hpp"

#include "log/log.hpp"
#include "relay_sim/simulator.hpp"
#include "relay_sim/tunnel.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Sink backend: an 8-byte length, that many bytes, then one byte back ("D").
asio::awaitable<void> sink_connection(tcp::socket s) {
  // The length prefix is the raw 8 bytes of a host-order integer, which matches what
  // upload_mb_per_s writes, since both ends run in this one process.
  std::uint64_t n = 0;
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(&n, sizeof n), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::vector<char> buf(64 * 1024);
  // Reads continue until the announced count is consumed. The min keeps n from wrapping below zero
  // if a read returns more than is still owed.
  while (n > 0) {
    auto [rec, m] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    n -= std::min<std::uint64_t>(n, m);
  }
  (void)co_await asio::async_write(s, asio::buffer("D", 1), asio::as_tuple(asio::use_awaitable));
  // Stay until the client goes, so the reply is never cut short.
  (void)co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
}

// Echoes each read back as it arrived. round_trips uses asio::read for the full 100 bytes, so a
// reply split across several reads still completes one round.
asio::awaitable<void> echo_connection(tcp::socket s) {
  std::vector<char> buf(8192);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Accepts until async_accept fails, which happens once main closes the acceptor. That ends this
// task so that its wait_blocking can return. Each connection runs in its own spawned task.
asio::awaitable<void> serve(tcp::acceptor* acceptor, bool echo) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Disables Nagle so the 100-byte echoes and the one-byte "D" go out at once instead of waiting
    // to coalesce.
    s.set_option(tcp::no_delay(true));
    auto ex = co_await asio::this_coro::executor;
    if (echo)
      lv::rt::spawn(ex, echo_connection(std::move(s)), "echo");
    else
      lv::rt::spawn(ex, sink_connection(std::move(s)), "sink");
  }
}

// The clock covers the length prefix, every chunk and the wait for "D". The result is therefore
// the time for the data to reach the sink, not just to fill the local send buffer. It is in
// decimal megabytes: 100 << 20 = 104,857,600 bytes taking 1 s gives 104.9.
double upload_mb_per_s(tcp::endpoint to, std::size_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(to);
  s.set_option(tcp::no_delay(true));
  std::vector<char> chunk(64 * 1024, 'x');
  auto start = Clock::now();
  std::uint64_t n = bytes;
  asio::write(s, asio::buffer(&n, sizeof n));
  for (std::size_t sent = 0; sent < bytes;) {
    auto part = std::min(chunk.size(), bytes - sent);
    asio::write(s, asio::buffer(chunk.data(), part));
    sent += part;
  }
  // Blocks until the sink has counted all bytes and answered.
  char done = 0;
  asio::read(s, asio::buffer(&done, 1));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes) / 1e6 / seconds;
}

// Round trips in microseconds, sorted.
std::vector<double> round_trips(tcp::endpoint to, int rounds) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(to);
  s.set_option(tcp::no_delay(true));
  std::array<char, 100> out{}, in{};
  std::vector<double> us;
  // The first 50 rounds run but are not recorded, so the result holds exactly `rounds` samples.
  // Setting the first byte to the round number makes each request differ.
  for (int i = 0; i < rounds + 50; ++i) {
    out[0] = static_cast<char>(i);
    auto start = Clock::now();
    asio::write(s, asio::buffer(out));
    asio::read(s, asio::buffer(in));
    if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us;
}

// Picks index floor(q * size), capped at the last element. With 2000 samples, q = 0.5 gives index
// 1000 and q = 0.99 gives index 1980.
double at(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 100;
  int rounds = 2000;
  // Options are taken in flag-value pairs. A trailing flag with no value, or an unknown flag, is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  lv::log::init({lv::log::Stream::err, false, spdlog::level::warn});

  // The far side (relay simulator and backends) and the near side (tunnel) on runtimes of their own, as they
  // would be in two processes.
  lv::rt::Runtime far(1), near(1);
  // Port 0 lets the system choose a free port. The ports actually bound are read back through
  // local_endpoint().
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor sink(far.executor(), loopback), echo(far.executor(), loopback);
  auto sink_task = lv::rt::spawn(far.executor(), serve(&sink, false), "sink");
  auto echo_task = lv::rt::spawn(far.executor(), serve(&echo, true), "echo");

  auto tls = lv::relay_sim::GeneratedTls::create();
  if (!tls) {
    fmt::print(stderr, "certificates: {}\n", tls.error().text);
    return 1;
  }
  lv::relay_sim::TunnelConfig config;
  config.api_keys = {"bench"};
  // Both tunnel clients ask for a backend by these names, and the tunnel service maps each name to
  // a backend endpoint.
  config.services["sink"] = sink.local_endpoint();
  config.services["echo"] = echo.local_endpoint();
  lv::relay_sim::Simulator sim(far.executor(), {});
  sim.add_quic_service(std::string(lv::relay_sim::tunnel_alpn),
                       std::make_shared<lv::relay_sim::TunnelService>(far.executor(), config));
  auto relay = sim.start_quic({asio::ip::make_address("127.0.0.1"), 0}, tls->files());
  if (!relay) {
    fmt::print(stderr, "relay: {}\n", relay.error().text);
    return 1;
  }
  const auto url = fmt::format("quic://127.0.0.1:{}", relay->port());
  lv::tunnel_client::Options options;
  options.extra_ca_file = tls->files().ca;
  // Both tunnel clients share this watch, and sending true below asks them to stop.
  auto [stop_tx, stop_rx] = lv::rt::make_watch(false);
  auto sink_tunnel = lv::tunnel_client::start(near.executor(), url, "bench", "sink", stop_rx, options);
  auto echo_tunnel = lv::tunnel_client::start(near.executor(), url, "bench", "echo", stop_rx, options);
  if (!sink_tunnel.ok() || !echo_tunnel.ok()) {
    fmt::print(stderr, "tunnel did not start\n");
    return 1;
  }

  // The size is in binary megabytes, so --mb 100 sends 104,857,600 bytes.
  const std::size_t bytes = mb << 20;
  (void)upload_mb_per_s(sink_tunnel->local, 1 << 20);  // connects and authenticates the tunnel before timing
  // Plain TCP is measured both before and after the tunnel run, and the printed ratio uses their
  // mean. This evens out drift between runs on a busy machine.
  double plain = upload_mb_per_s(sink.local_endpoint(), bytes);
  double tunneled = upload_mb_per_s(sink_tunnel->local, bytes);
  double plain2 = upload_mb_per_s(sink.local_endpoint(), bytes);
  auto rtt_plain = round_trips(echo.local_endpoint(), rounds);
  auto rtt_tunnel = round_trips(echo_tunnel->local, rounds);

  fmt::print("one TCP connection, {} MB upload\n", mb);
  fmt::print("  plain loopback TCP       {:8.0f} MB/s (again after the tunnel run: {:.0f} MB/s)\n", plain, plain2);
  fmt::print("  through the tunnel       {:8.1f} MB/s  = {:.1f} % of plain TCP (mean of both plain runs)\n",
             tunneled, 100.0 * tunneled / ((plain + plain2) / 2));
  fmt::print("100-byte request, 100-byte answer, {} round trips (after 50 warm-up)\n", rounds);
  fmt::print("  plain loopback TCP       median {:7.1f} us  p99 {:7.1f} us\n", at(rtt_plain, 0.5),
             at(rtt_plain, 0.99));
  fmt::print("  through the tunnel       median {:7.1f} us  p99 {:7.1f} us\n", at(rtt_tunnel, 0.5),
             at(rtt_tunnel, 0.99));

  // Tunnels stop first, then the relay. Closing the acceptors makes both serve loops return, so
  // the two waits below can finish.
  stop_tx.send(true);
  sim.stop();
  sink.close();
  echo.close();
  sink_task.wait_blocking();
  echo_task.wait_blocking();
  return 0;
}
