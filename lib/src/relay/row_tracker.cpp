/*
 * Records, for each (side, position) row, the connection that last stood it. This lets the first
 * snapshot after new_connection emit Deletes for rows the current connection never stood. record
 * is fed every message in arrival order, and new_connection bumps the number that record stamps on
 * rows.
 */
#include "relay/row_tracker.hpp"

#include "relay/to_book.hpp"

namespace lv::relay {

namespace {

std::uint64_t key(book::Side side, std::int32_t position) {
  // The side goes in the high 32 bits and the position, as unsigned, in the low 32. A negative
  // position such as -1 keeps its bits, and position_of gives it back.
  return (static_cast<std::uint64_t>(side) << 32) | static_cast<std::uint32_t>(position);
}

book::Side side_of(std::uint64_t k) { return static_cast<book::Side>(k >> 32); }
std::int32_t position_of(std::uint64_t k) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(k)); }

}  // namespace

void RowTracker::new_connection() {
  ++connection_;
  awaiting_snapshot_ = true;
}

void RowTracker::stand(book::Side side, std::int32_t position, bool present) {
  if (present)
    rows_.insert_or_assign(key(side, position), connection_);
  else
    rows_.erase(key(side, position));
}

std::vector<book::BookUpdate> RowTracker::record(const Message& message) {
  std::vector<book::BookUpdate> deletes;
  if (const auto* d = std::get_if<Depth>(&message)) {
    bool present = book::operation_from_code(d->operation) != book::BookOperation::Delete && d->size != 0;
    stand(side_from_text(d->side), d->position, present);
  } else if (const auto* s = std::get_if<Snapshot>(&message)) {
    for (const auto* rows : {&s->bids, &s->asks})
      for (const auto& row : *rows) stand(side_from_text(row.side), row.position, row.size != 0);
    // The snapshot's rows were just stamped with the current connection, so the loop below deletes
    // only rows that neither this snapshot nor an earlier message of this connection stood. The
    // Deletes carry no exchange and zero price and size.
    if (awaiting_snapshot_) {
      awaiting_snapshot_ = false;
      for (auto it = rows_.begin(); it != rows_.end();) {
        if (it->second == connection_) {
          ++it;
          continue;
        }
        deletes.push_back(
            book::BookUpdate{position_of(it->first), {}, side_of(it->first), book::BookOperation::Delete, 0, 0});
        it = rows_.erase(it);
      }
    }
  }
  return deletes;
}

}  // namespace lv::relay
