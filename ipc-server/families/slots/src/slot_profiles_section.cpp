/*
 * Lets the sync read, normalize and replace a keyboard's slot profiles as one JSON section.
 * Incoming profiles are adopted only if the stored ones still equal what the sync expected;
 * otherwise the local ones stay and the caller is told so. Comparing and storing happen under two
 * locks, the keyboard's keymap lock outside and the document's inside, with a single deadline over
 * all of it. Only after both are free are the adopted profiles pushed to the keyboard, slot by
 * slot.
 */
#include "scrivanta/ipc_server/slot_profiles_section.hpp"

#include <utility>
#include <vector>

#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace json = protocol::json;
namespace persistence = platform::persistence;
using slots::StoredSlotProfiles;

namespace {

constexpr std::string_view kTarget = "scrivanta_ipc_server::parcelon_sync";
// Deeper than any section value; the parser bounds nesting well below this anyway.
constexpr int kMaxDepth = 64;

// Drops null members from objects at every level but keeps null items in arrays, since removing
// them would shift positions: {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}. Values at
// the depth limit are returned as they are.
json::Value strip_nulls(json::Value value, int depth) {
  if (depth >= kMaxDepth) return value;
  if (json::Object* object = value.as_object()) {
    json::Members kept;
    for (auto& member : *object) {
      if (member.value.is_null()) continue;
      kept.push_back(json::Member{member.key, strip_nulls(std::move(member.value), depth + 1)});
    }
    return json::Value(json::Object::from_members(std::move(kept)));
  }
  if (json::Array* array = value.as_array()) {
    for (json::Value& item : *array) item = strip_nulls(std::move(item), depth + 1);
  }
  return value;
}

std::string busy_text(keymap::LockFailure failure, std::string_view device_id) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new failure kind. The two id failures share the text after the switch.
  switch (failure) {
    case keymap::LockFailure::TimedOut: return keymap::KeymapBusy{}.display();
    case keymap::LockFailure::InvalidId:
    case keymap::LockFailure::UnknownDevice: break;
  }
  return "no such device: " + std::string(device_id);
}

}  // namespace

json::Value without_null_members(json::Value value) { return strip_nulls(std::move(value), 0); }

asio::awaitable<std::optional<std::string>> attached_device_by_storage_id(device_driver::DeviceManager& manager,
                                                                          std::string storage_name) {
  for (const auto& snapshot : co_await manager.list_devices()) {
    if (snapshot.family != device_driver::DeviceFamily::korrin) continue;
    // The device id is turned into its directory name and compared, so no way back from name to id
    // is needed. The first attached match wins; nullopt means that no matching keyboard is
    // attached.
    if (platform::device_storage::device_dir_name(snapshot.device_id) == storage_name) co_return snapshot.device_id;
  }
  co_return std::nullopt;
}

SlotProfilesSection::SlotProfilesSection(std::string storage_name, SlotProfilesSectionHandles handles)
    : storage_name_(std::move(storage_name)), handles_(std::move(handles)) {}

asio::awaitable<std::expected<json::Value, std::string>> SlotProfilesSection::read_local() const {
  auto loaded = co_await handles_.slots->store()->load_within(storage_name_);
  if (!loaded) co_return std::unexpected(loaded.error().display());
  // Normalized before conversion, like the stored side of the comparison in compare_and_store, so
  // a value read here can later serve as the expected one.
  co_return slots::slot_profiles_to_value(slots::normalize_slot_profiles(std::move(*loaded)));
}

std::expected<json::Value, std::string> SlotProfilesSection::normalize(const json::Value& value) const {
  auto profiles = slots::slot_profiles_from_value(value);
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  return slots::slot_profiles_to_value(*profiles);
}

json::Value SlotProfilesSection::default_value() const {
  return slots::slot_profiles_to_value(slots::default_slot_profiles());
}

namespace {

// Steps under the keyboard's keymap lock: settle the document, load, compare and store what is to
// be kept. Answers whether the stored profiles still were the expected ones.
asio::awaitable<std::expected<bool, std::string>> compare_and_store(slots::SlotProfilesStore& store,
                                                                    const std::string& storage_name,
                                                                    slots::SlotProfilesDocument& document,
                                                                    runtime::Clock::time_point deadline,
                                                                    const std::optional<json::Value>& expected,
                                                                    const StoredSlotProfiles& adopted) {
  // The gate comes before the load so that no other holder of the document can change it between
  // loading and submitting. All waits count against the caller's deadline.
  auto gate = co_await document.lock_within(deadline, slots::kSlotStoreWait);
  if (!gate) co_return std::unexpected(api::SlotsError(std::move(gate.error())).display());
  auto loaded = co_await document.load_until(deadline, slots::kSlotStoreWait);
  if (!loaded) co_return std::unexpected(api::SlotsError(std::move(loaded.error())).display());

  // A keyboard without a stored document counts as having the defaults, so an expected default
  // value matches it.
  const StoredSlotProfiles current = loaded->value ? *loaded->value : slots::default_slot_profiles();
  const json::Value local =
      without_null_members(slots::slot_profiles_to_value(slots::normalize_slot_profiles(current)));
  // Nulls are stripped on both sides, so a member that is null in one and absent in the other does
  // not count as a difference. Without an expected value the result is false and the current
  // profiles are kept.
  const bool unchanged = expected && without_null_members(*expected) == local;
  const StoredSlotProfiles& keep = unchanged ? adopted : current;

  std::optional<persistence::AnswerReceiver> answer;
  // Submits when nothing is stored yet, even if only the defaults are kept, or when the value
  // differs. An identical document is not written again.
  if (!loaded->value || *loaded->value != keep) answer = document.submit(keep);
  // The submit happens under the gate, which fixes its place in the order; the wait for the answer
  // happens outside, so other users of the document are not held up by it.
  gate->unlock();
  if (answer) {
    auto saved = co_await document.await_answer_until(std::move(*answer), deadline);
    if (!saved) co_return std::unexpected(api::SlotsError(std::move(saved.error())).display());
    // A save that is still pending is handed to the store to be followed up and is not treated as
    // an error here.
    if (auto* pending = std::get_if<persistence::PendingSave>(&*saved))
      store.spawn_pending_save(storage_name, std::move(*pending));
  }
  co_return unchanged;
}

}  // namespace

asio::awaitable<ApplyResult> SlotProfilesSection::apply(std::optional<json::Value> expected,
                                                        json::Value incoming) const {
  // The device id is needed for the keymap lock and for the push, so without an attached keyboard
  // nothing is stored and the outcome is not_yet.
  std::optional<std::string> device_id = co_await handles_.attached_device(storage_name_);
  if (!device_id) co_return SectionOutcome::not_yet;
  // Parsed before any lock is taken: a malformed value ends here and changes nothing.
  SCRIVANTA_CO_TRY(const auto adopted, slots::slot_profiles_from_value(incoming));

  const std::shared_ptr<slots::SlotProfilesStore>& store = handles_.slots->store();
  auto document = store->document(storage_name_);
  if (!document) co_return std::unexpected(document.error().display());
  runtime::Clock& clock = (*document)->clock();
  // One deadline for the lock, the load and the save together: if the keymap lock uses up a third
  // of the wait, the store steps have two thirds left.
  const auto deadline = clock.now() + slots::kSlotStoreWait;

  // The keymap lock keeps the keyboard's slot transactions out from the load to the save, so the
  // comparison still holds when the profiles are stored; it is let go before the push, whose
  // transactions take it one by one.
  auto keymap_lock = co_await keymap::lock_device_keymap(*device_id, clock, deadline - clock.now());
  if (!keymap_lock) co_return std::unexpected(busy_text(keymap_lock.error(), *device_id));
  auto stored = co_await compare_and_store(*store, storage_name_, **document, deadline, expected, adopted);
  // Released before the result is looked at, so the error path gives the lock back as well.
  keymap_lock->release();
  SCRIVANTA_CO_TRY(const bool unchanged, std::move(stored));
  if (!unchanged) co_return SectionOutcome::changed_here;

  for (const slots::StoredSlot& slot : adopted.slots) {
    auto pushed = co_await handles_.push_profile(*device_id, slot.slot_index, slot.os_profile);
    if (!pushed) {
      platform::log_event(platform::LogLevel::Warn, kTarget,
                          "parcelon.sync: adopted slot profiles didn't all reach the keyboard",
                          {{"device_id", *device_id}, {"error", pushed.error()}});
      // The first failure ends the push: if slot 1 fails, slot 0 keeps its new profile and slot 2
      // is not tried. The outcome is still adopted, because the profiles are already with the
      // store.
      break;
    }
  }
  co_return SectionOutcome::adopted;
}

}  // namespace scrivanta::ipc_server::parcelon_sync
