#pragma once
// Errors of per-device documents and of the focus-profile store, whose owners hand them to the
// API and the log: the keymap and keycap documents, the stored USB-drive choice and the focus
// profiles.

#include <string>
#include <string_view>
#include <variant>

#include "scrivanta/platform/platform_errors.hpp"

namespace scrivanta::api {

// The keymap and keycap documents of one device. Shown by display text only.
class DeviceDocumentError final : public platform::ErrorSource {
 public:
  struct EmptyDeviceId {};
  using Variant = std::variant<platform::PersistenceStatus, EmptyDeviceId>;  // Store, EmptyDeviceId

  DeviceDocumentError(Variant v) : v_(std::move(v)) {}
  static DeviceDocumentError empty_device_id() { return DeviceDocumentError(EmptyDeviceId{}); }
  const Variant& variant() const { return v_; }
  std::string display() const override;  // "device id is empty", or the status's text
  const platform::ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

// "<method> for <device_id>: <error text>", the -32603 answer of device.keycaps.*.
std::string device_document_message(std::string_view method, std::string_view device_id,
                                    const DeviceDocumentError& error);

// The stored USB-drive choice of one device. Shown by display text only.
class DriveChoiceError final : public platform::ErrorSource {
 public:
  struct StillWriting {};
  using Variant = std::variant<platform::PersistenceStatus, StillWriting>;  // Store, StillWriting

  DriveChoiceError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;  // "the stored choice is still being written"
  const platform::ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

// The Store payload of FocusProfilesError: Persistence(<MigrationError>).
struct Persistence {
  platform::MigrationError error;
  std::string diagnostic() const;
};

class FocusProfilesError final : public platform::ErrorSource {
 public:
  struct NotFound {
    std::string id;
  };
  struct InvalidArg {
    std::string text;
  };
  using Variant = std::variant<NotFound, InvalidArg, Persistence>;  // NotFound, InvalidArg, Store

  FocusProfilesError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  // "no such profile: {}", the text unchanged, the MigrationError's text.
  std::string display() const override;
  const platform::ErrorSource* cause() const override;
  std::string debug() const override;  // NotFound("x"), InvalidArg("x"), Store(Persistence(...))

 private:
  Variant v_;
};

}  // namespace scrivanta::api
