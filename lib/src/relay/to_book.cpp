/*
 * Turns a decoded depth message or snapshot row into a book update, taking the side from its text
 * and moving the exchange string out.
 */
#include "relay/to_book.hpp"

namespace lv::relay {

book::BookUpdate book_update(Depth&& d) {
  return {
      d.position, std::move(d.exchange), side_from_text(d.side), book::operation_from_code(d.operation), d.price,
      d.size};
}

book::BookUpdate book_update(SnapshotEntry&& e) {
  return {e.position, std::move(e.exchange), side_from_text(e.side), book::BookOperation::Insert, e.price, e.size};
}

}  // namespace lv::relay
