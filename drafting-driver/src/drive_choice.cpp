// The user's USB-drive request and the task that tells a connecting device the stored choice.

#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/usb_drive.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::drafting_driver {

using platform::LogField;
using platform::LogLevel;

namespace {

constexpr std::string_view kDriveTarget = "scrivanta_drafting_driver::usb_drive";
constexpr auto kChoiceLimit = std::chrono::seconds(1);
constexpr auto kTellingLimit = std::chrono::seconds(15);

// The stored choice, or none when there is none or it took longer than a second.
asio::awaitable<std::optional<bool>> stored_choice(std::shared_ptr<DriveChoiceProvider> provider, std::string device_id,
                                                   runtime::Clock& clock) {
  auto choice = co_await runtime::timeout(clock, kChoiceLimit, provider->drive_choice_for(device_id));
  if (!choice) co_return std::nullopt;
  co_return *choice;
}

asio::awaitable<void> connect_time_task(std::shared_ptr<DriveControl> drive, korrin::host::ActorHandle link,
                                        std::string device_id) {
  auto guard = co_await drive->telling.lock();
  std::shared_ptr<DriveChoiceProvider> provider;
  std::shared_ptr<VolumeEjector> ejector;
  std::optional<bool> last;
  {
    std::lock_guard lock(drive->mutex);
    provider = drive->provider;
    ejector = drive->ejector;
    last = drive->last_told;
  }
  if (!provider) co_return;
  auto choice = co_await stored_choice(provider, device_id, link.clock());
  if (!choice) {
    platform::log_event(LogLevel::Warn, kDriveTarget, "USB drive choice unreadable; the device decides this time",
                        {LogField{"device_id", device_id}});
    co_return;
  }
  if (choice == last) co_return;
  auto told = co_await tell_drive(link, *choice, ejector, device_id);
  if (told) {
    {
      std::lock_guard lock(drive->mutex);
      drive->last_told = *choice;
    }
    platform::log_event(
        LogLevel::Info, kDriveTarget, "told the device whether to show its USB drive",
        {LogField{"device_id", device_id}, LogField{"shown", *choice}, LogField{"answer", told->debug()}});
  } else if (told.error().in_use()) {
    {
      std::lock_guard lock(drive->mutex);
      drive->last_told = *choice;
    }
    platform::log_event(LogLevel::Warn, kDriveTarget,
                        "the computer is using the device's drive; it is asked again when the device next connects",
                        {LogField{"device_id", device_id}});
  } else {
    platform::log_event(
        LogLevel::Warn, kDriveTarget, "USB drive choice not taken",
        {LogField{"device_id", device_id}, LogField{"shown", *choice}, LogField{"error", told.error().display()}});
  }
}

}  // namespace

void DraftingSession::start_drive_choice_task() {
  auto* rt = runtime::Runtime::current();
  if (rt == nullptr || !shared_->device_id) return;
  std::optional<runtime::Task<void>> previous;
  {
    std::lock_guard lock(drive_->mutex);
    if (!drive_->provider) return;
    previous = std::exchange(drive_->connect_task, std::nullopt);
  }
  // A new hello replaces the task of the previous one.
  if (previous) previous->abort();
  // Started outside the lock: the task takes it itself.
  auto task = runtime::spawn(rt->executor(), connect_time_task(drive_, host(), *shared_->device_id));
  std::lock_guard lock(drive_->mutex);
  drive_->connect_task = std::move(task);
}

dd::AsyncOp<void> DraftingSession::usb_drive_set(bool requested) {
  if (!dd::list_contains(capability_set().names, "drive-mode-control")) {
    co_return std::unexpected(dd::OperationError{dd::OperationErrorKind::Unsupported,
                                                 "device firmware does not advertise drive-mode-control"});
  }
  if (transport_ != dd::Transport::Usb) {
    co_return std::unexpected(dd::message_error("showing the USB drive needs a USB connection"));
  }
  const ActorHandle link = host();
  auto drive = drive_;
  auto guard = co_await runtime::timeout(link.clock(), kTellingLimit, drive->telling.lock());
  if (!guard) co_return std::unexpected(dd::message_error("the device is still being told"));

  std::shared_ptr<DriveChoiceProvider> provider;
  std::shared_ptr<VolumeEjector> ejector;
  {
    std::lock_guard lock(drive->mutex);
    provider = drive->provider;
    ejector = drive->ejector;
  }
  bool chosen = requested;
  if (provider && shared_->device_id) {
    if (auto stored = co_await stored_choice(provider, *shared_->device_id, link.clock())) chosen = *stored;
  }
  const std::string device_id = shared_->device_id.value_or(attach_key_);
  auto told = co_await tell_drive(link, chosen, ejector, device_id);
  {
    std::lock_guard lock(drive->mutex);
    if (told || told.error().in_use()) {
      drive->last_told = chosen;
    } else {
      drive->last_told.reset();
    }
  }
  if (!told) co_return std::unexpected(told.error().to_operation_error());
  co_return std::expected<void, dd::OperationError>{};
}

}  // namespace scrivanta::drafting_driver
