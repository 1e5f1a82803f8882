#pragma once
// How an install reports each of its steps: one progress event per step, kept as the device's
// latest record in the coordinator (so a client that reconnects can ask for it) and sent as a
// `firmware.event` notification to the connection that started the install.
//
//   InstallContext context{device_id, subscription_id, coordinator->records, notifications};
//   emit_install_step(context, FirmwareStep::writing, 51, std::nullopt, "primary");
//   auto last = active_install_lookup(coordinator->records, device_id);   // firmware.activeInstall
//
// Nothing here waits: the records mutex is held for one insert or one lookup, and the
// notification is queued without waiting (a full queue or a closed connection loses it; the
// record still holds the event).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/api/firmware_results.hpp"
#include "scrivanta/ipc_server/connection.hpp"
#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/notification.hpp"

namespace scrivanta::ipc_server::firmware {

using api::FirmwareProgress;
using api::FirmwareStep;

inline constexpr std::string_view kFirmwareTarget = "scrivanta_ipc_server::firmware";
inline constexpr std::string_view kFirmwareEventMethod = "firmware.event";

// What one install reports through; the install task holds it for its whole life.
struct InstallContext {
  std::string device_id;
  std::string subscription_id;
  InstallRecords& records;
  dispatcher::NotificationSink notifications;
};

// Replaces the device's record with a copy of `event` (keyed by its device id).
void record_active_install(InstallRecords& records, const FirmwareProgress& event);
// A copy of the record of exactly that device id, or none.
std::optional<FirmwareProgress> active_install_lookup(const InstallRecords& records, std::string_view device_id);

// The `firmware.event` notification of `event`: its params are written on the wire with the
// members in the event's declared order (subscription_id, device_id, step, mcu,
// progress_percent, message), not in the sorted order of a JSON value.
Notification firmware_event_notification(const FirmwareProgress& event);

// Logs the step (a failure at error level, the per-chunk steps not at all, the others at info),
// records it and queues it on the install's connection.
void emit_install_step(const InstallContext& context, FirmwareStep step, std::optional<std::uint8_t> progress_percent,
                       std::optional<std::string> message, std::optional<std::string> mcu);

}  // namespace scrivanta::ipc_server::firmware
