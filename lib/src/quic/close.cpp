/*
 * Turns the two ways a connection ends without a local close into the Error that waiting calls
 * receive: a CONNECTION_CLOSE from the peer, or a timeout. Both functions only read their
 * arguments. handle_error_locked in conn.cpp calls them when ngtcp2 reports draining, idle close
 * or handshake timeout.
 */
#include "quic/close.hpp"

#include "quic/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lv::quic::detail {

Error describe_peer_close(const PeerClose& close, bool server, std::string_view alpn_wanted) {
  // A shared suffix for both peer_closed messages; an empty reason adds nothing.
  const std::string with_reason = close.reason.empty() ? "" : fmt::format(", reason \"{}\"", close.reason);
  if (close.application)
    return Error{ErrorKind::peer_closed,
                 fmt::format("Connection closed by peer (code {}{})", close.code, with_reason), close.code, true};
  // Transport codes whose upper bits equal NGTCP2_CRYPTO_ERROR carry a TLS alert in the low byte.
  // For example, code 0x12a yields alert 0x2a, reported as "alert 42: ..." unless it is the ALPN
  // alert.
  if ((close.code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    auto alert = static_cast<std::uint8_t>(close.code & 0xff);
    // The wording depends on the side. A server learns that the client offered nothing it accepts;
    // a client names the protocol it asked for.
    if (alert == GNUTLS_A_NO_APPLICATION_PROTOCOL)
      return Error{ErrorKind::alpn,
                   server ? "The client offered no application protocol (ALPN) this server accepts"
                          : fmt::format("The server refused the application protocol (ALPN) \"{}\"", alpn_wanted),
                   close.code};
    return Error{ErrorKind::tls,
                 fmt::format("TLS handshake rejected by peer (alert {}: {})", alert, tls_alert_name(alert)),
                 close.code};
  }
  // All remaining transport codes are printed in hex.
  return Error{ErrorKind::peer_closed,
               fmt::format("Connection closed by peer (transport error 0x{:x}{})", close.code, with_reason),
               close.code};
}

Error describe_timeout(bool handshake_done, std::chrono::milliseconds idle_timeout,
                       std::chrono::milliseconds handshake_timeout) {
  if (handshake_done)
    return Error{ErrorKind::idle_timeout,
                 fmt::format("Connection timed out: nothing received for {} ms", idle_timeout.count())};
  // For example, idle 30000 ms and handshake 10000 ms report "after 10000 ms".
  return Error{ErrorKind::handshake_timeout, fmt::format("QUIC handshake timed out after {} ms",
                                                         std::min(idle_timeout, handshake_timeout).count())};
}

}  // namespace lv::quic::detail
