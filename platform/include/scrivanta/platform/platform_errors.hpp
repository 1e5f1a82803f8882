#pragma once
// Typed errors of the platform layer with their fixed display texts and causes.
//
// Every error offers display() (the text the user and the log see), cause() (the next link of
// the chain, or nullptr) and debug() (the variant name with its members).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform {

class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string display() const = 0;
  virtual const ErrorSource* cause() const { return nullptr; }
  virtual std::string debug() const = 0;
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

class MigrationError final : public ErrorSource {
 public:
  struct Io {
    std::filesystem::path path;
    SystemError source;
  };
  struct Malformed {
    std::filesystem::path path;
    JsonError source;
  };
  struct NewerThanSupported {
    std::filesystem::path path;
    std::uint32_t found;
    std::uint32_t current;
  };
  struct MissingMigration {
    std::filesystem::path path;
    std::uint32_t from;
    std::uint32_t current;
  };
  struct PostMigrationParse {
    std::filesystem::path path;
    JsonError source;
  };
  using Variant = std::variant<Io, Malformed, NewerThanSupported, MissingMigration, PostMigrationParse>;

  MigrationError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  const std::filesystem::path& path() const;
  std::string display() const override;
  const ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

class PersistenceStatus final : public ErrorSource {
 public:
  struct Failed {
    std::shared_ptr<const MigrationError> error;
  };
  struct Slow {
    std::filesystem::path path;
    std::chrono::nanoseconds wait;
  };
  using Variant = std::variant<Failed, Slow>;

  PersistenceStatus(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

class DeviceStoreError final : public ErrorSource {
 public:
  struct InvalidSerial {
    std::string serial;
  };
  struct Persistence {
    MigrationError error;
  };
  struct Store {
    PersistenceStatus status;
  };
  struct Task {
    std::string text;
  };
  using Variant = std::variant<InvalidSerial, Persistence, Store, Task>;

  DeviceStoreError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

class ServiceControlError final : public ErrorSource {
 public:
  struct HomeDirUnavailable {};
  struct Io {
    std::filesystem::path path;
    SystemError source;
  };
  struct Command {
    std::string program;
    std::optional<int> status;
    std::string stderr_text;
  };
  struct DaemonExecutableMissing {
    std::string text;
  };
  struct DaemonDidNotStop {
    std::string text;
  };
  struct RequiresApproval {};
  using Variant =
      std::variant<HomeDirUnavailable, Io, Command, DaemonExecutableMissing, DaemonDidNotStop, RequiresApproval>;

  ServiceControlError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

class PathsError final : public ErrorSource {
 public:
  struct UnknownHome {};                                   // no per-user folder could be determined
  using Variant = std::variant<UnknownHome, SystemError>;  // UnknownHome, Io

  PathsError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

// Errors of stores that only resolve folders and touch files: both variants transparent.
class DirsIoError final : public ErrorSource {
 public:
  using Variant = std::variant<PathsError, SystemError>;
  DirsIoError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

class BleDevicesError final : public ErrorSource {
 public:
  struct Malformed {
    JsonError error;
  };
  using Variant = std::variant<PathsError, SystemError, Malformed>;  // Paths, Io, Malformed

  BleDevicesError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

class PreferencesStoreError final : public ErrorSource {
 public:
  struct Encode {
    JsonError error;
  };
  // A save refused because the file on disk does not parse.
  struct Unreadable {
    JsonError error;
  };
  // Paths, Io, Encode, Unreadable, and Migration for a save refused over a newer build's file.
  using Variant = std::variant<PathsError, SystemError, Encode, Unreadable, MigrationError>;

  PreferencesStoreError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

class DeviceBondError final : public ErrorSource {
 public:
  struct Malformed {
    JsonError error;
  };
  struct AlreadyBonded {};
  struct Seal {};
  struct Replaced {};
  using Variant = std::variant<PathsError, SystemError, Malformed, AlreadyBonded, Seal, Replaced>;

  DeviceBondError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

}  // namespace scrivanta::platform
