#pragma once
// The kernel's TCP socket tables (/proc/net/tcp, /proc/net/tcp6) in their text
// form: a heading line, then one row per socket. Addresses are written as 32-bit
// words in hexadecimal, each word in the machine's byte order; ports in
// hexadecimal as numbers.
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace oxel {

struct SocketRow {
  asio::ip::tcp::endpoint local;
  asio::ip::tcp::endpoint remote;
  unsigned long receive_queue = 0;  // bytes received and not yet read
  unsigned uid = 0;
  unsigned long inode = 0;  // 0 for a socket no process holds any more
};

// The rows of one table or of several joined; lines that are not rows (the
// headings) are skipped. IPv4-mapped IPv6 addresses are given as IPv4.
std::vector<SocketRow> parse_socket_table(std::string_view table);

// The owner of the socket held by a process whose own end is `local` and which
// is connected to `remote`. None when no held socket matches (a closed socket is
// listed without an owner) or when the matching rows name different owners.
std::optional<unsigned> socket_table_owner(std::string_view table, const asio::ip::tcp::endpoint& local,
                                           const asio::ip::tcp::endpoint& remote);

}  // namespace oxel
