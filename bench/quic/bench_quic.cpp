// QUIC layer throughput on loopback: datagrams/s received from a server blasting ~100-byte datagrams (and the
// receiver's CPU per million), and bulk stream MB/s in each direction next to a plain loopback TCP copy.
// The QUIC server runs in a forked child so the receiver's CPU figure is its own.
//
//   bench_quic [--mb N] [--seconds S]
#include "quic/certs.hpp"
#include "quic/quic.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace lv::quic;
using Clock = std::chrono::steady_clock;

// Each blasted datagram has this many bytes, and its first 8 bytes hold a sequence counter.
constexpr std::size_t kDatagramSize = 100;
// All bulk reads and writes move at most 64 KiB per call.
constexpr std::size_t kBuffer = 64 * 1024;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// This counts only this process. The server runs in a forked child, so its work is not included.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Server and client both use these transport settings, so the buffer limits are the same on each
// end.
TransportConfig bench_transport() {
  TransportConfig t;
  t.datagram_receive_buffer = 8192;
  t.datagram_send_queue = 1024;
  return t;
}

// ---- server side (child process) ----

asio::awaitable<void> blast(Connection c) {
  // The datagram is filled with 0x5a; memcpy then overwrites its first 8 bytes with the counter in
  // host byte order.
  Bytes d(kDatagramSize, 0x5a);
  std::uint64_t seq = 0;
  for (;;) {
    std::memcpy(d.data(), &seq, sizeof seq);
    ++seq;
    // The blast runs until send_datagram reports failure.
    if (!co_await c.send_datagram(d)) co_return;
  }
}

// One command byte: 'U' = read and discard to the FIN, then answer the byte count; 'D' + 8-byte count = send
// that many bytes, then FIN.
asio::awaitable<void> serve_stream(Stream s) {
  Bytes cmd(1);
  // A stream that ends before its command byte is dropped without a reply.
  if (!co_await s.read_exact(std::span(cmd))) co_return;
  Bytes buf(kBuffer);
  // Any command byte other than 'U' takes the download branch.
  if (cmd[0] == 'U') {
    std::uint64_t total = 0;
    for (;;) {
      auto r = co_await s.read_some(buf);
      // The count ends at the first failed read. The FIN and an error are not told apart.
      if (!r) break;
      total += *r;
    }
    // The total goes back as 8 raw host-order bytes. The client copies them with memcpy, so both
    // ends need the same byte order, as they do on one machine.
    Bytes out(sizeof total);
    std::memcpy(out.data(), &total, sizeof total);
    (void)co_await s.write_all(out);
    (void)s.finish();
  } else {
    Bytes len(8);
    if (!co_await s.read_exact(std::span(len))) co_return;
    std::uint64_t n = 0;
    std::memcpy(&n, len.data(), sizeof n);
    // The fill byte is set once. Each step writes min(n, 65536) bytes, so n = 100000 gives 65536
    // and then 34464.
    std::fill(buf.begin(), buf.end(), 0xa5);
    while (n > 0) {
      auto k = std::min<std::uint64_t>(n, buf.size());
      if (!co_await s.write_all(std::span(buf.data(), k))) co_return;
      n -= k;
    }
    (void)s.finish();
  }
}

asio::awaitable<void> serve_connection(Connection c) {
  auto ex = co_await asio::this_coro::executor;
  // The ALPN decides the role: the datagram protocol gets the blast, and any other protocol gets
  // the stream server.
  if (c.alpn() == "bench-dgram") {
    co_await blast(c);
    co_return;
  }
  for (;;) {
    // Each stream is served in its own task, so this loop goes straight back to waiting for the
    // next one.
    auto s = co_await c.incoming_bidi().receive();
    if (!s) co_return;
    lv::rt::spawn(ex, serve_stream(std::move(*s)), "bench stream");
  }
}

asio::awaitable<void> serve(Listener l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l.accept();
    if (!c) co_return;
    lv::rt::spawn(ex, serve_connection(std::move(*c)), "bench connection");
  }
}

// This runs in the forked child with its own one-thread runtime, and it never returns. _exit ends
// the child without running the destructors and atexit handlers it inherited from the parent.
[[noreturn]] void run_server(const CertificateFiles& certs, int port_pipe) {
  lv::rt::Runtime rt(1);
  ServerConfig sc;
  sc.cert_file = certs.cert.string();
  sc.key_file = certs.key.string();
  sc.alpn = {"bench-dgram", "bench-stream"};
  sc.transport = bench_transport();
  auto l = Listener::bind(rt.executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), sc);
  if (!l) {
    std::fprintf(stderr, "server: %s\n", l.error().text.c_str());
    _exit(1);
  }
  std::uint16_t port = l->local_endpoint().port();
  (void)!write(port_pipe, &port, sizeof port);
  close(port_pipe);
  lv::rt::spawn(rt.executor(), serve(*l), "bench server");
  pause();  // until the parent's SIGTERM
  _exit(0);
}

// ---- client side ----

ClientConfig client(const CertificateFiles& certs, std::string alpn) {
  ClientConfig c;
  c.alpn = std::move(alpn);
  c.server_name = "127.0.0.1";
  c.extra_ca_file = certs.ca.string();
  c.transport = bench_transport();
  return c;
}

asio::awaitable<void> datagram_bench(udp::endpoint server, CertificateFiles certs, double seconds) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await connect(ex, server, client(certs, "bench-dgram"));
  if (!c) throw std::runtime_error(c.error().text);
  auto& src = c->datagrams();
  // Warm up until the stream of datagrams is flowing.
  while (c->stats().datagrams_received < 1000) {
    co_await src.wait_ready();
    auto d = src.try_take();
    // An empty result means nothing was queued; a held error stops the bench.
    if (d && !*d) throw std::runtime_error((*d).error().text);
  }
  std::uint64_t got = 0;
  auto cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  // Drops are reported as the change in the statistics between the start and the end of the
  // window.
  auto before = c->stats();
  while (seconds_since(t0) < seconds) {
    // Everything queued is drained before waiting again, so one wake-up may count many datagrams.
    while (auto d = src.try_take()) {
      if (!*d) throw std::runtime_error((*d).error().text);
      ++got;
    }
    co_await src.wait_ready();
  }
  double elapsed = seconds_since(t0);
  double cpu = cpu_seconds() - cpu0;
  auto after = c->stats();
  c->close(0, "bench done");
  // CPU per million is cpu / got × 10^6: 1.5 s over 3000000 datagrams prints 0.50.
  fmt::print(
      "datagrams ({} B): {:.0f} received/s over {:.1f} s, receiver CPU {:.2f} s per million "
      "({:.0f}% of one core); {} dropped by a full receive buffer\n",
      kDatagramSize, static_cast<double>(got) / elapsed, elapsed, cpu / static_cast<double>(got) * 1e6,
      100.0 * cpu / elapsed, after.datagrams_dropped_rx - before.datagrams_dropped_rx);
}

// Timing starts before the command byte and ends when the server's count arrives. The figure
// therefore includes the server reading to the FIN and the reply's round trip.
asio::awaitable<double> upload(Connection& c, std::uint64_t bytes) {
  auto s = co_await c.open_bidi();
  if (!s) throw std::runtime_error(s.error().text);
  Bytes cmd{'U'};
  Bytes buf(kBuffer, 0x3c);
  auto t0 = Clock::now();
  if (!co_await s->write_all(cmd)) throw std::runtime_error("upload command failed");
  for (std::uint64_t left = bytes; left > 0;) {
    auto k = std::min<std::uint64_t>(left, buf.size());
    auto r = co_await s->write_all(std::span(buf.data(), k));
    if (!r) throw std::runtime_error(r.error().text);
    left -= k;
  }
  (void)s->finish();
  auto count = co_await s->read_exact(8);
  if (!count) throw std::runtime_error(count.error().text);
  std::uint64_t n = 0;
  std::memcpy(&n, count->data(), sizeof n);
  if (n != bytes) throw std::runtime_error("upload byte count mismatch");
  // MB means 10^6 bytes here: 100000000 bytes in 0.5 s gives 200.
  co_return static_cast<double>(bytes) / 1e6 / seconds_since(t0);
}

asio::awaitable<double> download(Connection& c, std::uint64_t bytes) {
  auto s = co_await c.open_bidi();
  if (!s) throw std::runtime_error(s.error().text);
  // The 9-byte command is 'D' followed by the length as 8 raw host-order bytes, which serve_stream
  // copies back with memcpy.
  Bytes cmd(9);
  cmd[0] = 'D';
  std::memcpy(cmd.data() + 1, &bytes, sizeof bytes);
  Bytes buf(kBuffer);
  auto t0 = Clock::now();
  if (!co_await s->write_all(cmd)) throw std::runtime_error("download command failed");
  std::uint64_t got = 0;
  // Reading ends at the first failed read, which the server's finish causes after the last byte.
  for (;;) {
    auto r = co_await s->read_some(buf);
    if (!r) break;
    got += *r;
  }
  if (got != bytes) throw std::runtime_error("download byte count mismatch");
  co_return static_cast<double>(bytes) / 1e6 / seconds_since(t0);
}

// Upload finishes before download starts, and each uses its own stream on one connection.
asio::awaitable<void> stream_bench(udp::endpoint server, CertificateFiles certs, std::uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await connect(ex, server, client(certs, "bench-stream"));
  if (!c) throw std::runtime_error(c.error().text);
  double up = co_await upload(*c, bytes);
  double down = co_await download(*c, bytes);
  c->close(0, "bench done");
  fmt::print("QUIC stream, {} MB: upload {:.0f} MB/s, download {:.0f} MB/s\n", bytes / 1000000, up, down);
}

// Reads and discards data until any error, including the end of file that follows the writer's
// shutdown.
asio::awaitable<void> tcp_sink(asio::ip::tcp::socket s) {
  Bytes buf(kBuffer);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> tcp_bench(std::uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  // The acceptor is already listening once constructed, so the connect completes through the
  // backlog before accept is awaited.
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket out(ex);
  co_await out.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto in = co_await acc.async_accept(asio::use_awaitable);
  auto sink = lv::rt::spawn(ex, tcp_sink(std::move(in)), "tcp sink");
  Bytes buf(kBuffer, 0x11);
  auto t0 = Clock::now();
  for (std::uint64_t left = bytes; left > 0;) {
    auto k = std::min<std::uint64_t>(left, buf.size());
    co_await asio::async_write(out, asio::buffer(buf.data(), k), asio::use_awaitable);
    left -= k;
  }
  // Shutting down the send side gives the sink an end of file. Joining the sink puts the reading
  // of the last bytes inside the timing.
  out.shutdown(asio::ip::tcp::socket::shutdown_send);
  co_await sink.join();
  fmt::print("TCP loopback copy, {} MB: {:.0f} MB/s\n", bytes / 1000000,
             static_cast<double>(bytes) / 1e6 / seconds_since(t0));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = 100;
  double seconds = 3;
  // Options are read in pairs. Unknown names are ignored, and a trailing name with no value is
  // never read.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::stoull(argv[i + 1]);
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
  }
  // The directory name includes the process id, so runs at the same time do not share certificate
  // files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("lv-bench-quic-{}", getpid());
  auto certs = generate_certificates(dir, {"localhost"}, {"127.0.0.1"});
  if (!certs) {
    std::fprintf(stderr, "%s\n", certs.error().text.c_str());
    return 1;
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  // The child runs the server with the inherited certificates and pipe. run_server never returns,
  // so only the parent continues past here.
  pid_t child = fork();  // before any thread exists
  if (child == 0) {
    close(fds[0]);
    run_server(*certs, fds[1]);
  }
  // With the parent's write end closed, a child that dies before writing gives read an end of file
  // instead of a hang.
  close(fds[1]);
  std::uint16_t port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
  close(fds[0]);
  udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  int rc = 0;
  try {
    lv::rt::Runtime rt(2);
    // A value of 0 or less for --seconds skips the datagram test; the stream and TCP tests run
    // whenever nothing before them threw.
    if (seconds > 0) rt.block_on(datagram_bench(server, *certs, seconds));
    rt.block_on(stream_bench(server, *certs, mb * 1000000));
    rt.block_on(tcp_bench(mb * 1000000));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    rc = 1;
  }
  kill(child, SIGTERM);
  // waitpid waits for the child to end, so it is reaped before its certificate files are deleted.
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return rc;
}
