/*
 * Table tests check how a peer's close and a timeout become errors. A close carries an application
 * flag, a code and a reason, and together with our side (client or server) it maps to a kind, a
 * message, the unchanged code and the flag. Transport codes print in hex and application codes in
 * decimal.
 */
#include "quic/close.hpp"

#include <gtest/gtest.h>

namespace {

using lv::quic::ErrorKind;
using lv::quic::detail::describe_peer_close;
using lv::quic::detail::describe_timeout;
using lv::quic::detail::PeerClose;

TEST(PeerClose, EveryKindOfCloseHasItsKindTextAndCode) {
  struct Case {
    // In every case the first PeerClose field equals the expected application flag.
    PeerClose close;
    // In the shown cases, this flag only changes the ALPN message.
    bool server;
    ErrorKind kind;
    const char* text;
    bool application;
  } cases[] = {
      {{true, 0, ""}, false, ErrorKind::peer_closed, "Connection closed by peer (code 0)", true},
      {{true, 7, "shutting down"},
       false,
       ErrorKind::peer_closed,
       "Connection closed by peer (code 7, reason \"shutting down\")",
       true},
      {{false, 0x0a, ""}, false, ErrorKind::peer_closed, "Connection closed by peer (transport error 0xa)", false},
      {{false, 0x1, "idle"},
       true,
       ErrorKind::peer_closed,
       "Connection closed by peer (transport error 0x1, reason \"idle\")",
       false},
      // TLS alerts travel as transport codes 0x100 + alert
      {{false, 0x100 + 120, ""},
       false,
       ErrorKind::alpn,
       "The server refused the application protocol (ALPN) \"lv-l2\"",
       false},
      {{false, 0x100 + 120, ""},
       true,
       ErrorKind::alpn,
       "The client offered no application protocol (ALPN) this server accepts",
       false},
      {{false, 0x100 + 42, ""},
       false,
       ErrorKind::tls,
       "TLS handshake rejected by peer (alert 42: GNUTLS_A_BAD_CERTIFICATE)",
       false},
      // an application close with a code that looks like an alert is still an application close
      {{true, 0x100 + 120, ""}, false, ErrorKind::peer_closed, "Connection closed by peer (code 376)", true},
  };
  for (const auto& c : cases) {
    // "lv-l2" is the protocol named when the server refuses the client's ALPN.
    auto e = describe_peer_close(c.close, c.server, "lv-l2");
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.text, c.text);
    // The code passes through unchanged, even for alerts: for example 376 in the ALPN case.
    EXPECT_EQ(e.code, c.close.code) << c.text;
    EXPECT_EQ(e.application, c.application) << c.text;
  }
}

TEST(PeerClose, TimeoutsNameTheLimitThatStruck) {
  using std::chrono::milliseconds;
  // The third case has an idle limit of 2000 below the handshake limit of 10000, so the handshake
  // timeout reports 2000 ms, the limit that strikes first.
  struct Case {
    bool handshake_done;
    milliseconds idle, handshake;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {true, milliseconds(30000), milliseconds(10000), ErrorKind::idle_timeout,
       "Connection timed out: nothing received for 30000 ms"},
      {false, milliseconds(30000), milliseconds(10000), ErrorKind::handshake_timeout,
       "QUIC handshake timed out after 10000 ms"},
      {false, milliseconds(2000), milliseconds(10000), ErrorKind::handshake_timeout,
       "QUIC handshake timed out after 2000 ms"},
  };
  for (const auto& c : cases) {
    // The arguments are ordered: handshake done, idle limit, handshake limit.
    auto e = describe_timeout(c.handshake_done, c.idle, c.handshake);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.text, c.text);
  }
}

}  // namespace
