#include "scrivanta/drafting_driver/usb_drive.hpp"

#include <fmt/format.h>

#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::drafting_driver {

namespace {

constexpr std::string_view kDriveTarget = "scrivanta_drafting_driver::usb_drive";

asio::awaitable<std::expected<UsbDriveOutcome, DriveError>> drive_request(korrin::host::ActorHandle link,
                                                                          std::uint8_t choice) {
  const BodyEncoder body = [choice](BodyWriter& w) { return w.byte(choice); };
  auto answer = co_await proc_request(link, proc::kDriveMode, body, read_two_u32);
  if (!answer) co_return std::unexpected(DriveError{DriveError::Kind::Other, std::move(answer.error().message)});
  switch (answer->first) {
    case 1: co_return UsbDriveOutcome{UsbDriveOutcome::Kind::Done, answer->second != 0};
    case 2: co_return UsbDriveOutcome{UsbDriveOutcome::Kind::Pending, false};
    case 3: co_return UsbDriveOutcome{UsbDriveOutcome::Kind::NoHost, false};
    case 4: co_return std::unexpected(DriveError{DriveError::Kind::Other, "the device couldn't change its USB drive"});
    default:
      co_return std::unexpected(
          DriveError{DriveError::Kind::Other,
                     fmt::format("the device gave no verdict on its USB drive (status {})", answer->first)});
  }
}

asio::awaitable<std::optional<DriveError>> release_drive(std::shared_ptr<VolumeEjector> ejector, std::string device_id,
                                                         runtime::Clock& clock) {
  if (!ejector) co_return DriveError{DriveError::Kind::NotEjected, "nothing here ejects volumes"};
  auto ejected = co_await runtime::timeout(clock, kEjectLimit, ejector->eject(device_id));
  if (!ejected) co_return DriveError{DriveError::Kind::NotEjected, "no answer in 10 s"};
  switch (ejected->kind) {
    case EjectOutcome::Kind::Ejected: co_return std::nullopt;
    case EjectOutcome::Kind::InUse:
      co_return DriveError{DriveError::Kind::InUse, "the computer is still using the device's drive"};
    case EjectOutcome::Kind::Failed: co_return DriveError{DriveError::Kind::NotEjected, ejected->reason};
  }
  co_return std::nullopt;
}

}  // namespace

std::string UsbDriveOutcome::debug() const {
  switch (kind) {
    case Kind::Done: return shown ? "Done { shown: true }" : "Done { shown: false }";
    case Kind::Pending: return "Pending";
    case Kind::NoHost: return "NoHost";
  }
  return "Pending";
}

asio::awaitable<std::expected<UsbDriveOutcome, DriveError>> tell_drive(korrin::host::ActorHandle link, bool show,
                                                                       std::shared_ptr<VolumeEjector> ejector,
                                                                       std::string device_id) {
  if (show) co_return co_await drive_request(link, 1);
  auto announced = co_await drive_request(link, 0);
  if (!announced) co_return std::unexpected(std::move(announced.error()));
  if (announced->kind == UsbDriveOutcome::Kind::Done && announced->shown) {
    // The computer still has the drive: it lets go of it first, or the drive stays.
    auto kept = co_await release_drive(std::move(ejector), device_id, link.clock());
    if (kept) {
      platform::log_event(
          platform::LogLevel::Warn, kDriveTarget, "the computer kept the drive; not hiding it",
          {platform::LogField{"device_id", device_id},
           platform::LogField{"kept", kept->kind == DriveError::Kind::InUse ? std::string("InUse")
                                                                            : "NotEjected(" + kept->message + ")"}});
      co_return std::unexpected(std::move(*kept));
    }
  }
  co_return co_await drive_request(link, 2);
}

}  // namespace scrivanta::drafting_driver
