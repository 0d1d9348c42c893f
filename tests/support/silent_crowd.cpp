/*
 * Holds idle TCP connections to a loopback port from a forked child that runs as another user. The
 * constructor makes two close-on-exec pipes and forks. The child drops to that user's id, connects
 * `count` times, writes one status byte to the ready pipe and then blocks reading the release
 * pipe. wait_connected polls for that byte. The destructor closes the release end so the child's
 * read returns and it exits, then reaps it.
 */
#include "support/silent_crowd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/process.h"

namespace oxel::test {
namespace {

// The single status byte the child writes to the ready pipe.
enum Status : char { kConnected = 0, kNoUser = 1, kNoConnection = 2 };

// Runs in the forked child of a threaded process: plain system calls only.
[[noreturn]] void hold_connections(uid_t uid, const sockaddr_in& address, int count, int ready, int release) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Nothing else of the parent's stays open here: a listener of its own kept by
  // the child would go on listening after the parent closed it.
  const unsigned low = static_cast<unsigned>(std::min(ready, release));
  // The three close_range calls keep only descriptors 0 to 2 and the two pipe ends; with ready 5
  // and release 8 they close 3 to 4, 6 to 7 and 9 upward.
  const unsigned high = static_cast<unsigned>(std::max(ready, release));
  ::close_range(3, low - 1, 0);
  ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0U, 0);
  auto report = [&](Status status) { (void)!::write(ready, &status, 1); };
  // Room for `count` sockets plus 64 spare descriptors. The limit is set before setuid, while the
  // process can still raise the hard limit, and setgroups and setgid come before setuid because
  // they need privilege too.
  const rlim_t files = static_cast<rlim_t>(count) + 64;
  const rlimit limit{files, files};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
      ::setuid(uid) != 0) {
    report(kNoUser);
    ::_exit(1);
  }
  // The sockets are never written or closed; they stay open until _exit.
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      report(kNoConnection);
      ::_exit(1);
    }
  }
  report(kConnected);
  char byte;
  // Waits until the parent closes its release end (read returns 0); only EINTR retries.
  // PR_SET_PDEATHSIG ends the child if the parent dies first.
  while (::read(release, &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

SilentCrowd::SilentCrowd(uid_t uid, int port, int count) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    failure_ = "no pipe";
    return;
  }
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    failure_ = "no pipe";
    return;
  }
  // Both pipes are open across fork, so each side closes the ends it does not use; otherwise the
  // child's own write end of release would keep its read from ever seeing end of file.
  child_ = ::fork();
  if (child_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    hold_connections(uid, address, count, ready[1], release[0]);
  }
  ::close(ready[1]);
  ::close(release[0]);
  ready_ = ready[0];
  release_ = release[1];
  // On fork failure the parent still keeps its pipe ends, and the destructor closes them.
  if (child_ < 0) failure_ = "no child process";
}

SilentCrowd::~SilentCrowd() {
  if (release_ >= 0) ::close(release_);
  if (ready_ >= 0) ::close(ready_);
  if (child_ <= 0) return;
  int status = 0;
  // Polls waitpid without blocking for up to ten seconds after the release end closed; a child
  // still running then is killed and reaped.
  if (!wait_until([&] { return ::waitpid(child_, &status, WNOHANG) == child_; }, std::chrono::seconds(10))) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, &status, 0);
  }
}

bool SilentCrowd::wait_connected(std::chrono::milliseconds bound) {
  if (child_ < 0) return false;
  pollfd wait{ready_, POLLIN, 0};
  const int polled = ::poll(&wait, 1, static_cast<int>(bound.count()));
  char status = kNoConnection;
  if (polled <= 0) {
    failure_ = "the connections were not all established in time";
    return false;
  }
  // A read that gets no byte, as when the child exited without writing, counts as a refused
  // connection.
  if (::read(ready_, &status, 1) != 1) status = kNoConnection;
  if (status == kNoUser) failure_ = "the child could not take the other user's id";
  if (status == kNoConnection) failure_ = "a connection was refused";
  return status == kConnected;
}

}  // namespace oxel::test
