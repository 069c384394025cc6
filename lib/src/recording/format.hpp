// The recording file: what a session's market events look like on disk. The layout is described in
// docs/recording.md; this header holds its records and constants. No I/O here.
#pragma once

#include "book/events.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace lv::recording {

// The first eight bytes of every recording: a non-text byte, a name, and a line break pair that a text-mode copy
// would mangle.
inline constexpr std::array<std::uint8_t, 8> magic = {0x89, 'L', 'V', 'R', 'E', 'C', '\r', '\n'};
inline constexpr std::uint16_t format_version = 1;

// Blocks never hold more than this, compressed or not; a larger size in a block's frame means damage.
inline constexpr std::uint32_t max_block_bytes = 16u << 20;

struct Header {
  std::string symbol;
  std::string transport;  // the protocol text of the session: "quic", "ws", "quic-tunnel"
  std::int64_t start_unix_ms = 0;
  std::string program_version;
  friend bool operator==(const Header&, const Header&) = default;
};

// "2026-12-17T14:42:47.123Z"
std::string utc_text(std::int64_t unix_ms);

enum class MarkerKind : std::uint8_t {
  session_start,  // the feed was asked for; count unused
  snapshot,       // a full book follows as inserts
  sequence_gap,   // count: messages the relay's numbering says were missed
  reconnect,      // the feed lost its connection and connects again
  skipped,        // count: events the recorder could not keep up with and left out
};

struct Marker {
  MarkerKind kind = MarkerKind::session_start;
  std::uint64_t count = 0;
  friend bool operator==(const Marker&, const Marker&) = default;
};

struct DepthStatus {
  std::string text;
  friend bool operator==(const DepthStatus&, const DepthStatus&) = default;
};

using Payload = std::variant<book::BookUpdate, book::TradeTick, book::VolumeUpdate, book::CompanyInfoMessage,
                             DepthStatus, book::LuldBand, Marker>;

struct Event {
  std::int64_t at_us = 0;  // when it arrived, in microseconds since the recording started
  Payload payload;
  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace lv::recording
