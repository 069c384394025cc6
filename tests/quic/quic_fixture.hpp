// Shared pieces of the QUIC tests: certificates, a server with an echo service, and small coroutine helpers.
#pragma once

#include "quic/certs.hpp"
#include "quic/quic.hpp"

#include "run_async.hpp"
#include "runtime/task.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace lv::quic::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline const CertificateFiles& test_certs() {
  static const CertificateFiles files = [] {
    auto dir = std::filesystem::temp_directory_path() / ("lv-quic-test-" + std::to_string(::getpid()));
    auto r = generate_certificates(dir, {"localhost"}, {"127.0.0.1", "::1"});
    if (!r) throw std::runtime_error(r.error().text);
    return *r;
  }();
  return files;
}

// (No default argument: g++ 12 fails on a braced default argument inside a coroutine's default argument.)
inline ServerConfig server_config(std::vector<std::string> alpn) {
  ServerConfig c;
  c.cert_file = test_certs().cert.string();
  c.key_file = test_certs().key.string();
  c.alpn = std::move(alpn);
  return c;
}

inline ServerConfig server_config() { return server_config(std::vector<std::string>{std::string("lv-test")}); }

inline ClientConfig client_config(std::string server_name = "127.0.0.1", std::string alpn = "lv-test") {
  ClientConfig c;
  c.alpn = std::move(alpn);
  c.server_name = std::move(server_name);
  c.extra_ca_file = test_certs().ca.string();
  return c;
}

inline udp::endpoint loopback_any() { return {asio::ip::make_address("127.0.0.1"), 0}; }

inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xff);
  return b;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads until the peer's FIN; fails the test on any other error.
inline asio::awaitable<Bytes> read_to_end(Stream s) {
  Bytes out;
  Bytes buf(16384);
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::stream_end) << r.error().text;
      co_return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

// Echoes one stream: everything read is written back, then FIN.
inline asio::awaitable<void> echo_stream(Stream s) {
  Bytes buf(8192);
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r) break;
    if (!co_await s.write_all(std::span(buf.data(), *r))) co_return;
  }
  (void)s.finish();
}

// Echoes every bidirectional stream of one connection until it closes.
inline asio::awaitable<void> echo_connection(Connection c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c.incoming_bidi().receive();
    if (!s) co_return;
    rt::spawn(ex, echo_stream(std::move(*s)), "echo stream");
  }
}

// Accepts connections and echoes each until the listener closes.
inline asio::awaitable<void> echo_server(Listener l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l.accept();
    if (!c) co_return;
    rt::spawn(ex, echo_connection(std::move(*c)), "echo connection");
  }
}

// Coroutines cannot use ASSERT_*: a failed requirement throws, and run_with_deadline rethrows in the test.
inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("requirement failed: " + what);
}

// For co_await results: gtest's macros cannot contain a co_await (g++ 12 rejects the expansion).
inline void expect_done(const Result<void>& r) { EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text); }

template <class T>
T expect_ok(Result<T> r) {
  if (!r) throw std::runtime_error("unexpected error: " + r.error().text);
  return std::move(*r);
}

}  // namespace lv::quic::test
