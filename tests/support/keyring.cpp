#include "support/keyring.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace oxel::test {

Keyring::Keyring() {
  const auto dir = dir_.path();
  const std::string& address = bus_.address();
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", address},
                                                  {"XDG_DATA_HOME", (dir / "data").string()},
                                                  {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                                  {"HOME", dir.string()}};
  // The login keyring is made and unlocked with the password read from standard
  // input; an empty one is ignored (no keyring is made), so the test keyring has one.
  const auto password = dir / "keyring.password";
  std::ofstream(password) << "oxel-test-keyring";
  keyring_ = ChildProcess({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
                          (dir / "keyring.out").string(), (dir / "keyring.log").string(), password.string());
  const bool owned = wait_until([&] { return bus_.name_has_owner("org.freedesktop.secrets"); },
                                std::chrono::seconds(20), std::chrono::milliseconds(50));
  if (!owned) throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service name");

  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // GDBus ends the process when its session bus goes away; this one goes away on purpose.
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    const std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    throw std::runtime_error("cannot join the test bus: " + message);
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  connection_ = connection;
}

Keyring::~Keyring() {
  keyring_.stop();
  bus_.stop();
  if (connection_) g_object_unref(static_cast<GDBusConnection*>(connection_));
}

Keyring& shared_keyring() {
  static Keyring keyring;
  return keyring;
}

}  // namespace oxel::test
