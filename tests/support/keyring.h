#pragma once
// A private session bus with an unlocked gnome-keyring on it (its login keyring
// made at start), for the
// credential-store tests. While it lives this process's Secret Service clients
// talk to it (DBUS_SESSION_BUS_ADDRESS is set). GDBus keeps one session bus per
// process, so a test process makes one of these at most: use `shared_keyring()`.
#include <string>

#include "support/process.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"

namespace oxel::test {

class Keyring {
 public:
  // Throws std::runtime_error when the bus or the keyring does not come up.
  Keyring();
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  const std::string& bus_address() const { return bus_.address(); }

 private:
  TempDir dir_{"oxel-keyring"};
  SessionBus bus_;
  ChildProcess keyring_;
  void* connection_ = nullptr;  // this process's session bus, kept from ending the process
};

// The process's one keyring, started on first use, stopped at exit.
Keyring& shared_keyring();

}  // namespace oxel::test
