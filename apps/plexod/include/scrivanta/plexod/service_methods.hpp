#pragma once
// The methods the service body registers itself, with the state they hold: the outdated-devices
// and USB-access topics, the input-activity query and the lifecycle preparation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/plexod/command_line.hpp"
#include "scrivanta/plexod/state_topic.hpp"
#include "scrivanta/plexod/work_gate.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::plexod {

using protocol::DeviceFamily;

// ---- Outdated devices and USB access ----

struct OutdatedDevicesState {
  std::vector<DeviceFamily> units;
  bool operator==(const OutdatedDevicesState&) const = default;
};
const json::Type& json_type(json::TypeTag<OutdatedDevicesState>);

struct UsbAccessState {
  std::vector<DeviceFamily> refused;
  std::optional<std::string> setup_command;
  bool operator==(const UsbAccessState&) const = default;
};
const json::Type& json_type(json::TypeTag<UsbAccessState>);

inline constexpr std::string_view kUdevRulesFileName = "70-scrivanta-plexo.rules";
inline constexpr std::uint16_t kUsbVendorId = 0x39B6;

// The built-in udev rules text (comment header and the one rule line).
std::string_view usb_access_rules_text();
// The shell command that installs the rules text and reloads udev.
std::string usb_access_setup_command();

using OutdatedDevicesTopic = StateTopic<OutdatedDevicesState>;
using UsbAccessTopic = StateTopic<UsbAccessState>;

// ---- Input activity ----

inline constexpr std::uint64_t kIdleThresholdMs = 300000;

// When a key was last pressed on any device, for system.inputActivity.get.
class InputActivity {
 public:
  using Clock = std::chrono::steady_clock;
  explicit InputActivity(Clock::time_point start = Clock::now()) : start_(start) {}

  void record(Clock::time_point at = Clock::now());
  // {"activelyTyping": bool, "idleForMs": number or null}.
  json::Value answer(Clock::time_point now = Clock::now()) const;

 private:
  Clock::time_point start_;
  std::atomic<std::int64_t> last_ms_{-1};  // since start_; -1 until the first key
};

// ---- Lifecycle preparation ----

struct PrepareOutcome {
  bool accepted = false;
  std::uint64_t active_firmware_installs = 0;
  std::uint64_t active_offline_updates = 0;
};

// Closes both gates (firmware first), then accepts when neither has work running, queueing the
// stop request without waiting (a request already queued is left as it is). The gates stay
// closed in every outcome: an accepted preparation keeps refusing new work until the stop, a
// refused one lets the running work drain. -32603 "daemon shutdown coordinator is unavailable"
// when the body no longer listens for stop requests.
std::expected<PrepareOutcome, protocol::JsonRpcError> prepare_for_lifecycle(
    ActiveWork& firmware, ActiveWork& offline, runtime::Sender<LifecycleOperation>& stop_requests,
    LifecycleOperation operation);

// {"accepted", "activeFirmwareInstalls", "activeOfflineUpdates"}, the counts capped at 2^32 - 1.
json::Value prepare_outcome_json(const PrepareOutcome& outcome);

void register_input_activity(ipc_server::dispatcher::MethodRouter& router, std::shared_ptr<const InputActivity> activity);
void register_prepare_for_lifecycle(ipc_server::dispatcher::MethodRouter& router, std::shared_ptr<ActiveWork> firmware,
                                    std::shared_ptr<ActiveWork> offline, runtime::Sender<LifecycleOperation> stop_requests);

}  // namespace scrivanta::plexod
