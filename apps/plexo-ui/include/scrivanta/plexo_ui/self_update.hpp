#pragma once
// The application updating itself on its update channel: the check that keeps the release it
// found, the install that downloads and verifies it, records the version it leaves, asks the
// service to stop safely and replaces the AppImage under the supervision lock, the rollback to
// the previous signed release, and the recovery record app-update-recovery.json that the next
// version uses to decide whether to roll back.
//
// The service is never left stopped by this work: once it agreed to stop, the installer task
// restarts its unit before it returns, whether the install succeeded or not, and so does every
// later failure (the relaunched application then talks to the new service).
//
//   SelfUpdate updates(environment);
//   auto answer = updates.check();          // {"kind":"current"} or {"kind":"available",...}
//   auto done = updates.install(false);     // firmwareUpdateInFlight

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/plexo_ui/app_updater.hpp"
#include "scrivanta/plexo_ui/managed_state.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/update_orchestrator/update_settings.hpp"

namespace scrivanta::plexo_ui {

class CommandHandler;

inline constexpr std::string_view kRecoveryFileName = "app-update-recovery.json";
inline constexpr std::string_view kProgressEvent = "app-update-progress";
inline constexpr std::string_view kUpdatesLogTarget = "plexo_ui_lib::updates";

// The slot of the found update (managed state of the application): what a check puts, an install
// takes.
void put_pending(PendingAppUpdate& slot, std::optional<updater::FoundUpdate> update);
std::optional<updater::FoundUpdate> take_pending(PendingAppUpdate& slot);
bool holds_pending(PendingAppUpdate& slot);

struct AppUpdateRecoveryState {
  std::string from_version;
  std::string to_version;
  bool attempted = false;
  friend bool operator==(const AppUpdateRecoveryState&, const AppUpdateRecoveryState&) = default;
};

// {"fromVersion", "toVersion", "attempted"}: pretty, two-space indent, no final line break.
std::string recovery_state_text(const AppUpdateRecoveryState& state);
// All three members required, unknown ones ignored.
std::optional<AppUpdateRecoveryState> parse_recovery_state(std::string_view text);
// Current for the running version: it installed this version and came from another.
bool recovery_state_is_current(const AppUpdateRecoveryState& state, std::string_view running_version);
protocol::json::Value to_json(const AppUpdateRecoveryState& state);

// The record's path in the settings root, or the folder resolver's text.
std::expected<std::filesystem::path, std::string> recovery_state_path();
std::optional<AppUpdateRecoveryState> read_recovery_state();
// The answer of app_update_recovery_state: the record when it is current for `running_version`,
// else null (no record, an unreadable one, or one of another version).
protocol::json::Value current_recovery_state(std::string_view running_version);
// Creates the settings root when missing and writes the file in place.
std::expected<void, std::string> write_recovery_state(const AppUpdateRecoveryState& state);
void remove_recovery_state();

// {"phase", "downloadedBytes", "totalBytes"}.
protocol::json::Value progress_payload(std::string_view phase, std::uint64_t downloaded,
                                       std::optional<std::uint64_t> total);

// "<base>/plexo/<channel>/manifest.json".
std::string channel_manifest_address(std::string_view base, update_orchestrator::settings::UpdateChannel channel);
// The channel address with "/manifest.json" replaced by "/versions/<version>/manifest.json".
std::expected<std::string, std::string> release_manifest_address(std::string_view channel_address,
                                                                 std::string_view version);

// What the self-update works with; the application fills it from its configuration and its
// neighbours, tests with their own stand-ins.
struct SelfUpdateEnvironment {
  std::string running_version;
  // The update server base: an absolute https address without a trailing slash.
  std::string update_base;
  // The updater's settings (public key, trust anchors, the installation to replace).
  updater::UpdaterConfig updater;
  // Sends one app-update-progress payload to every window; a failure is ignored.
  std::function<void(const protocol::json::Value&)> emit;
  // Asks the service to prepare for the update: nothing when the work may go on, else the text
  // for the user.
  std::function<std::expected<void, std::string>()> prepare_daemon;
  // Records a lifecycle phase of the update operation (detail optional).
  std::function<void(std::string_view phase, std::optional<std::string> detail)> record_status;
  // Restarts the service's unit.
  std::function<std::expected<void, std::string>()> restart_unit;
  // The lock the service supervision also takes.
  std::mutex* supervision_lock = nullptr;
  // Runs a blocking task and waits for it; a task that throws gives its text as the error.
  std::function<std::expected<void, std::string>(std::function<void()>)> run_blocking;
};

// The variables a test of the whole application points the updates at its own release server with:
// the update base (an https address; the build's own otherwise) and a file of trust anchors (the
// system store otherwise). Releases are still checked against the build's public key.
inline constexpr std::string_view kUpdateBaseVariable = "SCRIVANTA_PLEXO_UPDATE_BASE";
inline constexpr std::string_view kUpdateCaVariable = "SCRIVANTA_PLEXO_UPDATE_CA_FILE";

// "https://<update manifest host>", or the variable's https address.
std::string update_base();
// The application's own environment: the build's version, base and public key, the service unit's
// restart and the supervision lock. `emit` sends a payload to the windows; the service preparation
// and the lifecycle record are the lifecycle coordination's, left for the caller to fill (without a
// preparation an install is refused: the service is never replaced without being asked).
SelfUpdateEnvironment application_environment(std::function<void(const protocol::json::Value&)> emit);

// Runs `task` on a thread of its own and waits; its exception's text as the error.
std::expected<void, std::string> run_on_worker(std::function<void()> task);

class SelfUpdate {
 public:
  SelfUpdate(SelfUpdateEnvironment environment, std::shared_ptr<PendingAppUpdate> pending);

  // The updater of the saved channel, accepting only newer releases.
  std::expected<updater::Updater, std::string> channel_updater() const;
  // The updater of one version's release manifest, accepting exactly that version.
  std::expected<updater::Updater, std::string> version_updater(std::string_view version) const;

  std::expected<protocol::json::Value, std::string> check();
  std::expected<void, std::string> install(bool firmware_update_in_flight);
  std::expected<void, std::string> rollback();
  // The current record as JSON, or null.
  protocol::json::Value recovery_state() const;
  void confirm_healthy() const;

  PendingAppUpdate& pending() const { return *pending_; }

 private:
  void emit(std::string_view phase, std::uint64_t downloaded, std::optional<std::uint64_t> total) const;
  std::expected<std::string, std::string> download(const updater::Updater& updater,
                                                   const updater::FoundUpdate& update) const;
  // Under the supervision lock: restarts the unit and logs `warning` when that fails.
  void restart_unit_locked(std::string_view warning) const;
  void restart_unit_logged(std::string_view warning) const;

  SelfUpdateEnvironment env_;
  std::shared_ptr<PendingAppUpdate> pending_;
};

// The five update commands' bodies: check_app_update, install_app_update, rollback_app_update,
// app_update_recovery_state and confirm_app_update_healthy.
void register_self_update_commands(CommandHandler& handler, std::shared_ptr<SelfUpdate> updates);

}  // namespace scrivanta::plexo_ui
