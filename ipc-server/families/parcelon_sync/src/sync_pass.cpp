/*
 * Runs one sync pass over the user's settings and the keyboards' folders, and decides which feed
 * events call for one. run_pass admits a single pass at a time through the syncing flag and
 * repeats the body when the account changed meanwhile. The body ties itself to the session
 * generation it read at the start, loads the stored state, sends the scopes one after another
 * through sync_scope and folds their outcomes into the shared status. status_lock guards that
 * status, while sync_lock guards the stored state; neither is held while a scope is being synced
 * from here.
 */
#include "scrivanta/ipc_server/parcelon_sync/sync_pass.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "scrivanta/ipc_server/parcelon_sync/state_file.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_scope.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace {

namespace ds = platform::device_storage;
namespace ts = parcelon_client::token_store;

struct ScopeEntry {
  SyncTarget target;
  std::string label;
};

void debug(std::string_view message) { platform::log_event(platform::LogLevel::Debug, kTarget, message, {}); }

// Whether the folder holds one of the documents a keyboard's scope syncs.
bool holds_keyboard_documents(const std::filesystem::path& root, const std::string& folder) {
  // The path helpers may return none for a folder, and a failed existence check counts as absent,
  // so neither stops the search through the remaining documents.
  for (auto path :
       {ds::keymap_path(root, folder), ds::slot_profiles_path(root, folder), ds::layer_rules_path(root, folder)}) {
    std::error_code error;
    if (path && std::filesystem::exists(*path, error)) return true;
  }
  return false;
}

}  // namespace

// Only keyboards have device scopes: a folder counts when its attached device is a Korrin, or,
// with nothing of it attached, when it holds a keyboard's documents. Drafting devices keep
// folders too (and may keep a keymap there), and claiming those as keyboards would register them
// wrongly with the account.
asio::awaitable<bool> is_keyboard_folder(device_driver::DeviceManager* manager, std::filesystem::path config_root,
                                         std::string folder) {
  if (manager) {
    const auto devices = co_await manager->list_devices();
    for (const auto& snapshot : devices) {
      if (ds::device_dir_name(snapshot.device_id) != folder) continue;
      // An attached device settles the question alone: a drafting device's folder is refused even
      // when it holds a keymap. The documents are consulted just when no attached device maps to
      // the folder, or when there is no manager.
      co_return snapshot.family == device_driver::DeviceFamily::korrin;
    }
  }
  co_return holds_keyboard_documents(config_root, folder);
}

namespace {

asio::awaitable<std::vector<ScopeEntry>> scope_entries(SyncServiceHandle service,
                                                       const parcelon_client::CapabilitySet& methods) {
  std::vector<ScopeEntry> entries;
  // Both methods are required, since a scope has to read the account's copy and write back to it;
  // a server with just one of them gets no user scope.
  if (methods.contains("user_settings.get") && methods.contains("user_settings.patch")) {
    entries.push_back({SyncTarget::user(), "user settings"});
  } else {
    debug("parcelon.sync: user_settings.* not advertised by server — skipping user scope");
  }
  if (methods.contains("devices.claim") && methods.contains("devices.settings.patch")) {
    auto folders = ds::list_device_dirs(service->dirs().config);
    if (folders) {
      for (std::string& folder : *folders) {
        const bool keyboard =
            co_await is_keyboard_folder(service->context()->devices.manager.get(), service->dirs().config, folder);
        if (!keyboard) {
          platform::log_event(platform::LogLevel::Debug, kTarget, "parcelon.sync: not a keyboard's folder — skipped",
                              {{"serial", folder}});
          continue;
        }
        // The label copies the folder's name before the next line moves it away.
        std::string label = "device " + folder;
        entries.push_back({SyncTarget::device(std::move(folder)), std::move(label)});
      }
    }
  } else {
    debug("parcelon.sync: devices.claim/settings.patch not advertised by server — device scope parked");
  }
  co_return entries;
}

// The new conflicts take the place of their target's open one, keeping its resolution under way
// and, when they are the same conflict, what the user last saw of it.
void fold_conflicts(std::vector<ConflictRecord>& conflicts, const std::vector<SyncTarget>& clean,
                    std::vector<ConflictRecord> found) {
  // A target that is neither clean nor newly found, such as one whose scope failed, keeps its open
  // conflict. With conflicts open for A, B and C, clean holding A and found holding B, A goes, B
  // is replaced and C stays.
  std::erase_if(conflicts, [&](const ConflictRecord& c) { return std::ranges::find(clean, c.target) != clean.end(); });
  for (ConflictRecord& record : found) {
    auto open = std::ranges::find_if(conflicts, [&](const ConflictRecord& c) { return c.target == record.target; });
    if (open == conflicts.end()) {
      conflicts.push_back(std::move(record));
      continue;
    }
    // The resolving mark is carried over even to a different conflict on the same target, but the
    // error and the changed-again mark belong to one conflict and survive only under the same id.
    record.reported.resolving = open->reported.resolving;
    if (record.id == open->id) {
      record.reported.resolve_error = open->reported.resolve_error;
      record.reported.changed_again = open->reported.changed_again;
    }
    *open = std::move(record);
  }
}

// One round over the scopes. The generation is read once, before the first suspension, and later
// steps compare against it to notice a sign-out or a change of account.
asio::awaitable<void> pass_body(SyncServiceHandle service) {
  const std::optional<std::uint64_t> generation = service->client().token_store().current_generation();
  {
    auto guard = co_await service->sync_lock().lock();
    // A new generation means the stored bases belong to another session, so they are cleared
    // before the state is loaded below. Under sync_lock the removal can't fall in the middle of
    // apply_sections, which saves the file under the same lock.
    if (generation != service->last_generation()) {
      service->last_generation() = generation;
      co_await clear_sync_state(service);
    }
  }

  auto methods = co_await parcelon_client::capabilities::fetch_capabilities(service->client());
  if (!methods) {
    auto guard = co_await service->status_lock().lock();
    // Without the method list no scope can be chosen, so the pass ends here; open conflicts and
    // last_synced_at stay as they were.
    service->status().last_error = "capabilities probe: " + methods.error().display();
    co_return;
  }

  // One state serves the whole round. Scopes change it by reference and save the whole file, so a
  // later scope's save also carries the bases set by earlier ones, and scopes must not run side by
  // side.
  SyncStateFile state = load_sync_state(service->dirs().config);
  const std::vector<ScopeEntry> entries = co_await scope_entries(service, *methods);

  std::vector<std::string> errors;
  std::vector<ConflictRecord> found;
  std::vector<SyncTarget> clean;
  for (const ScopeEntry& entry : entries) {
    auto scope = sync_scope(service, entry.target, generation, state);
    // Binds the scope to the generation read at the start, which is what the session checks inside
    // it are measured against.
    ScopeOutcome outcome = co_await ts::in_session_scope(generation, std::move(scope));
    if (std::holds_alternative<scope_outcome::Synced>(outcome)) {
      clean.push_back(entry.target);
    } else if (auto* conflict = std::get_if<scope_outcome::Conflict>(&outcome)) {
      found.push_back(std::move(conflict->record));
    } else {
      // A failed scope adds its labelled error and the loop goes on, so one bad folder doesn't
      // hold back the others.
      errors.push_back(entry.label + ": " + std::get<scope_outcome::Failed>(outcome).text);
    }
  }

  // Conflicts seen under a session that ended meanwhile belong to nobody now.
  if (service->client().token_store().current_generation() != generation) found.clear();

  auto guard = co_await service->status_lock().lock();
  StatusRecord& status = service->status();
  fold_conflicts(status.conflicts, clean, std::move(found));
  if (!errors.empty()) {
    std::string joined;
    // Two failures become one line, such as "user settings: X; device k1: Y"; the separator is
    // added from the second error on.
    for (const std::string& error : errors) joined += (joined.empty() ? "" : "; ") + error;
    status.last_error = std::move(joined);
  } else {
    status.last_error.reset();
    // Moves forward just when no scope failed. A conflict is not an error here, so a round that
    // ends with conflicts still counts as synced.
    status.last_synced_at = ds::iso8601_from_millis(platform::time::now_unix_ms());
  }
}

}  // namespace

asio::awaitable<void> run_pass(SyncServiceHandle service, bool remote_changed) {
  auto checked = co_await check_signed_in(service);
  if (!checked) {
    // An unreadable credential differs from being signed out: it is stored as last_error and
    // published, whereas a signed-out service skips the pass quietly.
    platform::log_event(platform::LogLevel::Warn, kTarget,
                        "parcelon.sync: the stored credential couldn't be read — skipping pass",
                        {{"error", checked.error().display()}});
    {
      auto guard = co_await service->status_lock().lock();
      service->status().last_error = "the stored Parcelon credential couldn't be read: " + checked.error().display();
    }
    co_await publish_status(service);
    co_return;
  }
  if (!*checked) {
    debug("parcelon.sync: signed out — skipping pass");
    co_return;
  }
  {
    auto guard = co_await service->status_lock().lock();
    StatusRecord& status = service->status();
    // The flag is tested and set under one hold of the lock, so two callers can't both start a
    // pass. A remote change asks for a rerun because the running pass may already have pulled the
    // older copy; a plain request is satisfied by the pass under way.
    if (status.syncing) {
      if (remote_changed) {
        debug("parcelon.sync: the account changed during a pass — another follows it");
        status.rerun_requested = true;
      } else {
        debug("parcelon.sync: pass already running — absorbing request");
      }
      co_return;
    }
    status.syncing = true;
  }
  co_await publish_status(service);

  // syncing stays set from one body to its follow-up, so nothing is published between them.
  for (;;) {
    co_await pass_body(service);
    auto guard = co_await service->status_lock().lock();
    // Reads and clears the request in one step. Because syncing is cleared under the same lock, a
    // late caller either sets the flag before this line and gets its rerun, or finds syncing false
    // and starts its own pass.
    if (!std::exchange(service->status().rerun_requested, false)) {
      service->status().syncing = false;
      break;
    }
    // check_signed_in takes status_lock itself, so the lock must be released first.
    guard.unlock();
    auto again = co_await check_signed_in(service);
    // The user may have signed out during the body; the rerun goes ahead only with a credential
    // that could be read and is present.
    if (again && *again) continue;
    auto relock = co_await service->status_lock().lock();
    service->status().syncing = false;
    break;
  }
  // Both breaks release their guard on leaving the loop, which publish_status relies on since it
  // takes the same lock.
  co_await publish_status(service);
}

bool is_settings_change(const subscription::FeedEvent& item) {
  if (const auto* status = std::get_if<subscription::FeedStatus>(&item)) {
    // A feed that has just gone live counts as a change, because events sent while it was down
    // were not seen.
    return status->state == subscription::FeedState::live;
  }
  const auto& notification = std::get<subscription::FeedNotification>(item);
  auto parsed = json::parse(notification.event_json);
  // Text that is not JSON, or not an object, is no settings change rather than an error.
  if (!parsed || !parsed->is_object()) return false;
  const std::string* type = (*parsed)["type"].as_string();
  if (type == nullptr || *type != "user_settings.changed") return false;
  const json::Value* udid = parsed->as_object()->find("udid");
  if (udid == nullptr) return true;
  const std::string* text = udid->as_string();
  // A missing, non-string or empty udid means a change to account-wide settings. So
  // {"type":"user_settings.changed","udid":""} gives true, and the same event with "udid":"k1"
  // gives false.
  return text == nullptr || text->empty();
}

}  // namespace scrivanta::ipc_server::parcelon_sync
