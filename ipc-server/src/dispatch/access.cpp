/*
 * Translates capabilities to and from their names through one table and builds the set that holds
 * them all.
 */
#include "scrivanta/ipc_server/access.hpp"

namespace scrivanta::ipc_server::dispatcher {

namespace {
// Indexed by the enumerator's numeric value, so the order must follow the enum: swapping two names
// would still compile and make both lookups wrong.
constexpr std::array<std::string_view, kCapabilityCount> kNames{
    "DeviceWrite", "FirmwareUpdate", "Documents", "Developer", "Factory",    "Account",
    "Diagnostics", "ConnectedApps",  "Pairing",   "Lifecycle", "AppSettings"};
}

std::string_view capability_name(Capability capability) {
  const auto index = static_cast<std::size_t>(capability);
  return index < kNames.size() ? kNames[index] : std::string_view("unknown");
}

std::optional<Capability> capability_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Capability>(i);
  }
  return std::nullopt;
}

std::string Access::text() const {
  if (is_public()) return "Public";
  // The public case has returned above, so there is a capability to dereference.
  return "Requires(" + std::string(capability_name(*capability())) + ")";
}

CapabilitySet all_capabilities() {
  CapabilitySet set;
  for (Capability c : kAllCapabilityValues) set.insert(c);
  return set;
}

}  // namespace scrivanta::ipc_server::dispatcher
