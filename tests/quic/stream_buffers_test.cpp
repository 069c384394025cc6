#include "quic/stream_buffers.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

using lv::quic::detail::RecvBuffer;
using lv::quic::detail::SendBuffer;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Everything SendBuffer offers as unsent, joined.
std::vector<std::uint8_t> unsent(const SendBuffer& b) {
  std::array<std::span<const std::uint8_t>, 64> pieces;
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0, n = b.unsent(pieces); k < n; ++k)
    out.insert(out.end(), pieces[k].begin(), pieces[k].end());
  return out;
}

TEST(RecvBuffer, ReadsAcrossPiecesInOrderAndCountsWhatIsLeft) {
  RecvBuffer rx;
  auto a = bytes(5, 0), b = bytes(3, 5), c = bytes(4, 8);
  rx.push(a.data(), a.size());
  rx.push(b.data(), 0);  // an empty delivery (a bare FIN) adds nothing
  rx.push(b.data(), b.size());
  rx.push(c.data(), c.size());
  EXPECT_EQ(rx.size(), 12u);

  std::vector<std::uint8_t> got(7);
  ASSERT_EQ(rx.take(got), 7u);  // all of the first piece, part of the second
  EXPECT_EQ(got, bytes(7, 0));
  EXPECT_EQ(rx.size(), 5u);

  std::vector<std::uint8_t> rest(100);
  ASSERT_EQ(rx.take(rest), 5u);
  rest.resize(5);
  EXPECT_EQ(rest, bytes(5, 7));
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_EQ(rx.take(rest), 0u);
}

TEST(RecvBuffer, ClearReportsTheBytesDroppedForFlowControl) {
  RecvBuffer rx;
  auto a = bytes(10);
  rx.push(a.data(), a.size());
  std::vector<std::uint8_t> some(4);
  rx.take(some);
  EXPECT_EQ(rx.clear(), 6u);  // only what was never read goes back as credit
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_EQ(rx.clear(), 0u);
  rx.push(a.data(), 3);  // usable again, from the start of the new piece
  ASSERT_EQ(rx.take(some), 3u);
  EXPECT_EQ(some[0], 0);
}

TEST(SendBuffer, AppendFillsFixedChunksAndOffersTheUnsentPartInOrder) {
  SendBuffer tx(4);
  auto data = bytes(10);
  tx.append(data);
  EXPECT_EQ(tx.chunks(), 3u);  // 4 + 4 + 2
  EXPECT_EQ(tx.end(), 10u);
  EXPECT_EQ(unsent(tx), data);

  tx.advance(5);  // across the first chunk boundary
  EXPECT_EQ(tx.sent(), 5u);
  EXPECT_EQ(unsent(tx), bytes(5, 5));

  tx.append(bytes(3, 10));  // tops up the last chunk, then a new one
  EXPECT_EQ(tx.chunks(), 4u);
  EXPECT_EQ(unsent(tx), bytes(8, 5));

  tx.advance(8);
  EXPECT_FALSE(tx.has_unsent());
  EXPECT_TRUE(unsent(tx).empty());
  tx.append(bytes(2, 13));  // the cursor sat at the end of the last chunk
  EXPECT_EQ(unsent(tx), bytes(2, 13));
}

TEST(SendBuffer, AStreamPieceLimitOffersOnlyThatManyChunks) {
  SendBuffer tx(4);
  tx.append(bytes(12));
  std::array<std::span<const std::uint8_t>, 2> two;
  ASSERT_EQ(tx.unsent(two), 2u);
  EXPECT_EQ(two[0].size() + two[1].size(), 8u);
}

TEST(SendBuffer, AcknowledgementsFreeWholeChunksAndKeepTheCursor) {
  struct Case {
    const char* name;
    std::uint64_t sent, acked;
    std::size_t chunks_left;
    std::uint64_t unacked;
  } cases[] = {
      {"nothing acknowledged", 6, 0, 3, 10},
      {"part of the first chunk", 6, 3, 3, 7},
      {"exactly the first chunk", 6, 4, 2, 6},
      {"into the second chunk", 6, 6, 2, 4},
      {"all that was sent, across two chunks", 9, 9, 1, 1},
      {"everything", 10, 10, 0, 0},
  };
  for (const auto& c : cases) {
    SendBuffer tx(4);
    auto data = bytes(10);
    tx.append(data);
    tx.advance(c.sent);
    tx.ack(c.acked);
    EXPECT_EQ(tx.chunks(), c.chunks_left) << c.name;
    EXPECT_EQ(tx.unacked(), c.unacked) << c.name;
    EXPECT_EQ(tx.sent(), c.sent) << c.name;
    // Whatever was freed, the unsent part is still exactly the bytes after the cursor.
    EXPECT_EQ(unsent(tx), std::vector<std::uint8_t>(data.begin() + c.sent, data.end())) << c.name;
  }
}

TEST(SendBuffer, AnOlderAcknowledgementNeverMovesBack) {
  SendBuffer tx(4);
  tx.append(bytes(8));
  tx.advance(8);
  tx.ack(8);
  tx.ack(2);  // acknowledgements may arrive out of order
  EXPECT_EQ(tx.acked(), 8u);
  EXPECT_EQ(tx.chunks(), 0u);
  tx.append(bytes(3, 8));
  EXPECT_EQ(unsent(tx), bytes(3, 8));
  tx.advance(3);
  tx.ack(11);
  EXPECT_EQ(tx.unacked(), 0u);
  EXPECT_EQ(tx.chunks(), 0u);
}

TEST(SendBuffer, DropAllFreesTheBytesAndKeepsTheOffsets) {
  SendBuffer tx(4);
  tx.append(bytes(10));
  tx.advance(6);
  tx.drop_all();
  EXPECT_EQ(tx.chunks(), 0u);
  EXPECT_EQ(tx.end(), 10u);
  EXPECT_EQ(tx.sent(), 6u);
}

}  // namespace
