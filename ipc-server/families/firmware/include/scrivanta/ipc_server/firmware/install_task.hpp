#pragma once
// The install of a verified firmware bundle on a keyboard: the motor MCU first when the bundle
// carries a motor image, then the primary MCU, then the wait for the restarted device and the
// check of the version it came back on. Every step goes out as a progress event; the install
// normally ends with exactly one `done` or `failed` event.
//
//   InstallInputs inputs{...};                       // what firmware.update hands over
//   auto task = runtime::spawn(executor, install_task_future(device_id, coordinator,
//                                                            std::move(inputs)));
//
// Nothing is written to the device before the bundle's signature and digests verified. The task
// is never cancelled by the firmware methods: a disconnected client only loses the notifications,
// and only the end of the service's runtime stops it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/device_snapshot.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/ipc_server/connection.hpp"
#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/firmware/restore_point.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/update_orchestrator/preflight.hpp"
#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::ipc_server::firmware {

inline constexpr std::size_t kDefaultChunkSize = 256;
inline constexpr std::size_t kBleChunkCap = 192;
inline constexpr std::chrono::seconds kMotorComeBackLimit{30};
inline constexpr std::chrono::milliseconds kMotorPollPause{500};
inline constexpr std::chrono::seconds kDeviceComeBackBudget{45};
inline constexpr std::chrono::seconds kPingLimit{2};
inline constexpr std::chrono::milliseconds kPingPause{500};
inline constexpr unsigned kGoodPingsNeeded = 3;
inline constexpr std::string_view kPrimaryMcu = "primary";
inline constexpr std::string_view kMotorMcu = "motor";
inline constexpr std::string_view kUnknownMotorVersion = "the new version";

struct InstallInputs {
  std::string subscription_id;
  std::string device_id;
  std::vector<std::uint8_t> bundle;  // the decoded bundle file
  device_driver::SessionHandle session;
  // Held until the install ends; dropping it releases the device.
  std::optional<device_driver::ExclusiveClaim> claim;
  std::size_t chunk_size = kDefaultChunkSize;
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::filesystem::path data_root;
  std::shared_ptr<const update_orchestrator::signing::Keyring> keyring;
  std::shared_ptr<FirmwareUpdateCoordinator> coordinator;
  dispatcher::NotificationSink notifications;
  // The service's keymap store, for the keymap put back after an update that cleared it (null:
  // the keyboard is written, this computer's copy is not saved).
  std::shared_ptr<platform::device_storage::DeviceStorage> storage;
  // The pauses, come-back limits and the ping bound run on this clock; null: the manager's.
  runtime::Clock* clock = nullptr;
  // The restore point's time stamp; empty: the system clock.
  WallClockMs wall_clock_ms;
};

// The install, to its end; everything it has to say goes out as progress events.
boost::asio::awaitable<void> run_firmware_install(InstallInputs inputs);
// What spawn_install_task runs: the install, then the release of the device's claim in the
// coordinator (also when the task is dropped before the install ended).
boost::asio::awaitable<void> install_task_future(std::string device_id,
                                                 std::shared_ptr<FirmwareUpdateCoordinator> coordinator,
                                                 InstallInputs inputs);

// `text` with the note that the motor MCU already runs new firmware, once it does.
std::string mixed_mcu_note(std::string text, bool motor_updated, const std::optional<std::string>& motor_version);
// `text` with whether a rollback snapshot of the device folder exists.
std::string rollback_hint(const std::filesystem::path& data_root, std::string_view folder, std::string text);

// The reachability ping of a device as a blocking call: the session's ping run to its end on an
// event loop of the calling thread. Used off the runtime's threads.
std::expected<void, std::string> ping_session_blocking(device_driver::SessionHandle session);

// The snapshot's battery and transport as the pre-flight checks read them.
std::optional<update_orchestrator::manifest::Battery> preflight_battery(const device_driver::DeviceSnapshot& snapshot);
update_orchestrator::manifest::Transport preflight_transport(device_driver::Transport transport);

}  // namespace scrivanta::ipc_server::firmware
