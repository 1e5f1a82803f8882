#pragma once
// Errors of device operations that several subsystems pass on: a failed device operation,
// a denied USB access, and a device drive the computer still uses or did not eject.

#include <string>
#include <variant>

namespace scrivanta::protocol {

// What the device does not offer: the payload of DriverError::Unsupported.
struct Unsupported {
  std::string what;
  std::string diagnostic() const;  // Unsupported("name")
  bool operator==(const Unsupported&) const = default;
};

// A failed device operation; Wire carries the transport's or the device's message.
struct DriverError {
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Wire {
    std::string message;
    bool operator==(const Wire&) const = default;
  };
  std::variant<Disconnected, Unsupported, Wire> value;

  // Disconnected, Unsupported(Unsupported("name")), Wire("...").
  std::string diagnostic() const;
  bool operator==(const DriverError&) const = default;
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

// A drafting device's USB drive was not ejected.
struct DriveEjectError {
  struct InUse {
    bool operator==(const InUse&) const = default;
  };
  struct NotEjected {
    std::string reason;
    bool operator==(const NotEjected&) const = default;
  };
  std::variant<InUse, NotEjected> value;

  // "the computer is still using the device's drive", "the device's drive wasn't ejected: {}".
  std::string display() const;
  std::string diagnostic() const;  // InUse, NotEjected("...")
  bool operator==(const DriveEjectError&) const = default;
};

}  // namespace scrivanta::protocol
