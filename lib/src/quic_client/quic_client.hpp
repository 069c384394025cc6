// The QUIC relay feed of one session: connects to the relay, authenticates, subscribes, and turns the relay
// messages arriving as datagrams and one-message streams into market events; reconnects 3 s after a failure.
#pragma once

#include "book/events.hpp"
#include "feed/health.hpp"
#include "feed/outputs.hpp"
#include "relay_feed/control.hpp"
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
inline constexpr std::uint32_t max_stream_payload = 1'000'000;  // bytes after a stream's 4-byte length

// The relay's address rules and control line, shared with the WebSocket feed and the tunnel.
using relay_feed::endpoint_text;
using relay_feed::max_reply_bytes;
using relay_feed::parse_relay_url;
using relay_feed::read_line;
using relay_feed::RelayTarget;
using relay_feed::resolve;
using relay_feed::utf8_error;

// The relay feeds' options (production uses the defaults: 3 s between attempts, "reconnecting in 3s..."); tests
// and benchmarks point the client at their own CA and shorten the delay.
using Options = relay_feed::Options;

// Spawns the feed task on its own strand. It reports nothing to its starter and ends only when the shutdown
// signal turns true or its sender goes away; a dropped handle does not stop it. The API key is sent only in the
// auth line and is never logged.
rt::TaskHandle start(rt::Executor ex, std::string symbol, std::string url, std::optional<std::string> api_key,
                     rt::ShutdownReceiver shutdown, feed::FeedOutputs outputs, bool luld_enabled,
                     Options options = {});

}  // namespace lv::quic_client
