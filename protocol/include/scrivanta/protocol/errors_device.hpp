#pragma once
// Errors of device operations that several subsystems pass on: a failed device operation,
// a denied USB access, and a device drive the computer still uses or did not eject.

#include <string>
#include <string_view>
#include <variant>

#include "scrivanta/protocol/error_cases.hpp"

namespace scrivanta::protocol {

// What the device does not offer: the payload of DriverError::Unsupported.
struct Unsupported {
  std::string what;
  std::string diagnostic() const;  // Unsupported("name")
  bool operator==(const Unsupported&) const = default;
};

namespace driver_error {
struct Disconnected {
  std::string diagnostic() const { return "Disconnected"; }
  bool operator==(const Disconnected&) const = default;
};
struct Wire {
  std::string message;
  std::string diagnostic() const;  // Wire("...")
  bool operator==(const Wire&) const = default;
};
}  // namespace driver_error

// A failed device operation; Wire carries the transport's or the device's message. Shown by
// diagnostic form only: Disconnected, Unsupported(Unsupported("name")), Wire("...").
struct DriverError : ErrorCases<driver_error::Disconnected, Named<"Unsupported", Unsupported>, driver_error::Wire> {
  using Disconnected = driver_error::Disconnected;
  using Wire = driver_error::Wire;
};

// The keyboard's USB interface could not be opened and the last failure was a denied access;
// the text is shown unchanged.
struct UsbAccessDenied {
  std::string text;
  // "open USB after {} attempts: {}" (the attempts and the last error).
  static UsbAccessDenied after_attempts(unsigned attempts, std::string_view last_error);
  const std::string& display() const { return text; }
  std::string diagnostic() const;  // UsbAccessDenied("...")
  bool operator==(const UsbAccessDenied&) const = default;
};

struct UsbDriveInUse {
  // "the computer is still using the device's drive"
  std::string display() const;
  std::string diagnostic() const { return "UsbDriveInUse"; }
  bool operator==(const UsbDriveInUse&) const = default;
};

namespace drive_eject_error {
struct InUse {
  std::string display() const;  // "the computer is still using the device's drive"
  std::string diagnostic() const { return "InUse"; }
  bool operator==(const InUse&) const = default;
};
struct NotEjected {
  std::string reason;
  std::string display() const;     // "the device's drive wasn't ejected: {}"
  std::string diagnostic() const;  // NotEjected("...")
  bool operator==(const NotEjected&) const = default;
};
}  // namespace drive_eject_error

// A drafting device's USB drive was not ejected.
struct DriveEjectError : ErrorCases<drive_eject_error::InUse, drive_eject_error::NotEjected> {
  using InUse = drive_eject_error::InUse;
  using NotEjected = drive_eject_error::NotEjected;
};

}  // namespace scrivanta::protocol
