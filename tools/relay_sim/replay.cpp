/*
 * Turns a recording file back into relay messages. open_reader gives a recording::Reader a read
 * callback that shares ownership of the FILE. relay_message maps each recorded payload to its
 * relay message. ReplaySource pulls events one at a time, times each from the pass's first message
 * divided by the speed, and keeps a book of the depth messages it has handed out. In loop mode, at
 * the end of the file it queues deletes for the rows still standing and reopens the file.
 */
#include "relay_sim/replay.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace lv::relay_sim {

namespace {

auto logger() { return lv::log::get("ladderview::relay_sim"); }

// Lets the shared_ptr close the file once no copy remains, including the one the read callback
// captures.
struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A reader over the file, or why there is none. The file stays open as long as the reader.
std::variant<recording::Reader, std::string> open_reader(const std::string& path) {
  std::FILE* opened_file = std::fopen(path.c_str(), "rb");
  // errno is read right after the failed fopen, before anything else can change it.
  if (!opened_file) return fmt::format("cannot open {}: {}", path, std::strerror(errno));
  std::shared_ptr<std::FILE> file(opened_file, CloseFile{});
  auto opened = recording::Reader::open(
      [file](std::span<std::uint8_t> to) { return std::fread(to.data(), 1, to.size(), file.get()); });
  if (auto* error = std::get_if<std::string>(&opened)) return fmt::format("{}: {}", path, *error);
  return std::move(std::get<recording::Reader>(opened));
}

// 0 insert, 1 update, 2 delete, the same codes Market uses; Update falls through to the final
// return.
std::int32_t operation_code(book::BookOperation op) {
  switch (op) {
    case book::BookOperation::Insert:
      return 0;
    case book::BookOperation::Delete:
      return 2;
    case book::BookOperation::Update:
      break;
  }
  return 1;
}

}  // namespace

std::variant<recording::Header, std::string> check_recording(const std::string& path) {
  auto opened = open_reader(path);
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  return std::get<recording::Reader>(opened).header();
}

std::optional<relay::Message> relay_message(const recording::Payload& payload, const std::string& symbol) {
  struct Visit {
    const std::string& symbol;
    // Price, size and market maker pass through unchanged; only the operation and side become
    // relay codes.
    std::optional<relay::Message> operator()(const book::BookUpdate& u) const {
      return relay::Depth{
          symbol, u.position,    operation_code(u.operation), u.side == book::Side::Bid ? "bid" : "ask", u.price,
          u.size, u.market_maker};
    }
    std::optional<relay::Message> operator()(const book::TradeTick& t) const {
      return relay::Trade{symbol, t.time, t.price, t.size, t.exchange};
    }
    std::optional<relay::Message> operator()(const book::VolumeUpdate& v) const {
      return relay::RtVolume{symbol, v.total_volume, v.vwap};
    }
    std::optional<relay::Message> operator()(const book::CompanyInfoMessage& c) const {
      if (!c) return std::nullopt;
      return relay::ContractInfo{symbol, c->long_name, c->industry, c->category};
    }
    std::optional<relay::Message> operator()(const recording::DepthStatus& s) const {
      return relay::DepthStatus{symbol, s.text};
    }
    std::optional<relay::Message> operator()(const book::LuldBand& b) const {
      return relay::Luld{symbol, b.limit_up, b.limit_down, std::nullopt};
    }
    std::optional<relay::Message> operator()(const recording::Marker&) const { return std::nullopt; }
  };
  return std::visit(Visit{symbol}, payload);
}

ReplaySource::ReplaySource(ReplayOptions options) : options_(std::move(options)) {
  // A file that cannot be opened leaves the source ended, so next() returns nullopt from its first
  // call.
  if (!open()) ended_ = true;
}

bool ReplaySource::open() {
  auto opened = open_reader(options_.path);
  if (auto* error = std::get_if<std::string>(&opened)) {
    logger()->error("replay: {}", *error);
    reader_.reset();
    return false;
  }
  reader_.emplace(std::move(std::get<recording::Reader>(opened)));
  // Only the first successful open sets the symbol, so later passes keep it.
  if (symbol_.empty()) symbol_ = reader_->header().symbol;
  return true;
}

// Loops until one message is read ahead or the source ends. Queued closing deletes come first,
// served from the back and all due at the last message's time. Events with no relay message are
// skipped. At the end of the file it logs, on the first pass only, then either ends or, when
// looping with something played, reopens the file.
std::optional<double> ReplaySource::next_due() {
  while (!ahead_ && !ended_) {
    if (!closing_.empty()) {
      ahead_ = ReplayItem{last_due_s_, std::move(closing_.back())};
      closing_.pop_back();
      break;
    }
    if (auto event = reader_->next()) {
      auto message = relay_message(event->payload, symbol_);
      if (!message) continue;
      // Example: at speed 2, an event 3 s after the pass's first message is due 1.5 s after
      // pass_start_s_; speed 0 makes every offset 0.
      if (!first_us_) first_us_ = event->at_us;
      double offset =
          options_.speed > 0 ? static_cast<double>(event->at_us - *first_us_) / 1e6 / options_.speed : 0;
      // Never earlier than the message before: a pass starts where the last one ended.
      ahead_ = ReplayItem{std::max(pass_start_s_ + offset, last_due_s_), std::move(*message)};
      break;
    }
    bool played = first_us_.has_value();
    if (passes_ == 0) {
      if (reader_->end() == recording::Reader::End::complete)
        logger()->info("replay of {}: end of the recording ({} events)", options_.path, reader_->events_read());
      else
        logger()->warn("replay of {}: {}", options_.path, reader_->message());
    }
    // A recording with nothing to send would loop without end.
    if (!options_.loop || !played || !open()) {
      ended_ = true;
      break;
    }
    // book_ holds exactly the rows the pass left, because apply sees each message handed out. Each
    // row gets a delete with size 0, and the next pass's times count from when this one ended.
    ++passes_;
    first_us_.reset();
    pass_start_s_ = last_due_s_;
    // The next pass starts from an empty book, as the recording did.
    for (auto [side, rows] : {std::pair{"bid", &book_.bids}, std::pair{"ask", &book_.asks}})
      for (const auto& [position, row] : *rows)
        closing_.push_back(relay::Depth{symbol_, position, 2, side, row.price, 0, row.exchange});
  }
  if (!ahead_) return std::nullopt;
  return ahead_->due_s;
}

std::optional<ReplayItem> ReplaySource::next() {
  // Going through next_due shares the read-ahead and the closing deletes. The item's time becomes
  // last_due_s_, the floor for the next message.
  if (!next_due()) return std::nullopt;
  auto item = std::move(*ahead_);
  ahead_.reset();
  last_due_s_ = item.due_s;
  apply(item.message);
  return item;
}

// Only depth messages touch the book, and rows written here keep seq 0.
void ReplaySource::apply(const relay::Message& message) {
  const auto* d = std::get_if<relay::Depth>(&message);
  if (!d) return;
  auto& rows = d->side == "bid" ? book_.bids : book_.asks;
  // As the viewer's book takes it: a delete, or any change to size 0, removes the row.
  if (d->operation == 2 || d->size == 0)
    rows.erase(d->position);
  else
    rows[d->position] = BookRow{d->exchange, d->price, d->size, 0};
}

}  // namespace lv::relay_sim
