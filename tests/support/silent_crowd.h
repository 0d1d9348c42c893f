#pragma once
// Another user of the machine holding silent connections to a loopback port: a
// forked child that takes that user's id (the caller must be root), connects
// `count` times, sends nothing and keeps every connection until the crowd ends.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace oxel::test {

class SilentCrowd {
 public:
  SilentCrowd(uid_t uid, int port, int count);
  ~SilentCrowd();  // the child closes its connections and is reaped (killed when it lingers)
  SilentCrowd(const SilentCrowd&) = delete;
  SilentCrowd& operator=(const SilentCrowd&) = delete;

  // True once every connection is established, false when the child failed or
  // `bound` passed first (then failure() says why).
  bool wait_connected(std::chrono::milliseconds bound);
  const std::string& failure() const { return failure_; }

 private:
  pid_t child_ = -1;
  int ready_ = -1;    // the child writes one status byte here
  int release_ = -1;  // closed to let the child go
  std::string failure_;
};

}  // namespace oxel::test
