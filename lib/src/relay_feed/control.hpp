// The relay's control side, shared by the QUIC feed, the WebSocket feed and the tunnel: the quic:// URL rules and
// the address lookup, the bounded reply-line reader with its UTF-8 check, and the login reply.
#pragma once

#include "quic/quic.hpp"
#include "runtime/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lv::relay_feed {

inline constexpr std::size_t max_reply_bytes = 4096;  // a control reply line, line feed excluded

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

// The control-stream reply rule (the relay feed's auth reply, the tunnel's auth and service replies): reads one
// byte at a time up to a line feed, which is not kept, so nothing after it is consumed. Fails with "Response too
// large" past max_reply_bytes, "read_line failed: {error}" on a read error or an early end, or a text naming the
// first byte that is not UTF-8.
boost::asio::awaitable<Result<std::string>> read_line(quic::Stream& stream);

// Nothing when bytes are valid UTF-8, otherwise why not.
std::optional<std::string> utf8_error(std::string_view bytes);

// Whether a login reply line accepts the key: it holds the JSON string "ok".
bool login_accepted(std::string_view reply);

}  // namespace lv::relay_feed
