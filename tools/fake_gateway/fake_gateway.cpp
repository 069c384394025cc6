/*
 * Implements FakeGateway's public side: Event serialisation, binding the loopback listener,
 * queries on the event log, and shutdown. All state lives in a shared State, so tasks posted to
 * strands can hold it beyond the FakeGateway object. The mutex guards the event log, the listener
 * callback, the connection list and the stopped flag. stop() snapshots live connections under the
 * lock, closes the acceptor on its strand, then closes each connection on its own strand and waits
 * for its reader and writer tasks.
 */
#include "fake_gateway/fake_gateway.hpp"

#include "fake_gateway/connection.hpp"
#include "fake_gateway/session.hpp"
#include "runtime/runtime.hpp"
#include "tws/wire.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>

namespace lv::fake_gateway {

namespace asio = boost::asio;
using asio::ip::tcp;

// Fields still at their defaults (req_id −1, empty what or symbol) are left out; client_id is
// always written.
std::string Event::to_json() const {
  nlohmann::json j;
  j["event"] = kind;
  if (!what.empty()) j["what"] = what;
  j["client_id"] = client_id;
  if (req_id >= 0) j["req_id"] = req_id;
  if (!symbol.empty()) j["symbol"] = symbol;
  return j.dump();
}

FakeGateway::FakeGateway(rt::Executor ex, Scenario scenario)
    : s_(std::make_shared<State>(std::move(ex), std::move(scenario))) {}

FakeGateway::~FakeGateway() { stop(); }

tws::Result<std::string> FakeGateway::listen(const std::string& address) {
  // Splits at the last colon, so "::1:0" parses as ip ::1 and port 0.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return tws::fail("listen address must be ip:port");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.substr(0, colon), ec);
  auto port = tws::parse_int(address.substr(colon + 1));
  if (ec || !port || *port < 0 || *port > 65535) return tws::fail(fmt::format("bad listen address '{}'", address));
  if (!ip.is_loopback()) return tws::fail("the fake gateway listens on loopback addresses only");
  try {
    s_->acceptor.emplace(s_->strand, tcp::endpoint(ip, static_cast<std::uint16_t>(*port)));
  } catch (const boost::system::system_error& e) {
    return tws::fail(fmt::format("cannot listen on {}: {}", address, e.code().message()));
  }
  // Reads back the bound port, so a request for port 0 reports the system's choice.
  s_->port = s_->acceptor->local_endpoint().port();
  s_->accept_task = rt::spawn(s_->strand, accept_loop(s_), "fake gateway accept");
  return fmt::format("{}:{}", ip.to_string(), s_->port);
}

std::uint16_t FakeGateway::port() const { return s_->port; }

void FakeGateway::on_event(std::function<void(const Event&)> fn) {
  std::lock_guard l(s_->mutex);
  s_->listener = std::move(fn);
}

std::vector<Event> FakeGateway::events() const {
  std::lock_guard l(s_->mutex);
  return s_->events;
}

std::size_t FakeGateway::count(const std::string& kind, const std::string& what) const {
  std::lock_guard l(s_->mutex);
  return static_cast<std::size_t>(std::count_if(s_->events.begin(), s_->events.end(), [&](const Event& e) {
    return e.kind == kind && (what.empty() || e.what == what);
  }));
}

void FakeGateway::stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(s_->mutex);
    // The flag makes a second call, such as the destructor's after an explicit stop(), return at
    // once.
    if (s_->stopped) return;
    s_->stopped = true;
    for (auto& w : s_->conns)
      if (auto c = w.lock()) conns.push_back(std::move(c));
    // Cleared under the lock so no callback runs once stop has begun.
    s_->listener = nullptr;
  }
  if (s_->acceptor) {
    asio::post(s_->strand, [s = s_] {
      boost::system::error_code ignored;
      s->acceptor->close(ignored);
    });
    s_->accept_task.abort();
    s_->accept_task.wait_blocking();
  }
  for (auto& c : conns) {
    // The promise carries the task handles out of the strand after hard_close ran there; got.get()
    // blocks this thread until then.
    std::promise<std::pair<rt::TaskHandle, rt::TaskHandle>> handles;
    auto got = handles.get_future();
    asio::post(c->strand, [c, &handles] {
      c->hard_close();
      handles.set_value({c->reader, c->writer});
    });
    auto [reader, writer] = got.get();
    reader.wait_blocking();
    writer.wait_blocking();
  }
}

}  // namespace lv::fake_gateway
