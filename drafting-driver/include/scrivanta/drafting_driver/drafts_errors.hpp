#pragma once
// The errors of the drafts operations, each a type of its own with its display text, and the one
// mapping from a drafts answer's status to an error.
//
// A drafts error travels to the device manager and the local API inside the generic error value
// of a device operation (device_driver::OperationError): its kind says which type it was, its
// text is the type's message, and its draft fields carry what the local API puts in its error
// data. The local API tells the types apart by that kind alone.
//
//   lib::draft_status_error("archive", kDraftStatusNotFound, "")
//       // DraftRefused: "draft archive refused (NotFound)"
//   DraftPutUnconfirmed(std::nullopt, "timed out").to_operation_error()

#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/drafting_driver/status_codes.hpp"
#include "scrivanta/protocol/errors_device.hpp"

namespace scrivanta::drafting_driver {

namespace dd = scrivanta::device_driver;

// The device refused a drafts operation. `op` is the operation's short name: "list", "get", "put",
// "replace", "archive", "shred" or "open".
struct DraftRefused {
  std::string_view op;
  DeviceRefusal refusal = DeviceRefusal::Failed;
  std::string detail;  // the device's own explanation, possibly empty

  // "draft {op} refused ({refusal})", then ": {detail}" when there is a detail.
  std::string message() const;
  // DraftRefused { op: "get", refusal: Busy, detail: "" }
  std::string diagnostic() const;
  dd::OperationError to_operation_error() const;
  friend bool operator==(const DraftRefused&, const DraftRefused&) = default;
};

// The draft changed on the device while it was being read.
struct DraftChanged {
  std::string slug;

  // "draft {slug} changed on the device while it was read"
  std::string message() const;
  std::string diagnostic() const;  // DraftChanged { slug: "..." }
  dd::OperationError to_operation_error() const;
  friend bool operator==(const DraftChanged&, const DraftChanged&) = default;
};

// A draft write reached its commit, but the device never said whether it was stored.
class DraftPutUnconfirmed {
 public:
  // An empty slug is kept as no slug.
  DraftPutUnconfirmed(std::optional<std::string> slug, std::string detail);

  const std::optional<std::string>& slug() const { return slug_; }
  const std::string& detail() const { return detail_; }
  // "the device did not confirm the draft write, so it may or may not have been saved ({detail})"
  std::string message() const;
  std::string diagnostic() const;  // DraftPutUnconfirmed { slug: None, detail: "..." }
  dd::OperationError to_operation_error() const;
  friend bool operator==(const DraftPutUnconfirmed&, const DraftPutUnconfirmed&) = default;

 private:
  std::optional<std::string> slug_;
  std::string detail_;
};

// The computer still uses the device's drive, and the failed release of that drive: shared with
// the local API's drive methods, which define them.
using UsbDriveInUse = protocol::UsbDriveInUse;
using UsbDriveEjectFailure = protocol::DriveEjectError;

// The device-driver error Unsupported "device firmware does not advertise {capability}".
dd::OperationError firmware_lacks(std::string_view capability);

// The refusal a DraftRefused carried into an operation error; none for every other error.
std::optional<DeviceRefusal> draft_refusal(const dd::OperationError& error);

namespace lib {

// The error for a drafts answer whose status the caller does not accept. Refusal statuses give
// DraftRefused with the detail unchanged; 9 gives Unsupported "this device does not implement
// draft {op}" and drops the detail; every other status (1, 7, 8, no verdict) gives DraftRefused
// Failed with a detail that names the status, followed by ": {detail}" when one was given.
dd::OperationError draft_status_error(std::string_view op, DraftStatus status, std::string detail);

}  // namespace lib

}  // namespace scrivanta::drafting_driver
