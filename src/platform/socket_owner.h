#pragma once
// Who is at the other end of a loopback connection: a peer on this machine is a
// socket of its own, owned by the user whose process opened it.
#include <asio/ip/tcp.hpp>
#include <optional>

namespace oxel {

// The user (id) owning the live socket of this machine whose own end is `local`
// and which is connected to `remote`, looked up by the kernel in one step
// whatever else the machine holds; none when there is no such socket or no
// process holds it any more.
std::optional<unsigned> local_socket_owner(const asio::ip::tcp::endpoint& local,
                                           const asio::ip::tcp::endpoint& remote);

// The user this program runs as, as the system's socket lists name it.
unsigned current_user_id();

}  // namespace oxel
