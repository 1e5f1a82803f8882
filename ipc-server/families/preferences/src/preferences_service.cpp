/*
 * Turns a requested change into a file update and a published document version. Changes are plain
 * functions from the preferences on disk to new ones or none, so they are decided on what the file
 * holds at that moment, not on the document. A submitted change runs in a spawned task that takes
 * the document's update lock, calls the persister on the blocking pool and publishes what comes
 * back. Since the lock covers both the write and the publish, document versions follow the order
 * of the file writes.
 */
#include "scrivanta/ipc_server/preferences_service.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::preferences {

namespace {

namespace pp = platform::preferences;

std::string task_failed(std::string_view why) { return "preferences write task failed: " + std::string(why); }

class FilePersister final : public PreferencesPersister {
 public:
  explicit FilePersister(platform::ServiceDirs dirs) : dirs_(std::move(dirs)) {}
  // Flattens the store's error to its display text, which the set method passes on to the client
  // behind its own prefix.
  std::expected<pp::PreferencesUpdated, std::string> update(const PreferencesUpdate& change) override {
    auto updated = pp::update_preferences(dirs_, change);
    if (!updated) return std::unexpected(updated.error().display());
    return std::move(*updated);
  }

 private:
  platform::ServiceDirs dirs_;
};

// The body of one update, a task of its own.
asio::awaitable<std::expected<UpdateOutcome, std::string>> update_worker(std::shared_ptr<PreferencesService> service,
                                                                         PreferencesUpdate update) {
  // Held until the coroutine returns, so through the publish below as well. Released earlier, a
  // later update could publish first and this older result would then replace it.
  runtime::MutexGuard held = co_await service->state()->lock_for_update();
  // Stays empty when the blocking call threw, which keeps a crashed task apart from a failure that
  // the persister returned.
  std::optional<std::expected<pp::PreferencesUpdated, std::string>> done;
  std::string failure;
  // Named, not a temporary argument of the awaited call: GCC 12 mishandles those.
  auto work = [persister = service->persister(), update = std::move(update)] { return persister->update(update); };
  try {
    done.emplace(co_await runtime::spawn_blocking(std::move(work)));
  } catch (const boost::system::system_error& e) {
    // Cancellation is not turned into an answer here: it ends the task, and the join in
    // submit_update reports it.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!done) co_return std::unexpected(task_failed(failure));
  // A failure returned by the persister leaves here, before anything is published.
  SCRIVANTA_CO_TRY(auto updated, std::move(*done));
  // Runs even when the change asked for nothing, because the re-read may have brought in an edit
  // by the other program. With the document at version 4, equal preferences keep it at 4 and
  // differing ones make it 5.
  PreferencesSnapshot now = service->state()->publish(std::move(updated.preferences));
  co_return UpdateOutcome{std::move(now), updated.changed};
}

}  // namespace

PreferencesUpdate noop_update() {
  return [](const Preferences&) -> std::optional<Preferences> { return std::nullopt; };
}

PreferencesUpdate telemetry_update(TelemetryConsent next, std::optional<TelemetryConsent> expected) {
  return [next, expected](const Preferences& on_disk) -> std::optional<Preferences> {
    // Compares optionals: two empty ones are equal, and an empty one differs from any recorded
    // consent, even one with both members off.
    if (on_disk.telemetry != expected) return std::nullopt;
    Preferences out = on_disk;
    out.telemetry = next;
    return out;
  };
}

PreferencesUpdate patch_update(api::PreferencesPatch patch) {
  return [patch = std::move(patch)](const Preferences& on_disk) -> std::optional<Preferences> {
    return api::apply_patch(on_disk, patch);
  };
}

std::shared_ptr<PreferencesPersister> file_persister(platform::ServiceDirs dirs) {
  return std::make_shared<FilePersister>(std::move(dirs));
}

PreferencesService::PreferencesService(Preferences loaded, std::shared_ptr<PreferencesPersister> persister)
    : state_(PreferencesDoc::create(loaded.normalized())), persister_(std::move(persister)) {}

std::shared_ptr<PreferencesService> PreferencesService::create(Preferences loaded,
                                                               std::shared_ptr<PreferencesPersister> persister) {
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<PreferencesService>(new PreferencesService(std::move(loaded), std::move(persister)));
}

asio::awaitable<std::expected<UpdateOutcome, std::string>> submit_update(std::shared_ptr<PreferencesService> service,
                                                                         PreferencesUpdate update) {
  auto executor = co_await asio::this_coro::executor;
  // The worker takes the service and the update by value, so it owns what it needs and can outlive
  // the caller's frame.
  auto worker = update_worker(std::move(service), std::move(update));
  runtime::Task<std::expected<UpdateOutcome, std::string>> task =
      runtime::spawn(executor, std::move(worker), runtime::TaskLocals::Inherited);
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(task_failed(joined.error().message()));
  co_return std::move(*joined);
}

asio::awaitable<std::expected<std::optional<TelemetryConsent>, std::string>> refresh_telemetry_consent(
    std::shared_ptr<PreferencesService> service) {
  // Named, not a temporary argument of the awaited call: GCC 12 mishandles those.
  PreferencesUpdate update = noop_update();
  SCRIVANTA_CO_TRY(auto done, co_await submit_update(std::move(service), std::move(update)));
  co_return done.snapshot->value.telemetry;
}

}  // namespace scrivanta::ipc_server::preferences
