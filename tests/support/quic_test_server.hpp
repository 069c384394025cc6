// A QUIC server on loopback for client tests: it binds with certificates made for the test process, accepts
// connections and runs a scripted handler for each one as a task it owns. Destroying it closes the listener
// (and with it every connection) and ends and awaits every task, so nothing it started outlives it.
#pragma once

#include "quic/certs.hpp"
#include "quic/quic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace lv::test {

// Made once per test process: a CA and a server certificate for localhost, 127.0.0.1 and ::1.
inline const quic::CertificateFiles& test_certificates() {
  static const quic::CertificateFiles files = [] {
    auto dir = std::filesystem::temp_directory_path() / ("lv-quic-test-certs-" + std::to_string(::getpid()));
    auto made = quic::generate_certificates(dir, {"localhost"}, {"127.0.0.1", "::1"});
    if (!made) throw std::runtime_error(made.error().text);
    return *made;
  }();
  return files;
}

class QuicTestServer {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs once per accepted connection; index counts connections from 0 in the order they were accepted.
  using Serve = std::function<boost::asio::awaitable<void>(quic::Connection connection, std::size_t index)>;

  QuicTestServer(rt::Runtime& runtime, std::string alpn, Serve serve, const std::string& ip = "127.0.0.1")
      : serve_(std::move(serve)) {
    quic::ServerConfig config;
    config.cert_file = test_certificates().cert.string();
    config.key_file = test_certificates().key.string();
    config.alpn = {std::move(alpn)};
    auto bound = quic::Listener::bind(runtime.executor(), {boost::asio::ip::make_address(ip), 0}, config);
    if (!bound) throw std::runtime_error(bound.error().text);
    listener_ = std::move(*bound);
    accept_task_ = rt::spawn(runtime.executor(), accept_loop(this), "test server");
  }
  ~QuicTestServer() {
    listener_.close();
    accept_task_.abort();
    accept_task_.wait_blocking();
    // A connection's task may hand over a further task while it is being ended: go round until none is left.
    for (;;) {
      std::vector<rt::TaskHandle> tasks;
      {
        std::lock_guard l(mutex_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) break;
      for (auto& t : tasks) t.abort();
      for (auto& t : tasks) t.wait_blocking();
    }
  }
  QuicTestServer(const QuicTestServer&) = delete;
  QuicTestServer& operator=(const QuicTestServer&) = delete;

  quic::udp::endpoint endpoint() const { return listener_.local_endpoint(); }
  // quic://address:port, an IPv6 address in brackets.
  std::string url() const {
    auto ep = endpoint();
    auto a = ep.address();
    auto host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return "quic://" + host + ":" + std::to_string(ep.port());
  }
  // When each connection was accepted, in order.
  std::vector<Clock::time_point> accepted() {
    std::lock_guard l(mutex_);
    return accepted_at_;
  }
  // Runs a further task of a connection (a stream's handler, say) under the server's ownership.
  void own(rt::TaskHandle task) {
    std::lock_guard l(mutex_);
    tasks_.push_back(std::move(task));
  }

 private:
  static boost::asio::awaitable<void> accept_loop(QuicTestServer* self) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto c = co_await self->listener_.accept();
      if (!c) co_return;
      std::size_t index = 0;
      {
        std::lock_guard l(self->mutex_);
        index = self->accepted_at_.size();
        self->accepted_at_.push_back(Clock::now());
      }
      // Spawned outside the lock: the new task may start at once on this thread and call back into the server.
      self->own(rt::spawn(ex, self->serve_(std::move(*c), index), "test server connection"));
    }
  }

  Serve serve_;
  quic::Listener listener_;
  rt::TaskHandle accept_task_;
  std::mutex mutex_;
  std::vector<rt::TaskHandle> tasks_;
  std::vector<Clock::time_point> accepted_at_;
};

}  // namespace lv::test
