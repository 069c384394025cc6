// Client connections: the accept loop gives each client a connection whose writer drains its frame queue and
// whose reader runs the handshake, then reads requests and starts or cancels the streams they ask for.
#pragma once

#include "fake_gateway/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace lv::fake_gateway {

// Accepts until the acceptor is closed; runs on the gateway's strand.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<GatewayState> gw);

}  // namespace lv::fake_gateway
