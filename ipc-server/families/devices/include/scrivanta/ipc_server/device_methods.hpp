#pragma once
// The devices.* and device.* method family: the shared context every handler takes its handles
// from, and the route lists each group of methods contributes.
//
//   auto methods = devices::device_method_handlers_new(ctx.device_manager, registry);
//   methods = devices::DeviceMethods::with_shared_handle(std::move(methods), ctx.ble_registry);
//   methods.developer_mode = gate;
//   dispatcher::register_device_methods(std::move(methods), router, bounds);
//
// Each group of methods (general, drafts, drafting device, keyboard, streams) builds its handlers
// from the context in its own file; the registration puts them into the router in the family's
// one table order, with that table's access classes and bounds.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/api/app_results.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/platform/stores/ble_registry.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::devices {

inline constexpr std::string_view kDevicesTarget = "scrivanta_ipc_server::devices";

// The API form of the timer a keyboard reports (device.timer, timer.*); a mode outside the four
// known ones cannot be shown and is answered as its error text.
std::expected<api::TimerState, std::string> api_timer_state(const device_driver::TimerState& state);

// One progress report of a foreground draft read, shared by every subscriber. The byte counts
// saturate at 4294967295.
struct DraftProgressEvent {
  std::string device_id;
  std::string slug;
  std::string text;
  std::optional<std::string> title;
  std::optional<std::string> folder;
  std::optional<std::uint32_t> chunk_count;
  std::uint32_t bytes_received = 0;
  std::uint32_t bytes_total = 0;
  std::uint32_t chunk_index = 0;
};
using DraftProgressSender = runtime::BroadcastSender<std::shared_ptr<const DraftProgressEvent>>;
inline constexpr std::size_t kDraftProgressCapacity = 128;

// Whether Developer Mode is on (settings.json's developer_mode; unreadable counts as off).
class DeveloperModeGate {
 public:
  virtual ~DeveloperModeGate() = default;
  virtual bool enabled() const = 0;
};

struct DeviceMethods {
  std::shared_ptr<device_driver::DeviceManager> manager;
  // The family's subscription registry, shared by its subscribe and unsubscribe handlers.
  subscription::RegistryHandle registry;
  std::shared_ptr<DraftProgressSender> draft_progress;
  // Absent until with_shared_handle; devices.rescan and device.forget answer their own errors
  // without it.
  std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry;
  // Absent: device.drafts.put is refused as with Developer Mode off.
  std::shared_ptr<const DeveloperModeGate> developer_mode;
  // The clock of the family's rate-limited log lines (tests drive their own).
  const runtime::Clock* log_clock = &runtime::steady_clock();

  static DeviceMethods with_shared_handle(DeviceMethods methods,
                                          std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry);
};

// The context over a manager and the family's (fresh) registry, with the draft-progress channel
// (128 slots, no receiver until a client subscribes).
DeviceMethods device_method_handlers_new(std::shared_ptr<device_driver::DeviceManager> manager,
                                         subscription::RegistryHandle registry);

// A prepared handler of one method of the family; the registration gives it its access class and
// bound from the family's table.
struct DeviceHandler {
  std::string_view name;
  std::shared_ptr<dispatcher::MethodHandler> handler;
};
using DeviceHandlers = std::vector<DeviceHandler>;

// The groups, each built in its own file.
DeviceHandlers general_handlers(const DeviceMethods& methods);   // devices.list, .rescan, device.diag, .timer
DeviceHandlers drafts_handlers(const DeviceMethods& methods);    // the seven device.drafts.* calls
DeviceHandlers drafting_handlers(const DeviceMethods& methods);  // state, stats, identity, config, settings, forget,
                                                                 // pairing, bond, host.account.set, account.match
DeviceHandlers keyboard_handlers(const DeviceMethods& methods);  // limits, LEDs, power, drum, storage, radio
DeviceHandlers stream_handlers(const DeviceMethods& methods);    // every subscribe / unsubscribe of the family

}  // namespace scrivanta::ipc_server::devices

namespace scrivanta::ipc_server::dispatcher {

// The three bounds the family's table declares.
struct DeviceMethodBounds {
  Duration drum_motion = std::chrono::seconds(30);
  Duration drafts_lane = std::chrono::seconds(367);
  Duration draft_upload = std::chrono::milliseconds(140150);
};

}  // namespace scrivanta::ipc_server::dispatcher
