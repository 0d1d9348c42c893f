#include "platform/socket_owner.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/linux/socket_table.h"

namespace oxel {

std::optional<unsigned> local_socket_owner(const asio::ip::tcp::endpoint& local,
                                           const asio::ip::tcp::endpoint& remote) {
  // An IPv6 socket reaches an IPv4 address through a mapped one, listed in the IPv6 table.
  std::string tables;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path, std::ios::binary);
    tables.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    tables += '\n';
  }
  return socket_table_owner(tables, local, remote);
}

unsigned current_user_id() { return ::geteuid(); }

}  // namespace oxel
