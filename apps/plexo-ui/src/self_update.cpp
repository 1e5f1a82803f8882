/*
 * Finds, downloads and installs a release of the application, and can go back to the release
 * before it. A check leaves its find in a mutex-guarded slot, and an install takes it from there,
 * downloads it, writes a recovery record, has the daemon prepared and runs the installer. That
 * record names the old and the new version: a rollback reads it to fetch the old one, at most one
 * install attempt per record, and confirming the new version as healthy deletes it. The installer
 * and the unit restarts run under the supervision lock where one is set. The environment supplies
 * the outside effects as functions, some of which may be unset.
 */
#include "scrivanta/plexo_ui/self_update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/plexo_ui/app_config.hpp"
#include "scrivanta/plexo_ui/commands.hpp"
#include "scrivanta/plexo_ui/supervision.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/url_parse.hpp"

namespace scrivanta::plexo_ui {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace settings = update_orchestrator::settings;
using platform::LogLevel;

namespace {

constexpr std::string_view kManifestSuffix = "/manifest.json";

// Describes the record for reading only. recovery_state_text and to_json spell the same three
// names by hand, so a renamed field has to change in all three places.
const json::Type& recovery_type() {
  static const json::RecordType type = json::record<AppUpdateRecoveryState>("AppUpdateRecoveryState")
                                           .field("fromVersion", &AppUpdateRecoveryState::from_version)
                                           .field("toVersion", &AppUpdateRecoveryState::to_version)
                                           .field("attempted", &AppUpdateRecoveryState::attempted);
  return type;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, so the sum itself never wraps: the maximum less 1, plus 5, gives the
  // maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// ---- the pending slot ----

void put_pending(PendingAppUpdate& slot, std::optional<updater::FoundUpdate> update) {
  // Replaces whatever the slot held; passing nullopt empties it.
  std::lock_guard lock(slot.mutex);
  slot.update = std::move(update);
}

std::optional<updater::FoundUpdate> take_pending(PendingAppUpdate& slot) {
  std::lock_guard lock(slot.mutex);
  std::optional<updater::FoundUpdate> out = std::move(slot.update);
  // Needed because a moved-from optional still counts as holding a value, and the next caller
  // would take a hollow update.
  slot.update.reset();
  return out;
}

// A snapshot that can be out of date once the lock is released. Code that wants the update should
// call take_pending and look at what it gets.
bool holds_pending(PendingAppUpdate& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.update.has_value();
}

// ---- the recovery record ----

std::string recovery_state_text(const AppUpdateRecoveryState& state) {
  std::string out = "{\n  \"fromVersion\": ";
  json::append_quoted(out, state.from_version);
  out += ",\n  \"toVersion\": ";
  json::append_quoted(out, state.to_version);
  out += ",\n  \"attempted\": ";
  out += state.attempted ? "true" : "false";
  out += "\n}";
  return out;
}

std::optional<AppUpdateRecoveryState> parse_recovery_state(std::string_view text) {
  AppUpdateRecoveryState state;
  if (!json::read_from_text(recovery_type(), text, &state)) return std::nullopt;
  return state;
}

// With a record from 1.2 to 1.3, this holds while 1.3 runs. It does not hold while 1.2 still runs,
// before the relaunch, nor for a record whose two versions are equal.
bool recovery_state_is_current(const AppUpdateRecoveryState& state, std::string_view running_version) {
  return state.to_version == running_version && state.from_version != running_version;
}

json::Value to_json(const AppUpdateRecoveryState& state) {
  return json::Value::object(
      {{"fromVersion", state.from_version}, {"toVersion", state.to_version}, {"attempted", state.attempted}});
}

std::expected<fs::path, std::string> recovery_state_path() {
  auto dirs = platform::ServiceDirs::resolve();
  if (!dirs) return std::unexpected(platform::PathsError{platform::PathsError::UnknownHome{}}.display());
  return dirs->config / kRecoveryFileName;
}

// An unknown home, an unreadable file and a text that does not parse all count as no record, so
// callers cannot tell them apart.
std::optional<AppUpdateRecoveryState> read_recovery_state() {
  auto path = recovery_state_path();
  if (!path) return std::nullopt;
  auto bytes = platform::read_whole_file(*path);
  if (!bytes) return std::nullopt;
  return parse_recovery_state(*bytes);
}

std::expected<void, std::string> write_recovery_state(const AppUpdateRecoveryState& state) {
  auto path = recovery_state_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(platform::IoError::from_errno(ec.value(), path->parent_path().native()).text);
  // Written in place: a record torn by a crash reads as no record, which only costs the fuse.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(platform::IoError::from_errno(errno, path->native()).text);
  auto written = platform::write_all(fd, recovery_state_text(state));
  // Closed before the write's result is looked at, so the descriptor is released on the failure
  // path too. An error from close counts as a failed write.
  const int closed = ::close(fd);
  if (!written) return std::unexpected(written.error().text);
  if (closed != 0) return std::unexpected(platform::IoError::from_errno(errno, path->native()).text);
  return {};
}

void remove_recovery_state() {
  // A missing file or a failed unlink is ignored.
  if (auto path = recovery_state_path()) ::unlink(path->c_str());
}

// ---- addresses and events ----

json::Value progress_payload(std::string_view phase, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  // An unknown total is sent as null, which is not the same as 0.
  return json::Value::object(
      {{"phase", phase}, {"downloadedBytes", downloaded}, {"totalBytes", total ? json::Value(*total) : json::Value()}});
}

// `base` must come without a trailing slash, since one is added here; update_base strips them.
std::string channel_manifest_address(std::string_view base, settings::UpdateChannel channel) {
  return fmt::format("{}/plexo/{}/manifest.json", base, settings::channel_name(channel));
}

std::expected<std::string, std::string> release_manifest_address(std::string_view channel_address,
                                                                 std::string_view version) {
  if (!channel_address.ends_with(kManifestSuffix)) return std::unexpected("invalid configured update manifest URL");
  channel_address.remove_suffix(kManifestSuffix.size());
  return fmt::format("{}/versions/{}/manifest.json", channel_address, version);
}

// Runs the task on a new thread and waits for it, so the calling thread is blocked until the end.
// The join is also what makes capturing the locals by reference valid.
std::expected<void, std::string> run_on_worker(std::function<void()> task) {
  std::string failure;
  bool failed = false;
  try {
    std::thread worker([&] {
      // An exception that leaves a thread's function ends the whole process, so it is caught in
      // here and carried out as text.
      try {
        task();
      } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
      } catch (...) {
        failed = true;
        failure = "the task ended with an unknown exception";
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    // Reached when the thread could not be started, in which case the task has not run.
    return std::unexpected(std::string(e.what()));
  }
  // Read without a lock, because the join orders the worker's writes before this line.
  if (failed) return std::unexpected(failure);
  return {};
}

// ---- the application's environment ----

std::string update_base() {
  // An unset or empty variable falls through to the built-in host. Trailing slashes are removed
  // before the scheme is tested, and an address that is not https is logged and passed over
  // instead of ending in an error.
  if (const char* value = std::getenv(std::string(kUpdateBaseVariable).c_str()); value && *value) {
    std::string base(value);
    while (base.ends_with('/')) base.pop_back();
    auto parsed = protocol::parse_url(base);
    if (parsed && parsed->scheme() == "https") return base;
    platform::log_event(LogLevel::Warn, kUpdatesLogTarget, "ignoring an update base that is not an https address",
                        {{"base", base}});
  }
  return "https://" + std::string(update_manifest_host());
}

// Leaves record_status and run_blocking unset. SelfUpdate's constructor fills in the second, and
// the first is tested before each use.
SelfUpdateEnvironment application_environment(std::function<void(const json::Value&)> emit) {
  SelfUpdateEnvironment env;
  env.running_version = std::string(kVersion);
  env.update_base = update_base();
  if (auto key = update_orchestrator::minisign::PublicKey::from_base64_file(update_public_key_base64()); key) {
    env.updater.public_key = *key;
  } else {
    // An all-zero key verifies nothing: every download then fails its signature check.
    platform::log_event(LogLevel::Error, kUpdatesLogTarget, "the update public key of this build does not read",
                        {{"error", key.error()}});
  }
#if defined(__aarch64__)
  env.updater.platform = "linux-aarch64";
#else
  env.updater.platform = "linux-x86_64";
#endif
  env.updater.user_agent = fmt::format("scrivanta-plexo/{}", kVersion);
  if (const char* ca = std::getenv(std::string(kUpdateCaVariable).c_str()); ca && *ca) env.updater.ca_file = ca;
  env.emit = std::move(emit);
  // Answers with an error until the owner sets another function, so install and rollback end at
  // this step, before the installer runs.
  env.prepare_daemon = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string(
        "Plexo couldn't safely coordinate with its running background service: no coordination is available. Try "
        "again; if this persists, restart your computer."));
  };
  env.restart_unit = []() -> std::expected<void, std::string> {
    // The qualified name picks the free function of this namespace.
    if (auto restarted = plexo_ui::restart_unit(); !restarted) return std::unexpected(restarted.error().display());
    return {};
  };
  // The process's own supervision lock, so that installing and supervising the daemon exclude each
  // other.
  env.supervision_lock = &daemon_supervision_lock();
  return env;
}

// ---- the work ----

SelfUpdate::SelfUpdate(SelfUpdateEnvironment environment, std::shared_ptr<PendingAppUpdate> pending)
    : env_(std::move(environment)), pending_(pending ? std::move(pending) : std::make_shared<PendingAppUpdate>()) {
  // The default starts a thread and waits for it. A replacement must also finish the task before
  // it returns, because install and rollback pass lambdas that refer to their locals.
  if (!env_.run_blocking) env_.run_blocking = run_on_worker;
  // Overwrites whatever the updater's settings held, so the version compared with a release is the
  // one the recovery record names.
  env_.updater.current_version = env_.running_version;
}

namespace {
std::expected<std::string, std::string> checked_address(std::string address) {
  auto parsed = protocol::parse_url(address);
  // Returns the address unchanged; it only has to parse and carry a scheme.
  if (!parsed || !parsed->has_scheme()) return std::unexpected(fmt::format("invalid update manifest URL: {}", address));
  return address;
}
}  // namespace

std::expected<updater::Updater, std::string> SelfUpdate::channel_updater() const {
  // Loaded anew each time, so a change of channel takes effect at the next check.
  auto saved = settings::load();
  if (!saved) return std::unexpected(saved.error().display());
  auto address = checked_address(channel_manifest_address(env_.update_base, saved->channel));
  if (!address) return std::unexpected(address.error());
  return updater::Updater::build(env_.updater, {*address});
}

// Uses the channel's address with the version's folder added, and accepts a release only if its
// version text equals the wanted one. Ordering plays no part, which is what lets a rollback find
// an older release.
std::expected<updater::Updater, std::string> SelfUpdate::version_updater(std::string_view version) const {
  auto saved = settings::load();
  if (!saved) return std::unexpected(saved.error().display());
  auto release = release_manifest_address(channel_manifest_address(env_.update_base, saved->channel), version);
  if (!release) return std::unexpected(release.error());
  auto address = checked_address(*release);
  if (!address) return std::unexpected(address.error());
  // The predicate owns a copy of the version, since `version` is only a view and the updater can
  // outlive what it points to.
  return updater::Updater::build(
      env_.updater, {*address},
      [wanted = std::string(version)](const protocol::SemVersion&, std::string_view text) { return text == wanted; });
}

void SelfUpdate::emit(std::string_view phase, std::uint64_t downloaded, std::optional<std::uint64_t> total) const {
  if (env_.emit) env_.emit(progress_payload(phase, downloaded, total));
}

std::expected<std::string, std::string> SelfUpdate::download(const updater::Updater& updater,
                                                             const updater::FoundUpdate& update) const {
  emit("downloading", 0, std::nullopt);
  std::uint64_t received = 0;
  return updater.download(update, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    // The callback gets the size of one chunk, while the event carries the running sum: chunks of
    // 100 and 50 report 100 and then 150.
    received = saturating_add(received, chunk);
    emit("downloading", received, total);
  });
}

// A failed restart is logged and goes no further, so it does not change the result of the install
// around it. Takes no lock, for use by code that already holds it.
void SelfUpdate::restart_unit_logged(std::string_view warning) const {
  if (!env_.restart_unit) return;
  if (auto restarted = env_.restart_unit(); !restarted) {
    platform::log_event(LogLevel::Warn, kUpdatesLogTarget, warning, {{"error", restarted.error()}});
  }
}

// For callers that do not hold the supervision lock. std::mutex is not recursive, so calling this
// from inside a locked section would hang or worse.
void SelfUpdate::restart_unit_locked(std::string_view warning) const {
  // Starts without a mutex and stays so when the environment names none.
  std::unique_lock<std::mutex> lock;
  if (env_.supervision_lock) lock = std::unique_lock(*env_.supervision_lock);
  restart_unit_logged(warning);
}

// An error leaves the slot as it was, an answer of "current" empties it, and a find replaces its
// content.
std::expected<json::Value, std::string> SelfUpdate::check() {
  auto updater = channel_updater();
  if (!updater) return std::unexpected(updater.error());
  auto found = updater->check();
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    put_pending(*pending_, std::nullopt);
    return json::Value::object({{"kind", "current"}});
  }
  const auto& update = **found;
  // Built before the move below, because `update` refers into `found`.
  json::Value answer = json::Value::object({{"kind", "available"},
                                            {"version", update.version},
                                            {"notes", update.notes ? json::Value(*update.notes) : json::Value()},
                                            {"critical", update.critical()}});
  put_pending(*pending_, std::move(*found));
  return answer;
}

std::expected<void, std::string> SelfUpdate::install(bool firmware_update_in_flight) {
  if (firmware_update_in_flight) {
    return std::unexpected("A firmware update is in progress. Wait for it to finish before updating Plexo.");
  }
  // Taking the update out, and not just looking at it, makes a second install at the same time
  // find an empty slot.
  auto taken = take_pending(*pending_);
  if (!taken) return std::unexpected("no pending update to install");
  const updater::FoundUpdate update = std::move(*taken);

  // The update was found by an updater with these settings; the transfer needs nothing else.
  emit("downloading", 0, std::nullopt);
  std::uint64_t received = 0;
  auto bytes =
      updater::download_release(env_.updater, update, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        received = saturating_add(received, chunk);
        emit("downloading", received, total);
      });
  if (!bytes) {
    // Put back so that the user can retry without a new check. Failures further down do not do
    // this, and a new check is then needed.
    put_pending(*pending_, update);
    return std::unexpected(fmt::format("couldn't download the Plexo update: {}", bytes.error()));
  }
  const std::uint64_t n = bytes->size();
  emit("verifying", n, n);
  emit("preparing", n, n);

  // Written before the installer runs, so the new version finds it at its first start. `attempted`
  // is false, which leaves the one rollback open.
  if (auto written = write_recovery_state({env_.running_version, update.version, false}); !written) {
    return std::unexpected(written.error());
  }
  if (env_.prepare_daemon) {
    if (auto prepared = env_.prepare_daemon(); !prepared) {
      // Nothing has been installed yet, so the record would describe an update that never
      // happened.
      remove_recovery_state();
      return std::unexpected(prepared.error());
    }
  }

  // From here on the service may be stopped: every way out restarts its unit.
  std::expected<void, std::string> outcome;
  auto task = env_.run_blocking([&] {
    // Held from the install to the restart of the unit, so supervision cannot act on a
    // half-replaced program. The task takes it itself, because a mutex must be unlocked by the
    // thread that locked it.
    std::unique_lock<std::mutex> lock;
    if (env_.supervision_lock) lock = std::unique_lock(*env_.supervision_lock);
    emit("installing", n, n);
    auto installed = updater::install_release(env_.updater, update, *bytes);
    if (installed) {
      // The recovery record stays on this path: the version it leads to starts at the relaunch and
      // has yet to prove itself.
      if (env_.record_status) env_.record_status("installed-awaiting-relaunch", std::nullopt);
      // Devices keep working until the user restarts the application into the new version.
      restart_unit_logged("failed to restart daemon after a successful update install");
      outcome = {};
      return;
    }
    restart_unit_logged("failed to restart daemon after a failed update install");
    if (env_.record_status) env_.record_status("install-failed", installed.error());
    remove_recovery_state();
    outcome = std::unexpected(installed.error());
  });
  // The task did not run, or ended with an exception. In both cases its lock has been released, so
  // the restart can take it again.
  if (!task) {
    restart_unit_locked("failed to restart daemon after the update installer task failed");
    remove_recovery_state();
    return std::unexpected(fmt::format("couldn't run the Plexo installer: {}", task.error()));
  }
  return outcome;
}

// Undoes the update that led to the running version. Failures up to the daemon's preparation leave
// `attempted` false, so the call can be repeated; after that, the record allows no second try.
std::expected<void, std::string> SelfUpdate::rollback() {
  auto record = read_recovery_state();
  if (!record) return std::unexpected("no app update to roll back");
  // A record for another version says nothing about how this one came to be installed.
  if (record->to_version != env_.running_version) {
    return std::unexpected("rollback state does not match this Plexo version");
  }
  if (record->attempted) {
    return std::unexpected("automatic rollback was already attempted; reinstall Plexo from the signed download");
  }
  // Noted before the release is looked up, so the status shows that a rollback was triggered even
  // if no release is found.
  if (env_.record_status) {
    env_.record_status("app-rollback-triggered",
                       fmt::format("reverting {} -> {} (no compatible daemon handshake within the recovery fuse)",
                                   record->to_version, record->from_version));
  }
  // The record alone decides which version is fetched, while the channel comes from the saved
  // settings.
  auto updater = version_updater(record->from_version);
  if (!updater) return std::unexpected(updater.error());
  auto found = updater->check();
  if (!found) return std::unexpected(fmt::format("couldn't check the signed rollback manifest: {}", found.error()));
  if (!*found) return std::unexpected("the signed rollback release is unavailable");
  const updater::FoundUpdate release = std::move(**found);
  auto bytes = download(*updater, release);
  if (!bytes) return std::unexpected(fmt::format("couldn't download the signed rollback release: {}", bytes.error()));
  const std::uint64_t n = bytes->size();

  if (env_.prepare_daemon) {
    if (auto prepared = env_.prepare_daemon(); !prepared) return std::unexpected(prepared.error());
  }
  // From here on the service may be stopped: every way out restarts its unit.
  record->attempted = true;
  // The mark goes to disk before the installer starts, so a crash halfway through cannot lead to
  // an endless series of rollbacks.
  if (auto written = write_recovery_state(*record); !written) {
    restart_unit_locked("failed to restart daemon after the rollback record could not be written");
    return std::unexpected(written.error());
  }
  emit("installing", n, n);
  // A default-built expected means success, so `task` must be looked at first: a task that never
  // ran would otherwise pass for an install.
  std::expected<void, std::string> installed;
  auto task = env_.run_blocking([&] {
    std::unique_lock<std::mutex> lock;
    if (env_.supervision_lock) lock = std::unique_lock(*env_.supervision_lock);
    installed = updater->install(release, *bytes);
    if (installed) restart_unit_logged("failed to restart daemon after the rollback install");
  });
  if (!task) {
    restart_unit_locked("failed to restart daemon after the rollback installer task failed");
    return std::unexpected(fmt::format("rollback installer task failed: {}", task.error()));
  }
  // The restart after a failed install runs as a task of its own, once the first has released the
  // lock, since restart_unit_locked takes it again. Its result is ignored in favour of the
  // install's error.
  if (!installed) {
    (void)env_.run_blocking([&] { restart_unit_locked("failed to restart daemon after rollback installer failure"); });
    return std::unexpected(fmt::format("couldn't install the signed rollback release: {}", installed.error()));
  }
  // The record stays on disk, but it is no longer current once the old version runs, because its
  // target is then not the running version.
  return {};
}

json::Value current_recovery_state(std::string_view running_version) {
  auto record = read_recovery_state();
  // A record left over from another version is answered as null, the same as no record at all.
  if (!record || !recovery_state_is_current(*record, running_version)) return nullptr;
  return to_json(*record);
}

json::Value SelfUpdate::recovery_state() const { return current_recovery_state(env_.running_version); }

// Also gives up the way back: with the record gone, rollback answers that there is nothing to roll
// back.
void SelfUpdate::confirm_healthy() const { remove_recovery_state(); }

// Each body shares ownership of `updates` and does its work within the call, so the reply comes
// after the check, install or rollback has ended.
void register_self_update_commands(CommandHandler& handler, std::shared_ptr<SelfUpdate> updates) {
  handler.set_body("check_app_update", CommandKind::asynchronous,
                   [updates](const CommandArgs&, CommandReply reply) { reply(updates->check()); });
  handler.set_body("install_app_update", CommandKind::asynchronous,
                   [updates](const CommandArgs& args, CommandReply reply) {
                     auto in_flight = args.boolean("firmwareUpdateInFlight");
                     // A flag that cannot be read is answered as an error before install is
                     // called, so the pending update stays in its slot.
                     if (!in_flight) return reply(std::unexpected(in_flight.error()));
                     auto done = updates->install(*in_flight);
                     if (!done) return reply(std::unexpected(done.error()));
                     reply(json::Value(nullptr));
                   });
  handler.set_body("rollback_app_update", CommandKind::asynchronous, [updates](const CommandArgs&, CommandReply reply) {
    auto done = updates->rollback();
    if (!done) return reply(std::unexpected(done.error()));
    reply(json::Value(nullptr));
  });
  // Registered as immediate, unlike the other three: it does no more than remove one file.
  handler.set_body("confirm_app_update_healthy", CommandKind::immediate,
                   [updates](const CommandArgs&, CommandReply reply) {
                     updates->confirm_healthy();
                     reply(json::Value(nullptr));
                   });
}

}  // namespace scrivanta::plexo_ui
