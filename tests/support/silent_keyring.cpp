/*
 * Runs a private session bus and, on request, a Secret Service on it, both as child processes. The
 * constructor writes the bus configuration, starts the daemon and keeps the address it prints;
 * hang() passes that address to the service through its environment. Failures do not throw from
 * the child starts but leave their reason in why_.
 */
#include "support/silent_keyring.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/loopback.hpp"

namespace holvex::test {

namespace fs = std::filesystem;

SilentKeyring::SilentKeyring(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  // No service files: nothing is started on demand, a name nobody owns fails at once.
  write_file(dir_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" + dir_.string() + "</listen><auth>EXTERNAL</auth>\n"
             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // Checked beforehand because a failed exec would only show up as an empty first line, with no
  // hint of the cause.
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
    why_ = "dbus-daemon is not installed";
    return;
  }
  std::string line;
  try {
    bus_ = start_reading_first_line({"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                     "--nofork", "--print-address=1"},
                                    {}, std::chrono::seconds(20), line);
  } catch (const std::exception& e) {
    why_ = e.what();
    return;
  }
  if (!line.starts_with("unix:")) {
    why_ = "dbus-daemon printed no address: '" + line + "'";
    return;
  }
  // Set last, since ready() tests just this: each earlier return leaves it empty.
  address_ = line;
}

bool SilentKeyring::hang() {
  if (!ready()) return false;
  std::string line;
  try {
    // The service's stdin stays open through service_stdin_ for as long as it should run.
    service_ = start_reading_first_line(
        {"/usr/bin/python3", (source_dir() / "tests" / "support" / "silent_secret_service.py").string(),
         (dir_ / "calls").string()},
        {"DBUS_SESSION_BUS_ADDRESS=" + address_}, std::chrono::seconds(20), line, &service_stdin_);
  } catch (const std::exception& e) {
    why_ = e.what();
    return false;
  }
  if (line != "ready") {
    why_ = "the silent Secret Service did not start: '" + line + "' (python3-dbus and python3-gi?)";
    return false;
  }
  return true;
}

std::size_t SilentKeyring::calls() const {
  const std::string text = read_file(dir_ / "calls");
  // One newline counts as one call, in the file whose path hang() gives the service.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

SilentKeyring::~SilentKeyring() {
  // Closing the pipe asks the service to end before any signal, and the bus goes last so that the
  // service does not lose it first. Children never started are still -1 and are skipped.
  if (service_stdin_ >= 0) ::close(service_stdin_);
  stop_child_process(service_);
  stop_child_process(bus_);
}

}  // namespace holvex::test
