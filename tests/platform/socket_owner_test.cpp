// The owner of a loopback connection's peer: the kernel's netlink lookup of one
// socket, its request and answer read as data, and asked of this machine's own
// sockets, another user's among them.
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/linux/socket_diag.h"
#include "support/process.h"
#include "support/silent_crowd.h"

namespace oxel {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// Builds a TCP endpoint from address text and a port. The asio make_address overload without an
// error code throws on text it cannot read, so every literal address in the cases must parse.
tcp::endpoint at(const char* address, unsigned short port) { return {make_address(address), port}; }

// Prints a diag id's four 32-bit address words as text for the given family. With AF_INET,
// inet_ntop reads only the first four bytes, so the IPv4 cases check only the first word.
std::string address_text(std::uint8_t family, const __be32 (&words)[4]) {
  // Zero-filled, so a failed inet_ntop (for example family 0) leaves an empty string instead of
  // stray bytes.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, words, text, sizeof text);
  return text;
}

// Each endpoint pair either gives a request whose family, ports and addresses match the case, or
// gives none. Mapped IPv4 addresses on either end lead to an AF_INET request. An IPv4 end facing a
// plain IPv6 end cannot be asked for at all.
TEST(SocketDiagRequest, AsksForOneSocketByItsAddressesAndPorts) {
  struct Case {
    const char* what;
    tcp::endpoint local, remote;
    int family;  // 0: no request
    const char* source;
    const char* destination;
  };
  const Case cases[] = {
      {"IPv4", at("127.0.0.1", 0xD2F0), at("127.0.0.1", 8080), AF_INET, "127.0.0.1", "127.0.0.1"},
      {"IPv4-mapped, asked as IPv4", at("::ffff:127.0.0.1", 0xD2F0), at("::ffff:10.0.0.2", 8080), AF_INET,
       "127.0.0.1", "10.0.0.2"},
      {"one end mapped", at("::ffff:127.0.0.1", 0xD2F0), at("127.0.0.1", 8080), AF_INET, "127.0.0.1",
       "127.0.0.1"},
      {"IPv6", at("::1", 0xD2F0), at("2001:db8::1", 8080), AF_INET6, "::1", "2001:db8::1"},
      {"IPv4 to plain IPv6", at("127.0.0.1", 0xD2F0), at("::1", 8080), 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 7 passed here is the sequence number, expected back unchanged in nlmsg_seq below.
    const auto request = socket_diag_request(c.local, c.remote, 7);
    ASSERT_EQ(request.has_value(), c.family != 0);
    // A refused pair has no fields to check, so the loop moves on after the has_value check.
    if (!request) continue;
    // The length must cover header and body together, so the kernel reads them as one message.
    EXPECT_EQ(request->header.nlmsg_len, sizeof *request);
    EXPECT_EQ(request->header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    // Flags carry no dump bit, so the kernel answers about the one socket named by the id.
    EXPECT_EQ(request->header.nlmsg_flags, NLM_F_REQUEST);  // one socket, not a dump of the table
    EXPECT_EQ(request->header.nlmsg_seq, 7u);
    EXPECT_EQ(request->body.sdiag_family, c.family);
    EXPECT_EQ(request->body.sdiag_protocol, IPPROTO_TCP);
    // Ports are kept in network byte order in the id, hence ntohs before comparing with host
    // numbers.
    EXPECT_EQ(ntohs(request->body.id.idiag_sport), 0xD2F0);
    EXPECT_EQ(ntohs(request->body.id.idiag_dport), 8080);
    // In the "one end mapped" case both ends come out as IPv4 text, because the request's family
    // is AF_INET.
    EXPECT_EQ(address_text(request->body.sdiag_family, request->body.id.idiag_src), c.source);
    EXPECT_EQ(address_text(request->body.sdiag_family, request->body.id.idiag_dst), c.destination);
    // Both cookie words set to INET_DIAG_NOCOOKIE mean the kernel matches by addresses and ports
    // alone, not by a cookie.
    EXPECT_EQ(request->body.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(request->body.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
  }
}

// An answer as the kernel writes it: a header, then the socket.
struct Answer {
  nlmsghdr header;
  inet_diag_msg socket;
};

// Copies an Answer's raw bytes. The default size gives the whole struct; a smaller size produces
// the cut answers used below.
std::string bytes_of(const Answer& answer, std::size_t size = sizeof(Answer)) {
  return std::string(reinterpret_cast<const char*>(&answer), size);
}

// One good answer to the request with sequence 42 is built, then variants that each change one
// thing. socket_diag_answer must give back the uid for the good and mapped forms only.
TEST(SocketDiagAnswer, DescribesTheSocketAskedFor) {
  // The IPv4 pair yields a request, as in the first case of the previous test, so the optional is
  // dereferenced directly.
  const auto request = *socket_diag_request(at("127.0.0.1", 0xD2F0), at("127.0.0.1", 8080), 42);
  Answer good{};
  good.header.nlmsg_len = sizeof good;
  good.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  good.header.nlmsg_seq = 42;
  good.socket.idiag_family = AF_INET;
  good.socket.idiag_state = TCP_ESTABLISHED;
  // Copying the request's own id makes addresses and ports match by construction; each variant
  // then breaks one of them.
  good.socket.id = request.body.id;
  // Distinct uid, inode and queue values let each field read from the answer be checked
  // separately.
  good.socket.idiag_uid = 65534;
  good.socket.idiag_inode = 77001;
  good.socket.idiag_rqueue = 12;

  // An IPv6 socket connected through mapped addresses, as the kernel lists it.
  Answer mapped = good;
  mapped.socket.idiag_family = AF_INET6;
  for (auto* words : {&mapped.socket.id.idiag_src, &mapped.socket.id.idiag_dst}) {
    // to_bytes gives 16 bytes, exactly the size of the four __be32 words overwritten.
    const auto v6 = make_address("::ffff:127.0.0.1").to_v6().to_bytes();
    std::memcpy(*words, v6.data(), v6.size());
  }
  Answer error = good;  // no such socket
  error.header.nlmsg_type = NLMSG_ERROR;
  Answer other_request = good;
  // Sequence 41 against the request's 42 marks the answer as belonging to another request.
  other_request.header.nlmsg_seq = 41;
  Answer listening = good;
  listening.socket.idiag_state = TCP_LISTEN;
  Answer other_port = good;
  // The source port is 0xD2F1 where 0xD2F0 was asked.
  other_port.socket.id.idiag_sport = htons(0xD2F1);
  Answer reversed = good;  // the listener's own end of the connection
  // After the swap the source port is 8080 and the destination 0xD2F0, which describes the
  // listener's side of the same connection.
  std::swap(reversed.socket.id.idiag_sport, reversed.socket.id.idiag_dport);
  Answer other_address = good;
  other_address.socket.id.idiag_dst[0] = htonl(0x7F000002);
  Answer long_header = good;
  // The header claims one byte more than the buffer holds.
  long_header.header.nlmsg_len = sizeof good + 1;

  struct Case {
    const char* what;
    std::string bytes;
    std::optional<unsigned> uid;
  };
  // Sixteen trailing bytes after a full answer are still accepted. A buffer one byte short of the
  // socket, one byte short of the header, or empty is rejected.
  const Case cases[] = {
      {"the socket", bytes_of(good), 65534},
      {"with attributes after it", bytes_of(good) + std::string(16, '\0'), 65534},
      {"an IPv6 socket through mapped addresses", bytes_of(mapped), 65534},
      {"no such socket", bytes_of(error), std::nullopt},
      {"an answer to another request", bytes_of(other_request), std::nullopt},
      {"a listening socket", bytes_of(listening), std::nullopt},
      {"another port", bytes_of(other_port), std::nullopt},
      {"the other end", bytes_of(reversed), std::nullopt},
      {"another address", bytes_of(other_address), std::nullopt},
      {"cut in the socket", bytes_of(good, sizeof good - 1), std::nullopt},
      {"cut in the header", bytes_of(good, sizeof(nlmsghdr) - 1), std::nullopt},
      {"longer than what came", bytes_of(long_header), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto socket = socket_diag_answer(c.bytes, request);
    // Folding the result into an optional uid lets one expectation cover both rejection and the
    // uid read.
    EXPECT_EQ(socket ? std::optional<unsigned>(socket->uid) : std::nullopt, c.uid) << c.what;
  }
  const auto socket = socket_diag_answer(bytes_of(good), request);
  ASSERT_TRUE(socket);
  // The inode and receive queue come from the same answer that gave the uid.
  EXPECT_EQ(socket->inode, 77001u);
  EXPECT_EQ(socket->receive_queue, 12u);
}

// A client socket of `family` connected to the IPv4 loopback listener `listener`.
int connect_to(int family, int listener) {
  // Receives the listener's bound loopback address and the port the kernel chose for it.
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0) return fd;
  } else {
    // An IPv6 client reaches the IPv4 listener through ::ffff:127.0.0.1. The port is copied as is,
    // since both fields are in network order.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = bound.sin_port;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped) == 0) return fd;
  }
  ::close(fd);
  // The socket is closed before -1 is returned, so a failed connect leaves no descriptor open.
  return -1;
}

// Reads the peer or local address of fd and copies exactly the length the kernel reported into the
// asio endpoint's raw storage.
tcp::endpoint endpoint_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  }
  tcp::endpoint endpoint;
  // The copied family field decides whether asio treats the endpoint as v4 or v6.
  std::memcpy(endpoint.data(), &address, size);
  return endpoint;
}

// Each test gets an IPv4 loopback listener on a kernel-chosen port, recorded in port_ and closed
// in TearDown.
class SocketOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left 0, so bind picks a free one; getsockname afterwards reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override { ::close(listener_); }
  int listener_ = -1;
  int port_ = 0;
};

// For an IPv4 client and an IPv6 client in turn, the accepted connection is looked up from both of
// its ends. Its receive queue is then watched filling, and the peer is checked to disappear once
// closed.
TEST_F(SocketOwner, FindsThisMachinesPeersAsTheirUser) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 client" : "IPv6 client");
    const int client = connect_to(family, listener_);
    ASSERT_GE(client, 0);
    const int served = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(served, 0);
    const tcp::endpoint peer = endpoint_of(served, true);
    const tcp::endpoint ours = endpoint_of(served, false);
    // Client and served socket belong to this process, so the peer's owner is this user.
    EXPECT_EQ(local_socket_owner(peer, ours), current_user_id());
    EXPECT_EQ(local_socket_owner(ours, peer), current_user_id());  // our own end, asked as such
    // What the peer sent and we have not read yet.
    ASSERT_EQ(::send(client, "hello", 5, MSG_NOSIGNAL), 5);
    // Polled rather than read once, because the five bytes need not appear in the served socket's
    // queue by the time send returns.
    ASSERT_TRUE(test::wait_until([&] {
      // Asked with ours as the local end, this finds the served socket, whose queue holds the
      // bytes it has not read.
      const auto socket = socket_diag(ours, peer);
      return socket && socket->receive_queue == 5;
    }));
    // A closed peer is no one's any more.
    ::close(client);
    EXPECT_EQ(local_socket_owner(peer, ours), std::nullopt);
    ::close(served);
  }
  EXPECT_EQ(local_socket_owner(at("127.0.0.1", 1), at("127.0.0.1", static_cast<unsigned short>(port_))),
            std::nullopt);
  EXPECT_EQ(current_user_id(), ::geteuid());
}

// The test expects SilentCrowd(65534, port_, 1) to reach the listener under uid 65534. Once it
// reports connected, the accepted connection's peer must be owned by 65534, not by root.
TEST_F(SocketOwner, NamesAnotherUsersPeer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  test::SilentCrowd other(65534, port_, 1);
  ASSERT_TRUE(other.wait_connected(std::chrono::seconds(30))) << other.failure();
  const int served = ::accept(listener_, nullptr, nullptr);
  ASSERT_GE(served, 0);
  EXPECT_EQ(local_socket_owner(endpoint_of(served, true), endpoint_of(served, false)), 65534u);
  ::close(served);
}

}  // namespace
}  // namespace oxel
