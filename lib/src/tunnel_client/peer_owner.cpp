/*
 * Finds the uid that owns a TCP socket by scanning the kernel's text socket tables for the row
 * whose local and remote address and port equal the given endpoints. Addresses are compared as
 * 16-byte IPv6 forms, with IPv4 mapped, so rows from tcp and tcp6 compare alike. socket_owner
 * reads each table and hands its text to socket_owner_in, which skips the header, splits each row
 * into its first eight fields, parses both address fields and returns the uid of the first match.
 * Short or unparsable rows are skipped without ending the search.
 */
#include "tunnel_client/peer_owner.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace lv::tunnel_client {

namespace {

using tcp = boost::asio::ip::tcp;
using Address = std::array<std::uint8_t, 16>;  // IPv6, IPv4 in its mapped form

Address address_of(const tcp::endpoint& ep) {
  auto a = ep.address();
  // IPv4 becomes ::ffff:a.b.c.d, the same form parse_address builds from an 8-digit field.
  if (a.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

std::optional<std::uint32_t> hex32(std::string_view s) {
  std::uint32_t v = 0;
  // Base 16 with no prefix, and any trailing text rejects: "1F90" gives 8080, "1F90x" gives
  // nothing.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "0100007F:1F90" or 32 hex digits and a port. The kernel prints each 32-bit word of the address as the host
// reads it from memory, so copying the parsed word back into memory restores the network byte order.
std::optional<std::pair<Address, std::uint16_t>> parse_address(std::string_view field) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hex = field.substr(0, colon);
  auto port = hex32(field.substr(colon + 1));
  // The port must fit 16 bits, and the address must be 8 or 32 hex digits.
  if (!port || *port > 0xffff || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
  Address out{};
  if (hex.size() == 8) {
    auto word = hex32(hex);
    if (!word) return std::nullopt;
    // The 0xff pair at bytes 10 and 11 is the v4-mapped prefix that address_of produces.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &*word, 4);
  } else {
    for (std::size_t i = 0; i < 4; ++i) {
      auto word = hex32(hex.substr(i * 8, 8));
      if (!word) return std::nullopt;
      std::memcpy(out.data() + i * 4, &*word, 4);
    }
  }
  return std::pair{out, static_cast<std::uint16_t>(*port)};
}

// A file that cannot be opened yields empty text, which matches no socket.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<uid_t> socket_owner_in(std::string_view table, const tcp::endpoint& local,
                                     const tcp::endpoint& remote) {
  const std::pair want_local{address_of(local), local.port()};
  const std::pair want_remote{address_of(remote), remote.port()};
  bool header = true;
  while (!table.empty()) {
    auto eol = table.find('\n');
    auto line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view{} : table.substr(eol + 1);
    if (std::exchange(header, false)) continue;
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::array<std::string_view, 8> fields;
    std::size_t n = 0;
    // Splitting stops at eight fields, since the uid is the eighth and later columns are never
    // needed.
    for (std::size_t at = 0; n < fields.size();) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      auto end = line.find(' ', at);
      fields[n++] = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      if (end == std::string_view::npos) break;
      at = end;
    }
    if (n < fields.size()) continue;
    auto l = parse_address(fields[1]);
    auto r = parse_address(fields[2]);
    if (!l || !r || *l != want_local || *r != want_remote) continue;
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    // A uid field that is not a whole decimal number skips the row.
    if (ec != std::errc{} || end != fields[7].data() + fields[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> socket_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
#ifdef __linux__
  // The tcp table is read first, and the first table with a match wins.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto uid = socket_owner_in(read_file(path), local, remote)) return uid;
#else
  (void)local;
  (void)remote;
#endif
  return std::nullopt;
}

}  // namespace lv::tunnel_client
