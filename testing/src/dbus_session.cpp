/*
 * Starts a private bus and points DBUS_SESSION_BUS_ADDRESS at it, reading the address before the
 * bus moves into the returned object, which holds both.
 */
#include "scrivanta/testing/dbus_session.hpp"

namespace scrivanta::testing {

std::unique_ptr<PrivateSessionBus> PrivateSessionBus::start(const std::filesystem::path& folder, std::string* why) {
  auto bus = PrivateBus::start(folder, why);
  if (!bus) return nullptr;
  auto session = std::unique_ptr<PrivateSessionBus>(new PrivateSessionBus());
  session->env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus->address());
  session->bus_ = std::move(bus);
  return session;
}

}  // namespace scrivanta::testing
