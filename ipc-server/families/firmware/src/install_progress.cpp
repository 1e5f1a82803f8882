#include "scrivanta/ipc_server/firmware/install_progress.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_server::firmware {

namespace json = protocol::json;
namespace trace = device_driver::trace;
using platform::LogLevel;

namespace {

std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

std::string percent_text(std::optional<std::uint8_t> percent) {
  return percent ? std::to_string(static_cast<unsigned>(*percent)) : std::string();
}

void log_step(const InstallContext& context, FirmwareStep step, std::optional<std::uint8_t> percent,
              const std::optional<std::string>& message, const std::optional<std::string>& mcu) {
  switch (step) {
    case FirmwareStep::failed:
      trace::log(LogLevel::Error, kFirmwareTarget, "firmware install step failed",
                 {{"device_id", context.device_id},
                  {"subscription_id", context.subscription_id},
                  {"mcu", text_or_empty(mcu)},
                  {"progress", percent_text(percent)},
                  {"message", text_or_empty(message)}});
      return;
    case FirmwareStep::erasing:
    case FirmwareStep::writing: return;  // once per chunk: too many for the log
    case FirmwareStep::verifying:
    case FirmwareStep::activating:
    case FirmwareStep::done:
      trace::log(LogLevel::Info, kFirmwareTarget, "firmware install step",
                 {{"device_id", context.device_id},
                  {"subscription_id", context.subscription_id},
                  {"step", api::name(step)},
                  {"mcu", text_or_empty(mcu)}});
      return;
  }
}

}  // namespace

void record_active_install(InstallRecords& records, const FirmwareProgress& event) {
  std::lock_guard lock(records.mutex);
  records.events.insert_or_assign(event.device_id, event);
}

std::optional<FirmwareProgress> active_install_lookup(const InstallRecords& records, std::string_view device_id) {
  std::lock_guard lock(records.mutex);
  auto found = records.events.find(std::string(device_id));
  if (found == records.events.end()) return std::nullopt;
  return found->second;
}

Notification firmware_event_notification(const FirmwareProgress& event) {
  std::string text = json::to_text(event);
  auto shared = share_params(std::string(kFirmwareEventMethod), event.to_value(), text);
  return Notification{std::string(kFirmwareEventMethod), event.subscription_id, NotificationParams(std::move(shared))};
}

void emit_install_step(const InstallContext& context, FirmwareStep step, std::optional<std::uint8_t> progress_percent,
                       std::optional<std::string> message, std::optional<std::string> mcu) {
  log_step(context, step, progress_percent, message, mcu);
  FirmwareProgress event{context.subscription_id, context.device_id, step,
                         std::move(mcu),          progress_percent,  std::move(message)};
  record_active_install(context.records, event);
  std::optional<Notification> notification;
  try {
    notification.emplace(firmware_event_notification(event));
  } catch (const std::exception& e) {
    trace::log(LogLevel::Warn, kFirmwareTarget, "drop unencodable firmware.event",
               {{"subscription_id", context.subscription_id}, {"error", std::string(e.what())}});
    return;
  }
  // A full queue or a closed connection loses the notification; the install goes on.
  (void)context.notifications.try_send(std::move(*notification));
}

}  // namespace scrivanta::ipc_server::firmware
