// Reads a recording back: checks the prologue, then yields events block by block. A file cut short (a crash, a
// full disk) reads up to its last whole block and says so; a damaged block ends the reading with an error that
// names where. Every byte is outside input: nothing here trusts a length or a count it has not checked.
#pragma once

#include "recording/format.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct ZSTD_DCtx_s;  // zstd's decompression context

namespace lv::recording {

class Reader {
 public:
  // Fills the span from the start with up to its size in bytes; returns how many, 0 at the end of the file.
  using Source = std::function<std::size_t(std::span<std::uint8_t>)>;

  // The reader, or the reason the bytes are not a recording this program reads.
  static std::variant<Reader, std::string> open(Source source);

  const Header& header() const { return header_; }

  // The next event; nullopt once nothing more can be read, and then end() and message() say why.
  std::optional<Event> next();

  enum class End { reading, complete, cut_short, damaged };
  End end() const { return end_; }
  // Empty for a complete file; otherwise what went wrong, fit to show a person.
  const std::string& message() const { return message_; }
  std::uint64_t events_read() const { return events_; }

 private:
  explicit Reader(Source source) : source_(std::move(source)) {}
  std::size_t fill(std::uint8_t* to, std::size_t n);  // reads up to n bytes, fewer only at the end
  bool next_block();
  void stop(End end, std::string message);

  Source source_;
  Header header_;
  std::uint64_t offset_ = 0;  // bytes of the file consumed so far
  std::vector<std::uint8_t> block_;
  std::vector<std::uint8_t> compressed_;
  struct FreeDecompressor {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<::ZSTD_DCtx_s, FreeDecompressor> decompressor_;  // one stream across all blocks
  std::size_t at_ = 0;                                             // next record in block_
  std::uint64_t block_offset_ = 0;
  std::int64_t last_us_ = 0;
  std::uint64_t events_ = 0;
  End end_ = End::reading;
  std::string message_;
};

// Reads a whole file into events; the end and its message as the reader left them.
struct FileContents {
  Header header;
  std::vector<Event> events;
  Reader::End end = Reader::End::complete;
  std::string message;
};
std::variant<FileContents, std::string> read_all(Reader::Source source);

}  // namespace lv::recording
