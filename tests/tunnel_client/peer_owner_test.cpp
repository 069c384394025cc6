/*
 * Checks the lookup of which uid owns a TCP socket. socket_owner_in searches text in the kernel's
 * table layout for the row whose local and remote addresses both match. socket_owner does the same
 * for a live loopback connection made here, which must belong to the effective uid.
 */
#include "tunnel_client/peer_owner.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using boost::asio::ip::make_address;
using tcp = boost::asio::ip::tcp;

tcp::endpoint ep(const char* ip, unsigned short port) { return {make_address(ip), port}; }

// Lines as the kernel prints them (trailing columns cut): 127.0.0.1:40000 -> 127.0.0.1:8080 owned by 1000, the
// reverse direction owned by 0, and a dual-stack socket 127.0.0.1:40001 -> 127.0.0.1:8080 listed in tcp6 with
// mapped addresses, owned by 1001.
constexpr const char* tcp4_table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
    "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0\n"
    "   2: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0\n";
// Its second row is the one the v6 loopback case must match, owned by 1002.
constexpr const char* tcp6_table =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 4 1 0\n"
    "   1: 00000000000000000000000001000000:1F91 00000000000000000000000001000000:A000 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 5 1 0\n";

TEST(PeerOwner, FindsTheSocketByBothAddressesInEitherTable) {
  struct Case {
    const char* name;
    const char* table;
    tcp::endpoint local, remote;
    std::optional<uid_t> owner;
  };
  // The server-side case swaps the client-side endpoints and must get uid 0, so the match is
  // ordered, local to local. Port 40001 exists only in tcp6_table, so the wrong-port case also
  // shows that each call reads only the text it is given. Header-only and garbage text must give
  // nullopt.
  const Case cases[] = {
      {"v4 client side", tcp4_table, ep("127.0.0.1", 40000), ep("127.0.0.1", 8080), 1000},
      {"v4 server side", tcp4_table, ep("127.0.0.1", 8080), ep("127.0.0.1", 40000), 0},
      {"wrong port", tcp4_table, ep("127.0.0.1", 40001), ep("127.0.0.1", 8080), std::nullopt},
      {"v4 peer in tcp6, mapped", tcp6_table, ep("127.0.0.1", 40001), ep("127.0.0.1", 8080), 1001},
      {"v6 loopback", tcp6_table, ep("::1", 8081), ep("::1", 40960), 1002},
      {"header only", "  sl  local_address rem_address\n", ep("127.0.0.1", 1), ep("127.0.0.1", 2), std::nullopt},
      {"garbage", "x\n0: nothex:zz 1:2 01 a b c 5\n", ep("127.0.0.1", 1), ep("127.0.0.1", 2), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lv::tunnel_client::socket_owner_in(c.table, c.local, c.remote), c.owner) << c.name;
}

// Binding port 0 takes a free port; the blocking connect and accept leave a connected pair owned
// by this process.
TEST(PeerOwner, OurOwnLoopbackConnectionBelongsToUs) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, ep("127.0.0.1", 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  // The accepting side looks the client's socket up: its own address is our peer, its peer is us.
  EXPECT_EQ(lv::tunnel_client::socket_owner(server.remote_endpoint(), server.local_endpoint()), ::geteuid());
  // Nothing connects from port 1 to this server, so no row matches.
  EXPECT_EQ(lv::tunnel_client::socket_owner(ep("127.0.0.1", 1), server.local_endpoint()), std::nullopt);
}

}  // namespace
