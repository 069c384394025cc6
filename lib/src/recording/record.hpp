// One event as a record inside a block: a LEB128 length, then a MessagePack array [kind, dt, fields...], where
// dt is the microseconds since the previous record. Private to the recording module (and its benchmark).
#pragma once

#include "recording/format.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lv::recording::detail {

// Appends the event's record, length first; made for each kind of event a Payload can hold. last_us: the previous
// record's time, moved on to this one's; an event stamped before it is recorded at the same time.
template <class T>
void append_record(std::vector<std::uint8_t>& out, std::int64_t& last_us, std::int64_t at_us, const T& event);
void append_record(std::vector<std::uint8_t>& out, std::int64_t& last_us, const Event& event);

// Reads the record at `at` in [data, data + size) and moves `at` past it; on failure nullopt, with `why` set.
std::optional<Payload> read_record(const std::uint8_t* data, std::size_t size, std::size_t& at,
                                   std::uint64_t& dt_us, std::string& why);

}  // namespace lv::recording::detail
