/*
 * Asks the kernel's sock_diag netlink interface about one TCP connection, given by its local and
 * remote endpoints, and returns the uid, inode and receive-queue length the kernel reports for it.
 * socket_diag_request builds one fixed-size request, socket_diag sends it on a fresh netlink
 * socket and reads one datagram, and socket_diag_answer checks that datagram against the request
 * before reading it. Addresses are compared after v4-mapped IPv6 forms are turned into plain IPv4.
 */
#include "platform/linux/socket_diag.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace oxel {
namespace {

using asio::ip::tcp;

// An IPv4 peer seen through an IPv6 socket (::ffff:a.b.c.d) is turned into a.b.c.d, so it is asked
// about as AF_INET and compared in one form.
asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

// The words of an inet_diag_sockid address, in network order.
void put_address(const asio::ip::address& address, __be32 (&words)[4]) {
  // An IPv4 address fills only the first of the four words; the other three must be zero.
  std::memset(words, 0, sizeof words);
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  }
}

// Any family other than AF_INET is read as 16 IPv6 bytes and then made plain, so both sides of a
// comparison take the same form.
asio::ip::address address_of(std::uint8_t family, const __be32 (&words)[4]) {
  if (family == AF_INET) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), words, bytes.size());
  return plain(asio::ip::address_v6(bytes));
}

// Each side's addresses are read with its own family: the answer's from idiag_family, the
// request's from sdiag_family.
bool same_socket(const inet_diag_msg& answer, const inet_diag_req_v2& asked) {
  if (answer.idiag_family != AF_INET && answer.idiag_family != AF_INET6) return false;
  return answer.id.idiag_sport == asked.id.idiag_sport && answer.id.idiag_dport == asked.id.idiag_dport &&
         address_of(answer.idiag_family, answer.id.idiag_src) ==
             address_of(asked.sdiag_family, asked.id.idiag_src) &&
         address_of(answer.idiag_family, answer.id.idiag_dst) ==
             address_of(asked.sdiag_family, asked.id.idiag_dst);
}

}  // namespace

std::optional<SocketDiagRequest> socket_diag_request(const tcp::endpoint& local, const tcp::endpoint& remote,
                                                     std::uint32_t sequence) {
  const asio::ip::address local_address = plain(local.address());
  const asio::ip::address remote_address = plain(remote.address());
  // One request carries one family, so a mixed IPv4/IPv6 pair cannot be described and gets no
  // request.
  if (local_address.is_v4() != remote_address.is_v4()) return std::nullopt;
  SocketDiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = local_address.is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is accepted here; a listening socket is rejected later, in socket_diag_answer.
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(local.port());
  request.body.id.idiag_dport = htons(remote.port());
  put_address(local_address, request.body.id.idiag_src);
  put_address(remote_address, request.body.id.idiag_dst);
  // No cookie is known, so the kernel matches the socket by ports and addresses only.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

std::optional<SocketDiag> socket_diag_answer(std::string_view answer, const SocketDiagRequest& request) {
  nlmsghdr header;
  if (answer.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, answer.data(), sizeof header);
  // An NLMSG_ERROR reply has another type, so it also ends here as nullopt.
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size() ||
      header.nlmsg_seq != request.header.nlmsg_seq || header.nlmsg_type != SOCK_DIAG_BY_FAMILY)
    return std::nullopt;
  inet_diag_msg socket;
  // The body must fit after the aligned header (NLMSG_LENGTH adds NLMSG_HDRLEN); memcpy avoids
  // unaligned reads.
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof socket)) return std::nullopt;
  std::memcpy(&socket, answer.data() + NLMSG_HDRLEN, sizeof socket);
  if (socket.idiag_state == TCP_LISTEN || !same_socket(socket, request.body)) return std::nullopt;
  return SocketDiag{socket.idiag_uid, socket.idiag_inode, socket.idiag_rqueue};
}

std::optional<SocketDiag> socket_diag(const tcp::endpoint& local, const tcp::endpoint& remote) {
  // Shared by all calls, so each request carries its own number; it wraps after 2^32 calls.
  static std::atomic<std::uint32_t> sequence{0};
  const auto request = socket_diag_request(local, remote, ++sequence);
  if (!request) return std::nullopt;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // The kernel answers while it takes the request; the bound is only a guard.
  const timeval bound{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<SocketDiag> found;
  if (::sendto(fd, &*request, sizeof *request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof *request)) {
    std::array<char, 8192> buffer;
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t n =
        ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
    // nl_pid 0 marks the kernel as sender. Only the first datagram is read; a short send, a
    // timeout or a mismatch all give nullopt.
    if (n > 0 && sender.nl_pid == 0) found = socket_diag_answer(std::string_view(buffer.data(), n), *request);
  }
  ::close(fd);
  return found;
}

}  // namespace oxel
