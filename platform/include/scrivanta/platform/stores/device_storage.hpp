#pragma once
// The per-device folder tree under the service's config folder, and the shared document handles
// of the keymap and layer-rules documents.
//
//   <config>/devices/<dir>/keymap.json, layer-rules.json, identity.json, slot-profiles.json
//   <config>/devices/<dir>/history/keymap.jsonl, backup.jsonl
//
// A folder name is 1 to 64 ASCII letters, digits, '-' or '_'. Device ids reach it through
// device_dir_name (a valid suffix after the last ':' is kept, anything else is cleaned and hashed);
// ids from clients or devices go through checked_device_dir_name, which refuses the ones that name
// no device at all (empty, a '.' or '..' suffix, a path separator). Every path builder validates
// the name again and checks that the result lies inside the devices folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/device_identity.hpp"
#include "scrivanta/platform/stores/keymap_doc.hpp"
#include "scrivanta/platform/stores/layer_rules_doc.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::platform::device_storage {

namespace asio = boost::asio;

// Longest folder name: long enough for every serial, far below the file systems' name limit.
inline constexpr std::size_t kMaxDirNameLength = 64;
// Characters of a cleaned id kept before the hash.
inline constexpr std::size_t kMaxCleanedLength = 32;

// Success when the name is 1 to 64 characters, each an ASCII letter, digit, '-' or '_'.
std::expected<void, DeviceStoreError> validate_serial(std::string_view name);
// Never fails; every result passes validate_serial.
std::string device_dir_name(std::string_view device_id);
// device_dir_name for an id from outside, refusing (InvalidSerial with the id) the empty id and ids
// whose part after the last ':' is empty, "." or "..", or that hold '/', '\' or a NUL byte.
std::expected<std::string, DeviceStoreError> checked_device_dir_name(std::string_view device_id);

std::expected<std::filesystem::path, DeviceStoreError> device_dir_path(const std::filesystem::path& root,
                                                                       std::string_view dir);
std::expected<std::filesystem::path, DeviceStoreError> keymap_path(const std::filesystem::path& root,
                                                                   std::string_view dir);
std::expected<std::filesystem::path, DeviceStoreError> keymap_history_path(const std::filesystem::path& root,
                                                                           std::string_view dir);
std::expected<std::filesystem::path, DeviceStoreError> layer_rules_path(const std::filesystem::path& root,
                                                                        std::string_view dir);
std::expected<std::filesystem::path, DeviceStoreError> identity_path(const std::filesystem::path& root,
                                                                     std::string_view dir);
std::expected<std::filesystem::path, DeviceStoreError> slot_profiles_path(const std::filesystem::path& root,
                                                                          std::string_view dir);

// The device folders present, sorted by bytes; none when the devices folder is missing or its
// metadata unreadable. Files, symbolic links and names that are not UTF-8 are skipped.
std::expected<std::vector<std::string>, DeviceStoreError> list_device_dirs(const std::filesystem::path& root);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, computed without time-zone data.
std::string iso8601_from_millis(std::uint64_t millis);

using LayerRulesStoredDocument = persistence::StoredDocument<LayerRulesDocument>;
using IdentityDocument = persistence::StoredDocument<DeviceIdentityDoc>;

// The process-wide identity.json handle of a path (created empty on first use, never removed).
std::shared_ptr<IdentityDocument> identity_document(const std::filesystem::path& path);

class DeviceStorage {
 public:
  // How a keymap document is made for a device folder; make_keymap_document unless a test hands
  // in a document whose worker it controls.
  using KeymapDocumentMaker =
      std::function<std::shared_ptr<KeymapDocument>(persistence::DocumentContext, runtime::Clock&)>;

  explicit DeviceStorage(std::filesystem::path root, runtime::Clock& clock = runtime::steady_clock(),
                         KeymapDocumentMaker make_keymap = {})
      : root_(std::move(root)), clock_(clock), make_keymap_(std::move(make_keymap)) {}

  const std::filesystem::path& root() const { return root_; }

  // One handle per device folder for the life of the storage object.
  std::expected<std::shared_ptr<KeymapDocument>, DeviceStoreError> keymap_document(std::string_view dir);
  std::expected<std::shared_ptr<LayerRulesStoredDocument>, DeviceStoreError> layer_rules_document(std::string_view dir);

  // None for a device that never had a keymap; a queued save's keymap while it is on its way.
  // Failures: InvalidSerial, or Store with Slow (5 s) or Failed.
  asio::awaitable<std::expected<std::optional<protocol::Keymap>, DeviceStoreError>> load_keymap(std::string_view dir);
  // Saved, or a PendingSave when the 5 s budget ended first; Store with Slow (gate not taken in
  // time, nothing queued) or Failed.
  asio::awaitable<std::expected<persistence::SaveProgress, DeviceStoreError>> save_keymap(std::string_view dir,
                                                                                          protocol::Keymap keymap,
                                                                                          std::string summary);

 private:
  std::filesystem::path root_;
  runtime::Clock& clock_;
  KeymapDocumentMaker make_keymap_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<KeymapDocument>> keymaps_;
  std::map<std::filesystem::path, std::shared_ptr<LayerRulesStoredDocument>> layer_rules_;
};

}  // namespace scrivanta::platform::device_storage
