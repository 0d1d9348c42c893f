#pragma once
// A private D-Bus session bus (dbus-daemon) for integration tests. No service
// directories: nothing is started on demand, so the only services on it are the
// ones the test starts.
#include <signal.h>

#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace oxel::test {

class SessionBus {
 public:
  // Throws std::runtime_error when the daemon does not come up.
  SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // Asks the bus, from a separate process (dbus-send), whether `name` has an owner.
  bool name_has_owner(const std::string& name) const;
  // Ends the daemon: every connection to it closes. SIGKILL, as in a crash: the
  // daemon sends nothing more (no NameOwnerChanged for the names it drops).
  void stop(int signal = SIGTERM) { daemon_.stop(signal); }

 private:
  TempDir dir_{"oxel-bus"};
  ChildProcess daemon_;
  std::string address_;
};

// A session bus address where nothing listens.
std::string unreachable_bus_address(const TempDir& dir);

}  // namespace oxel::test
