/*
 * Builds unmasked server frames by hand and feeds them to FrameReader in chunks of several sizes,
 * checking that whole messages, control frames and protocol errors come out the same however the
 * bytes are cut. The read helper drives the reader through its prepare, commit and next cycle and
 * stops at the first error. A last test builds masked client frames with client_frame, strips the
 * mask and reads them back through the same path.
 */
#include "ws_client/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lv::ws_client::FrameReader;
using lv::ws_client::Incoming;
using lv::ws_client::Opcode;
using Kind = Incoming::Kind;

// A server frame (never masked).
std::string frame(int op, const std::string& payload, bool fin = true) {
  // The first byte holds FIN (0x80) and the opcode in its low bits; the length byte leaves the
  // mask bit clear, as a server frame must.
  std::string b(1, static_cast<char>((fin ? 0x80 : 0) | op));
  const auto n = payload.size();
  // Lengths up to 125 fit in the byte itself; up to 0xffff take marker 126 and two big-endian
  // bytes (300 gives 126, 0x01, 0x2c); anything larger takes 127 and eight bytes.
  if (n < 126) {
    b.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    b.push_back(126);
    b.push_back(static_cast<char>(n >> 8));
    b.push_back(static_cast<char>(n & 0xff));
  } else {
    b.push_back(127);
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  return b + payload;
}

struct Got {
  Kind kind;
  std::string text;  // payload, or the error
  bool operator==(const Got&) const = default;
};

// Feeds the bytes step bytes at a time and collects everything the reader hands out.
std::vector<Got> read(const std::string& bytes, std::size_t step, std::size_t max = 1 << 20) {
  FrameReader reader(max);
  std::vector<Got> got;
  // Each chunk is copied into the room prepare gives and made readable by commit; next is drained
  // after every commit, since one chunk may finish several messages or none.
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const auto n = std::min(step, bytes.size() - at);
    auto room = reader.prepare(n);
    std::copy_n(bytes.data() + at, n, room.data());
    reader.commit(n);
    while (auto m = reader.next()) {
      got.push_back(
          {m->kind, m->kind == Kind::error ? m->error : std::string(m->payload.begin(), m->payload.end())});
      // Stopping here means bytes after a fault never reach the result, so the last entry is
      // always the error.
      if (m->kind == Kind::error) return got;
    }
  }
  return got;
}

TEST(WsFrames, MessagesComeOutWholeHoweverTheBytesAreCut) {
  const std::string big(70000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Got> expect;
  } cases[] = {
      {"twenty frames in one read",
       [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += frame(2, std::string(1, static_cast<char>('a' + i)));
         return s;
       }(),
       [] {
         std::vector<Got> v;
         for (int i = 0; i < 20; ++i) v.push_back({Kind::binary, std::string(1, static_cast<char>('a' + i))});
         return v;
       }()},
      {"16-bit and 64-bit lengths",
       frame(2, std::string(300, 'y')) + frame(1, big),
       {{Kind::binary, std::string(300, 'y')}, {Kind::text, big}}},
      {"a fragmented text with a ping between its fragments",
       frame(1, "{\"type\"", false) + frame(9, "p1") + frame(0, ":\"Ping\"}"),
       {{Kind::ping, "p1"}, {Kind::text, "{\"type\":\"Ping\"}"}}},
      {"close with a status code", frame(8, "\x03\xe8"), {{Kind::close, "\x03\xe8"}}},
      {"an empty binary message", frame(2, ""), {{Kind::binary, ""}}},
  };
  // One read for everything, one byte at a time, and 7-byte chunks that split headers and extended
  // lengths across reads.
  for (const auto& c : cases)
    for (std::size_t step : {c.bytes.size(), std::size_t{1}, std::size_t{7}})
      EXPECT_EQ(read(c.bytes, step), c.expect) << c.name << ", " << step << " bytes per read";
}

TEST(WsFrames, NothingLeftOverFromTheUpgradeIsNothingToRead) {
  FrameReader reader;
  reader.append({});
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(WsFrames, ProtocolFaultsEndTheReading) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"masked server frame", std::string("\x82\x81\x00\x00\x00\x00x", 7), "masked"},
      {"reserved bit", std::string("\xc2\x00", 2), "reserved bits"},
      {"unknown opcode", std::string("\x83\x00", 2), "unknown opcode 3"},
      {"fragmented ping", std::string("\x09\x00", 2), "control frame"},
      {"ping longer than 125 bytes", frame(9, std::string(126, 'p')), "control frame"},
      {"continuation with nothing to continue", frame(0, "x"), "continuation"},
      {"a new message inside a fragmented one", frame(2, "a", false) + frame(2, "b"), "inside a fragmented"},
      {"message above the limit in one frame", frame(2, std::string(200, 'z')), "too big"},
      {"message above the limit in fragments",
       frame(2, std::string(60, 'z'), false) + frame(0, std::string(60, 'z'), false) +
           frame(0, std::string(60, 'z')),
       "too big"},
  };
  for (const auto& c : cases) {
    // A 128-byte limit makes both the 200-byte frame and the three 60-byte fragments (180 bytes)
    // too big; the trailing "after" frame shows that no message follows an error.
    auto got = read(c.bytes + frame(2, "after"), 1, 128);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back().kind, Kind::error) << c.name;
    EXPECT_NE(got.back().text.find(c.error), std::string::npos) << c.name << ": " << got.back().text;
  }
}

TEST(WsFrames, ClientFramesAreMaskedAndReadBackAfterUnmasking) {
  for (std::size_t n : {0u, 5u, 125u, 126u, 70000u}) {
    const std::string payload(n, 'q');
    // The mask key 0x01020304 is expected to appear in the frame as the bytes 1, 2, 3, 4, which
    // the unmasking below relies on.
    auto f = lv::ws_client::client_frame(Opcode::binary, payload, 0x01020304u);
    ASSERT_GE(f.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x82u);
    EXPECT_TRUE(static_cast<unsigned char>(f[1]) & 0x80) << "mask bit";
    // Unmask in place and read it as a server frame.
    const std::size_t header = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
    std::string server = f.substr(0, header);
    // Clearing the mask bit makes the reader accept the unmasked copy as a server frame.
    server[1] = static_cast<char>(server[1] & 0x7f);
    const unsigned char mask[4] = {1, 2, 3, 4};
    for (std::size_t i = 0; i < n; ++i) server.push_back(static_cast<char>(f[header + 4 + i] ^ mask[i % 4]));
    // A step larger than the frame feeds it in a single read.
    EXPECT_EQ(read(server, server.size() + 1), (std::vector<Got>{{Kind::binary, payload}})) << n;
  }
}

}  // namespace
