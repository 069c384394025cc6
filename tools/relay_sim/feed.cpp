/*
 * Builds the ordered list of items sent to one relay client. Feed takes each message from a
 * made-up Market or a ReplaySource, numbers it, and records which message last wrote each book
 * row. It then queues any faults due behind that message. next() refills the queue when it runs
 * empty, sending a market's snapshot and contract info first. due() paces a replay by its
 * timestamps. ending() turns the close, silent and count limits into one final close or idle item,
 * which next() repeats from then on.
 */
#include "relay_sim/feed.hpp"

#include "relay/codec.hpp"

#include <msgpuck.h>

namespace lv::relay_sim {

namespace {

// A few ways for bytes not to be a relay message, taken in turn: not MessagePack at all, an array instead of a
// map, a map without "seq", a kind nobody knows.
std::vector<std::uint8_t> malformed_bytes(std::uint64_t variant, std::uint64_t seq, const std::string& symbol) {
  // Sized for the symbol plus a fixed margin for the keys, headers and sequence number.
  std::vector<char> buf(64 + symbol.size());
  char* p = buf.data();
  auto str = [&p](std::string_view s) { p = mp_encode_str(p, s.data(), static_cast<std::uint32_t>(s.size())); };
  // variant counts the malformed messages already sent, so successive ones cycle through the four
  // shapes: 0, 1, 2, 3, 0 and so on.
  switch (variant % 4) {
    case 0:
      *p++ = static_cast<char>(0xc1);  // a byte MessagePack never uses
      break;
    case 1:
      p = mp_encode_array(p, 2);
      p = mp_encode_uint(p, seq);
      str("depth");
      break;
    case 2:
      p = mp_encode_map(p, 2);
      str("type");
      str("trade");
      str("symbol");
      str(symbol);
      break;
    default:
      p = mp_encode_map(p, 3);
      str("seq");
      p = mp_encode_uint(p, seq);
      str("type");
      str("quote");
      str("symbol");
      str(symbol);
      break;
  }
  // Only the bytes written so far are returned, from the start of buf up to p.
  return {buf.data(), p};
}

}  // namespace

Feed::Feed(FeedOptions options) : options_(options) {}

void Feed::subscribe(const std::string& symbol) {
  if (options_.replay) {
    // The recording is opened once and the symbol is ignored, so later subscribes keep the same
    // replay.
    if (!replay_) replay_ = std::make_unique<ReplaySource>(*options_.replay);
    return;
  }
  if (market_ && market_->symbol() == symbol) return;
  market_ = std::make_unique<Market>(symbol, options_.market);
  if (luld_) market_->enable_luld();
  // A fresh market restarts the opening pair of snapshot and contract info, while seq_ keeps
  // counting.
  opening_ = 2;
}

void Feed::subscribe_luld() {
  luld_ = true;
  // luld_ is remembered so that a market created by a later subscribe gets LULD bands as well.
  if (market_) market_->enable_luld();
}

std::string Feed::symbol() const {
  if (market_) return market_->symbol();
  if (replay_) return replay_->symbol();
  return {};
}

std::optional<SimBook> Feed::book() const {
  std::optional<SimBook> book;
  if (market_) book = market_->book();
  if (replay_) book = replay_->book();
  if (book) {
    // Each row's seq becomes the number of the message that last wrote its position, or 0 when no
    // message has written it since the snapshot.
    for (auto& [position, row] : book->bids) row.seq = last_write(0, position);
    for (auto& [position, row] : book->asks) row.seq = last_write(1, position);
  }
  return book;
}

std::uint64_t Feed::due(double elapsed_s) {
  // A stalled connection catches up a bounded burst at a time; nothing is skipped, or the book would be wrong.
  constexpr std::size_t max_burst = 4096;
  if (!replay_) return 0;
  while (queued_.size() < max_burst && !ended_ && !ending()) {
    auto at = replay_->next_due();
    // One more than is queued, so next() drains the queue and then finds the replay exhausted. For
    // example, with 3 items queued this returns 4, and the fourth call to next() yields idle.
    if (!at) return queued_.size() + 1;  // the end, for next() to report
    if (*at > elapsed_s) break;
    auto item = replay_->next();
    queue_numbered(std::move(item->message), false);
  }
  // Once the feed has ended, 1 is reported so that next() can hand out the close or idle item.
  if (queued_.empty() && (ended_ || ending())) return 1;
  return queued_.size();
}

std::optional<Outgoing::Kind> Feed::ending() const {
  const auto& f = options_.faults;
  // When the close and silent limits are reached at the same seq, close wins.
  if (f.close_after && seq_ >= f.close_after) return Outgoing::Kind::close;
  if ((f.silent_after && seq_ >= f.silent_after) || (options_.count && seq_ >= options_.count))
    return Outgoing::Kind::idle;
  return std::nullopt;
}

void Feed::queue_numbered(relay::Message message, bool reliable) {
  Outgoing out;
  out.kind = Outgoing::Kind::message;
  // Pre-increment makes the first message 1; snapshot and contract info consume numbers too.
  out.seq = ++seq_;
  if (const auto* d = std::get_if<relay::Depth>(&message)) {
    // Any side other than "bid" is recorded as side 1.
    last_writes_[{d->side == "bid" ? 0 : 1, d->position}] = out.seq;
  } else if (std::holds_alternative<relay::Trade>(message)) {
    ++trades_;
  } else if (const auto* v = std::get_if<relay::RtVolume>(&message)) {
    volume_ = std::pair{v->total_volume, v->vwap};
  } else if (const auto* s = std::get_if<relay::Snapshot>(&message)) {
    // A snapshot replaces the whole book, so earlier writes are forgotten and only the snapshot's
    // own rows keep its number.
    last_writes_.clear();
    for (const auto& r : s->bids) last_writes_[{0, r.position}] = out.seq;
    for (const auto& r : s->asks) last_writes_[{1, r.position}] = out.seq;
  }
  out.what = relay::kind_names[message.index()];
  out.reliable = reliable;
  out.dump_book = options_.dump_book_after != 0 && out.seq == options_.dump_book_after;
  out.bytes = relay::encode(relay::L2Envelope{out.seq, std::move(message)});
  queued_.push_back(std::move(out));

  const auto& f = options_.faults;
  // Faults key on the message just numbered: with malformed_every 3 they follow messages 3, 6 and
  // 9. A malformed and an oversized fault can follow the same message, and the malformed one goes
  // first.
  if (f.malformed_every && seq_ % f.malformed_every == 0) {
    Outgoing bad;
    bad.kind = Outgoing::Kind::malformed;
    bad.bytes = malformed_bytes(malformed_sent_++, seq_, symbol());
    bad.reliable = f.malformed_on_stream;
    bad.what = "malformed message";
    queued_.push_back(std::move(bad));
  }
  if (f.oversized_every && seq_ % f.oversized_every == 0) {
    Outgoing big;
    big.kind = Outgoing::Kind::oversized_frame;
    // A four-byte big-endian length, most significant byte first, with no payload behind it.
    for (int shift = 24; shift >= 0; shift -= 8)
      big.bytes.push_back(static_cast<std::uint8_t>(oversized_length >> shift));
    big.reliable = true;
    big.what = "oversized frame";
    queued_.push_back(std::move(big));
  }
}

Outgoing Feed::next() {
  if (queued_.empty()) {
    // The assignment records the ending the first time it appears, so every later call returns the
    // same item.
    if (ended_ || (ended_ = ending())) {
      Outgoing end;
      end.kind = *ended_;
      end.what = *ended_ == Outgoing::Kind::close ? "close" : "idle";
      return end;
    }
    if (replay_) {
      auto item = replay_->next();
      if (!item) {
        ended_ = Outgoing::Kind::idle;
        // The recursive call now takes the ended_ branch and returns idle.
        return next();
      }
      queue_numbered(std::move(item->message), false);
    } else if (opening_ == 2) {
      queue_numbered(market_->snapshot(), true);
    } else if (opening_ == 1) {
      queue_numbered(contract_info_for(market_->symbol()), true);
    } else {
      queue_numbered(market_->next(), false);
    }
    // Counts down 2, 1, 0 for snapshot, contract info, then live messages; it stays 0 during a
    // replay.
    if (opening_ > 0) --opening_;
  }
  // Faults queued behind a message leave on later calls, before anything new is pulled.
  Outgoing out = std::move(queued_.front());
  queued_.pop_front();
  return out;
}

std::uint64_t Feed::last_write(int side, std::int32_t position) const {
  auto it = last_writes_.find({side, position});
  return it == last_writes_.end() ? 0 : it->second;
}

bool Feed::drop_datagram() {
  if (options_.faults.drop_datagram_every == 0) return false;
  // With drop_datagram_every 4, the 4th and 8th datagrams are dropped; they were already numbered,
  // so the client sees a gap.
  return ++datagrams_ % options_.faults.drop_datagram_every == 0;
}

}  // namespace lv::relay_sim
