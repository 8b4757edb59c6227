#pragma once
// A system keyring that hangs: a private D-Bus session bus of the test's own (its socket in
// the test's folder), where a Secret Service that takes every call and answers none can be
// started (support/silent_secret_service.py, Debian's python3 with python3-dbus and
// python3-gi). Until it is started the bus has no Secret Service, and every keyring call fails
// at once, as on a machine without one.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

namespace holvex::test {

class SilentKeyring {
public:
  explicit SilentKeyring(const std::filesystem::path& dir);
  ~SilentKeyring();
  SilentKeyring(const SilentKeyring&) = delete;
  SilentKeyring& operator=(const SilentKeyring&) = delete;

  // False when the bus cannot run here; `why` says what stopped it.
  bool ready() const { return !address_.empty(); }
  const std::string& why() const { return why_; }
  // The bus's address, and the environment that points a program at it.
  const std::string& address() const { return address_; }
  std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  // Starts the Secret Service that never answers; false (with `why`) when it cannot start.
  bool hang();
  // The method calls it has taken so far.
  std::size_t calls() const;

private:
  std::filesystem::path dir_;
  std::string address_;
  std::string why_;
  pid_t bus_ = -1;
  pid_t service_ = -1;
  int service_stdin_ = -1;
};

}  // namespace holvex::test
