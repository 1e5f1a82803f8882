#pragma once
// A real gnome-keyring-daemon (Secret Service only) on a test's private session bus, with its own
// HOME and XDG_RUNTIME_DIR inside `folder`; its login collection is created and unlocked with a
// test password. Stopped and reaped when the fixture goes.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace scrivanta::testing {

class KeyringDaemon {
 public:
  static std::unique_ptr<KeyringDaemon> start(const std::string& bus_address, const std::filesystem::path& folder,
                                              std::string* why = nullptr);
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  pid_t pid() const { return pid_; }

 private:
  KeyringDaemon() = default;
  pid_t pid_ = -1;
};

// Asks the bus (through dbus-send) whether `name` has an owner.
bool bus_name_has_owner(const std::string& bus_address, const std::string& name);

}  // namespace scrivanta::testing
