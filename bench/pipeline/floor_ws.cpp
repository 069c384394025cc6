// The floor for the WebSocket pipeline: what receiving one relay stream costs with nothing but the work itself.
// One thread, blocking socket reads, the frame reader, the relay decoder and the order book; no runtime, no
// queues, no output. bench/pipeline/pipeline.py runs it beside the real program and compares CPU per message.
//
//   floor_ws URL SECONDS     (URL: ws://host:port/path?api_key=..., as the simulator prints it)
//
// Prints one JSON line: book updates applied and the process's CPU seconds while streaming.
#include "book/order_book.hpp"
#include "relay/codec.hpp"
#include "relay/commands.hpp"
#include "relay/to_book.hpp"
#include "ws_client/frames.hpp"
#include "ws_client/ws_client.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Returns user plus system CPU time for the whole process, with the microsecond parts added on.
// For example, 1 s 500000 us of user time and 0 s 250000 us of system time give 1.75.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every error path ends here: the reason goes to stderr and the process exits with status 1, so
// callers need no error return.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "floor_ws: %s\n", why.c_str());
  std::exit(1);
}

// send may accept only part of the buffer, so the loop resumes at the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A zero or negative
// return ends the program.
void send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) fail("send failed");
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: floor_ws URL SECONDS");
  auto target = lv::ws_client::parse_url(argv[1]);
  if (!target || target->tls) fail("a ws:// URL is needed");
  // atof gives 0 for non-numeric text. In that case the program prints right after settling, with
  // almost nothing counted.
  const double seconds = std::atof(argv[2]);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(target->host.c_str(), std::to_string(target->port).c_str(), &hints, &found) != 0 || !found)
    fail("cannot resolve the host");
  // Only the first resolved address is tried.
  int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) fail("cannot connect");
  freeaddrinfo(found);

  // The opening handshake; the answer is only checked for its status line.
  send_all(fd, fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                           target->target, target->host, target->port));
  // head collects bytes until the blank line that ends the HTTP response. Any bytes after that
  // line already belong to the WebSocket stream, so they are handed to the frame reader instead of
  // being dropped.
  std::string head;
  lv::ws_client::FrameReader reader;
  for (;;) {
    char c[4096];
    auto n = ::recv(fd, c, sizeof c, 0);
    if (n <= 0) fail("the upgrade failed");
    head.append(c, static_cast<std::size_t>(n));
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      // Only the first 12 characters are compared. On a refusal, the response's first line goes
      // into the message.
      if (head.compare(0, 12, "HTTP/1.1 101") != 0) fail("upgrade declined: " + head.substr(0, head.find('\r')));
      const auto rest = head.substr(end + 4);
      reader.append({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
      break;
    }
  }
  using lv::ws_client::Opcode;
  // The subscription goes out as one client text frame right after the upgrade, before any stream
  // data is read.
  send_all(fd, lv::ws_client::client_frame(Opcode::text, lv::relay::ws_text({lv::relay::Action::subscribe, "ABAT"}),
                                           0x11223344u));

  lv::book::OrderBook book("ABAT");
  // The pong frame is built once and sent again for each ping notice.
  const auto pong =
      lv::ws_client::client_frame(Opcode::text, lv::relay::ws_text({lv::relay::Action::pong, {}}), 0x55667788u);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t applied_at_start = 0;
  bool settled = false;
  double cpu_settled = 0;
  // The first two seconds are not measured, so the start of the stream stays out of the figures.
  const auto settle = std::chrono::seconds(2);
  for (;;) {
    // prepare and commit let recv write straight into the reader's buffer, up to 64 KiB per read.
    auto room = reader.prepare(64 * 1024);
    auto n = ::recv(fd, room.data(), room.size(), 0);
    if (n <= 0) fail("the stream ended");
    reader.commit(static_cast<std::size_t>(n));
    // Every complete message already buffered is handled before the next recv.
    while (auto m = reader.next()) {
      using Kind = lv::ws_client::Incoming::Kind;
      // Text frames are only checked for a ping, binary frames carry relay messages, and all other
      // kinds are skipped.
      if (m->kind == Kind::text) {
        if (lv::relay::classify_notice({reinterpret_cast<const char*>(m->payload.data()), m->payload.size()}) ==
            lv::relay::Notice::ping)
          send_all(fd, pong);
        continue;
      }
      if (m->kind != Kind::binary) continue;
      auto decoded = lv::relay::decode(m->payload);
      // Frames that fail to decode are skipped without a count or a message.
      if (!decoded.ok()) continue;
      // A depth message applies one update. A snapshot applies every bid row and then every ask
      // row.
      if (auto* d = std::get_if<lv::relay::Depth>(&decoded.value().message)) {
        book.apply(lv::relay::book_update(std::move(*d)));
      } else if (auto* s = std::get_if<lv::relay::Snapshot>(&decoded.value().message)) {
        for (auto& row : s->bids) book.apply(lv::relay::book_update(std::move(row)));
        for (auto& row : s->asks) book.apply(lv::relay::book_update(std::move(row)));
      }
    }
    // The clock is checked only after a recv returns, so both the settle point and the end can
    // come late by up to one read's wait.
    const auto now = std::chrono::steady_clock::now();
    if (!settled && now - start >= settle) {
      settled = true;
      // Updates and CPU are reported as differences from the values taken here.
      applied_at_start = book.update_count();
      cpu_settled = cpu_seconds();
    }
    if (settled && now - start >= settle + std::chrono::duration<double>(seconds)) {
      // The reported seconds run from the settle point, so a request for 10 s prints slightly more
      // than 10, depending on when the last recv returned.
      std::printf("{\"updates\": %llu, \"cpu\": %.4f, \"seconds\": %.3f}\n",
                  static_cast<unsigned long long>(book.update_count() - applied_at_start),
                  cpu_seconds() - cpu_settled, std::chrono::duration<double>(now - start - settle).count());
      return 0;
    }
  }
}
