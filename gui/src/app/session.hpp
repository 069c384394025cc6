// The session controller: starts and stops the one live market-data session (feed, queues, depth publisher
// and forwarders) and emits the session's events.
#pragma once

#include "app/app.hpp"
#include "runtime/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace lv::gui {

// symbol is already trimmed and upper-cased. Success means the session is live (for the relay transports the
// relay may not have been reached yet). A failure emits nothing, except when it ended a live session (a
// restart): then "connection-status" says the session is no longer connected.
boost::asio::awaitable<Result<void>> start_session(App& app, std::string symbol);

// Fires the shutdown signal, aborts and awaits the session's tasks, resets connected, volume and VWAP.
boost::asio::awaitable<void> stop_session(App& app);

// The WebSocket URL with the API key as the query parameter api_key (percent-encoded as a query value).
std::string url_with_api_key(const std::string& url, const std::optional<std::string>& api_key);

}  // namespace lv::gui
