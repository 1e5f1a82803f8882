#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

#include <cstring>

#include <fmt/format.h>

#include "utf8_text.hpp"

namespace scrivanta::platform {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// A text in the debug form: double quotes, with quotes, backslashes and controls escaped.
std::string dq(std::string_view s) { return protocol::debug_quoted(s); }

std::string qpath(const std::filesystem::path& p) { return dq(path_text(p)); }

std::string opt_int(const std::optional<int>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

}  // namespace

std::string path_text(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

std::string short_duration(std::chrono::nanoseconds d) {
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac) {
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

// ---- SystemError

std::string SystemError::debug() const {
  if (io_.os_error) {
    char buf[256];
    return fmt::format("Os {{ code: {}, message: {} }}", io_.os_error, dq(strerror_r(io_.os_error, buf, sizeof buf)));
  }
  return fmt::format("Custom {{ error: {} }}", dq(io_.text));
}

std::string JsonError::debug() const { return fmt::format("Error({})", dq(message_)); }

// ---- MigrationError

const std::filesystem::path& MigrationError::path() const {
  return std::visit([](const auto& v) -> const std::filesystem::path& { return v.path; }, v_);
}

std::string MigrationError::display() const {
  return std::visit(
      Overload{
          [](const Io& v) {
            return fmt::format("io error reading or writing {}: {}", path_text(v.path), v.source.display());
          },
          [](const Malformed& v) {
            return fmt::format("file at {} is malformed JSON: {}", path_text(v.path), v.source.display());
          },
          [](const NewerThanSupported& v) {
            return fmt::format(
                "file at {} reports schema_version {}, but this build only understands up to {}; refusing to load "
                "(a newer Plexo wrote it \xE2\x80\x94 restart this Plexo or upgrade)",
                path_text(v.path), v.found, v.current);
          },
          [](const MissingMigration& v) {
            return fmt::format("no migration registered to advance schema_version {} for {}; cannot reach v{}", v.from,
                               path_text(v.path), v.current);
          },
          [](const PostMigrationParse& v) {
            return fmt::format("post-migration payload at {} did not parse as the current schema: {}",
                               path_text(v.path), v.source.display());
          },
      },
      v_);
}

const ErrorSource* MigrationError::cause() const {
  return std::visit(Overload{
                        [](const Io& v) -> const ErrorSource* { return &v.source; },
                        [](const Malformed& v) -> const ErrorSource* { return &v.source; },
                        [](const PostMigrationParse& v) -> const ErrorSource* { return &v.source; },
                        [](const auto&) -> const ErrorSource* { return nullptr; },
                    },
                    v_);
}

std::string MigrationError::debug() const {
  return std::visit(
      Overload{
          [](const Io& v) { return fmt::format("Io {{ path: {}, source: {} }}", qpath(v.path), v.source.debug()); },
          [](const Malformed& v) {
            return fmt::format("Malformed {{ path: {}, source: {} }}", qpath(v.path), v.source.debug());
          },
          [](const NewerThanSupported& v) {
            return fmt::format("NewerThanSupported {{ path: {}, found: {}, current: {} }}", qpath(v.path), v.found,
                               v.current);
          },
          [](const MissingMigration& v) {
            return fmt::format("MissingMigration {{ path: {}, from: {}, current: {} }}", qpath(v.path), v.from,
                               v.current);
          },
          [](const PostMigrationParse& v) {
            return fmt::format("PostMigrationParse {{ path: {}, source: {} }}", qpath(v.path), v.source.debug());
          },
      },
      v_);
}

// ---- PersistenceStatus

std::string PersistenceStatus::display() const {
  return std::visit(Overload{
                        [](const Failed& v) { return v.error->display(); },
                        [](const Slow& v) {
                          return fmt::format("the stored document at {} couldn't be read within {}", path_text(v.path),
                                             short_duration(v.wait));
                        },
                    },
                    v_);
}

const ErrorSource* PersistenceStatus::cause() const {
  if (auto* f = std::get_if<Failed>(&v_)) return f->error->cause();
  return nullptr;
}

std::string PersistenceStatus::debug() const {
  return std::visit(Overload{
                        [](const Failed& v) { return fmt::format("Failed({})", v.error->debug()); },
                        [](const Slow& v) {
                          return fmt::format("Slow {{ path: {}, wait: {} }}", qpath(v.path), short_duration(v.wait));
                        },
                    },
                    v_);
}

// ---- DeviceStoreError

std::string DeviceStoreError::display() const {
  return std::visit(
      Overload{
          [](const InvalidSerial& v) {
            return fmt::format(
                "invalid device serial `{}` \xE2\x80\x94 must be non-empty and may not contain path separators",
                v.serial);
          },
          [](const Persistence& v) { return v.error.display(); },
          [](const Store& v) { return v.status.display(); },
          [](const Task& v) { return fmt::format("storage task failed: {}", v.text); },
      },
      v_);
}

const ErrorSource* DeviceStoreError::cause() const {
  return std::visit(Overload{
                        [](const Persistence& v) { return v.error.cause(); },
                        [](const Store& v) { return v.status.cause(); },
                        [](const auto&) -> const ErrorSource* { return nullptr; },
                    },
                    v_);
}

std::string DeviceStoreError::debug() const {
  return std::visit(Overload{
                        [](const InvalidSerial& v) { return fmt::format("InvalidSerial({})", dq(v.serial)); },
                        [](const Persistence& v) { return fmt::format("Persistence({})", v.error.debug()); },
                        [](const Store& v) { return fmt::format("Store({})", v.status.debug()); },
                        [](const Task& v) { return fmt::format("Task({})", dq(v.text)); },
                    },
                    v_);
}

// ---- ServiceControlError

std::string ServiceControlError::display() const {
  return std::visit(
      Overload{
          [](const HomeDirUnavailable&) {
            return std::string("could not resolve home directory for the current user");
          },
          [](const Io& v) { return fmt::format("filesystem error at {}: {}", path_text(v.path), v.source.display()); },
          [](const Command& v) {
            return fmt::format("autostart command `{}` failed (exit {}): {}", v.program, opt_int(v.status),
                               v.stderr_text);
          },
          [](const DaemonExecutableMissing& v) { return fmt::format("daemon executable not resolvable: {}", v.text); },
          [](const DaemonDidNotStop& v) { return fmt::format("background service did not stop cleanly: {}", v.text); },
          [](const RequiresApproval&) {
            return std::string(
                "registration is blocked pending Login Items approval (System Settings \xE2\x86\x92 General "
                "\xE2\x86\x92 "
                "Login Items & Extensions)");
          },
      },
      v_);
}

const ErrorSource* ServiceControlError::cause() const {
  if (auto* io = std::get_if<Io>(&v_)) return &io->source;
  return nullptr;
}

std::string ServiceControlError::debug() const {
  return std::visit(
      Overload{
          [](const HomeDirUnavailable&) { return std::string("HomeDirUnavailable"); },
          [](const Io& v) { return fmt::format("Io {{ path: {}, source: {} }}", qpath(v.path), v.source.debug()); },
          [](const Command& v) {
            return fmt::format("Command {{ program: {}, status: {}, stderr: {} }}", dq(v.program), opt_int(v.status),
                               dq(v.stderr_text));
          },
          [](const DaemonExecutableMissing& v) { return fmt::format("DaemonExecutableMissing({})", dq(v.text)); },
          [](const DaemonDidNotStop& v) { return fmt::format("DaemonDidNotStop({})", dq(v.text)); },
          [](const RequiresApproval&) { return std::string("RequiresApproval"); },
      },
      v_);
}

// ---- PathsError, DirsIoError

std::string PathsError::display() const {
  if (auto* s = std::get_if<SystemError>(&v_)) return s->display();
  return "could not determine user directories for the current platform";
}

const ErrorSource* PathsError::cause() const {
  if (auto* s = std::get_if<SystemError>(&v_)) return s->cause();
  return nullptr;
}

std::string PathsError::debug() const {
  if (auto* s = std::get_if<SystemError>(&v_)) return fmt::format("Io({})", s->debug());
  return "UnknownHome";
}

std::string DirsIoError::display() const {
  return std::visit([](const auto& v) { return v.display(); }, v_);
}
const ErrorSource* DirsIoError::cause() const {
  return std::visit([](const auto& v) { return v.cause(); }, v_);
}
std::string DirsIoError::debug() const {
  return std::visit(Overload{
                        [](const PathsError& v) { return fmt::format("Paths({})", v.debug()); },
                        [](const SystemError& v) { return fmt::format("Io({})", v.debug()); },
                    },
                    v_);
}

// ---- the three store errors that share Paths and Io

std::string BleDevicesError::display() const {
  return std::visit(
      Overload{
          [](const Malformed& v) { return fmt::format("ble-devices file is malformed JSON: {}", v.error.display()); },
          [](const auto& v) { return v.display(); },
      },
      v_);
}
const ErrorSource* BleDevicesError::cause() const {
  return std::visit(Overload{
                        [](const Malformed& v) -> const ErrorSource* { return &v.error; },
                        [](const auto& v) { return v.cause(); },
                    },
                    v_);
}
std::string BleDevicesError::debug() const {
  return std::visit(Overload{
                        [](const PathsError& v) { return fmt::format("Paths({})", v.debug()); },
                        [](const SystemError& v) { return fmt::format("Io({})", v.debug()); },
                        [](const Malformed& v) { return fmt::format("Malformed({})", v.error.debug()); },
                    },
                    v_);
}

std::string PreferencesStoreError::display() const {
  return std::visit(
      Overload{
          [](const Encode& v) { return fmt::format("preferences could not be encoded: {}", v.error.display()); },
          [](const Unreadable& v) {
            return fmt::format("preferences.json does not parse; not overwriting it: {}", v.error.display());
          },
          [](const auto& v) { return v.display(); },
      },
      v_);
}
const ErrorSource* PreferencesStoreError::cause() const {
  return std::visit(Overload{
                        [](const Encode& v) -> const ErrorSource* { return &v.error; },
                        [](const Unreadable& v) -> const ErrorSource* { return &v.error; },
                        [](const auto& v) { return v.cause(); },
                    },
                    v_);
}
std::string PreferencesStoreError::debug() const {
  return std::visit(Overload{
                        [](const PathsError& v) { return fmt::format("Paths({})", v.debug()); },
                        [](const SystemError& v) { return fmt::format("Io({})", v.debug()); },
                        [](const Encode& v) { return fmt::format("Encode({})", v.error.debug()); },
                        [](const Unreadable& v) { return fmt::format("Unreadable({})", v.error.debug()); },
                        [](const MigrationError& v) { return fmt::format("Migration({})", v.debug()); },
                    },
                    v_);
}

std::string DeviceBondError::display() const {
  return std::visit(
      Overload{
          [](const Malformed& v) { return fmt::format("device-bonds file is malformed JSON: {}", v.error.display()); },
          [](const AlreadyBonded&) { return std::string("this computer already holds a pairing for that device"); },
          [](const Seal&) { return std::string("could not seal the bond secret"); },
          [](const Replaced&) { return std::string("this device's pairing changed meanwhile; nothing was recorded"); },
          [](const auto& v) { return v.display(); },
      },
      v_);
}
const ErrorSource* DeviceBondError::cause() const {
  return std::visit(Overload{
                        [](const Malformed& v) -> const ErrorSource* { return &v.error; },
                        [](const PathsError& v) { return v.cause(); },
                        [](const SystemError& v) { return v.cause(); },
                        [](const auto&) -> const ErrorSource* { return nullptr; },
                    },
                    v_);
}
std::string DeviceBondError::debug() const {
  return std::visit(Overload{
                        [](const PathsError& v) { return fmt::format("Paths({})", v.debug()); },
                        [](const SystemError& v) { return fmt::format("Io({})", v.debug()); },
                        [](const Malformed& v) { return fmt::format("Malformed({})", v.error.debug()); },
                        [](const AlreadyBonded&) { return std::string("AlreadyBonded"); },
                        [](const Seal&) { return std::string("Seal"); },
                        [](const Replaced&) { return std::string("Replaced"); },
                    },
                    v_);
}

}  // namespace scrivanta::platform
