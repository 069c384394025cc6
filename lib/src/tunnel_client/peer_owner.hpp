// Who owns the far end of a loopback TCP connection, from the kernel's socket tables (/proc/net/tcp and tcp6).
// Linux only; elsewhere the owner is never known.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

#include <sys/types.h>

namespace lv::tunnel_client {

// The owner uid of the socket whose own address is `local` and whose peer is `remote` (so, for a connection we
// accepted, pass the peer's address first and ours second). IPv4 sockets listed in tcp6 with mapped addresses
// are found too. Nothing when no such socket is listed (it may have closed meanwhile).
std::optional<uid_t> socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                  const boost::asio::ip::tcp::endpoint& remote);

// The same lookup in the text of one table (the header line first, as the kernel writes it).
std::optional<uid_t> socket_owner_in(std::string_view table, const boost::asio::ip::tcp::endpoint& local,
                                     const boost::asio::ip::tcp::endpoint& remote);

}  // namespace lv::tunnel_client
