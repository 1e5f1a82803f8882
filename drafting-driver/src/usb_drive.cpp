/*
 * Shows or hides the device's USB drive and reports how that went. Showing is a single request;
 * hiding is an announcement, an eject on the computer if the drive is still shown, and then the
 * request that hides it. That order keeps the drive in place until the computer has let go of it.
 * A failure at one step ends the sequence, and TellFailure carries its cause to the caller.
 */
#include "scrivanta/drafting_driver/usb_drive.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

namespace {

constexpr std::string_view kDriveTarget = "scrivanta_drafting_driver::usb_drive";

// tell_drive sends 1 to show, 0 to announce hiding and 2 to hide. The first answer value is the
// status; the second counts only for status 1, so (1, 1) is Done with the drive shown, while (2,
// 1) is Pending with shown false.
asio::awaitable<std::expected<UsbDriveOutcome, TellFailure>> drive_request(korrin::host::ActorHandle link,
                                                                           std::uint8_t choice) {
  const BodyEncoder body = [choice](BodyWriter& w) { return w.byte(choice); };
  auto answer = co_await proc_request(link, proc::kDriveMode, body, read_two_u32);
  if (!answer) co_return std::unexpected(TellFailure{std::move(answer.error())});
  switch (answer->first) {
    case 1: co_return UsbDriveOutcome{UsbDriveOutcome::Kind::Done, answer->second != 0};
    case 2: co_return UsbDriveOutcome{UsbDriveOutcome::Kind::Pending, false};
    case 3: co_return UsbDriveOutcome{UsbDriveOutcome::Kind::NoHost, false};
    case 4: co_return std::unexpected(TellFailure{dd::message_error("the device couldn't change its USB drive")});
    default:
      co_return std::unexpected(TellFailure{
          dd::message_error(fmt::format("the device gave no verdict on its USB drive (status {})", answer->first))});
  }
}

UsbDriveEjectFailure not_ejected(std::string reason) {
  return UsbDriveEjectFailure{UsbDriveEjectFailure::NotEjected{std::move(reason)}};
}

// None once the computer has let go of the drive.
asio::awaitable<std::optional<UsbDriveEjectFailure>> release_drive(std::shared_ptr<VolumeEjector> ejector,
                                                                   std::string device_id, runtime::Clock& clock) {
  // Having no ejector is a failure and not a step to skip, because the caller would otherwise hide
  // a drive the computer still holds.
  if (!ejector) co_return not_ejected("nothing here ejects volumes");
  // The limit keeps an eject that never finishes from blocking the caller for good. Running out of
  // time counts as not ejected, so the drive stays.
  auto ejected = co_await runtime::timeout(clock, kEjectLimit, ejector->eject(device_id));
  if (!ejected) co_return not_ejected("no answer in 10 s");
  switch (ejected->kind) {
    case EjectOutcome::Kind::Ejected: co_return std::nullopt;
    case EjectOutcome::Kind::InUse: co_return UsbDriveEjectFailure{UsbDriveEjectFailure::InUse{}};
    case EjectOutcome::Kind::Failed: co_return not_ejected(ejected->reason);
  }
  co_return std::nullopt;
}

// The warning, and the failure the computer's verdict makes.
TellFailure drive_kept(const std::string& device_id, UsbDriveEjectFailure kept) {
  platform::log_event(platform::LogLevel::Warn, kDriveTarget, "the computer kept the drive; not hiding it",
                      {platform::LogField{"device_id", device_id}, platform::LogField{"kept", kept.diagnostic()}});
  // A drive in use gets its own cause, so it can be told apart from other eject failures.
  if (kept.is<UsbDriveEjectFailure::InUse>()) return TellFailure{UsbDriveInUse{}};
  return TellFailure{std::move(kept)};
}

}  // namespace

std::string TellFailure::display() const {
  return std::visit(
      [](const auto& c) -> std::string {
        // The choice is made at compile time because an OperationError offers its text as a field,
        // while the other causes build theirs with display().
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, dd::OperationError>) {
          return c.text;
        } else {
          return c.display();
        }
      },
      cause);
}

// An OperationError passes through unchanged and so keeps its kind. A drive in use gets a kind of
// its own, and what remains is reduced to its message.
dd::OperationError TellFailure::to_operation_error() const {
  if (const auto* error = std::get_if<dd::OperationError>(&cause)) return *error;
  if (in_use()) return {dd::OperationErrorKind::UsbDriveInUse, display()};
  return dd::message_error(display());
}

std::string UsbDriveOutcome::debug() const {
  switch (kind) {
    case Kind::Done: return shown ? "Done { shown: true }" : "Done { shown: false }";
    case Kind::Pending: return "Pending";
    case Kind::NoHost: return "NoHost";
  }
  return "Pending";
}

asio::awaitable<std::expected<UsbDriveOutcome, TellFailure>> tell_drive(korrin::host::ActorHandle link, bool show,
                                                                        std::shared_ptr<VolumeEjector> ejector,
                                                                        std::string device_id) {
  if (show) {
    auto shown = co_await drive_request(link, 1);
    co_return shown;
  }
  SCRIVANTA_CO_TRY(auto announced, co_await drive_request(link, 0));
  // Only Done with shown true calls for an eject. Pending, NoHost, or Done with the drive already
  // gone lead straight to the hide request.
  if (announced.kind == UsbDriveOutcome::Kind::Done && announced.shown) {
    // The computer still has the drive: it lets go of it first, or the drive stays.
    auto kept = co_await release_drive(std::move(ejector), device_id, link.clock());
    // Leaving here means the hide request is not sent, so the drive is not pulled away from a
    // computer that kept it.
    if (kept) co_return std::unexpected(drive_kept(device_id, std::move(*kept)));
  }
  auto hidden = co_await drive_request(link, 2);
  co_return hidden;
}

}  // namespace scrivanta::drafting_driver
