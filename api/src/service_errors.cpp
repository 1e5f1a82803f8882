#include "scrivanta/api/service_errors.hpp"

#include <fmt/format.h>

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::api {

namespace {

namespace diag = protocol::diag;

std::string text_of(const std::filesystem::path& p) { return platform::path_text(p); }

}  // namespace

std::string MessageError::debug() const { return diag::tuple("Error", {diag::text(message_)}); }

std::string AlreadyRunning::display() const {
  return "another scrivanta-plexod of this instance is already running: " + lock_attempt_.display();
}

std::string AlreadyRunning::debug() const { return diag::tuple("AlreadyRunning", {lock_attempt_.debug()}); }

namespace catalog_error {

std::string DirectoryUnreadable::display() const {
  return fmt::format("catalog directory `{}` does not exist or is not readable: {}", text_of(path), source.display());
}
std::string DirectoryUnreadable::diagnostic() const {
  return diag::Fields("DirectoryUnreadable").field("path", diag::path(path)).field("source", source.debug()).finish();
}

std::string DefaultMissing::display() const {
  return fmt::format("default catalog `_default.toml` is missing from `{}`", text_of(path));
}
std::string DefaultMissing::diagnostic() const { return diag::tuple("DefaultMissing", {diag::path(path)}); }

std::string ParseError::display() const {
  return fmt::format("catalog file `{}` failed to parse: {}", text_of(path), source.display());
}
std::string ParseError::diagnostic() const {
  return diag::Fields("ParseError").field("path", diag::path(path)).field("source", source.debug()).finish();
}

std::string OverridesUnreadable::display() const {
  return fmt::format("couldn't read the app catalog overrides at `{}`: {}", text_of(path), source.display());
}
std::string OverridesUnreadable::diagnostic() const {
  return diag::Fields("OverridesUnreadable").field("path", diag::path(path)).field("source", source.debug()).finish();
}

std::string OverridesUnusable::display() const {
  return fmt::format("the app catalog overrides at `{}` can't be used: {}", text_of(path), problem);
}
std::string OverridesUnusable::diagnostic() const {
  return diag::Fields("OverridesUnusable")
      .field("path", diag::path(path))
      .field("problem", diag::text(problem))
      .finish();
}

std::string OverridesNotSaved::display() const {
  return fmt::format("couldn't save the app catalog overrides to `{}`: {}", text_of(path), source.display());
}
std::string OverridesNotSaved::diagnostic() const {
  return diag::Fields("OverridesNotSaved").field("path", diag::path(path)).field("source", source.debug()).finish();
}

std::string InvalidKeystroke::display() const {
  return fmt::format("catalog file `{}` has invalid keystroke `{}` for action `{}`: {}", text_of(path), value, action,
                     source.display());
}
std::string InvalidKeystroke::diagnostic() const {
  return diag::Fields("InvalidKeystroke")
      .field("path", diag::path(path))
      .field("action", diag::text(action))
      .field("value", diag::text(value))
      .field("source", source.debug())
      .finish();
}

std::string WatcherSetup::display() const {
  return fmt::format("filesystem watcher could not be created: {}", source.display());
}
std::string WatcherSetup::diagnostic() const { return diag::tuple("WatcherSetup", {source.debug()}); }

std::string FileTooLarge::display() const {
  return fmt::format("catalog file `{}` is {} bytes, over the {}-byte limit; refusing to read", text_of(path), size,
                     max);
}
std::string FileTooLarge::diagnostic() const {
  return diag::Fields("FileTooLarge")
      .field("path", diag::path(path))
      .field("size", std::to_string(size))
      .field("max", std::to_string(max))
      .finish();
}

std::string Io::diagnostic() const { return diag::tuple("Io", {source.debug()}); }

}  // namespace catalog_error

}  // namespace scrivanta::api
