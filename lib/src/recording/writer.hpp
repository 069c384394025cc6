// Turns events into the recording's bytes: the prologue once, then compressed blocks. The caller decides when a
// block ends (by size or by time) and writes the bytes wherever it likes.
#pragma once

#include "recording/format.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lv::recording {

class Writer {
 public:
  explicit Writer(Header header, int level = 3);
  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;

  const Header& header() const { return header_; }

  // Magic, format version and header: the first bytes of the file.
  std::vector<std::uint8_t> prologue() const;

  // Adds an event to the open block. Times before the previous event's count as equal to it.
  void add(const Event& event);
  // Adds records that detail::append_record made, `events` of them, timed on from this writer's last event;
  // last_us: the time of the last of them.
  void add_records(std::span<const std::uint8_t> records, std::size_t events, std::int64_t last_us);
  std::size_t pending_events() const { return pending_events_; }
  std::size_t pending_bytes() const { return records_.size(); }

  // Closes the open block and returns it, framed and compressed; empty when no event is pending. Take a block
  // well before pending_bytes() reaches max_block_bytes: a reader refuses larger blocks.
  std::vector<std::uint8_t> take_block();

 private:
  struct Compressor;
  Header header_;
  int level_;
  std::unique_ptr<Compressor> compressor_;
  std::vector<std::uint8_t> records_;  // the open block, uncompressed
  std::size_t pending_events_ = 0;
  std::int64_t last_us_ = 0;
};

}  // namespace lv::recording
