// What a connection's end is called: the error a connection closed by its peer, or timed out, reports to every
// waiting call. Pure functions of what the peer sent or what the clock said, so every case can be checked alone.
#pragma once

#include "quic/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lv::quic::detail {

// A CONNECTION_CLOSE frame from the peer.
struct PeerClose {
  bool application = false;  // an application close; otherwise a transport close (TLS alerts included)
  std::uint64_t code = 0;
  std::string reason;  // the peer's reason phrase, possibly empty
};

// server: this side is the server. alpn_wanted: the protocol this side (as a client) asked for.
Error describe_peer_close(const PeerClose& close, bool server, std::string_view alpn_wanted);

// Nothing arrived in time: an idle timeout once the handshake is done, a handshake timeout before (after the
// shorter of the two limits, the one that struck).
Error describe_timeout(bool handshake_done, std::chrono::milliseconds idle_timeout,
                       std::chrono::milliseconds handshake_timeout);

}  // namespace lv::quic::detail
