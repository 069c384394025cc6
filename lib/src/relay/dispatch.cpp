#include "relay/dispatch.hpp"

#include "relay/to_book.hpp"

namespace lv::relay {

namespace asio = boost::asio;

// Two g++ 12 constraints shape this file:
// - a non-trivial temporary passed by value to a coroutine inside a co_await expression is destroyed twice, so
//   events are always named locals;
// - Asio recycles coroutine frames only up to about 1 KB, and g++ gives every local of every branch its own
//   place in the frame, so dispatch keeps no events itself: each is built inside deliver's small frame.

namespace {

// Sends make(message) to `to`. An unset sending end counts as one whose receiver is gone. try_send comes first:
// when there is room, the usual case, no frame is created for an awaited send.
template <class T, class Make>
asio::awaitable<bool> deliver(rt::Sender<T>& to, Message& message, Make make) {
  if (!to) co_return false;
  T value = make(message);
  switch (to.try_send(value)) {
    case rt::SendResult::sent:
      co_return true;
    case rt::SendResult::closed:
      co_return false;
    case rt::SendResult::full:
      break;
  }
  bool sent = co_await to.send(std::move(value));
  co_return sent;
}

// Bids then asks, one Insert per row; false at the first row that cannot be delivered.
asio::awaitable<bool> deliver_rows(rt::Sender<book::BookUpdate>& to, Snapshot& s, std::int64_t arrival_ns) {
  std::vector<SnapshotEntry>* sides[] = {&s.bids, &s.asks};
  for (auto* rows : sides) {
    for (auto& row : *rows) {
      if (!to) co_return false;
      book::BookUpdate u = book_update(std::move(row));
      u.arrival_ns = arrival_ns;
      auto r = to.try_send(u);
      if (r == rt::SendResult::closed) co_return false;
      if (r == rt::SendResult::full && !co_await to.send(std::move(u))) co_return false;
    }
  }
  co_return true;
}

DispatchResult required(bool sent) { return sent ? DispatchResult::delivered : DispatchResult::stop; }
DispatchResult optional(bool sent) { return sent ? DispatchResult::delivered : DispatchResult::dropped; }

}  // namespace

asio::awaitable<DispatchResult> dispatch(Message message, feed::FeedOutputs& out, std::int64_t arrival_ns) {
  bool sent = false;
  switch (message.index()) {
    case 0:
      sent = co_await deliver(out.book, message, [arrival_ns](Message& m) {
        auto u = book_update(std::get<Depth>(std::move(m)));
        u.arrival_ns = arrival_ns;
        return u;
      });
      co_return required(sent);
    case 1:
      sent = co_await deliver(out.trades, message, [](Message& m) {
        auto& t = std::get<Trade>(m);
        return book::TradeTick{std::move(t.time), std::move(t.exchange), t.price, t.size};
      });
      co_return required(sent);
    case 2:
      sent = co_await deliver(out.volume, message, [](Message& m) {
        auto& v = std::get<RtVolume>(m);
        return book::VolumeUpdate{v.total_volume, v.vwap};
      });
      co_return required(sent);
    case 3:
      sent = co_await deliver(out.company, message, [](Message& m) {
        auto& c = std::get<ContractInfo>(m);
        return book::CompanyInfoMessage(
            book::CompanyInfo{std::move(c.long_name), std::move(c.industry), std::move(c.category)});
      });
      co_return optional(sent);
    case 4:
      sent = co_await deliver_rows(out.book, std::get<Snapshot>(message), arrival_ns);
      co_return sent ? DispatchResult::delivered : DispatchResult::dropped;
    case 5:
      sent = co_await deliver(out.depth_status, message,
                              [](Message& m) { return std::move(std::get<DepthStatus>(m).message); });
      co_return optional(sent);
    case 6:
      sent = co_await deliver(out.luld, message, [](Message& m) {
        auto& l = std::get<Luld>(m);
        return book::LuldBand{l.limit_up, l.limit_down};
      });
      co_return required(sent);
  }
  co_return DispatchResult::delivered;
}

boost::asio::awaitable<DispatchResult> send_deletes(std::vector<book::BookUpdate> deletes,
                                                    rt::Sender<book::BookUpdate>& book) {
  for (auto& d : deletes) {
    if (!book) co_return DispatchResult::stop;
    if (!co_await book.send(std::move(d))) co_return DispatchResult::stop;
  }
  co_return DispatchResult::delivered;
}

}  // namespace lv::relay
