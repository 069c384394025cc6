// The QUIC relay feed of one session: connects to the relay, authenticates, subscribes, and turns the relay
// messages arriving as datagrams and one-message streams into market events; reconnects 3 s after a failure.
#pragma once

#include "book/events.hpp"
#include "feed/health.hpp"
#include "relay_feed/relay_feed.hpp"
#include "quic/quic.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lv::quic_client {

inline constexpr std::string_view alpn = "orvane-l2";
inline constexpr std::size_t max_reply_bytes = 4096;            // the auth reply line, line feed excluded
inline constexpr std::uint32_t max_stream_payload = 1'000'000;  // bytes after a stream's 4-byte length

// Where a relay URL points. `address` is set when the URL holds an IP literal with its port; otherwise the host
// is resolved on every attempt.
struct RelayTarget {
  std::string host;  // TLS server name: the host text, or an IP literal without brackets
  std::uint16_t port = 0;
  std::optional<boost::asio::ip::udp::endpoint> address;
  friend bool operator==(const RelayTarget&, const RelayTarget&) = default;
};

// quic://host:port, quic://1.2.3.4:port or quic://[v6]:port. One leading plus sign before the port is accepted.
// Errors are the texts the connection-error log line shows.
Result<RelayTarget> parse_relay_url(std::string_view url);

// The literal address, or the first address the system resolver gives for host and port.
boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>> resolve(RelayTarget target);

// ip:port, an IPv6 address in brackets.
std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep);

// The control-stream reply rule (also used by the tunnel's service line): reads one byte at a time up to a line
// feed, which is not kept, so nothing after it is consumed. Fails with "Response too large" past
// max_reply_bytes, "read_line failed: {error}" on a read error or an early end, or a text naming the first
// byte that is not UTF-8.
boost::asio::awaitable<Result<std::string>> read_line(quic::Stream& stream);

// Nothing when bytes are valid UTF-8, otherwise why not.
std::optional<std::string> utf8_error(std::string_view bytes);

// The relay feeds' options (production uses the defaults: 3 s between attempts, "reconnecting in 3s..."); tests
// and benchmarks point the client at their own CA and shorten the delay.
using Options = relay_feed::Options;

// Spawns the feed task on its own strand. It reports nothing to its starter and ends only when the shutdown
// signal turns true or its sender goes away; a dropped handle does not stop it. The API key is sent only in the
// auth line and is never logged.
rt::TaskHandle start(rt::Executor ex, std::string symbol, std::string url, std::optional<std::string> api_key,
                     rt::ShutdownReceiver shutdown, book::FeedOutputs outputs, bool luld_enabled,
                     Options options = {});

}  // namespace lv::quic_client
