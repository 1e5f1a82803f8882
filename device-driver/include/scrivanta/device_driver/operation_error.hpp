#pragma once
// The error value of every session operation: a display text and a kind, by which the API layer
// picks its error code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::device_driver {

enum class OperationErrorKind {
  Unsupported,            // the session lacks the operation or the surface
  UsbAccessDenied,        // the USB device could not be opened for lack of permission
  Message,                // a plain message (opening failures, identity mismatches)
  Device,                 // the driver's own failure talking to the device
  DraftWriteUnconfirmed,  // a draft write the device never confirmed
  DraftRefused,           // a drafting device refused a drafts request
  DraftChanged,           // a draft changed on the device while it was read
  UsbDriveInUse,          // the computer still uses a drafting device's drive, so it stays shown
};

// What the local API's error data reads off a drafts error; left empty by every other kind.
struct DraftErrorFields {
  std::optional<std::string> slug;  // DraftChanged, DraftWriteUnconfirmed (absent: not known)
  std::uint8_t refusal = 6;         // DraftRefused: the refusal's index, WireLocked 0 ... Failed 6
  std::string detail;               // DraftRefused, DraftWriteUnconfirmed
  friend bool operator==(const DraftErrorFields&, const DraftErrorFields&) = default;
};

struct OperationError {
  OperationErrorKind kind = OperationErrorKind::Message;
  std::string text;
  DraftErrorFields draft = {};

  const std::string& display() const { return text; }
  friend bool operator==(const OperationError&, const OperationError&) = default;
};

// "this device does not implement {request}"
OperationError unsupported_operation(std::string_view request);
// "this device has no {surface} surface"; surface is "keyboard-class", "drafting-class", "family"
// or the name a family driver gives its own surface.
OperationError missing_surface(std::string_view surface);
// What the USB host library reports when it gives up opening a device: UsbAccessDenied when the
// last failure was an access denial, else a plain message; the text is kept unchanged.
OperationError opening_error(bool access_denied, std::string message);
OperationError message_error(std::string text);
OperationError device_error(std::string text);
// "the device did not confirm the draft write, so it may or may not have been saved ({cause})"
OperationError draft_write_unconfirmed(std::string_view cause);

inline constexpr std::string_view kKeyboardClass = "keyboard-class";
inline constexpr std::string_view kDraftingClass = "drafting-class";
inline constexpr std::string_view kFamily = "family";

}  // namespace scrivanta::device_driver
