// Test helpers for the relay simulator: the program as a child process with its ready line read, and a bare
// QUIC relay client that records every message with its carrier, undecodable payloads and oversized frames.
#pragma once

#include "quic/quic.hpp"
#include "relay/codec.hpp"
#include "relay/commands.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

#include "child_process.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lv::relay_sim::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The program, started with the given options after "--quic 127.0.0.1:0" (unless they name --quic themselves);
// the constructor waits for the ready line. program names another build of it (an installed one).
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> options,
                      const std::string& program = lv::test::program_path("ladderview-relay-sim")) {
    lv::test::ChildProcess::Options o;
    o.args = {program};
    bool has_quic = false;
    for (const auto& a : options) has_quic = has_quic || a == "--quic";
    if (!has_quic) o.args.insert(o.args.end(), {"--quic", "127.0.0.1:0"});
    o.args.insert(o.args.end(), options.begin(), options.end());
    o.env["NO_COLOR"] = "1";
    child_.emplace(o);
    auto line = child_->read_line(20s);
    if (!line) throw std::runtime_error("no ready line; stderr: " + child_->stderr_text());
    ready_line = *line;
    ready = nlohmann::json::parse(*line);
    auto quic = ready.at("quic").get<std::string>();
    auto colon = quic.rfind(':');
    endpoint = quic::udp::endpoint(asio::ip::make_address(quic.substr(0, colon)),
                                   static_cast<std::uint16_t>(std::stoi(quic.substr(colon + 1))));
    ca = ready.value("ca", "");
  }

  // The simulator's log goes with a failed test's output.
  ~SimProcess() {
    if (::testing::Test::HasFailure()) std::cerr << "--- simulator log ---\n" << child_->stderr_text() << "---\n";
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  lv::test::ChildProcess& child() { return *child_; }

  std::string ready_line;
  nlohmann::json ready;
  quic::udp::endpoint endpoint;
  std::string ca;

 private:
  std::optional<lv::test::ChildProcess> child_;
};

inline quic::ClientConfig client_config(const std::string& ca) {
  quic::ClientConfig c;
  c.alpn = "orvane-l2";
  c.server_name = "127.0.0.1";
  c.extra_ca_file = ca;
  return c;
}

struct Received {
  std::uint64_t seq = 0;
  bool datagram = false;
  std::size_t bytes = 0;  // payload size (no length prefix)
  relay::Message message;
  std::size_t kind() const { return message.index(); }
};

struct Collected {
  std::vector<Received> messages;  // in order of arrival
  int bad_datagrams = 0, bad_streams = 0, oversized = 0;
  std::optional<quic::Error> closed;  // set when the connection ended
  bool timed_out = false;

  std::vector<std::uint64_t> seqs() const {
    std::vector<std::uint64_t> out;
    for (const auto& m : messages) out.push_back(m.seq);
    return out;
  }
  // The message numbered seq, or nullptr when it did not arrive.
  const Received* find(std::uint64_t seq) const {
    for (const auto& m : messages)
      if (m.seq == seq) return &m;
    return nullptr;
  }
};

// Connects, sends the auth line and returns the reply line (without its line feed) with the connection and the
// control stream.
struct Session {
  quic::Connection connection;
  quic::Stream control;
  std::string reply;
};

inline asio::awaitable<Session> open_session(quic::udp::endpoint at, std::string ca, std::string key) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await quic::connect(ex, at, client_config(ca));
  if (!c) throw std::runtime_error("connect: " + c.error().text);
  Session s;
  s.connection = std::move(*c);
  auto control = co_await s.connection.open_bidi();
  if (!control) throw std::runtime_error("open control stream: " + control.error().text);
  s.control = std::move(*control);
  relay::Command auth{relay::Action::auth, key};
  auto line = relay::quic_line(auth);
  std::vector<std::uint8_t> bytes(line.begin(), line.end());
  if (!co_await s.control.write_all(bytes)) throw std::runtime_error("auth write failed");
  std::vector<std::uint8_t> one(1);
  for (;;) {
    auto r = co_await s.control.read_exact(std::span(one));
    if (!r) throw std::runtime_error("auth reply: " + r.error().text);
    if (one[0] == '\n') break;
    s.reply.push_back(static_cast<char>(one[0]));
  }
  co_return s;
}

inline asio::awaitable<void> send_command(Session* s, relay::Action action, std::string symbol) {
  relay::Command c{action, std::move(symbol)};
  auto line = relay::quic_line(c);
  std::vector<std::uint8_t> bytes(line.begin(), line.end());
  if (!co_await s->control.write_all(bytes)) throw std::runtime_error("command write failed");
}

// Receives until done(collected) holds, the connection ends, or `limit` passes without anything arriving.
inline asio::awaitable<void> collect(quic::Connection c, Collected* out, std::function<bool(const Collected&)> done,
                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  while (!done(*out)) {
    asio::steady_timer timer(ex, limit);
    auto which =
        co_await (rt::first_ready(c.datagrams(), c.incoming_uni()) || timer.async_wait(asio::use_awaitable));
    if (which.index() == 1) {
      out->timed_out = true;
      co_return;
    }
    if (std::get<0>(which) == 0) {
      auto d = std::move(*c.datagrams().try_take());
      if (!d) {
        out->closed = d.error();
        co_return;
      }
      auto env = relay::decode(*d);
      if (!env) {
        ++out->bad_datagrams;
        continue;
      }
      Received r{env.value().seq, true, d->size(), std::move(env.value().message)};
      out->messages.push_back(std::move(r));
    } else {
      auto s = std::move(*c.incoming_uni().try_take());
      if (!s) {
        out->closed = s.error();
        co_return;
      }
      auto header = co_await s->read_exact(4);
      if (!header) continue;
      std::uint32_t n = (std::uint32_t{(*header)[0]} << 24) | (std::uint32_t{(*header)[1]} << 16) |
                        (std::uint32_t{(*header)[2]} << 8) | (*header)[3];
      if (n > 1'000'000) {
        ++out->oversized;
        continue;
      }
      auto body = co_await s->read_exact(n);
      if (!body) continue;
      auto env = relay::decode(*body);
      if (!env) {
        ++out->bad_streams;
        continue;
      }
      Received r{env.value().seq, false, body->size(), std::move(env.value().message)};
      out->messages.push_back(std::move(r));
    }
  }
}

// Until a message numbered seq or later arrived (the numbered one itself may have been lost on the way).
inline std::function<bool(const Collected&)> until_seq(std::uint64_t seq) {
  return [seq](const Collected& c) { return !c.messages.empty() && c.messages.back().seq >= seq; };
}

inline std::function<bool(const Collected&)> until_count(std::size_t n) {
  return [n](const Collected& c) { return c.messages.size() >= n; };
}

inline std::function<bool(const Collected&)> until_has(std::uint64_t seq) {
  return [seq](const Collected& c) { return c.find(seq) != nullptr; };
}

}  // namespace lv::relay_sim::test
