#pragma once
// The preferences service: the user's preferences as the state document preferences.*, kept in
// step with preferences.json, which the desktop application writes too. Every change is a
// read-modify-write of the file under its sibling lock, so an edit the other program made in
// between survives; the result is published when it differs from the document.
//
//   auto service = PreferencesService::create(loaded, file_persister(dirs));
//   auto done = co_await submit_update(service, patch_update(patch));   // one at a time, in order
//   done->snapshot->version, done->snapshot->value, done->changed
//
// Updates queue on one lock in arrival order and hold it for the whole file work, which runs on
// the blocking pool; readers copy the current snapshot and never wait for an update.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/preferences.hpp"
#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/preferences_store.hpp"

namespace scrivanta::ipc_server::preferences {

namespace asio = boost::asio;

using api::Preferences;
using api::TelemetryConsent;
using PreferencesDoc = state_doc::StateDoc<Preferences>;
using PreferencesSnapshot = PreferencesDoc::Snapshot;

// A change given the preferences as read from the file: the new preferences, or none when it has
// nothing to change.
using PreferencesUpdate = platform::preferences::PreferencesChange;

// Always none: re-reads the file (and rewrites one out of normal form) without changing anything.
PreferencesUpdate noop_update();
// A compare-and-set of the consent: records `next` only while the file holds `expected` (both
// absent, or both present and equal); otherwise none, since the file changed meanwhile.
PreferencesUpdate telemetry_update(TelemetryConsent next, std::optional<TelemetryConsent> expected);
// The file's preferences with the patch applied.
PreferencesUpdate patch_update(api::PreferencesPatch patch);

// Applies a change to the stored preferences. Blocking; called on the blocking pool.
class PreferencesPersister {
 public:
  virtual ~PreferencesPersister() = default;
  // The preferences now on disk (or that would be, in normal form) and whether the change asked
  // for anything; or the failure's text, with the file as it was.
  virtual std::expected<platform::preferences::PreferencesUpdated, std::string> update(
      const PreferencesUpdate& change) = 0;
};

// preferences.json in the configuration folder of `dirs`, through the platform's preferences store.
std::shared_ptr<PreferencesPersister> file_persister(platform::ServiceDirs dirs);

class PreferencesService {
 public:
  // The state document at version 1 with the loaded preferences in normal form.
  static std::shared_ptr<PreferencesService> create(Preferences loaded,
                                                    std::shared_ptr<PreferencesPersister> persister);

  const std::shared_ptr<PreferencesDoc>& state() const { return state_; }
  const std::shared_ptr<PreferencesPersister>& persister() const { return persister_; }

 private:
  PreferencesService(Preferences loaded, std::shared_ptr<PreferencesPersister> persister);
  std::shared_ptr<PreferencesDoc> state_;
  std::shared_ptr<PreferencesPersister> persister_;
};

struct UpdateOutcome {
  PreferencesSnapshot snapshot;  // current after the update
  bool changed = false;          // the persister's flag: the change asked for something
};

// Runs one update as a task of its own (an abandoned caller does not stop it): under the update
// lock, the persister on the blocking pool, then the result published when it differs from the
// document (one version higher, one broadcast). A persister failure leaves the document as it was
// and is the result; a task that ends without an answer is "preferences write task failed: <why>".
asio::awaitable<std::expected<UpdateOutcome, std::string>> submit_update(std::shared_ptr<PreferencesService> service,
                                                                         PreferencesUpdate update);

// The consent of the preferences re-read from the file (none while the user has not decided).
asio::awaitable<std::expected<std::optional<TelemetryConsent>, std::string>> refresh_telemetry_consent(
    std::shared_ptr<PreferencesService> service);

}  // namespace scrivanta::ipc_server::preferences
