/*
 * Implements one SectionHandler per synced setting and builds the lists of them for an account and
 * for one keyboard. snapshot reads the local value, canonicalize brings a value into canonical
 * form, fresh_value gives the default, and apply writes the account's value over the local one.
 * apply is also given the local value the caller expects; if the current one differs, the answer
 * is ChangedHere and the local value stays. NotReady means the value can't be placed yet, as with
 * a detached keyboard.
 */
#include "scrivanta/ipc_server/parcelon_sync/section_handlers.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/focus/manager.hpp"
#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/input_router/catalog_overrides.hpp"
#include "scrivanta/input_router/review.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/ipc_server/layer_rules.hpp"
#include "scrivanta/ipc_server/preferences_service.hpp"
#include "scrivanta/ipc_server/slot_profiles_section.hpp"
#include "scrivanta/ipc_server/telemetry_section.hpp"
#include "scrivanta/parcelon_client/documents.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace ic = input_router::catalog;
namespace km = keymap;
namespace trace = device_driver::trace;
using parcelon_client::strip_null_members;

namespace {

// Absent on both sides counts as equal; nulls never make a difference.
bool same_local(const std::optional<json::Value>& current, const std::optional<json::Value>& expected) {
  if (!current || !expected) return current.has_value() == expected.has_value();
  // {"a":1,"b":null} equals {"a":1} here, so a side that writes unset members out doesn't look
  // like a local change.
  return strip_null_members(*current) == strip_null_members(*expected);
}

// The attached keyboard of the folder; none without a device manager.
asio::awaitable<std::optional<std::string>> attached(std::shared_ptr<device_driver::DeviceManager> manager,
                                                     std::string storage_id) {
  if (!manager) co_return std::nullopt;
  // The by-value parameters live in this coroutine's frame, so the manager stays alive until the
  // lookup ends.
  co_return co_await attached_device_by_storage_id(*manager, std::move(storage_id));
}

// ---- Account sections ---------------------------------------------------------------------------

class TelemetrySection final : public SectionHandler {
 public:
  explicit TelemetrySection(std::shared_ptr<preferences::PreferencesService> service) : service_(std::move(service)) {}

  asio::awaitable<SnapshotResult> snapshot() const override {
    SCRIVANTA_CO_TRY(auto consent, co_await preferences::refresh_telemetry_consent(service_));
    if (!consent) co_return std::optional<json::Value>();
    co_return std::optional<json::Value>(protocol::json::to_value(*consent));
  }
  CanonicalResult canonicalize(const json::Value& value) const override {
    return preferences::normalize_telemetry_value(value);
  }
  std::optional<json::Value> fresh_value() const override { return preferences::default_telemetry_value(); }
  asio::awaitable<ApplyAnswer> apply(json::Value account, std::optional<json::Value> expected) const override {
    SCRIVANTA_CO_TRY(auto kept_local,
                     co_await preferences::apply_telemetry_value(service_, std::move(account), std::move(expected)));
    // The service compares with expected and does the write; a true result means it kept the local
    // value.
    co_return kept_local ? ApplyOutcome::ChangedHere : ApplyOutcome::Adopted;
  }

 private:
  std::shared_ptr<preferences::PreferencesService> service_;
};

// Parses the document and rebuilds it from the parsed overrides and hidden entries, so the result
// holds just what parsing kept. A throw during the rebuild becomes an error string. canonicalize
// and fresh_value both go through here, which gives the default and an account value the same
// shape.
CanonicalResult overrides_value(const ic::OverrideFile& document) {
  const ic::ParsedOverrides parsed = ic::parse_overrides(document);
  try {
    return ic::OverrideFile::serialize(ic::overrides_snapshot(parsed.overrides, parsed.hidden));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Syncs the app catalog's overrides. The coroutines wrap plain synchronous functions, so the
// catalog lock is never held across a suspension.
class CatalogOverridesSection final : public SectionHandler {
 public:
  explicit CatalogOverridesSection(std::shared_ptr<ic::SharedCatalog> catalog) : catalog_(std::move(catalog)) {}

  asio::awaitable<SnapshotResult> snapshot() const override { co_return read_snapshot(); }
  CanonicalResult canonicalize(const json::Value& value) const override {
    auto document = ic::OverrideFile::deserialize(value);
    if (!document) return std::unexpected("app catalog overrides: " + document.error().text());
    return overrides_value(*document);
  }
  std::optional<json::Value> fresh_value() const override {
    auto value = overrides_value(ic::OverrideFile{});
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  asio::awaitable<ApplyAnswer> apply(json::Value account, std::optional<json::Value> expected) const override {
    co_return apply_now(account, expected);
  }

 private:
  // Has three outcomes: an error when the lock, the read or the serialization fails, an empty
  // optional when there is no overrides document, and the serialized document otherwise.
  SnapshotResult read_snapshot() const {
    auto guard = catalog_->write();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto document = ic::overrides_document(**guard);
    if (!document) return std::unexpected(document.error().display());
    if (!*document) return std::optional<json::Value>();
    try {
      return std::optional<json::Value>(ic::OverrideFile::serialize(**document));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  // Compares and swaps the overrides. Decoding comes first, so a malformed account value fails
  // before a lock is taken. Both guards last until the return, so no writer that honours them can
  // slip in between the comparison and the save.
  ApplyAnswer apply_now(const json::Value& account, const std::optional<json::Value>& expected) const {
    auto incoming = ic::OverrideFile::deserialize(account);
    if (!incoming) return std::unexpected("app catalog overrides from the account: " + incoming.error().text());
    auto guard = catalog_->write();
    if (!guard) return std::unexpected(std::move(guard.error()));
    ic::Catalog& catalog = **guard;
    // Orders this process against other writers of the file; taken after the catalog lock.
    std::optional<platform::SiblingLock> file_lock;
    // Without a path there is no file to guard, and the catalog lock alone covers the change.
    if (catalog.overrides_path()) {
      auto locked = platform::lock_sibling(*catalog.overrides_path());
      if (!locked) {
        ic::CatalogError error;
        error.kind = ic::CatalogError::Kind::OverridesSave;
        error.path = *catalog.overrides_path();
        error.detail = locked.error().text;
        return std::unexpected(error.display());
      }
      file_lock.emplace(std::move(*locked));
    }
    auto document = ic::overrides_document(catalog);
    if (!document) return std::unexpected(document.error().display());
    std::optional<json::Value> current;
    if (*document) current = ic::OverrideFile::serialize(**document);
    // If expected holds {"x":1} and the document now holds {"x":2}, nothing is replaced. With no
    // document, expected must be empty too.
    if (!same_local(current, expected)) return ApplyOutcome::ChangedHere;

    auto previous_overrides = catalog.overrides();
    auto previous_hidden = catalog.hidden();
    const bool previous_unsaved = catalog.unsaved();
    ic::replace_overrides(catalog, *incoming);
    // A failed save must not leave memory ahead of the file. Overrides, hidden entries and the
    // unsaved flag go back together, otherwise this process would go on using account values that
    // were not stored.
    if (auto saved = catalog.save_overrides(); !saved) {
      catalog.mutable_overrides() = std::move(previous_overrides);
      catalog.mutable_hidden() = std::move(previous_hidden);
      catalog.set_unsaved(previous_unsaved);
      return std::unexpected(saved.error().display());
    }
    return ApplyOutcome::Adopted;
  }

  std::shared_ptr<ic::SharedCatalog> catalog_;
};

// Syncs the focus profiles held by the FocusManager. There is always a local document, so a
// snapshot never reports an absent value, and applying a readable account value with an empty
// expected one answers ChangedHere.
class FocusProfilesSection final : public SectionHandler {
 public:
  FocusProfilesSection(std::shared_ptr<focus::FocusManager> manager, std::filesystem::path config_dir)
      : manager_(std::move(manager)), config_dir_(std::move(config_dir)) {}

  asio::awaitable<SnapshotResult> snapshot() const override {
    focus::DocumentLock held = co_await manager_->lock_document();
    json::Value value = held->to_json();
    held.unlock();
    co_return std::optional<json::Value>(std::move(value));
  }
  CanonicalResult canonicalize(const json::Value& value) const override {
    // Normalization works with a store of its own over config_dir_, so it needs neither the
    // manager's document nor its lock.
    const focus::FocusStore store(config_dir_);
    auto canonical = focus::normalize_profiles_json(store, value);
    if (!canonical) return std::unexpected("focus profiles: " + canonical.error().display());
    return std::move(*canonical);
  }
  std::optional<json::Value> fresh_value() const override { return focus::default_profiles_json(); }
  asio::awaitable<ApplyAnswer> apply(json::Value account, std::optional<json::Value> expected) const override {
    auto incoming = focus::decode_profiles_value(config_dir_, account);
    if (!incoming) co_return std::unexpected(incoming.error().display());
    // One lock spans the comparison, the swap, the awaited save and a rollback. Taking it anew in
    // between would let a local edit land after the comparison and be overwritten.
    focus::DocumentLock held = co_await manager_->lock_document();
    if (!same_local(held->to_json(), expected)) co_return ApplyOutcome::ChangedHere;
    // The in-memory document changes only when the file took the account's profiles.
    focus::FocusProfilesDoc previous = *held;
    *held = std::move(*incoming);
    auto saved = co_await manager_->save_and_broadcast(held);
    if (!saved) {
      *held = std::move(previous);
      co_return std::unexpected(saved.error().display());
    }
    co_return ApplyOutcome::Adopted;
  }

 private:
  std::shared_ptr<focus::FocusManager> manager_;
  std::filesystem::path config_dir_;
};

// ---- Device sections ----------------------------------------------------------------------------

constexpr std::string_view kKeymapBusyText =
    "another change to this keyboard's keymap is still running; try again once it has";

// Syncs one keyboard's keymap. An attached keyboard is read and written through a keymap
// transaction under its device id; for a detached one the stored copy in its folder is read and
// nothing is written.
class KeymapSection final : public SectionHandler {
 public:
  KeymapSection(DeviceSectionParts parts, std::string storage_id)
      : parts_(std::move(parts)), storage_id_(std::move(storage_id)) {}

  asio::awaitable<SnapshotResult> snapshot() const override {
    auto attached_id = co_await attached(parts_.manager, storage_id_);
    if (attached_id) {
      km::KeymapContext context{parts_.manager, parts_.storage};
      const std::string device_id = *attached_id;
      km::KeymapBody<km::ReconcileAnswer> body = [context, device_id](auto reply) {
        return km::reconcile_body(context, device_id, std::move(reply));
      };
      auto executor = co_await asio::this_coro::executor;
      auto answer = co_await km::run_keymap_transaction<km::ReconcileAnswer>(executor, std::move(body));
      // The answer unwraps in layers: an error when the transaction was lost, an empty optional
      // when another keymap change is still running, then the reconcile result, itself an error or
      // an optional keymap.
      if (!answer) co_return std::unexpected(answer.error().display());
      if (!*answer) co_return std::unexpected(std::string(kKeymapBusyText));
      km::LiveKeymap& live = **answer;
      if (!live) co_return std::unexpected(live.error().display());
      // If reconciling yields no keymap, control falls through to the stored copy, just as for a
      // detached keyboard.
      if (*live) {
        SCRIVANTA_CO_TRY(auto value, keymap_to_value(**live));
        co_return std::optional<json::Value>(std::move(value));
      }
    }
    co_return co_await stored_keymap_value(parts_.storage, storage_id_);
  }
  CanonicalResult canonicalize(const json::Value& value) const override {
    // Going through the typed keymap and back applies the version check, the refresh of stale
    // defaults and the validation in keymap_from_value.
    auto keymap = keymap_from_value(value);
    if (!keymap) return std::unexpected(std::move(keymap.error()));
    return keymap_to_value(*keymap);
  }
  std::optional<json::Value> fresh_value() const override {
    auto value = keymap_to_value(km::factory_keymap_document(""));
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  asio::awaitable<ApplyAnswer> apply(json::Value account, std::optional<json::Value> expected) const override {
    // Checked before the keyboard is looked up, so an unreadable account keymap is reported even
    // when nothing is attached.
    SCRIVANTA_CO_TRY(auto keymap, keymap_from_value(account));
    auto attached_id = co_await attached(parts_.manager, storage_id_);
    if (!attached_id) {
      // Nothing is written without a keyboard. The stored copy is still compared, so a local edit
      // shows up as ChangedHere and isn't hidden behind NotReady.
      SCRIVANTA_CO_TRY(auto stored, co_await stored_keymap_value(parts_.storage, storage_id_));
      if (!same_local(stored, expected)) co_return ApplyOutcome::ChangedHere;
      platform::log_event(platform::LogLevel::Info, kTarget,
                          "parcelon.sync: the keyboard isn't attached; the account's keymap waits for it",
                          {{"serial", storage_id_}});
      co_return ApplyOutcome::NotReady;
    }
    km::KeymapContext context{parts_.manager, parts_.storage};
    km::AdoptRequest request;
    request.account_keymap = std::move(keymap);
    request.label = "settings sync";
    // Handed over rather than compared here: the transaction makes the comparison and reports a
    // mismatch as Diverged, which leaves no gap for another keymap change between this method's
    // check and the write.
    request.expected_base = std::move(expected);
    // The review returns a count of flagged items. parts_.review_keymap, when set, replaces the
    // default import guardrails. A flag_count of 3 in a Flagged outcome gives "flagged 3 item(s)"
    // in the error below.
    request.review = parts_.review_keymap ? parts_.review_keymap : [](const protocol::Keymap& candidate) {
      return input_router::import_guardrails::review_keymap_import(candidate).size();
    };
    const std::string device_id = *attached_id;
    // The lambda is mutable because the call moves request out, so the body is good for one run.
    km::KeymapBody<km::AdoptAnswer> body = [context, device_id, request = std::move(request)](auto reply) mutable {
      return km::adopt_account_keymap_body(context, device_id, std::move(request), std::move(reply));
    };
    auto executor = co_await asio::this_coro::executor;
    // The transaction's lines carry the operation that started it.
    trace::SpanHandle span = trace::make_span("settings sync", {});
    asio::awaitable<std::expected<km::AdoptAnswer, km::TransactionLost>> transaction =
        km::run_keymap_transaction<km::AdoptAnswer>(executor, std::move(body));
    auto answer = co_await trace::in_span(std::move(span), std::move(transaction));
    if (!answer) co_return std::unexpected(answer.error().display());
    if (!*answer) co_return std::unexpected(std::string(kKeymapBusyText));
    const km::AdoptOutcome& outcome = **answer;
    // Diverged and, further down, VersionConflict both mean the local keymap moved on, so both
    // become ChangedHere. NotAttached and NotRegistered become NotReady, which is no error. The
    // failures among the rest come back as text.
    switch (outcome.kind) {
      case km::AdoptOutcome::Kind::NotAttached: co_return ApplyOutcome::NotReady;
      case km::AdoptOutcome::Kind::ReadFailed:
        co_return std::unexpected(outcome.error ? outcome.error->display() : std::string("keymap read failed"));
      case km::AdoptOutcome::Kind::Diverged: co_return ApplyOutcome::ChangedHere;
      case km::AdoptOutcome::Kind::Flagged:
        co_return std::unexpected("keymap: the account's keymap was not adopted; the import review flagged " +
                                  std::to_string(outcome.flag_count) + " item(s)");
      case km::AdoptOutcome::Kind::Persisted: break;
    }
    // Of the kinds handled above, only Persisted gets here, and the dereference relies on
    // persisted being set for it.
    const km::PersistResult& persisted = *outcome.persisted;
    if (!persisted.write) co_return std::unexpected(persisted.write.error().display());
    switch (persisted.write->kind) {
      case device_driver::KeymapWriteOutcome::Kind::Written: co_return ApplyOutcome::Adopted;
      case device_driver::KeymapWriteOutcome::Kind::VersionConflict: co_return ApplyOutcome::ChangedHere;
      case device_driver::KeymapWriteOutcome::Kind::NotRegistered: co_return ApplyOutcome::NotReady;
      case device_driver::KeymapWriteOutcome::Kind::VersionExhausted:
        co_return std::unexpected(std::string("keymap: the keyboard's keymap version is exhausted"));
    }
    co_return ApplyOutcome::NotReady;
  }

 private:
  DeviceSectionParts parts_;
  std::string storage_id_;
};

// Adapts SlotProfilesSection to the SectionHandler interface. It forwards the calls and translates
// SectionOutcome into ApplyOutcome; the comparison with the expected value is left to section_.
class SlotProfilesHandler final : public SectionHandler {
 public:
  SlotProfilesHandler(const DeviceSectionParts& parts, std::string storage_id)
      : section_(std::move(storage_id), handles(parts)) {}

  asio::awaitable<SnapshotResult> snapshot() const override {
    SCRIVANTA_CO_TRY(auto local, co_await section_.read_local());
    co_return std::optional<json::Value>(std::move(local));
  }
  CanonicalResult canonicalize(const json::Value& value) const override { return section_.normalize(value); }
  std::optional<json::Value> fresh_value() const override { return section_.default_value(); }
  asio::awaitable<ApplyAnswer> apply(json::Value account, std::optional<json::Value> expected) const override {
    // section_.apply takes the expected value first and the account's second, the reverse of this
    // method's order.
    SCRIVANTA_CO_TRY(auto outcome, co_await section_.apply(std::move(expected), std::move(account)));
    switch (outcome) {
      case SectionOutcome::adopted: co_return ApplyOutcome::Adopted;
      case SectionOutcome::changed_here: co_return ApplyOutcome::ChangedHere;
      case SectionOutcome::not_yet: co_return ApplyOutcome::NotReady;
    }
    co_return ApplyOutcome::NotReady;
  }

 private:
  // Builds the callbacks section_ works through. It is static because it runs in the member
  // initializer list, before section_ exists.
  static SlotProfilesSectionHandles handles(const DeviceSectionParts& parts) {
    SlotProfilesSectionHandles handles;
    handles.slots = parts.slots;
    // This lambda isn't a coroutine itself: manager is copied into the frame of attached, so the
    // returned awaitable doesn't depend on the closure staying alive.
    handles.attached_device = [manager = parts.manager](std::string storage_name) {
      return attached(manager, std::move(storage_name));
    };
    handles.push_profile = parts.push_slot_profile;
    // Calling an empty std::function throws std::bad_function_call. This substitute reports the
    // missing pusher as an ordinary error string instead.
    if (!handles.push_profile) {
      handles.push_profile = [](std::string, std::uint8_t,
                                protocol::OsProfile) -> asio::awaitable<std::expected<void, std::string>> {
        co_return std::unexpected(std::string("no slot transaction to carry the profile to the keyboard"));
      };
    }
    return handles;
  }

  SlotProfilesSection section_;
};

// Syncs one keyboard's per-app layer rules. They can be saved while the keyboard is detached, so
// this section never answers NotReady; being attached matters only for announcing the change.
class LayerRulesSection final : public SectionHandler {
 public:
  LayerRulesSection(DeviceSectionParts parts, std::string storage_id)
      : parts_(std::move(parts)), storage_id_(std::move(storage_id)) {}

  asio::awaitable<SnapshotResult> snapshot() const override {
    // load works by storage_id_, so an empty one is refused before the store is reached; apply
    // does the same.
    if (storage_id_.empty()) co_return std::unexpected(std::string("device id is empty"));
    auto loaded = co_await parts_.layer_rules->load(storage_id_);
    if (!loaded) co_return std::unexpected(loaded.error().display());
    SCRIVANTA_CO_TRY(auto value, layer_rules_to_value(parts_.identities.get(), std::move(*loaded)));
    co_return std::optional<json::Value>(std::move(value));
  }
  CanonicalResult canonicalize(const json::Value& value) const override {
    auto document = layer_rules_from_value(parts_.identities.get(), value);
    if (!document) return std::unexpected(std::move(document.error()));
    return layer_rules_to_value(parts_.identities.get(), std::move(*document));
  }
  std::optional<json::Value> fresh_value() const override {
    auto value = layer_rules_to_value(parts_.identities.get(), layer_rules::default_document());
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  asio::awaitable<ApplyAnswer> apply(json::Value account, std::optional<json::Value> expected) const override {
    SCRIVANTA_CO_TRY(auto incoming, layer_rules_from_value(parts_.identities.get(), account));
    if (storage_id_.empty()) co_return std::unexpected(std::string("device id is empty"));
    auto loaded = co_await parts_.layer_rules->load(storage_id_);
    if (!loaded) co_return std::unexpected(loaded.error().display());
    // Converted the way snapshot does it, so differences that canonicalization removes don't
    // count. Stored rules that can't be converted count as changed, and the account's rules aren't
    // written over them.
    auto current = layer_rules_to_value(parts_.identities.get(), std::move(*loaded));
    if (!current || !same_local(*current, expected)) co_return ApplyOutcome::ChangedHere;
    auto saved = co_await parts_.layer_rules->save(storage_id_, incoming);
    if (!saved) co_return std::unexpected(saved.error().display());
    // The store is keyed by the storage id, while the change is published under the device id,
    // which is found only for an attached keyboard. Without one, or without a change channel, a
    // successful save alone counts as adopted.
    auto device_id = co_await attached(parts_.manager, storage_id_);
    if (device_id && parts_.layer_rules_changes) {
      layer_rules::publish_change(*parts_.layer_rules_changes, *device_id, incoming);
      // The follow-up is attached only after the change was published, and only if save answered
      // with a PendingSave.
      if (auto* pending = std::get_if<platform::persistence::PendingSave>(&*saved)) {
        pending->follow(
            layer_rules::layer_rules_announce_kept_rules(*device_id, parts_.layer_rules, parts_.layer_rules_changes));
      }
    }
    co_return ApplyOutcome::Adopted;
  }

 private:
  DeviceSectionParts parts_;
  std::string storage_id_;
};

// Builds one list entry. The handler is held through a shared_ptr to const, so copies of a
// SyncSection share one handler and can call only its const methods.
template <class Handler, class... Args>
SyncSection section(std::string_view key, std::string_view title, Args&&... args) {
  return SyncSection{std::string(key), std::string(title),
                     std::make_shared<const Handler>(std::forward<Args>(args)...)};
}

}  // namespace

// Wraps the slot transaction in the signature SlotProfilesHandler expects of a pusher. The
// returned lambda is itself a coroutine: slots lives in the closure and not in the coroutine
// frame, so the closure must outlive the awaitable it returned.
std::function<asio::awaitable<std::expected<void, std::string>>(std::string, std::uint8_t, protocol::OsProfile)>
slot_profile_pusher(slots::SlotContextHandle slots) {
  return [slots = std::move(slots)](std::string device_id, std::uint8_t slot_index,
                                    protocol::OsProfile profile) -> asio::awaitable<std::expected<void, std::string>> {
    slots::SlotChange change{std::move(device_id), slot_index};
    auto answer = co_await slots::run_set_profile(slots, std::move(change), profile);
    // There are two layers of failure: the outer one means the transaction gave no answer, the
    // inner one is a variant whose alternatives each supply their own text.
    if (!answer) co_return std::unexpected(answer.error().display());
    if (!*answer) {
      co_return std::unexpected(std::visit([](const auto& failure) { return failure.display(); }, answer->error()));
    }
    co_return std::expected<void, std::string>();
  };
}

// Lists the sections that belong to the account as a whole. canonicalize_document visits sections
// in list order, so of several unreadable ones the first listed is reported when leniency isn't
// lenient.
SectionList account_sections(const AccountSectionParts& parts) {
  SectionList list;
  list.push_back(section<TelemetrySection>(kTelemetryKey, "Telemetry consent", parts.preferences));
  list.push_back(section<CatalogOverridesSection>(kCatalogOverridesKey, "App catalog overrides", parts.catalog));
  list.push_back(section<FocusProfilesSection>(kFocusProfilesKey, "Focus profiles", parts.focus, parts.config_dir));
  return list;
}

// Lists the sections of one keyboard. parts and storage_id are passed as lvalues, so each handler
// copies what it keeps and the caller's objects may go away afterwards.
SectionList device_sections(const DeviceSectionParts& parts, std::string storage_id) {
  SectionList list;
  list.push_back(section<KeymapSection>(kKeymapKey, "Keymap & macros", parts, storage_id));
  list.push_back(section<SlotProfilesHandler>(kSlotProfilesSectionKey, kSlotProfilesSectionTitle, parts, storage_id));
  list.push_back(section<LayerRulesSection>(kLayerRulesKey, "Per-app layer rules", parts, storage_id));
  return list;
}

}  // namespace scrivanta::ipc_server::parcelon_sync
