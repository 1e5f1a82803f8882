#pragma once
// A private session bus for one test: a dbus-daemon of its own (no service activation), with
// DBUS_SESSION_BUS_ADDRESS pointing at it until the fixture goes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "scrivanta/testing/dbusmock.hpp"

namespace scrivanta::testing {

class PrivateSessionBus {
 public:
  // nullptr when the daemon cannot be started; `why` says what failed.
  static std::unique_ptr<PrivateSessionBus> start(const std::filesystem::path& folder, std::string* why = nullptr);
  const std::string& address() const { return bus_->address(); }

 private:
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace scrivanta::testing
