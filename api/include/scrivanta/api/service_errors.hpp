/*
 * Wraps each failure as a platform::ErrorSource, so that callers can treat them alike: display()
 * gives the message, debug() a diagnostic form, and cause() leads to the error underneath.
 * MessageError and KeystrokeError adapt errors that come from elsewhere, so they can serve as the
 * `source` of a catalog case. The catalog's failures are plain structs, one per situation, which
 * CatalogError gathers into a single type. Each error holds its source by value, and cause()
 * points into that error, so the error must outlive any walk along its causes.
 */
#pragma once
// Errors of the service's own start-up and of the application catalog: another service of the
// same instance holds the single-instance lock, and the catalog folder, its TOML files or the
// user's overrides file cannot be used.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/keymap/keystroke.hpp"

namespace scrivanta::api {

// A library's error as its own message: the TOML reader's and the file watcher's.
class MessageError final : public platform::ErrorSource {
 public:
  // Leaves the message empty, so display() returns an empty string.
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
  // Takes the parse error over by value and keeps it whole, so error() can still hand out the
  // original and not just its text.
  explicit KeystrokeError(protocol::KeystrokeParseError e) : e_(std::move(e)) {}
  const protocol::KeystrokeParseError& error() const { return e_; }
  std::string display() const override { return e_.message(); }
  std::string debug() const override { return e_.diagnostic(); }

 private:
  protocol::KeystrokeParseError e_;
};

// Keeps the system error of the failed lock attempt, so the reason for the refusal stays available
// as the cause.
class AlreadyRunning final : public platform::ErrorSource {
 public:
  explicit AlreadyRunning(platform::SystemError lock_attempt) : lock_attempt_(std::move(lock_attempt)) {}
  // "another scrivanta-plexod of this instance is already running: {}"
  std::string display() const override;
  // Points at this object's own member, so the pointer is valid only while this error exists.
  const platform::ErrorSource* cause() const override { return &lock_attempt_; }
  std::string debug() const override;  // AlreadyRunning(<io error>)

 private:
  platform::SystemError lock_attempt_;
};

namespace catalog_error {
struct DirectoryUnreadable {
  std::filesystem::path path;
  platform::SystemError source;
  std::string display() const;
  std::string diagnostic() const;
  const platform::ErrorSource* cause() const { return &source; }
};
// Has no cause(): the path is all there is to report, with no underlying error to pass on.
struct DefaultMissing {
  std::filesystem::path path;
  std::string display() const;
  std::string diagnostic() const;
};
struct ParseError {
  std::filesystem::path path;
  MessageError source;
  std::string display() const;
  std::string diagnostic() const;
  const platform::ErrorSource* cause() const { return &source; }
};
struct OverridesUnreadable {
  std::filesystem::path path;
  platform::SystemError source;
  std::string display() const;
  std::string diagnostic() const;
  const platform::ErrorSource* cause() const { return &source; }
};
// Carries the reason as text in `problem`, unlike OverridesUnreadable, which holds the system
// error behind it.
struct OverridesUnusable {
  std::filesystem::path path;
  std::string problem;
  std::string display() const;
  std::string diagnostic() const;
};
struct OverridesNotSaved {
  std::filesystem::path path;
  platform::SystemError source;
  std::string display() const;
  std::string diagnostic() const;
  const platform::ErrorSource* cause() const { return &source; }
};
// Names the file, the action and the text as given, so the faulty entry can be found; `source`
// tells why the text did not parse.
struct InvalidKeystroke {
  std::filesystem::path path;
  std::string action;
  std::string value;
  KeystrokeError source;
  std::string display() const;
  std::string diagnostic() const;
  const platform::ErrorSource* cause() const { return &source; }
};
struct WatcherSetup {
  MessageError source;
  std::string display() const;
  std::string diagnostic() const;
  const platform::ErrorSource* cause() const { return &source; }
};
// Records both the size found and the limit, so the message can show the two side by side.
struct FileTooLarge {
  std::filesystem::path path;
  std::uint64_t size;
  std::uint64_t max;
  std::string display() const;
  std::string diagnostic() const;
};
// Shown as the I/O error itself.
struct Io {
  // display() already is this error's text. cause() therefore skips to the source's own cause;
  // returning &source would show the same message twice along the chain.
  platform::SystemError source;
  std::string display() const { return source.display(); }
  std::string diagnostic() const;  // Io(<io error>)
  const platform::ErrorSource* cause() const { return source.cause(); }
};
}  // namespace catalog_error

// A new case needs its struct in catalog_error, a place in this template list and an alias below.
// The aliases let callers write CatalogError::ParseError, and the constructors are inherited from
// the base.
class CatalogError final
    : public platform::CaseErrorSource<catalog_error::DirectoryUnreadable, catalog_error::DefaultMissing,
                                       catalog_error::ParseError, catalog_error::OverridesUnreadable,
                                       catalog_error::OverridesUnusable, catalog_error::OverridesNotSaved,
                                       catalog_error::InvalidKeystroke, catalog_error::WatcherSetup,
                                       catalog_error::FileTooLarge, catalog_error::Io> {
 public:
  using DirectoryUnreadable = catalog_error::DirectoryUnreadable;
  using DefaultMissing = catalog_error::DefaultMissing;
  using ParseError = catalog_error::ParseError;
  using OverridesUnreadable = catalog_error::OverridesUnreadable;
  using OverridesUnusable = catalog_error::OverridesUnusable;
  using OverridesNotSaved = catalog_error::OverridesNotSaved;
  using InvalidKeystroke = catalog_error::InvalidKeystroke;
  using WatcherSetup = catalog_error::WatcherSetup;
  using FileTooLarge = catalog_error::FileTooLarge;
  using Io = catalog_error::Io;
  using CaseErrorSource::CaseErrorSource;
};

}  // namespace scrivanta::api
