// The WebSocket relay feed of one session: connects to a ws or wss URL, subscribes, answers the relay's pings,
// and turns every binary message into market events; reconnects every 5 s on failure.
#pragma once

#include "book/events.hpp"
#include "feed/health.hpp"
#include "feed/outputs.hpp"
#include "relay_feed/relay_feed.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lv::ws_client {

// Where a relay URL points.
struct WsTarget {
  bool tls = false;  // wss
  std::string host;  // as written, IPv6 without brackets; also the TLS server name
  std::uint16_t port = 0;
  std::string target;  // path and query sent in the request line ("/" when the URL has no path)
  friend bool operator==(const WsTarget&, const WsTarget&) = default;
};

// ws://host[:port][/path][?query] or wss://...; the scheme in any case, user info and fragment dropped.
Result<WsTarget> parse_url(std::string_view url);

// The URL without its api_key query parameters (a question mark with nothing behind it goes as well), for logs.
std::string redact_url(std::string_view url);

// The relay feeds' options, with this feed's reconnect delay ("reconnecting in 5s...") as the default.
struct Options : relay_feed::Options {
  Options() { reconnect_delay = std::chrono::seconds(5); }
};

// Spawns the feed task on its own strand. url carries the API key as its api_key parameter; no log line shows
// it. The task reports nothing to its starter and ends when the shutdown signal changes to true (or its sender
// goes away), when the book, trade, volume or LULD receiver is gone, or when aborted.
rt::TaskHandle start(rt::Executor ex, std::string symbol, std::string url, rt::ShutdownReceiver shutdown,
                     feed::FeedOutputs outputs, bool luld_enabled, Options options = {});

}  // namespace lv::ws_client
