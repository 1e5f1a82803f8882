#pragma once
// The settings sync's section catalogue: scopes (the account, or one keyboard's device folder),
// the SectionHandler every synced group of settings implements, the context the sections and the
// transfer reach the rest of the service through, and the helpers that bring a scope document
// and its keymap and layer-rules values to their canonical form.
//
//   auto sections = sections_for_scope(context, SyncTarget::device("S1"));
//   auto canonical = canonicalize_document(pulled, sections, Leniency::strict);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/input_router/identities.hpp"
#include "scrivanta/ipc_server/layer_rules.hpp"
#include "scrivanta/ipc_server/slot_service.hpp"
#include "scrivanta/ipc_server/topics_device_changes.hpp"
#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace asio = boost::asio;
namespace json = protocol::json;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::parcelon_sync";

// The account scope, or one keyboard's scope named by its device folder (the storage id).
class SyncTarget {
 public:
  static SyncTarget user() { return SyncTarget(std::nullopt); }
  static SyncTarget device(std::string storage_id) { return SyncTarget(std::move(storage_id)); }

  bool is_user() const { return !storage_id_.has_value(); }
  // The device folder name; empty for the account scope.
  const std::string& storage_id() const;
  // `User`, or `Device("S1")`: the form log fields show.
  std::string debug() const;

  bool operator==(const SyncTarget&) const = default;

 private:
  explicit SyncTarget(std::optional<std::string> storage_id) : storage_id_(std::move(storage_id)) {}
  std::optional<std::string> storage_id_;
};

// What adopting the account's value came to.
enum class ApplyOutcome : std::uint8_t {
  Adopted,      // the account's value is now the local one
  ChangedHere,  // the local value moved since the pass read it; nothing was written
  NotReady,     // the owner cannot take the value now (keymap of a keyboard that is not attached)
};

using SnapshotResult = std::expected<std::optional<json::Value>, std::string>;
using CanonicalResult = std::expected<json::Value, std::string>;
using ApplyAnswer = std::expected<ApplyOutcome, std::string>;

// One synced group of settings. Handlers are shared between passes and resolutions and must be
// safe to call from several tasks at once.
class SectionHandler {
 public:
  virtual ~SectionHandler() = default;
  // The local value; none when nothing is stored here.
  virtual asio::awaitable<SnapshotResult> snapshot() const = 0;
  // The value read as this section's document and written again in the form snapshot produces.
  virtual CanonicalResult canonicalize(const json::Value& value) const = 0;
  // What an untouched installation holds; none when there is no such value.
  virtual std::optional<json::Value> fresh_value() const = 0;
  // A compare-and-set: writes `account` only while the local value (nulls left out) still equals
  // `expected_local`, absent on both sides counting as equal.
  virtual asio::awaitable<ApplyAnswer> apply(json::Value account, std::optional<json::Value> expected_local) const = 0;
};

struct SyncSection {
  std::string key;
  std::string title;
  std::shared_ptr<const SectionHandler> handler;
};
using SectionList = std::vector<SyncSection>;

// What the keyboard sections reach through; each handler keeps a copy.
struct DeviceSectionParts {
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<platform::device_storage::DeviceStorage> storage;
  std::shared_ptr<const input_router::identities::AppIdentities> identities;
  std::shared_ptr<slots::SlotService> slots;
  // Carries one slot's OS profile to the keyboard in a slot transaction of its own; answers the
  // failure's text. Without it adopted profiles are stored but not offered to the keyboard.
  std::function<asio::awaitable<std::expected<void, std::string>>(std::string device_id, std::uint8_t slot_index,
                                                                  protocol::OsProfile profile)>
      push_slot_profile;
  std::shared_ptr<layer_rules::LayerRulesStore> layer_rules;
  // The layer-rules change channel; an adopted document is announced there.
  std::shared_ptr<runtime::BroadcastSender<subscription::LayerRulesChange>> layer_rules_changes;
  // The import review an account keymap passes before it is written (its flag count); the
  // keymap import guardrails when not given.
  std::function<std::size_t(const protocol::Keymap&)> review_keymap;
};

// The settings sync's view of the service, shared by the pass, the transfer and the sections.
struct SyncContext {
  std::shared_ptr<parcelon_client::ParcelonClient> client;
  platform::ServiceDirs dirs;
  // The record's sync lock: taken before the state file is written (before the status lock).
  std::shared_ptr<runtime::AsyncMutex> sync_lock;
  DeviceSectionParts devices;
  // Built once with the service, in catalogue order (telemetry, app catalog, focus profiles).
  SectionList account_sections;
};

// The account list (a copy sharing the handlers), or three new handlers for a device folder.
SectionList sections_for_scope(const SyncContext& context, const SyncTarget& target);

// The title of the section with `key`; the key itself when no section has it.
std::string section_label(const SectionList& sections, std::string_view key);

// The "plexo" member of the account's settings object; {} when missing or not an object.
json::Value plexo_section_of(const json::Value& settings);

enum class Leniency : std::uint8_t { strict, lenient };

// Nulls stripped; then each section's member canonicalised in list order. Strict: an unreadable
// member fails with "the account's {title} can't be read here: {error}"; lenient: it is dropped.
CanonicalResult canonicalize_document(const json::Value& document, const SectionList& sections, Leniency leniency);

// "server settings: <error>" for a pulled copy of a newer schema; none otherwise.
std::optional<std::string> check_server_schema(const json::Value& document);

// Keymap values: the document reader, the newer-schema refusal, the stale-default refresh and the
// model's limits ("keymap: ..." texts).
std::expected<protocol::Keymap, std::string> keymap_from_value(const json::Value& value);
std::expected<json::Value, std::string> keymap_to_value(const protocol::Keymap& keymap);
// This computer's copy of the folder's keymap as a value; none when nothing is stored.
asio::awaitable<SnapshotResult> stored_keymap_value(std::shared_ptr<platform::device_storage::DeviceStorage> storage,
                                                    std::string folder);

// Layer-rules values, canonical against the app identity table ("layer rules: ..." texts).
std::expected<protocol::LayerRulesDocument, std::string> layer_rules_from_value(
    const input_router::identities::AppIdentities* identities, const json::Value& value);
std::expected<json::Value, std::string> layer_rules_to_value(const input_router::identities::AppIdentities* identities,
                                                             protocol::LayerRulesDocument document);

}  // namespace scrivanta::ipc_server::parcelon_sync
