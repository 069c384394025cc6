// The local end of the broker tunnel: a loopback TCP listener whose connections each ride one bidirectional
// stream of a single shared, lazily (re)connected QUIC connection to the relay, which joins them to a service.
#pragma once

#include "quic/quic.hpp"
#include "relay_feed/control.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

namespace lv::tunnel_client {

inline constexpr std::string_view alpn = "orvane-tunnel";
using relay_feed::max_reply_bytes;                      // a reply line from the relay, line feed excluded
inline constexpr std::size_t copy_buffer_bytes = 8192;  // per direction of each TCP session

struct Options {
  // One extra trusted CA for the relay's certificate; verification against the system store always stays on.
  std::optional<std::string> extra_ca_file = quic::extra_ca_from_environment();
  quic::TransportConfig transport;  // 30 s idle timeout, no keep-alive
  // Only TCP peers whose socket belongs to this user are served: the tunnel carries the user's authenticated
  // path to the broker, and the loopback port is reachable by every local account.
  uid_t allowed_uid = ::geteuid();
};

struct Started {
  boost::asio::ip::tcp::endpoint local;  // the loopback listener's address
  // The accept loop. It ends once shutdown turns true (or its sender goes away): it closes the shared QUIC
  // connection with code 0 and reason "shutdown", and waits (bounded) for the sessions, which end through the
  // closed connection.
  rt::TaskHandle task;
};

// Binds 127.0.0.1:0 and spawns the accept loop; returns the bound address and the loop's handle, or "Failed to
// bind tunnel listener". The API key travels only in the auth line of the control stream; no log line shows it,
// not even where a relay echoes it back.
Result<Started> start(rt::Executor ex, std::string url, std::string api_key, std::string service,
                      rt::ShutdownReceiver shutdown, Options options = {});

// {"service":"NAME"} and a line feed; the name with standard JSON escaping.
std::string service_line(std::string_view service);

}  // namespace lv::tunnel_client
