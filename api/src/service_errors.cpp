#include "scrivanta/api/service_errors.hpp"

#include <fmt/format.h>

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::api {

namespace {

namespace diag = protocol::diag;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string text_of(const std::filesystem::path& p) { return platform::path_text(p); }

}  // namespace

std::string MessageError::debug() const { return diag::tuple("Error", {diag::text(message_)}); }

std::string AlreadyRunning::display() const {
  return "another scrivanta-plexod of this instance is already running: " + lock_attempt_.display();
}

std::string AlreadyRunning::debug() const { return diag::tuple("AlreadyRunning", {lock_attempt_.debug()}); }

std::string CatalogError::display() const {
  return std::visit(
      Overload{
          [](const DirectoryUnreadable& v) {
            return fmt::format("catalog directory `{}` does not exist or is not readable: {}", text_of(v.path),
                               v.source.display());
          },
          [](const DefaultMissing& v) {
            return fmt::format("default catalog `_default.toml` is missing from `{}`", text_of(v.path));
          },
          [](const ParseError& v) {
            return fmt::format("catalog file `{}` failed to parse: {}", text_of(v.path), v.source.display());
          },
          [](const OverridesUnreadable& v) {
            return fmt::format("couldn't read the app catalog overrides at `{}`: {}", text_of(v.path),
                               v.source.display());
          },
          [](const OverridesUnusable& v) {
            return fmt::format("the app catalog overrides at `{}` can't be used: {}", text_of(v.path), v.problem);
          },
          [](const OverridesNotSaved& v) {
            return fmt::format("couldn't save the app catalog overrides to `{}`: {}", text_of(v.path),
                               v.source.display());
          },
          [](const InvalidKeystroke& v) {
            return fmt::format("catalog file `{}` has invalid keystroke `{}` for action `{}`: {}", text_of(v.path),
                               v.value, v.action, v.source.display());
          },
          [](const WatcherSetup& v) {
            return fmt::format("filesystem watcher could not be created: {}", v.source.display());
          },
          [](const FileTooLarge& v) {
            return fmt::format("catalog file `{}` is {} bytes, over the {}-byte limit; refusing to read",
                               text_of(v.path), v.size, v.max);
          },
          [](const Io& v) { return v.source.display(); },
      },
      v_);
}

const platform::ErrorSource* CatalogError::cause() const {
  return std::visit(Overload{
                        [](const DirectoryUnreadable& v) -> const platform::ErrorSource* { return &v.source; },
                        [](const ParseError& v) -> const platform::ErrorSource* { return &v.source; },
                        [](const OverridesUnreadable& v) -> const platform::ErrorSource* { return &v.source; },
                        [](const OverridesNotSaved& v) -> const platform::ErrorSource* { return &v.source; },
                        [](const InvalidKeystroke& v) -> const platform::ErrorSource* { return &v.source; },
                        [](const WatcherSetup& v) -> const platform::ErrorSource* { return &v.source; },
                        [](const Io& v) -> const platform::ErrorSource* { return v.source.cause(); },
                        [](const auto&) -> const platform::ErrorSource* { return nullptr; },
                    },
                    v_);
}

std::string CatalogError::debug() const {
  auto fields = [](std::string_view name) { return diag::Fields(name); };
  return std::visit(
      Overload{
          [&](const DirectoryUnreadable& v) {
            return fields("DirectoryUnreadable")
                .field("path", diag::path(v.path))
                .field("source", v.source.debug())
                .finish();
          },
          [&](const DefaultMissing& v) { return diag::tuple("DefaultMissing", {diag::path(v.path)}); },
          [&](const ParseError& v) {
            return fields("ParseError").field("path", diag::path(v.path)).field("source", v.source.debug()).finish();
          },
          [&](const OverridesUnreadable& v) {
            return fields("OverridesUnreadable")
                .field("path", diag::path(v.path))
                .field("source", v.source.debug())
                .finish();
          },
          [&](const OverridesUnusable& v) {
            return fields("OverridesUnusable")
                .field("path", diag::path(v.path))
                .field("problem", diag::text(v.problem))
                .finish();
          },
          [&](const OverridesNotSaved& v) {
            return fields("OverridesNotSaved")
                .field("path", diag::path(v.path))
                .field("source", v.source.debug())
                .finish();
          },
          [&](const InvalidKeystroke& v) {
            return fields("InvalidKeystroke")
                .field("path", diag::path(v.path))
                .field("action", diag::text(v.action))
                .field("value", diag::text(v.value))
                .field("source", v.source.debug())
                .finish();
          },
          [&](const WatcherSetup& v) { return diag::tuple("WatcherSetup", {v.source.debug()}); },
          [&](const FileTooLarge& v) {
            return fields("FileTooLarge")
                .field("path", diag::path(v.path))
                .field("size", std::to_string(v.size))
                .field("max", std::to_string(v.max))
                .finish();
          },
          [&](const Io& v) { return diag::tuple("Io", {v.source.debug()}); },
      },
      v_);
}

}  // namespace scrivanta::api
