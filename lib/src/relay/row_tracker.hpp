// Clears the rows an earlier relay connection left standing once a new connection's first snapshot has arrived,
// so a book that shrank while the feed was reconnecting shows no ghost levels. Shared by both relay clients.
#pragma once

#include "book/events.hpp"
#include "relay/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace lv::relay {

// Mirrors which (side, position) rows the feed has left standing in the book, the way OrderBook::apply treats
// them: Insert or Update with a non-zero size stands a row, Delete or a zero size removes it. Rows remember the
// connection that last wrote them. The first snapshot of each connection after the first one yields a Delete for
// every row still held by an earlier connection; later snapshots of the same connection clear nothing.
// Not thread-safe: owned by one feed task.
class RowTracker {
 public:
  // A new connection starts; its first snapshot will clear what earlier connections left behind.
  void new_connection();

  // Call for every message before dispatching it. Returns the Deletes to send to the book queue right after the
  // message (non-empty only for the first snapshot of a connection when earlier rows are left over).
  std::vector<book::BookUpdate> record(const Message& message);

  std::size_t standing() const { return rows_.size(); }

 private:
  void stand(book::Side side, std::int32_t position, bool present);

  std::unordered_map<std::uint64_t, std::uint32_t> rows_;  // key(side, position) -> connection number
  std::uint32_t connection_ = 0;
  bool awaiting_snapshot_ = false;
};

}  // namespace lv::relay
