// What a decoded relay message means to the book: the row change a depth message or a snapshot row stands for.
#pragma once

#include "book/events.hpp"
#include "relay/messages.hpp"

#include <string_view>

namespace lv::relay {

// "bid" exactly is Bid; any other text, "BID" included, is Ask.
constexpr book::Side side_from_text(std::string_view side) {
  return side == "bid" ? book::Side::Bid : book::Side::Ask;
}

// The book row change a depth message or a snapshot row stands for (a snapshot row is always an Insert). The
// exchange text is moved out.
book::BookUpdate book_update(Depth&& depth);
book::BookUpdate book_update(SnapshotEntry&& row);

}  // namespace lv::relay
