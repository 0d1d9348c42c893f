// The kernel's socket tables: rows read from their text form, and the owner of
// a connection's peer found in them, on literal tables and on this machine's own.
#include "platform/linux/socket_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <string>

#include "platform/socket_owner.h"

namespace oxel {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// Rows as a little-endian machine writes them.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 41343 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:D2F0 0100007F:1F90 01 00000000:0000002A 00:00000000 00000000  1000        0 77001 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:1F90 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 77002 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:D2F1 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
    "0000000000000000\n"
    "   4: 0A00A8C0:D2F2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 77003 1 "
    "0000000000000000 20 4 30 10 -1\n";

// Each 32-bit word of an IPv6 address is written in host order. On a little-endian machine
// "0000000000000000FFFF00000100007F" has the words FFFF0000 and 0100007F, giving bytes 00 00 FF FF
// 7F 00 00 01, that is ::ffff:127.0.0.1. Likewise B80D0120 gives 20 01 0D B8, the 2001:db8 prefix.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:D2F3 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000 65534        0 77004 1 0000000000000000 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:D2F4 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 77005 1 0000000000000000 20 4 30 10 -1\n"
    "   2: B80D0120000000000000000001000000:D2F5 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 77006 1 0000000000000000 20 4 30 10 -1\n";

// Both tables as one read gives them.
const std::string kTables = std::string(kTcp) + kTcp6;

// Throws on unreadable address text, as asio's make_address does without an error code.
tcp::endpoint at(const char* address, unsigned short port) { return {make_address(address), port}; }

// Both tables parsed in one pass give eight rows in order, five IPv4 then three IPv6. Addresses
// and ports are converted from the kernel's text to endpoints.
TEST(SocketTable, RowsInTheKernelsByteOrder) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "the tables are a little-endian machine's";
  const auto rows = parse_socket_table(kTables);
  ASSERT_EQ(rows.size(), 8u);  // the headings are not rows
  EXPECT_EQ(rows[0].local, at("127.0.0.1", 8080));
  EXPECT_EQ(rows[0].remote, at("0.0.0.0", 0));
  EXPECT_EQ(rows[1].local, at("127.0.0.1", 0xD2F0));
  // rx_queue 0000002A is hex, 42.
  EXPECT_EQ(rows[1].receive_queue, 42u);
  EXPECT_EQ(rows[1].uid, 1000u);
  EXPECT_EQ(rows[1].inode, 77001u);
  EXPECT_EQ(rows[3].inode, 0u);  // a closed socket waiting out its time
  // 0A00A8C0 read as a little-endian word gives bytes C0 A8 00 0A, that is 192.168.0.10.
  EXPECT_EQ(rows[4].local, at("192.168.0.10", 0xD2F2));
  EXPECT_EQ(rows[5].local, at("127.0.0.1", 0xD2F3));  // IPv4-mapped, given as IPv4
  EXPECT_EQ(rows[6].local, at("::1", 0xD2F4));
  EXPECT_EQ(rows[7].local, at("2001:db8::1", 0xD2F5));
}

// The owner is taken from the row whose local end is the peer and whose remote end is ours. A
// missing row, a duplicated match, a garbled row or a cut row gives no owner.
TEST(SocketTable, OwnerOfTheConnectedPeer) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "the tables are a little-endian machine's";
  const std::string& tables = kTables;
  const tcp::endpoint listener = at("127.0.0.1", 8080);
  struct Case {
    const char* what;
    std::string table;
    tcp::endpoint peer;
    tcp::endpoint ours;
    std::optional<unsigned> owner;
  };
  // The lookup follows direction. Asked with the listener as peer, it finds row 2 (local 8080,
  // remote 0xD2F0), owned by uid 0. The closed row 3 is listed with uid 0 yet gives no owner. A
  // second row for the same ends with uid 1001 makes the owner ambiguous and is refused.
  const Case cases[] = {
      {"IPv4 peer", tables, at("127.0.0.1", 0xD2F0), listener, 1000},
      {"another user's IPv4 peer", tables, at("192.168.0.10", 0xD2F2), listener, 65534},
      {"IPv6 socket through a mapped address", tables, at("127.0.0.1", 0xD2F3), listener, 65534},
      {"the same, asked in the mapped form", tables, at("::ffff:127.0.0.1", 0xD2F3),
       at("::ffff:127.0.0.1", 8080), 65534},
      {"IPv6 peer", tables, at("::1", 0xD2F4), at("::1", 8080), 1000},
      {"our own end is not the peer", tables, listener, at("127.0.0.1", 0xD2F0), 0},
      {"closed: no owner", tables, at("127.0.0.1", 0xD2F1), listener, std::nullopt},
      {"connected elsewhere", tables, at("127.0.0.1", 0xD2F0), at("127.0.0.1", 8081), std::nullopt},
      {"not listed", tables, at("127.0.0.1", 0xD2FF), listener, std::nullopt},
      {"two owners for one end",
       tables + "   5: 0100007F:D2F0 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 "
                "77009 1\n",
       at("127.0.0.1", 0xD2F0), listener, std::nullopt},
      {"garbled row",
       "   0: 0100007G:D2F0 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 0 77001 1\n",
       at("127.0.0.1", 0xD2F0), listener, std::nullopt},
      {"cut row", "   0: 0100007F:D2F0 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000\n",
       at("127.0.0.1", 0xD2F0), listener, std::nullopt},
      {"empty", "", at("127.0.0.1", 0xD2F0), listener, std::nullopt},
  };
  // Each case gets its own expectation, tagged with its description so a failure names the case.
  for (const auto& c : cases) EXPECT_EQ(socket_table_owner(c.table, c.peer, c.ours), c.owner) << c.what;
}

// A client socket of `family` connected to the IPv4 loopback listener `listener`.
int connect_to(int family, int listener) {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0) return fd;
  } else {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = bound.sin_port;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped) == 0) return fd;
  }
  ::close(fd);
  // Reached only after connect failed and the socket was closed.
  return -1;
}

tcp::endpoint endpoint_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  }
  tcp::endpoint endpoint;
  // Copies the reported length into asio's raw storage; the family in it picks v4 or v6.
  std::memcpy(endpoint.data(), &address, size);
  return endpoint;
}

// Same check as the fixture test, with a listener of its own. After the bind and listen asserts,
// the rest of the body does not use the chosen port.
TEST(SocketOwner, FindsThisMachinesPeersAsTheirUser) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 in address, so bind picks a free one and connect_to reads it back from the
  // listener.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 client" : "IPv6 client");
    const int client = connect_to(family, listener);
    ASSERT_GE(client, 0);
    const int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    const tcp::endpoint peer = endpoint_of(served, true);
    const tcp::endpoint ours = endpoint_of(served, false);
    EXPECT_EQ(local_socket_owner(peer, ours), current_user_id());
    // A closed peer is no one's any more.
    ::close(client);
    // Once the client is closed, its row no longer gives an owner.
    EXPECT_EQ(local_socket_owner(peer, ours), std::nullopt);
    ::close(served);
  }
  ::close(listener);
  // current_user_id is the effective uid, matching the owners the lookups returned above.
  EXPECT_EQ(current_user_id(), ::geteuid());
}

}  // namespace
}  // namespace oxel
