#include "platform/socket_owner.h"

#include <unistd.h>

#include "platform/linux/socket_diag.h"

namespace oxel {

std::optional<unsigned> local_socket_owner(const asio::ip::tcp::endpoint& local,
                                           const asio::ip::tcp::endpoint& remote) {
  const auto socket = socket_diag(local, remote);
  if (!socket || socket->inode == 0) return std::nullopt;
  return socket->uid;
}

unsigned current_user_id() { return ::geteuid(); }

}  // namespace oxel
