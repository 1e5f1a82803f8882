/*
 * Reads and writes single members of a device's identity.json through document handles obtained by
 * path. An id is first turned into a path, which refuses ids that name no folder. Both saves then
 * run through save_identity_field, which takes the document's gate, loads, merges one member,
 * submits the result, releases the gate and waits for the write's answer. One deadline covers the
 * waits for the gate, the load and the answer. A malformed file is set aside and replaced, while
 * other read failures go back to the caller with nothing written.
 */
#include "scrivanta/ipc_server/keycap_store.hpp"

#include <utility>

#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::keycaps {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace persistence = platform::persistence;
using platform::DeviceStoreError;
using platform::MigrationError;
using platform::PersistenceStatus;

namespace {

PersistenceStatus failed(MigrationError error) {
  return PersistenceStatus(PersistenceStatus::Failed{std::make_shared<const MigrationError>(std::move(error))});
}

// The malformed-JSON failure of a read, or null for any other failure.
const MigrationError* malformed_read(const PersistenceStatus& status) {
  const auto* failure = std::get_if<PersistenceStatus::Failed>(&status.variant());
  // A failure that carries no error object counts as not malformed, so the file is left alone.
  if (!failure || !failure->error) return nullptr;
  // The returned pointer doesn't own the error: it is good only as long as something, such as the
  // status passed in, keeps that error alive.
  return std::holds_alternative<MigrationError::Malformed>(failure->error->variant()) ? failure->error.get() : nullptr;
}

// Keeps the unusable file beside itself and removes it, so that the fresh document written next
// never replaces the only copy of what the user had. File work: on the blocking pool when there is
// one.
asio::awaitable<std::expected<fs::path, platform::IoError>> set_aside(fs::path path, std::string problem) {
  // Path and problem are captured by copy, since the work may run on another thread.
  auto work = [path, problem]() -> std::expected<fs::path, platform::IoError> {
    // An exception becomes an IoError here, so the caller has a single kind of failure to handle,
    // whichever thread did the work.
    try {
      return platform::set_aside_and_rebuild(path, problem, std::nullopt);
    } catch (const std::exception& e) {
      return std::unexpected(platform::IoError::custom(platform::IoErrorKind::Other, e.what()));
    }
  };
  if (runtime::Runtime::current()) co_return co_await runtime::spawn_blocking(std::move(work));
  // With no runtime the file work runs right here and blocks the calling thread until it's done.
  co_return work();
}

std::optional<protocol::KeycapProfile> profile_member(const DeviceIdentityDoc& doc) {
  auto it = doc.find(std::string(kKeycapMember));
  if (it == doc.end()) return std::nullopt;
  auto read = json::from_value<protocol::KeycapProfile>(it->second);
  if (!read) return std::nullopt;  // not a profile: the default, the reading error dropped
  return *read;
}

}  // namespace

IdentityDocuments process_identity_documents() {
  return [](const fs::path& path) { return platform::device_storage::identity_document(path); };
}

std::expected<fs::path, DeviceStoreError> identity_file(const fs::path& config, std::string_view device_id) {
  // The folder name is not the whole id: korrin:K1 is kept under devices/K1.
  auto dir = platform::device_storage::checked_device_dir_name(device_id);
  if (!dir) return std::unexpected(dir.error());
  return platform::device_storage::identity_path(config, *dir);
}

DeviceIdentityDoc build_identity_document(const std::optional<DeviceIdentityDoc>& existing, std::string_view device_id,
                                          std::string_view member, json::Value value) {
  // Works on a copy, so the caller can still compare the result with what was loaded.
  DeviceIdentityDoc doc = existing.value_or(DeviceIdentityDoc{});
  doc["schema_version"] = json::Value(1);
  doc["device_id"] = json::Value(device_id);
  doc[std::string(member)] = std::move(value);
  return doc;
}

asio::awaitable<persistence::SaveResult> save_identity_field(std::shared_ptr<IdentityDocument> document,
                                                             std::string device_id, std::string member,
                                                             json::Value value, std::chrono::nanoseconds budget) {
  const fs::path path = document->path();
  const auto wait = std::chrono::duration_cast<runtime::Clock::duration>(budget);
  // A fixed point in time, not a fresh wait per step: with a budget of 5 s, 2 s spent waiting for
  // the gate leave 3 s for the load and the answer. It's read from the document's own clock, which
  // a test can move.
  const auto deadline = document->clock().now() + wait;

  // Held from before the read until the merged value is queued: another saver of this file reads
  // only once this one's value is the document's newest.
  SCRIVANTA_CO_TRY(auto gate, co_await document->lock_within(deadline, wait));

  // The receipt stands for a write that is still on its way; the unchanged case below needs it.
  auto loaded = co_await document->load_until(deadline, wait, persistence::WithReceipt::yes);
  if (!loaded) {
    // The pointer leads into loaded's error, so that error may be moved out only when the pointer
    // is null.
    const MigrationError* malformed = malformed_read(loaded.error());
    if (!malformed) co_return std::unexpected(std::move(loaded.error()));
    const std::string problem = malformed->display();
    platform::log_event(platform::LogLevel::Warn, kLogTarget, "existing identity.json malformed; replacing it",
                        {{"error", problem}, {"path", platform::path_text(path)}});
    auto aside = co_await set_aside(path, problem);
    // Nothing has been submitted yet, so when the file can't be set aside it is not overwritten
    // either.
    if (!aside) co_return std::unexpected(failed(MigrationError(MigrationError::Io{path, aside.error()})));
    // Nothing is merged: whatever else the malformed file held lives on in the copy set aside and
    // not in the new document.
    auto answer = document->submit(build_identity_document(std::nullopt, device_id, member, std::move(value)));
    // From here on the submitted value is the document's newest, so the next saver can read it
    // while this one still waits for the disk.
    gate.unlock();
    co_return co_await document->await_answer_until(std::move(answer), deadline);
  }

  DeviceIdentityDoc next = build_identity_document(loaded->value, device_id, member, std::move(value));
  // The whole document is compared, not just the member. A file holding only
  // {"keycap_profile":"mac"} is still written when mac is saved, because schema_version and
  // device_id are added. With no file there is nothing to equal, so a document is submitted.
  if (loaded->value && *loaded->value == next) {
    gate.unlock();
    // Nothing to write; a value still on its way is answered by its own write.
    if (loaded->receipt) co_return co_await document->await_answer_until(std::move(*loaded->receipt), deadline);
    // No write is under way and the stored document already holds the value, so the save is done
    // without touching the disk.
    co_return persistence::SaveProgress(persistence::Saved{});
  }
  auto answer = document->submit(std::move(next));
  // Unlocked only after the submit: a saver let in earlier would merge into the old document and
  // lose this member.
  gate.unlock();
  co_return co_await document->await_answer_until(std::move(answer), deadline);
}

asio::awaitable<std::expected<SaveStatus, DeviceStoreError>> save_usb_drive_shown(fs::path config,
                                                                                  std::string device_id, bool shown,
                                                                                  std::chrono::nanoseconds budget,
                                                                                  IdentityDocuments documents) {
  // An id that names no folder ends here, before a document handle is asked for.
  SCRIVANTA_CO_TRY(auto path, identity_file(config, device_id));
  auto saved = co_await save_identity_field(documents(path), device_id, std::string(kUsbDriveMember),
                                            json::Value(shown), budget);
  if (!saved) co_return std::unexpected(DeviceStoreError(DeviceStoreError::Store{std::move(saved.error())}));
  co_return std::move(*saved);
}

KeycapStore::KeycapStore(fs::path config, IdentityDocuments documents)
    : config_(std::move(config)), documents_(std::move(documents)) {}

std::expected<std::shared_ptr<IdentityDocument>, IdentityError> KeycapStore::document_of(
    std::string_view device_id) const {
  // The empty id has an error of its own; left to the next check it would be reported as an
  // invalid id.
  if (device_id.empty()) return std::unexpected(IdentityError::empty_device_id());
  auto path = identity_file(config_, device_id);
  if (!path) return std::unexpected(IdentityError(IdentityError::InvalidSerial{std::string(device_id)}));
  return documents_(*path);
}

asio::awaitable<std::expected<protocol::KeycapProfile, IdentityError>> KeycapStore::load(std::string device_id) const {
  SCRIVANTA_CO_TRY(auto document, document_of(device_id));
  auto loaded = co_await document->load_within(kKeycapBudget);
  if (!loaded) co_return std::unexpected(IdentityError(std::move(loaded.error())));
  // Two layers: the expected holds a read failure, the optional inside it is empty when there is
  // no identity.json.
  if (!*loaded) co_return protocol::KeycapProfile::Pc;
  // A missing member and one that isn't a profile both come out as pc; the file is not corrected.
  co_return profile_member(**loaded).value_or(protocol::KeycapProfile::Pc);
}

asio::awaitable<std::expected<SaveStatus, IdentityError>> KeycapStore::save(std::string device_id,
                                                                            protocol::KeycapProfile profile) const {
  SCRIVANTA_CO_TRY(auto document, document_of(device_id));
  // The profile is stored under its canonical name, so one requested as "blank" stands in the file
  // as "custom".
  auto saved = co_await save_identity_field(std::move(document), device_id, std::string(kKeycapMember),
                                            json::Value(protocol::keycap_profile_name(profile)), kKeycapBudget);
  if (!saved) co_return std::unexpected(IdentityError(std::move(saved.error())));
  co_return std::move(*saved);
}

asio::awaitable<std::expected<protocol::KeycapProfile, std::string>> KeycapStore::read_keycap_profile(
    std::string device_id) {
  auto loaded = co_await load(std::move(device_id));
  if (!loaded) co_return std::unexpected(loaded.error().display());
  co_return *loaded;
}

}  // namespace scrivanta::ipc_server::keycaps
