#pragma once
// Errors of per-device documents and of the focus-profile store, whose owners hand them to the
// API and the log: the keymap and keycap documents, the stored USB-drive choice and the focus
// profiles.

#include <string>
#include <string_view>
#include <variant>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/error_cases.hpp"

namespace scrivanta::api {

namespace device_document_error {
struct EmptyDeviceId {
  std::string display() const { return "device id is empty"; }
  std::string diagnostic() const { return "EmptyDeviceId"; }
};
}  // namespace device_document_error

// The keymap and keycap documents of one device: the status's text, "device id is empty", or the
// storage layout's refusal of an id that names no device folder. Shown by display text only.
class DeviceDocumentError final
    : public platform::CaseErrorSource<protocol::Named<"Store", platform::PersistenceStatus>,
                                       device_document_error::EmptyDeviceId,
                                       platform::device_store_error::InvalidSerial> {
 public:
  using EmptyDeviceId = device_document_error::EmptyDeviceId;
  using InvalidSerial = platform::device_store_error::InvalidSerial;
  using CaseErrorSource::CaseErrorSource;
  static DeviceDocumentError empty_device_id() { return DeviceDocumentError(EmptyDeviceId{}); }
};

// "<method> for <device_id>: <error text>", the -32603 answer of device.keycaps.*.
std::string device_document_message(std::string_view method, std::string_view device_id,
                                    const DeviceDocumentError& error);

namespace drive_choice_error {
struct StillWriting {
  std::string display() const { return "the stored choice is still being written"; }
  std::string diagnostic() const { return "StillWriting"; }
};
}  // namespace drive_choice_error

// The stored USB-drive choice of one device. Shown by display text only.
class DriveChoiceError final : public platform::CaseErrorSource<protocol::Named<"Store", platform::PersistenceStatus>,
                                                                drive_choice_error::StillWriting> {
 public:
  using StillWriting = drive_choice_error::StillWriting;
  using CaseErrorSource::CaseErrorSource;
};

// The Store payload of FocusProfilesError: Persistence(<MigrationError>), shown as the
// MigrationError's text.
struct Persistence {
  platform::MigrationError error;
  std::string display() const { return error.display(); }
  std::string diagnostic() const;
  const platform::ErrorSource* cause() const { return error.cause(); }
};

namespace focus_profiles_error {
struct NotFound {
  std::string id;
  std::string display() const { return "no such profile: " + id; }
  std::string diagnostic() const;  // NotFound("x")
};
struct InvalidArg {
  std::string text;
  std::string display() const { return text; }
  std::string diagnostic() const;  // InvalidArg("x")
};
}  // namespace focus_profiles_error

// NotFound, InvalidArg, Store(Persistence(...)).
class FocusProfilesError final
    : public platform::CaseErrorSource<focus_profiles_error::NotFound, focus_profiles_error::InvalidArg,
                                       protocol::Named<"Store", Persistence>> {
 public:
  using NotFound = focus_profiles_error::NotFound;
  using InvalidArg = focus_profiles_error::InvalidArg;
  using CaseErrorSource::CaseErrorSource;
};

}  // namespace scrivanta::api
