#pragma once
// The keycap profile of each keyboard, kept in the member `keycap_profile` of the device's
// identity.json, and the read-merge-write every writer of one identity.json member goes through
// (the keycap profile here, the USB-drive choice of the drafting devices).
//
//   auto store = std::make_shared<KeycapStore>(dirs.config);
//   auto profile = co_await store->load("korrin:K1");                    // pc when none is stored
//   auto saved = co_await store->save("korrin:K1", KeycapProfile::Mac);  // Saved, or a PendingSave
//
// A saver holds the identity document's gate from before its read until its new value is queued,
// so two saves of different members of one identity.json, at the same moment, keep both members.
// A file that is not JSON is set aside beside itself before a fresh document replaces it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/store_errors.hpp"
#include "scrivanta/ipc_server/keycap_profile_reader.hpp"
#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/device_identity.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/keymap/keycap_profile.hpp"

namespace scrivanta::ipc_server::keycaps {

namespace asio = boost::asio;
using platform::device_storage::DeviceIdentityDoc;
using platform::device_storage::IdentityDocument;

// "device id is empty", the stored document's error, or the refusal of an id that names no folder.
using IdentityError = api::DeviceDocumentError;
// Written (Saved), or still saving: the PendingSave holds the path and the answer of the write,
// which goes on in the background.
using SaveStatus = platform::persistence::SaveProgress;

inline constexpr std::chrono::seconds kKeycapBudget{5};
inline constexpr std::string_view kKeycapMember = "keycap_profile";
inline constexpr std::string_view kUsbDriveMember = "usb_drive_shown";
inline constexpr std::string_view kLogTarget = "scrivanta_ipc_server::keycaps";

// The identity.json handle of a path. The service uses the process-wide handles, so that every
// saver of one file meets the same gate; a test may hand in documents of its own.
using IdentityDocuments = std::function<std::shared_ptr<IdentityDocument>(const std::filesystem::path&)>;
IdentityDocuments process_identity_documents();

// <config>/devices/<folder>/identity.json of a device id; InvalidSerial for an id that names no
// device folder (empty, a "." or ".." part, a path separator).
std::expected<std::filesystem::path, platform::DeviceStoreError> identity_file(const std::filesystem::path& config,
                                                                               std::string_view device_id);

// A copy of `existing` (or of an empty object) with schema_version 1, device_id and `member` set,
// each replacing a member of that name; every other member keeps its value.
DeviceIdentityDoc build_identity_document(const std::optional<DeviceIdentityDoc>& existing, std::string_view device_id,
                                          std::string_view member, protocol::json::Value value);

// The identity field save on one document, within `budget`: Saved once the write is confirmed, a
// PendingSave when the write is queued but unanswered at the deadline, Slow when earlier savers
// still held the document at the deadline, or the read's or write's failure. An unchanged
// document queues nothing. A malformed file is set aside and replaced by {schema_version,
// device_id, member}.
asio::awaitable<platform::persistence::SaveResult> save_identity_field(std::shared_ptr<IdentityDocument> document,
                                                                       std::string device_id, std::string member,
                                                                       protocol::json::Value value,
                                                                       std::chrono::nanoseconds budget);

// The USB-drive instance: `usb_drive_shown` of the device's identity.json within the caller's
// budget; the engine's outcome, or InvalidSerial for an id that names no folder.
asio::awaitable<std::expected<SaveStatus, platform::DeviceStoreError>> save_usb_drive_shown(
    std::filesystem::path config, std::string device_id, bool shown, std::chrono::nanoseconds budget,
    IdentityDocuments documents = process_identity_documents());

class KeycapStore final : public keymap::KeycapProfileReader {
 public:
  // `config`: the service's configuration folder, whose devices folder holds the identity files.
  explicit KeycapStore(std::filesystem::path config, IdentityDocuments documents = process_identity_documents());

  const std::filesystem::path& config() const { return config_; }

  // The stored profile: pc when there is no identity.json, no `keycap_profile` member, or one that
  // is not a profile. Reading waits at most 5 s (pending writes count).
  asio::awaitable<std::expected<protocol::KeycapProfile, IdentityError>> load(std::string device_id) const;
  // The keycap instance of the identity field save, with a budget of 5 s.
  asio::awaitable<std::expected<SaveStatus, IdentityError>> save(std::string device_id,
                                                                 protocol::KeycapProfile profile) const;

  // load(), its error as display text.
  asio::awaitable<std::expected<protocol::KeycapProfile, std::string>> read_keycap_profile(
      std::string device_id) override;

 private:
  std::expected<std::shared_ptr<IdentityDocument>, IdentityError> document_of(std::string_view device_id) const;

  std::filesystem::path config_;
  IdentityDocuments documents_;
};

}  // namespace scrivanta::ipc_server::keycaps
