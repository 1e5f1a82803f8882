#include <array>
#include <utility>

#include <fmt/format.h>

#include "scrivanta/ipc_server/device_registration.hpp"

namespace scrivanta::ipc_server::dispatcher {

namespace {

constexpr Access kPublic = Access::Public;
constexpr Access kWrite = Access::Requires(Capability::DeviceWrite);
// Draft titles and bodies, and the progress of a draft being read, are the writer's documents.
constexpr Access kDocuments = Access::Requires(Capability::Documents);
// The account e-mail a device discloses.
constexpr Access kAccount = Access::Requires(Capability::Account);
// Bonds and pairing ceremonies decide which computers a device trusts.
constexpr Access kPairing = Access::Requires(Capability::Pairing);

// In registration order. What the user types (key presses, keycodes) and the key-switch matrix
// test need DeviceWrite, as every change to a device does.
constexpr std::array<DeviceMethodRow, kDeviceMethodCount> kRows{{
    {"devices.list", kPublic},
    {"devices.rescan", kPublic},
    {"devices.subscribe", kPublic},
    {"devices.unsubscribe", kPublic},
    {"device.forget", kPairing},
    {"device.storageStats", kPublic},
    {"device.limits", kPublic},
    {"device.bleRadioStatus", kPublic},
    {"device.timer", kPublic},
    {"device.power", kPublic},
    {"device.diag", kPublic},
    {"device.led.setAll", kWrite},
    {"device.led.set", kWrite},
    {"device.drumLed.setAll", kWrite},
    {"device.drumMotor.health", kPublic},
    {"device.drumMotor.encoder", kPublic},
    {"device.powerConfig.get", kPublic},
    {"device.powerConfig.set", kWrite},
    {"device.settings.get", kPublic},
    {"device.settings.set", kWrite},
    {"device.stats.get", kPublic},
    {"device.config.get", kPublic},
    {"device.config.set", kWrite},
    {"device.state.get", kPublic},
    {"device.account.match", kWrite},
    {"host.account.set", kWrite},
    {"device.drafts.list", kDocuments, DeviceBound::drafts_lane},
    {"device.drafts.get", kDocuments, DeviceBound::drafts_lane},
    {"device.drafts.head", kDocuments, DeviceBound::drafts_lane},
    {"device.drafts.progress.subscribe", kDocuments},
    {"device.drafts.progress.unsubscribe", kPublic},
    {"device.drafts.put", kWrite, DeviceBound::draft_upload},
    {"device.drafts.archive", kWrite, DeviceBound::drafts_lane},
    {"device.drafts.shred", kWrite, DeviceBound::drafts_lane},
    {"device.drafts.open", kWrite, DeviceBound::drafts_lane},
    {"device.identity.get", kAccount},
    {"device.pair.begin", kPairing},
    {"device.pair.poll", kPairing},
    {"device.pair.cancel", kPairing},
    {"device.bond.forget", kPairing},
    {"device.drumColors.get", kPublic},
    {"device.drumColors.set", kWrite},
    {"device.drumMotor.display", kWrite, DeviceBound::drum_motion},
    {"device.drumMotor.jog", kWrite, DeviceBound::drum_motion},
    {"device.drumMotor.halt", kWrite},
    {"device.keyswitch.subscribe", kWrite},
    {"device.keyswitch.unsubscribe", kPublic},
    {"device.auxButton.subscribe", kPublic},
    {"device.auxButton.unsubscribe", kPublic},
    {"device.keyPresses.subscribe", kWrite},
    {"device.keyPresses.unsubscribe", kPublic},
    {"device.keycodes.subscribe", kWrite},
    {"device.keycodes.unsubscribe", kPublic},
}};

constexpr bool names_unique() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    for (std::size_t j = i + 1; j < kRows.size(); ++j) {
      if (kRows[i].name == kRows[j].name) return false;
    }
  }
  return true;
}
static_assert(names_unique(), "each device method is listed once");

std::size_t row_index(std::string_view name) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].name == name) return i;
  }
  return kRows.size();
}

}  // namespace

std::span<const DeviceMethodRow> device_method_table() { return kRows; }

const DeviceMethodRow* find_device_method(std::string_view name) {
  const std::size_t index = row_index(name);
  return index < kRows.size() ? &kRows[index] : nullptr;
}

std::optional<Duration> device_method_bound(DeviceBound bound, const DeviceMethodBounds& bounds) {
  switch (bound) {
    case DeviceBound::none: return std::nullopt;
    case DeviceBound::drafts_lane: return bounds.drafts_lane;
    case DeviceBound::draft_upload: return bounds.draft_upload;
    case DeviceBound::drum_motion: return bounds.drum_motion;
  }
  return std::nullopt;
}

void register_device_handlers(devices::DeviceHandlers handlers, MethodRouter& router,
                              const DeviceMethodBounds& bounds) {
  std::array<std::shared_ptr<MethodHandler>, kDeviceMethodCount> by_row;
  for (devices::DeviceHandler& handler : handlers) {
    const std::size_t index = row_index(handler.name);
    if (index == kRows.size()) {
      registration_failure(
          fmt::format("device method `{}` has a handler but no row in the device method table", handler.name));
    }
    if (by_row[index]) registration_failure(fmt::format("device method `{}` has two handlers", handler.name));
    if (!handler.handler) registration_failure(fmt::format("device method `{}` has an empty handler", handler.name));
    by_row[index] = std::move(handler.handler);
  }
  for (std::size_t index = 0; index < kRows.size(); ++index) {
    const DeviceMethodRow& row = kRows[index];
    // A bound is checked where the table first uses it, whether or not its method is served yet.
    const std::optional<Duration> bound = device_method_bound(row.bound, bounds);
    if (bound && *bound <= Duration::zero()) registration_failure("a declared method bound must be longer than zero");
    if (!by_row[index]) continue;
    MethodRoute& route = router.register_method(row.name, row.access, std::move(by_row[index]));
    if (bound) route.bound(*bound);
  }
}

void register_device_methods(devices::DeviceMethods methods, MethodRouter& router, DeviceMethodBounds bounds) {
  using Group = devices::DeviceHandlers (*)(const devices::DeviceMethods&);
  constexpr Group kGroups[] = {devices::general_handlers, devices::drafts_handlers, devices::drafting_handlers,
                               devices::keyboard_handlers, devices::stream_handlers};
  devices::DeviceHandlers handlers;
  for (Group group : kGroups) {
    devices::DeviceHandlers built = group(methods);
    for (devices::DeviceHandler& handler : built) handlers.push_back(std::move(handler));
  }
  register_device_handlers(std::move(handlers), router, bounds);
}

}  // namespace scrivanta::ipc_server::dispatcher

namespace scrivanta::ipc_server::devices {

namespace {

class StoreGate final : public DeveloperModeGate {
 public:
  explicit StoreGate(std::shared_ptr<const developer::DeveloperModeStore> store) : store_(std::move(store)) {}
  // settings.json is read at every call, so a change made through system.developerMode.set
  // counts at once; a file that cannot be read counts as off.
  bool enabled() const override { return store_->get(); }

 private:
  std::shared_ptr<const developer::DeveloperModeStore> store_;
};

}  // namespace

std::shared_ptr<const DeveloperModeGate> developer_mode_gate(
    std::shared_ptr<const developer::DeveloperModeStore> store) {
  if (!store) return nullptr;
  return std::make_shared<const StoreGate>(std::move(store));
}

}  // namespace scrivanta::ipc_server::devices
