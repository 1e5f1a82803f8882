#pragma once
// Typed errors of the platform layer with their fixed display texts and causes.
//
// Every error offers display() (the text the user and the log see), cause() (the next link of
// the chain, or nullptr) and debug() (the variant name with its members). An error with several
// cases is a CaseErrorSource: each case gives its own texts (and its cause, where it has one).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/protocol/error_cases.hpp"

namespace scrivanta::platform {

class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string display() const = 0;
  virtual const ErrorSource* cause() const { return nullptr; }
  virtual std::string debug() const = 0;
  // The debug form under the name the shared error cases look for.
  std::string diagnostic() const { return debug(); }
};

// A system (I/O) error as the platform reports it; shows exactly the error's text and ends the
// chain.
class SystemError final : public ErrorSource {
 public:
  SystemError() = default;
  SystemError(IoError io) : io_(std::move(io)) {}
  static SystemError from_errno(int errnum) { return IoError::from_errno(errnum); }
  std::string display() const override { return io_.text; }
  std::string debug() const override;
  const IoError& io() const { return io_; }
  bool is_not_found() const { return io_.kind == IoErrorKind::NotFound; }

 private:
  IoError io_;
};

// A JSON reader's or writer's message, as the JSON engine produced it.
class JsonError final : public ErrorSource {
 public:
  JsonError() = default;
  explicit JsonError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// "5s", "1.5s", "250ms", "12µs", "7ns".
std::string short_duration(std::chrono::nanoseconds d);
// A path shown as text, invalid UTF-8 as U+FFFD.
std::string path_text(const std::filesystem::path& p);

// An error source made of cases (see protocol::ErrorCases): display() and debug() are the texts
// of the case held; cause() is that case's cause(), or none when the case has no cause. A case
// that is an error of its own (SystemError, say) shows its texts unchanged and passes on its
// cause; Named<"Io", SystemError> shows its debug form wrapped as Io(...).
template <class... Cases>
class CaseErrorSource : public ErrorSource, public protocol::ErrorCases<Cases...> {
  using Base = protocol::ErrorCases<Cases...>;

 public:
  using Variant = decltype(Base::value);

  CaseErrorSource(Variant v) : Base{std::move(v)} {}
  const Variant& variant() const { return this->value; }
  std::string display() const override { return Base::display(); }
  std::string debug() const override { return Base::diagnostic(); }
  std::string diagnostic() const { return Base::diagnostic(); }
  const ErrorSource* cause() const override {
    return std::visit(
        [](const auto& c) -> const ErrorSource* {
          if constexpr (requires { c.cause(); }) {
            return c.cause();
          } else {
            return nullptr;
          }
        },
        this->value);
  }
};

namespace migration_error {
struct Io {
  std::filesystem::path path;
  SystemError source;
  std::string display() const;  // "io error reading or writing {path}: {source}"
  std::string diagnostic() const;
  const ErrorSource* cause() const { return &source; }
};
struct Malformed {
  std::filesystem::path path;
  JsonError source;
  std::string display() const;  // "file at {path} is malformed JSON: {source}"
  std::string diagnostic() const;
  const ErrorSource* cause() const { return &source; }
};
struct NewerThanSupported {
  std::filesystem::path path;
  std::uint32_t found;
  std::uint32_t current;
  std::string display() const;
  std::string diagnostic() const;
};
struct MissingMigration {
  std::filesystem::path path;
  std::uint32_t from;
  std::uint32_t current;
  std::string display() const;
  std::string diagnostic() const;
};
struct PostMigrationParse {
  std::filesystem::path path;
  JsonError source;
  std::string display() const;
  std::string diagnostic() const;
  const ErrorSource* cause() const { return &source; }
};
}  // namespace migration_error

class MigrationError final
    : public CaseErrorSource<migration_error::Io, migration_error::Malformed, migration_error::NewerThanSupported,
                             migration_error::MissingMigration, migration_error::PostMigrationParse> {
 public:
  using Io = migration_error::Io;
  using Malformed = migration_error::Malformed;
  using NewerThanSupported = migration_error::NewerThanSupported;
  using MissingMigration = migration_error::MissingMigration;
  using PostMigrationParse = migration_error::PostMigrationParse;
  using CaseErrorSource::CaseErrorSource;

  const std::filesystem::path& path() const;
};

namespace persistence_status {
struct Failed {
  std::shared_ptr<const MigrationError> error;
  std::string display() const { return error->display(); }
  std::string diagnostic() const;  // Failed(<the error's form>)
  const ErrorSource* cause() const { return error->cause(); }
};
struct Slow {
  std::filesystem::path path;
  std::chrono::nanoseconds wait;
  std::string display() const;  // "the stored document at {path} couldn't be read within {wait}"
  std::string diagnostic() const;
};
}  // namespace persistence_status

class PersistenceStatus final : public CaseErrorSource<persistence_status::Failed, persistence_status::Slow> {
 public:
  using Failed = persistence_status::Failed;
  using Slow = persistence_status::Slow;
  using CaseErrorSource::CaseErrorSource;
};

namespace device_store_error {
struct InvalidSerial {
  std::string serial;
  std::string display() const;
  std::string diagnostic() const;
};
struct Persistence {
  MigrationError error;
  std::string display() const { return error.display(); }
  std::string diagnostic() const;
  const ErrorSource* cause() const { return error.cause(); }
};
struct Store {
  PersistenceStatus status;
  std::string display() const { return status.display(); }
  std::string diagnostic() const;
  const ErrorSource* cause() const { return status.cause(); }
};
struct Task {
  std::string text;
  std::string display() const;  // "storage task failed: {text}"
  std::string diagnostic() const;
};
}  // namespace device_store_error

class DeviceStoreError final
    : public CaseErrorSource<device_store_error::InvalidSerial, device_store_error::Persistence,
                             device_store_error::Store, device_store_error::Task> {
 public:
  using InvalidSerial = device_store_error::InvalidSerial;
  using Persistence = device_store_error::Persistence;
  using Store = device_store_error::Store;
  using Task = device_store_error::Task;
  using CaseErrorSource::CaseErrorSource;
};

namespace service_control_error {
struct HomeDirUnavailable {
  std::string display() const;
  std::string diagnostic() const { return "HomeDirUnavailable"; }
};
struct Io {
  std::filesystem::path path;
  SystemError source;
  std::string display() const;  // "filesystem error at {path}: {source}"
  std::string diagnostic() const;
  const ErrorSource* cause() const { return &source; }
};
struct Command {
  std::string program;
  std::optional<int> status;
  std::string stderr_text;
  std::string display() const;
  std::string diagnostic() const;
};
struct DaemonExecutableMissing {
  std::string text;
  std::string display() const;
  std::string diagnostic() const;
};
struct DaemonDidNotStop {
  std::string text;
  std::string display() const;
  std::string diagnostic() const;
};
struct RequiresApproval {
  std::string display() const;
  std::string diagnostic() const { return "RequiresApproval"; }
};
}  // namespace service_control_error

class ServiceControlError final
    : public CaseErrorSource<service_control_error::HomeDirUnavailable, service_control_error::Io,
                             service_control_error::Command, service_control_error::DaemonExecutableMissing,
                             service_control_error::DaemonDidNotStop, service_control_error::RequiresApproval> {
 public:
  using HomeDirUnavailable = service_control_error::HomeDirUnavailable;
  using Io = service_control_error::Io;
  using Command = service_control_error::Command;
  using DaemonExecutableMissing = service_control_error::DaemonExecutableMissing;
  using DaemonDidNotStop = service_control_error::DaemonDidNotStop;
  using RequiresApproval = service_control_error::RequiresApproval;
  using CaseErrorSource::CaseErrorSource;
};

namespace paths_error {
// No per-user folder could be determined.
struct UnknownHome {
  std::string display() const;  // "could not determine user directories for the current platform"
  std::string diagnostic() const { return "UnknownHome"; }
};
}  // namespace paths_error

class PathsError final : public CaseErrorSource<paths_error::UnknownHome, protocol::Named<"Io", SystemError>> {
 public:
  using UnknownHome = paths_error::UnknownHome;
  using CaseErrorSource::CaseErrorSource;
};

// Errors of stores that only resolve folders and touch files: both cases transparent.
class DirsIoError final
    : public CaseErrorSource<protocol::Named<"Paths", PathsError>, protocol::Named<"Io", SystemError>> {
 public:
  using CaseErrorSource::CaseErrorSource;
};

namespace ble_devices_error {
struct Malformed {
  JsonError error;
  std::string display() const;  // "ble-devices file is malformed JSON: {error}"
  std::string diagnostic() const;
  const ErrorSource* cause() const { return &error; }
};
}  // namespace ble_devices_error

// Paths, Io, Malformed.
class BleDevicesError final : public CaseErrorSource<protocol::Named<"Paths", PathsError>,
                                                     protocol::Named<"Io", SystemError>, ble_devices_error::Malformed> {
 public:
  using Malformed = ble_devices_error::Malformed;
  using CaseErrorSource::CaseErrorSource;
};

namespace preferences_store_error {
struct Encode {
  JsonError error;
  std::string display() const;  // "preferences could not be encoded: {error}"
  std::string diagnostic() const;
  const ErrorSource* cause() const { return &error; }
};
// A save refused because the file on disk does not parse.
struct Unreadable {
  JsonError error;
  std::string display() const;  // "preferences.json does not parse; not overwriting it: {error}"
  std::string diagnostic() const;
  const ErrorSource* cause() const { return &error; }
};
}  // namespace preferences_store_error

// Paths, Io, Encode, Unreadable, and Migration for a save refused over a newer build's file.
class PreferencesStoreError final
    : public CaseErrorSource<protocol::Named<"Paths", PathsError>, protocol::Named<"Io", SystemError>,
                             preferences_store_error::Encode, preferences_store_error::Unreadable,
                             protocol::Named<"Migration", MigrationError>> {
 public:
  using Encode = preferences_store_error::Encode;
  using Unreadable = preferences_store_error::Unreadable;
  using CaseErrorSource::CaseErrorSource;
};

namespace device_bond_error {
struct Malformed {
  JsonError error;
  std::string display() const;  // "device-bonds file is malformed JSON: {error}"
  std::string diagnostic() const;
  const ErrorSource* cause() const { return &error; }
};
struct AlreadyBonded {
  std::string display() const;  // "this computer already holds a pairing for that device"
  std::string diagnostic() const { return "AlreadyBonded"; }
};
struct Seal {
  std::string display() const;  // "could not seal the bond secret"
  std::string diagnostic() const { return "Seal"; }
};
struct Replaced {
  std::string display() const;  // "this device's pairing changed meanwhile; nothing was recorded"
  std::string diagnostic() const { return "Replaced"; }
};
}  // namespace device_bond_error

class DeviceBondError final
    : public CaseErrorSource<protocol::Named<"Paths", PathsError>, protocol::Named<"Io", SystemError>,
                             device_bond_error::Malformed, device_bond_error::AlreadyBonded, device_bond_error::Seal,
                             device_bond_error::Replaced> {
 public:
  using Malformed = device_bond_error::Malformed;
  using AlreadyBonded = device_bond_error::AlreadyBonded;
  using Seal = device_bond_error::Seal;
  using Replaced = device_bond_error::Replaced;
  using CaseErrorSource::CaseErrorSource;
};

}  // namespace scrivanta::platform
