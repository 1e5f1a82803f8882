#pragma once
// A real gnome-keyring-daemon (Secret Service only) on a test's private session bus, with its own
// HOME and XDG_RUNTIME_DIR inside `folder`; its login collection is created and unlocked with a
// test password. Its standard error (debug messages on) is kept in `folder`/keyring-daemon.log.
// Stopped and reaped when the fixture goes; a daemon that ended on its own before that, or one
// whose test failed, has its end and its log printed to standard error.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scrivanta/testing/dbus_session.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::testing {

class KeyringDaemon {
 public:
  static std::unique_ptr<KeyringDaemon> start(const std::string& bus_address, const std::filesystem::path& folder,
                                              std::string* why = nullptr);
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  pid_t pid() const { return pid_; }
  // How the daemon ended ("exit status 0", "signal SEGV, core dumped"), or none while it runs.
  std::optional<std::string> ended();
  // What the daemon wrote to its standard error, with its debug messages.
  std::string log() const;

 private:
  KeyringDaemon() = default;
  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::optional<std::string> ended_;
};

// Everything a test of the Secret Service needs, in one: a temporary folder, a private session
// bus in it (DBUS_SESSION_BUS_ADDRESS points at it while the fixture lives) and the real keyring
// daemon on that bus.
//
//   std::string why;
//   auto keyring = PrivateKeyring::start(&why);
//   ASSERT_TRUE(keyring) << why;
class PrivateKeyring {
 public:
  // nullptr when the bus or the daemon cannot be started; `why` says which.
  static std::unique_ptr<PrivateKeyring> start(std::string* why = nullptr);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::filesystem::path& folder() const { return dir_.path(); }
  const std::string& bus_address() const;
  KeyringDaemon& daemon() { return *daemon_; }

 private:
  PrivateKeyring() = default;
  TempDir dir_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<KeyringDaemon> daemon_;
};

// libsecret's own client, secret-tool, on `bus_address`: the secret stored for `attributes`
// ("name", "value" pairs), read back the way any other program of the session would; none when
// there is no such item (or secret-tool fails).
std::optional<std::string> secret_tool_lookup(const std::string& bus_address,
                                              const std::vector<std::pair<std::string, std::string>>& attributes);
// Stores `secret` for `attributes` under `label`; false when secret-tool fails.
bool secret_tool_store(const std::string& bus_address, const std::string& label, const std::string& secret,
                       const std::vector<std::pair<std::string, std::string>>& attributes);

// Asks the bus (through dbus-send) whether `name` has an owner.
bool bus_name_has_owner(const std::string& bus_address, const std::string& name);

}  // namespace scrivanta::testing
