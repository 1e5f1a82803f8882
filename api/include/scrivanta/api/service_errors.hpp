#pragma once
// Errors of the service's own start-up and of the application catalog: another service of the
// same instance holds the single-instance lock, and the catalog folder, its TOML files or the
// user's overrides file cannot be used.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/keystroke.hpp"

namespace scrivanta::api {

// A library's error as its own message: the TOML reader's and the file watcher's.
class MessageError final : public platform::ErrorSource {
 public:
  MessageError() = default;
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;  // Error("...")

 private:
  std::string message_;
};

// A KeystrokeParseError as the cause of a catalog error.
class KeystrokeError final : public platform::ErrorSource {
 public:
  explicit KeystrokeError(protocol::KeystrokeParseError e) : e_(std::move(e)) {}
  const protocol::KeystrokeParseError& error() const { return e_; }
  std::string display() const override { return e_.message(); }
  std::string debug() const override { return e_.diagnostic(); }

 private:
  protocol::KeystrokeParseError e_;
};

class AlreadyRunning final : public platform::ErrorSource {
 public:
  explicit AlreadyRunning(platform::SystemError lock_attempt) : lock_attempt_(std::move(lock_attempt)) {}
  // "another scrivanta-plexod of this instance is already running: {}"
  std::string display() const override;
  const platform::ErrorSource* cause() const override { return &lock_attempt_; }
  std::string debug() const override;  // AlreadyRunning(<io error>)

 private:
  platform::SystemError lock_attempt_;
};

class CatalogError final : public platform::ErrorSource {
 public:
  struct DirectoryUnreadable {
    std::filesystem::path path;
    platform::SystemError source;
  };
  struct DefaultMissing {
    std::filesystem::path path;
  };
  struct ParseError {
    std::filesystem::path path;
    MessageError source;
  };
  struct OverridesUnreadable {
    std::filesystem::path path;
    platform::SystemError source;
  };
  struct OverridesUnusable {
    std::filesystem::path path;
    std::string problem;
  };
  struct OverridesNotSaved {
    std::filesystem::path path;
    platform::SystemError source;
  };
  struct InvalidKeystroke {
    std::filesystem::path path;
    std::string action;
    std::string value;
    KeystrokeError source;
  };
  struct WatcherSetup {
    MessageError source;
  };
  struct FileTooLarge {
    std::filesystem::path path;
    std::uint64_t size;
    std::uint64_t max;
  };
  struct Io {
    platform::SystemError source;
  };
  using Variant = std::variant<DirectoryUnreadable, DefaultMissing, ParseError, OverridesUnreadable, OverridesUnusable,
                               OverridesNotSaved, InvalidKeystroke, WatcherSetup, FileTooLarge, Io>;

  CatalogError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const platform::ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

}  // namespace scrivanta::api
