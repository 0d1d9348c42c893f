#include "support/keyring.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace oxel::test {

namespace {

// No service directories: nothing is started on demand, so the one keyring
// answering is the one started here.
std::string bus_config(const std::filesystem::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (std::getline(in, line) && !in.eof()) return line;
  return {};
}

}  // namespace

Keyring::Keyring() {
  const auto dir = dir_.path();
  const auto config = dir / "bus.conf";
  std::ofstream(config) << bus_config(dir / "bus");
  const auto address_file = dir / "bus.address";
  bus_ = ChildProcess({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"}, {},
                      address_file.string(), (dir / "bus.log").string());
  if (!wait_until([&] { return !first_line(address_file).empty(); }))
    throw std::runtime_error("dbus-daemon did not start");
  address_ = first_line(address_file);

  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  const std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                                                  {"XDG_DATA_HOME", (dir / "data").string()},
                                                  {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                                  {"HOME", dir.string()}};
  // The login keyring is made and unlocked with the password read from standard
  // input; an empty one is ignored (no keyring is made), so the test keyring has one.
  const auto password = dir / "keyring.password";
  std::ofstream(password) << "oxel-test-keyring";
  keyring_ = ChildProcess({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
                          (dir / "keyring.out").string(), (dir / "keyring.log").string(), password.string());
  const bool owned = wait_until(
      [&] {
        std::string out;
        run_command({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     "string:org.freedesktop.secrets"},
                    &out, {}, std::chrono::seconds(5));
        return out.find("boolean true") != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  if (!owned) throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service name");

  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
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

std::string unreachable_bus_address(const TempDir& dir) {
  return "unix:path=" + (dir.path() / "no-bus-here").string();
}

}  // namespace oxel::test
