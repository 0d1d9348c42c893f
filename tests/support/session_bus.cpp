/*
 * Runs a private dbus-daemon for a test, from a config written into its own temporary directory,
 * and learns the bus address from what the daemon prints. The constructor writes bus.conf naming a
 * unix socket in that directory, starts the daemon with its stdout going to bus.address, and waits
 * until a complete first line shows up there. name_has_owner then queries the bus at that address
 * through dbus-send.
 */
#include "support/session_bus.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace oxel::test {

namespace {

// The policy lets any connection send to, eavesdrop on and own any name; the config lists no
// service directories.
std::string bus_config(const std::filesystem::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         socket.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Returns the line only when a line end follows it: a line still being written makes getline hit
// end of file, so it counts as empty and a half-printed address is never taken.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (std::getline(in, line) && !in.eof()) return line;
  return {};
}

}  // namespace

SessionBus::SessionBus() {
  const auto dir = dir_.path();
  const auto config = dir / "bus.conf";
  std::ofstream(config) << bus_config(dir / "bus");
  const auto address_file = dir / "bus.address";
  daemon_ = ChildProcess({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"},
                         {}, address_file.string(), (dir / "bus.log").string());
  if (!wait_until([&] { return !first_line(address_file).empty(); }))
    throw std::runtime_error("dbus-daemon did not start");
  // The address is read again after the wait, because the predicate's result is not kept.
  address_ = first_line(address_file);
}

bool SessionBus::name_has_owner(const std::string& name) const {
  std::string out;
  run_command({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
              &out, {}, std::chrono::seconds(5));
  // Decides by searching dbus-send's printed reply for "boolean true"; any output without that
  // text gives false.
  return out.find("boolean true") != std::string::npos;
}

// Only builds a path under `dir`; nothing is created there.
std::string unreachable_bus_address(const TempDir& dir) {
  return "unix:path=" + (dir.path() / "no-bus-here").string();
}

}  // namespace oxel::test
