// What the relay simulator sends one client, whatever the transport: sequence numbers, the opening snapshot and
// contract info, the live market, and the injected faults, as a list of items for a transport to carry.
#pragma once

#include "relay_sim/market.hpp"
#include "relay_sim/replay.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lv::relay_sim {

// Counts are of sequence-numbered messages sent to one client (snapshot and contract info included); 0 = off.
struct FaultOptions {
  std::uint64_t drop_datagram_every = 0;  // every n-th datagram is numbered but never sent: a sequence gap
  std::uint64_t malformed_every = 0;      // an undecodable message follows every n-th message
  bool malformed_on_stream = false;       // ... on a stream instead of a datagram
  std::uint64_t oversized_every = 0;      // a stream announcing 1000001 bytes follows every n-th message
  std::uint64_t close_after = 0;          // the connection is closed after message n
  std::uint64_t silent_after = 0;         // nothing more is sent after message n; the connection stays open
  bool refuse_auth = false;               // every auth line is refused, whatever its key
};

struct FeedOptions {
  MarketOptions market;
  FaultOptions faults;
  std::uint64_t count = 0;              // market data stops after message n (benchmarks); the connection stays open
  std::uint64_t dump_book_after = 0;    // mark message n so the transport reports the book as it stands after it
  std::optional<ReplayOptions> replay;  // serve this recording instead of the made-up market
};

// The length announced by an oversized frame: one byte more than a client accepts.
inline constexpr std::uint32_t oversized_length = 1'000'001;

struct Outgoing {
  enum class Kind {
    message,          // a relay message: bytes is its MessagePack envelope
    malformed,        // bytes that do not decode as a relay message (not numbered)
    oversized_frame,  // bytes is a whole stream's content: a length prefix and nothing behind it (not numbered)
    close,            // close the connection; nothing follows
    idle,             // send nothing more, keep the connection
  };
  Kind kind = Kind::idle;
  std::uint64_t seq = 0;  // message only
  std::vector<std::uint8_t> bytes;
  bool reliable = false;   // must travel on a stream: snapshot, contract info, a malformed message so configured
  bool dump_book = false;  // the book now stands as this message leaves it (FeedOptions::dump_book_after)
  std::string what;        // for log lines: the kind's name or the fault
};

// Not thread-safe: one owner drives it.
class Feed {
 public:
  explicit Feed(FeedOptions options);

  // Starts the market of symbol: the next items are its snapshot and contract info, then the live market. A
  // subscribe to another symbol starts that symbol afresh (new book and snapshot); sequence numbers go on. A
  // repeated subscribe to the current symbol changes nothing. A replay starts at the first subscribe, whatever
  // the symbol, and later ones change nothing.
  void subscribe(const std::string& symbol);
  void subscribe_luld();  // a band soon, then every so often; takes effect whenever the market runs
  bool subscribed() const { return market_ != nullptr || replay_ != nullptr; }
  bool replaying() const { return options_.replay.has_value(); }
  // The symbol in play: the subscribed one, or the recording's; empty before the first subscribe.
  std::string symbol() const;

  // A replay's pace: how many items to carry now, elapsed_s after the transport started sending. At least one
  // once the replay has ended, so that next() can say so.
  std::uint64_t due(double elapsed_s);

  // The next item to carry. Only after subscribe(). Once it returned close or idle it returns that forever.
  Outgoing next();

  // Whether the transport should skip this datagram (drop_datagram_every). Call once per datagram it would send.
  bool drop_datagram();

  const Market* market() const { return market_.get(); }
  // The book the messages so far describe (the market's, or what the replay left standing); nullopt before the
  // first subscribe. Rows' seq is the message that last wrote them.
  std::optional<SimBook> book() const;
  std::uint64_t last_seq() const { return seq_; }
  std::uint64_t trades_sent() const { return trades_; }
  // The last volume message's total and VWAP.
  std::optional<std::pair<double, double>> last_volume() const { return volume_; }
  // The number of the message that last wrote a row position (side 0 bids, 1 asks), a delete included; 0 when
  // nothing since the current snapshot did. A client that lost other messages but received this one holds the
  // row as the market's book shows it.
  std::uint64_t last_write(int side, std::int32_t position) const;
  const FeedOptions& options() const { return options_; }

 private:
  // Numbers the message, queues it, then queues the faults due after it.
  void queue_numbered(relay::Message message, bool reliable);
  std::optional<Outgoing::Kind> ending() const;

  FeedOptions options_;
  std::unique_ptr<Market> market_;
  std::unique_ptr<ReplaySource> replay_;
  bool luld_ = false;
  int opening_ = 0;  // opening messages still to send: 2 snapshot and contract info, 1 contract info
  std::optional<Outgoing::Kind> ended_;
  std::uint64_t seq_ = 0;
  std::uint64_t trades_ = 0;
  std::optional<std::pair<double, double>> volume_;
  std::uint64_t malformed_sent_ = 0;
  std::uint64_t datagrams_ = 0;
  std::deque<Outgoing> queued_;
  std::map<std::pair<int, std::int32_t>, std::uint64_t> last_writes_;  // (side, position) -> seq
};

}  // namespace lv::relay_sim
