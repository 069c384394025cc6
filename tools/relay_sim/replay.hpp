// Serving a recording instead of the made-up market: the recorded market events turned back into relay messages,
// each due at its recorded time (divided by the speed) after the replay started. One source per client, reading
// the file as it goes, so a long recording costs no more memory than a short one.
#pragma once

#include "recording/format.hpp"
#include "recording/reader.hpp"
#include "relay/messages.hpp"
#include "relay_sim/market.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lv::relay_sim {

struct ReplayOptions {
  std::string path;
  double speed = 1;   // the recorded pace times this; 0: as fast as the connection takes them
  bool loop = false;  // at the end, empty the book and start again from the beginning
};

// The recording's header, or why it cannot be served (not a recording, a newer format, unreadable).
std::variant<recording::Header, std::string> check_recording(const std::string& path);

// The relay message an event stands for, under symbol; nothing for what the relay has no message for (markers,
// a company lookup that found nothing).
std::optional<relay::Message> relay_message(const recording::Payload& payload, const std::string& symbol);

struct ReplayItem {
  double due_s = 0;  // seconds after the replay started, at the chosen speed
  relay::Message message;
};

// Not thread-safe: one owner drives it.
class ReplaySource {
 public:
  explicit ReplaySource(ReplayOptions options);

  // The symbol the recording is of; empty when the file could not be opened.
  const std::string& symbol() const { return symbol_; }

  // The next message; nullopt at the end (or at a file that cannot be read, with a log line saying why).
  std::optional<ReplayItem> next();
  // When the next message is due, reading ahead one event; nullopt at the end.
  std::optional<double> next_due();

  // The rows the messages so far leave standing, by position.
  const SimBook& book() const { return book_; }
  std::uint64_t passes() const { return passes_; }

 private:
  bool open();  // the file from its start
  void apply(const relay::Message& message);

  ReplayOptions options_;
  std::string symbol_;
  std::optional<recording::Reader> reader_;
  std::optional<ReplayItem> ahead_;
  std::vector<relay::Message> closing_;   // the deletes that empty the book before the next pass
  std::optional<std::int64_t> first_us_;  // the pass's first message's recorded time
  double pass_start_s_ = 0;               // when the pass started, after the replay's start
  double last_due_s_ = 0;
  std::uint64_t passes_ = 0;
  bool ended_ = false;
  SimBook book_;
};

}  // namespace lv::relay_sim
