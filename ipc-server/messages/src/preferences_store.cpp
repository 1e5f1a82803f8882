/*
 * Loads and saves preferences.json and answers what consent is stored. Loading and saving both
 * make sure the folder exists, take the sibling lock, and only then read the file, so the decision
 * they base on its content and the write that follows happen under one lock. A load may create or
 * rebuild the file; a save reads the current file first, to carry over its unknown members and to
 * refuse one it cannot read or that is too new. The consent query takes no lock, writes nothing
 * and turns every failure into "no consent".
 */
#include "scrivanta/ipc_messages/preferences_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "scrivanta/platform/atomic_write.hpp"
#include "scrivanta/platform/log_event.hpp"
#include "scrivanta/platform/set_aside.hpp"
#include "scrivanta/platform/sibling_lock.hpp"

namespace scrivanta::ipc_messages {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "scrivanta_platform::preferences";

// The file's bytes; none when it does not exist.
std::expected<std::optional<std::string>, platform::IoError> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as a missing file. Any other failure, such as a denied permission, stays
    // an error; otherwise a load would take the file for absent and write defaults in its place.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(platform::IoError::from_errno(errno));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    // read may return less than a full buffer, so the loop runs until it gets 0. A 20000-byte file
    // can arrive as 8192, 8192 and 3616 bytes, then 0. A call interrupted by a signal (EINTR)
    // matches no branch and is simply repeated.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(platform::IoError::from_errno(err));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

// A directory that already exists is accepted with the permissions it has; owner-only access is
// asked for only when the directory is created here.
std::expected<void, platform::IoError> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(platform::IoError::from_errno(ec.value()));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

platform::PreferencesStoreError io_error(platform::IoError e) { return platform::PreferencesStoreError(platform::SystemError(std::move(e))); }

}  // namespace

// Consent is present with both switches off, which is not the same as none: the first is a stored
// answer, the second means no answer is held. The remaining values come from the struct
// initializers.
Preferences default_preferences() {
  Preferences p;
  p.telemetry = TelemetryConsent{.crash_reports = false, .usage_telemetry = false};
  return p;
}

std::string PreferencesSaveError::display() const {
  if (auto* u = std::get_if<Unreadable>(&v_)) {
    return fmt::format("preferences.json does not parse; not overwriting it: {}", u->error.display());
  }
  // With Unreadable and MigrationError ruled out, one alternative is left, so the std::get below
  // finds it. cause and debug depend on the same order of tests, and a new alternative needs a
  // branch in all three.
  if (auto* m = std::get_if<platform::MigrationError>(&v_)) return m->display();
  return std::get<platform::PreferencesStoreError>(v_).display();
}

const platform::ErrorSource* PreferencesSaveError::cause() const {
  // An unreadable file reports the JSON error itself as its cause, whereas the other two
  // alternatives pass on their own cause, since display already shows their text. The pointer
  // refers into v_ and is valid only while this error object lives.
  if (auto* u = std::get_if<Unreadable>(&v_)) return &u->error;
  if (auto* m = std::get_if<platform::MigrationError>(&v_)) return m->cause();
  return std::get<platform::PreferencesStoreError>(v_).cause();
}

std::string PreferencesSaveError::debug() const {
  if (auto* u = std::get_if<Unreadable>(&v_)) return fmt::format("Unreadable({})", u->error.debug());
  if (auto* m = std::get_if<platform::MigrationError>(&v_)) return fmt::format("Migration({})", m->debug());
  return fmt::format("Store({})", std::get<platform::PreferencesStoreError>(v_).debug());
}

std::expected<PreferencesFile, platform::PreferencesStoreError> load_preferences(const fs::path& settings_dir) {
  const fs::path path = settings_dir / kPreferencesFileName;
  // The folder has to exist before the lock is taken, because the lock belongs beside the file.
  if (auto made = ensure_private_dir(settings_dir); !made) return std::unexpected(io_error(made.error()));
  auto lock = platform::lock_sibling(path);
  if (!lock) return std::unexpected(io_error(lock.error()));

  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  // The defaults are written at once, so the next load finds a file. If that write fails the load
  // fails too, and no unsaved defaults are returned.
  if (!*bytes) {
    PreferencesFile fresh;
    fresh.schema_version = kPreferencesSchemaVersion;
    fresh.preferences = default_preferences();
    if (auto w = platform::write_atomically(path, fresh.to_text(), platform::FileVisibility::Private); !w) {
      return std::unexpected(io_error(w.error()));
    }
    return fresh;
  }

  auto file = json::from_text<PreferencesFile>(**bytes);
  if (!file) {
    // Rebuilt without any consent: the user is asked again rather than assumed to agree.
    PreferencesFile rebuilt;
    rebuilt.schema_version = kPreferencesSchemaVersion;
    rebuilt.preferences = default_preferences();
    rebuilt.preferences.telemetry.reset();
    const std::string problem = file.error().text();
    if (auto aside = platform::set_aside_and_rebuild(path, problem, rebuilt.to_text()); !aside) {
      return std::unexpected(io_error(aside.error()));
    }
    return rebuilt;
  }
  // A newer file is still returned with its own number, for example 2 against a supported 1; it is
  // save_preferences that refuses to replace it. A version of 0 is also returned unchanged and
  // becomes 1 only on a save.
  if (file->schema_version > kPreferencesSchemaVersion) {
    platform::log_event(platform::LogLevel::Warn, kLogTarget,
                        "preferences.json was written by a newer Plexo; loading it as-is",
                        {{"schema_version", file->schema_version}});
  }
  return std::move(*file);
}

std::expected<void, PreferencesSaveError> save_preferences(const fs::path& settings_dir,
                                                           const Preferences& preferences) {
  const fs::path path = settings_dir / kPreferencesFileName;
  auto fail_io = [&](platform::IoError e) {
    return std::unexpected(PreferencesSaveError(io_error(std::move(e))));
  };
  if (auto made = ensure_private_dir(settings_dir); !made) return fail_io(made.error());
  auto lock = platform::lock_sibling(path);
  if (!lock) return fail_io(lock.error());

  // These initial values, version 1 and no other members, are what gets written when no file
  // exists yet.
  PreferencesFile next;
  next.schema_version = kPreferencesSchemaVersion;
  auto bytes = read_file(path);
  if (!bytes) return fail_io(bytes.error());
  if (*bytes) {
    // The file is read again under the lock, so the members carried over are those on disk now,
    // not those of an earlier load.
    auto current = json::from_text<PreferencesFile>(**bytes);
    if (!current) {
      return std::unexpected(PreferencesSaveError(PreferencesSaveError::Unreadable{platform::JsonError(current.error().text())}));
    }
    if (current->schema_version > kPreferencesSchemaVersion) {
      return std::unexpected(PreferencesSaveError(platform::MigrationError(platform::MigrationError::NewerThanSupported{
          path, current->schema_version, kPreferencesSchemaVersion})));
    }
    next.schema_version = current->schema_version == 0 ? 1 : current->schema_version;
    next.other_members = std::move(current->other_members);
  }
  // The given preferences replace the stored ones as a whole and are not normalized here. If their
  // telemetry is none, a consent stored before disappears from the file.
  next.preferences = preferences;
  if (auto w = platform::write_atomically(path, next.to_text(), platform::FileVisibility::Private); !w) {
    return fail_io(w.error());
  }
  return {};
}

// A missing consent and a refused one look alike in the result; callers that must tell them apart
// need load_preferences. The schema version is not checked, so consent in a newer file counts as
// long as the file reads.
TelemetryConsent read_telemetry_consent(const fs::path& settings_dir) {
  auto bytes = read_file(settings_dir / kPreferencesFileName);
  if (!bytes || !*bytes) return {};
  auto file = json::from_text<PreferencesFile>(**bytes);
  if (!file || !file->preferences.telemetry) return {};
  return *file->preferences.telemetry;
}

}  // namespace scrivanta::ipc_messages
