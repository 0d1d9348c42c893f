#pragma once
// The kernel's socket lookup over netlink (sock_diag): one TCP socket asked for by
// its exact addresses and ports, answered with its owner, whatever else the
// machine holds. The request and the reading of the answer are plain functions.
#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace oxel {

// One lookup: a netlink header without NLM_F_DUMP, then the socket's identity.
struct SocketDiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// What the kernel says of a socket.
struct SocketDiag {
  unsigned uid = 0;
  unsigned long inode = 0;          // 0 when no process holds the socket any more
  std::uint32_t receive_queue = 0;  // bytes received and not yet read
};

// The request for the TCP socket whose own end is `local` and which is connected
// to `remote`. IPv4-mapped addresses are asked for as IPv4 (the kernel keeps one
// table for both). None when one end is IPv4 and the other plain IPv6.
std::optional<SocketDiagRequest> socket_diag_request(const asio::ip::tcp::endpoint& local,
                                                     const asio::ip::tcp::endpoint& remote,
                                                     std::uint32_t sequence);

// The socket the kernel's answer to `request` describes. None for an error answer
// (no such socket), an answer cut short, one to another request, or one about
// another socket than the one asked for (a listening socket included).
std::optional<SocketDiag> socket_diag_answer(std::string_view answer, const SocketDiagRequest& request);

// Asks the kernel; none when it knows no such socket or cannot be asked.
std::optional<SocketDiag> socket_diag(const asio::ip::tcp::endpoint& local,
                                      const asio::ip::tcp::endpoint& remote);

}  // namespace oxel
