#pragma once

// The device's USB mass-storage drive: telling the device to show or hide it (proc 97), ejecting
// the drive from the computer first when the computer still uses it, the user's request, and the
// task that tells a connecting device the stored choice.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "scrivanta/drafting_driver/drafts_errors.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::drafting_driver {

namespace asio = boost::asio;

struct UsbDriveOutcome {
  enum class Kind : std::uint8_t { Done, Pending, NoHost };
  Kind kind = Kind::Done;
  bool shown = false;  // Done: whether the drive is now shown
  // "Done { shown: true }", "Done { shown: false }", "Pending", "NoHost".
  std::string debug() const;
  friend bool operator==(const UsbDriveOutcome&, const UsbDriveOutcome&) = default;
};

// Unmounts and ejects the device's volume from the computer.
struct EjectOutcome {
  enum class Kind : std::uint8_t { Ejected, InUse, Failed };
  Kind kind = Kind::Ejected;
  std::string reason;  // Failed
};
class VolumeEjector {
 public:
  virtual ~VolumeEjector() = default;
  virtual asio::awaitable<EjectOutcome> eject(std::string device_id) = 0;
};

// Why telling failed: the computer still uses the drive, the computer kept it for another
// reason (no ejector, a failed eject, an eject over 10 s), or the request itself failed.
struct TellFailure {
  std::variant<UsbDriveInUse, UsbDriveEjectFailure, dd::OperationError> cause;

  bool in_use() const { return std::holds_alternative<UsbDriveInUse>(cause); }
  std::string display() const;
  // The failure as a device operation's error; the computer still using the drive keeps a kind
  // of its own, so the local API can tell it from the rest.
  dd::OperationError to_operation_error() const;
};

inline constexpr auto kEjectLimit = std::chrono::seconds(10);

// Tell: to show, one request (body 1); to hide, the announcement (0), an eject when the device
// says the computer still has the drive, then the hide (2).
asio::awaitable<std::expected<UsbDriveOutcome, TellFailure>> tell_drive(korrin::host::ActorHandle link, bool show,
                                                                        std::shared_ptr<VolumeEjector> ejector,
                                                                        std::string device_id);

}  // namespace scrivanta::drafting_driver
