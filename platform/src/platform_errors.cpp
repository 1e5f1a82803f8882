/*
 * Turns the platform's error values into text. Many of them have two forms: display() is a
 * sentence for a reader, while diagnostic() or debug() shows a name with its fields, texts and
 * paths quoted. An error that wraps another asks it for the matching form, so display texts are
 * built from display texts and diagnostics from debug texts. Nothing here keeps state or changes
 * the error.
 */
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

#include <cstring>

#include <fmt/format.h>

#include "utf8_text.hpp"

namespace scrivanta::platform {

namespace {

// A text in the debug form: double quotes, with quotes, backslashes and controls escaped.
std::string dq(std::string_view s) { return protocol::debug_quoted(s); }

// The path becomes text first and is quoted second, so the quoting works on path_text()'s result
// and not on raw file name bytes.
std::string qpath(const std::filesystem::path& p) { return dq(path_text(p)); }

// Tests for presence, not for the value: a status of 0 prints as "Some(0)", and only a missing one
// as "None".
std::string opt_int(const std::optional<int>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

}  // namespace

// Linux file names may hold bytes that aren't UTF-8, so the native bytes go through utf8::lossy
// before they enter a message.
std::string path_text(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

// Picks the largest unit that leaves a whole part of at least 1 and cuts trailing zeros:
// 1'500'000'000 ns is "1.5s", 2'000'000 ns is "2ms", 999 ns is "999ns".
std::string short_duration(std::chrono::nanoseconds d) {
  // Clamped before the cast, because a negative count would turn into a huge unsigned one;
  // negative durations print as "0ns".
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac) {
      // The zeros in front carry the value: 1'050'000 ns has the fraction 50'000, padded to six
      // digits "050000" and trimmed to "05", so it reads "1.05ms" and not "1.5ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  // The two escaped bytes are the micro sign in UTF-8. The "s" after them is no hex digit, so the
  // escape ends before it.
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

// ---- SystemError

std::string SystemError::debug() const {
  // A nonzero os_error selects the "Os" form with the system's message; 0 means there is no system
  // code, and the stored text is shown as "Custom".
  if (io_.os_error) {
    char buf[256];
    // This takes the GNU strerror_r(), which returns the message and may leave `buf` unused, so
    // the returned pointer is read and not the buffer. dq() copies the text while `buf` still
    // exists.
    return fmt::format("Os {{ code: {}, message: {} }}", io_.os_error, dq(strerror_r(io_.os_error, buf, sizeof buf)));
  }
  return fmt::format("Custom {{ error: {} }}", dq(io_.text));
}

std::string JsonError::debug() const { return fmt::format("Error({})", dq(message_)); }

// ---- MigrationError

const std::filesystem::path& MigrationError::path() const {
  // The written return type keeps the result a reference; a deduced one would copy the path and
  // leave the caller with a reference to a dead temporary. Each alternative of the variant needs a
  // `path` member for this to compile.
  return std::visit([](const auto& v) -> const std::filesystem::path& { return v.path; }, variant());
}

namespace migration_error {

std::string Io::display() const {
  return fmt::format("io error reading or writing {}: {}", path_text(path), source.display());
}
std::string Io::diagnostic() const { return fmt::format("Io {{ path: {}, source: {} }}", qpath(path), source.debug()); }

std::string Malformed::display() const {
  return fmt::format("file at {} is malformed JSON: {}", path_text(path), source.display());
}
std::string Malformed::diagnostic() const {
  return fmt::format("Malformed {{ path: {}, source: {} }}", qpath(path), source.debug());
}

std::string NewerThanSupported::display() const {
  return fmt::format(
      "file at {} reports schema_version {}, but this build only understands up to {}; refusing to load "
      "(a newer Plexo wrote it \xE2\x80\x94 restart this Plexo or upgrade)",
      path_text(path), found, current);
}
std::string NewerThanSupported::diagnostic() const {
  return fmt::format("NewerThanSupported {{ path: {}, found: {}, current: {} }}", qpath(path), found, current);
}

// The version comes before the path here, unlike in the neighbouring texts, so the argument order
// matters: from 2 with current 4 reads "advance schema_version 2 for ...; cannot reach v4".
std::string MissingMigration::display() const {
  return fmt::format("no migration registered to advance schema_version {} for {}; cannot reach v{}", from,
                     path_text(path), current);
}
std::string MissingMigration::diagnostic() const {
  return fmt::format("MissingMigration {{ path: {}, from: {}, current: {} }}", qpath(path), from, current);
}

std::string PostMigrationParse::display() const {
  return fmt::format("post-migration payload at {} did not parse as the current schema: {}", path_text(path),
                     source.display());
}
std::string PostMigrationParse::diagnostic() const {
  return fmt::format("PostMigrationParse {{ path: {}, source: {} }}", qpath(path), source.debug());
}

}  // namespace migration_error

// ---- PersistenceStatus

namespace persistence_status {

// `error` is dereferenced without a test, so a Failed has to be built holding one.
std::string Failed::diagnostic() const { return fmt::format("Failed({})", error->debug()); }

// The wait is shortened for reading: 2500 ms appears as "within 2.5s".
std::string Slow::display() const {
  return fmt::format("the stored document at {} couldn't be read within {}", path_text(path), short_duration(wait));
}
std::string Slow::diagnostic() const {
  return fmt::format("Slow {{ path: {}, wait: {} }}", qpath(path), short_duration(wait));
}

}  // namespace persistence_status

// ---- DeviceStoreError

namespace device_store_error {

// The serial stands here exactly as it was given; only diagnostic() escapes it.
std::string InvalidSerial::display() const {
  return fmt::format("invalid device serial `{}` \xE2\x80\x94 must be non-empty and may not contain path separators",
                     serial);
}
std::string InvalidSerial::diagnostic() const { return fmt::format("InvalidSerial({})", dq(serial)); }

std::string Persistence::diagnostic() const { return fmt::format("Persistence({})", error.debug()); }

std::string Store::diagnostic() const { return fmt::format("Store({})", status.debug()); }

std::string Task::display() const { return fmt::format("storage task failed: {}", text); }
std::string Task::diagnostic() const { return fmt::format("Task({})", dq(text)); }

}  // namespace device_store_error

// ---- ServiceControlError

namespace service_control_error {

std::string HomeDirUnavailable::display() const { return "could not resolve home directory for the current user"; }

std::string Io::display() const { return fmt::format("filesystem error at {}: {}", path_text(path), source.display()); }
std::string Io::diagnostic() const { return fmt::format("Io {{ path: {}, source: {} }}", qpath(path), source.debug()); }

// The exit status keeps the opt_int() form, so the sentence reads "(exit Some(1))", or "(exit
// None)" when there is no status.
std::string Command::display() const {
  return fmt::format("autostart command `{}` failed (exit {}): {}", program, opt_int(status), stderr_text);
}
// Quoting escapes control characters, so command output of several lines stays on one line here,
// while display() passes its line breaks through.
std::string Command::diagnostic() const {
  return fmt::format("Command {{ program: {}, status: {}, stderr: {} }}", dq(program), opt_int(status),
                     dq(stderr_text));
}

std::string DaemonExecutableMissing::display() const {
  return fmt::format("daemon executable not resolvable: {}", text);
}
std::string DaemonExecutableMissing::diagnostic() const { return fmt::format("DaemonExecutableMissing({})", dq(text)); }

std::string DaemonDidNotStop::display() const {
  return fmt::format("background service did not stop cleanly: {}", text);
}
std::string DaemonDidNotStop::diagnostic() const { return fmt::format("DaemonDidNotStop({})", dq(text)); }

// The adjacent literals join into one sentence; the escaped bytes are arrows in UTF-8 between the
// steps of the settings path.
std::string RequiresApproval::display() const {
  return "registration is blocked pending Login Items approval (System Settings \xE2\x86\x92 General "
         "\xE2\x86\x92 "
         "Login Items & Extensions)";
}

}  // namespace service_control_error

// ---- PathsError

std::string paths_error::UnknownHome::display() const {
  return "could not determine user directories for the current platform";
}

// ---- the store errors that share Paths and Io

std::string ble_devices_error::Malformed::display() const {
  return fmt::format("ble-devices file is malformed JSON: {}", error.display());
}
std::string ble_devices_error::Malformed::diagnostic() const { return fmt::format("Malformed({})", error.debug()); }

std::string preferences_store_error::Encode::display() const {
  return fmt::format("preferences could not be encoded: {}", error.display());
}
std::string preferences_store_error::Encode::diagnostic() const { return fmt::format("Encode({})", error.debug()); }

std::string preferences_store_error::Unreadable::display() const {
  return fmt::format("preferences.json does not parse; not overwriting it: {}", error.display());
}
std::string preferences_store_error::Unreadable::diagnostic() const {
  return fmt::format("Unreadable({})", error.debug());
}

namespace device_bond_error {

std::string Malformed::display() const {
  return fmt::format("device-bonds file is malformed JSON: {}", error.display());
}
std::string Malformed::diagnostic() const { return fmt::format("Malformed({})", error.debug()); }

// These three texts are fixed, so neither the device nor anything about the secret appears in
// them.
std::string AlreadyBonded::display() const { return "this computer already holds a pairing for that device"; }
std::string Seal::display() const { return "could not seal the bond secret"; }
std::string Replaced::display() const { return "this device's pairing changed meanwhile; nothing was recorded"; }

}  // namespace device_bond_error

}  // namespace scrivanta::platform
