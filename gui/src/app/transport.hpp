// Which feed a session starts, chosen from the settings' protocol text. The text itself stays as the user gave
// it (it is saved and reported back in payloads); the choice is made here once.
#pragma once

#include <cstdint>
#include <string_view>

namespace lv::gui {

enum class Transport : std::uint8_t { quic, websocket, broker_tunnel };

// "quic" and "quic-tunnel" exactly; every other text, "ws" included, is the WebSocket feed.
constexpr Transport transport_for(std::string_view protocol) {
  if (protocol == "quic") return Transport::quic;
  if (protocol == "quic-tunnel") return Transport::broker_tunnel;
  return Transport::websocket;
}

}  // namespace lv::gui
