#include "scrivanta/ipc_server/slot_service.hpp"
#include "scrivanta/runtime/try.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace scrivanta::ipc_server::slots {

namespace persistence = platform::persistence;

SlotList build_slot_views(const StoredSlotProfiles& record, std::optional<std::uint8_t> active_slot) {
  SlotList list;
  list.reserve(api::kHostSlotCount);
  for (std::uint8_t index = 0; index < api::kHostSlotCount; ++index) {
    SlotView view;
    view.slot_index = index;
    view.kind = index == 0 ? api::SlotKind::usb : api::SlotKind::ble;
    view.state = api::SlotState::empty;
    auto stored = std::ranges::find(record.slots, index, &StoredSlot::slot_index);
    if (stored != record.slots.end()) {
      view.host_name = stored->host_name;
      view.os_profile = stored->os_profile;
    }
    view.active = active_slot == index;
    list.push_back(std::move(view));
  }
  return list;
}

std::expected<void, api::SlotsError> check_slot_arguments(std::string_view device_id, std::uint8_t slot_index) {
  if (device_id.empty()) return std::unexpected(api::SlotsError(api::SlotsError::EmptyDeviceId{}));
  if (slot_index >= api::kHostSlotCount)
    return std::unexpected(api::SlotsError(api::SlotsError::SlotIndexOutOfRange{slot_index}));
  return {};
}

namespace {

class SlotServiceImpl final : public SlotService {
 public:
  SlotServiceImpl(std::shared_ptr<SlotProfilesStore> store, std::shared_ptr<SlotChanges> changes)
      : store_(std::move(store)), changes_(std::move(changes)) {}

  asio::awaitable<SlotListResult> list_slots(std::string device_id) override {
    if (device_id.empty()) co_return std::unexpected(api::SlotsError(api::SlotsError::EmptyDeviceId{}));
    SCRIVANTA_CO_TRY(auto document, store_->document(device_id));
    SCRIVANTA_CO_TRY(auto stored, co_await store_->load_stored(device_id, document->clock().now() + kSlotStoreWait));
    co_return build_slot_views(stored ? *stored : default_slot_profiles(), active_slot(device_id));
  }

  asio::awaitable<SlotListResult> set_profile(std::string device_id, std::uint8_t slot_index,
                                              protocol::OsProfile profile) override {
    return change(std::move(device_id), slot_index, Activate::no, [slot_index, profile](StoredSlotProfiles& record) {
      ensure_slot(record, slot_index).os_profile = profile;
    });
  }

  asio::awaitable<SlotListResult> rename_slot(std::string device_id, std::uint8_t slot_index,
                                              std::string host_name) override {
    return change(std::move(device_id), slot_index, Activate::no,
                  [slot_index, name = trimmed_host_name(host_name)](StoredSlotProfiles& record) {
                    ensure_slot(record, slot_index).host_name = name;
                  });
  }

  asio::awaitable<SlotListResult> set_active(std::string device_id, std::uint8_t slot_index) override {
    return change(std::move(device_id), slot_index, Activate::yes, [](StoredSlotProfiles&) {});
  }

  asio::awaitable<SlotListResult> reset_slot(std::string device_id, std::uint8_t slot_index) override {
    return change(std::move(device_id), slot_index, Activate::no, [slot_index](StoredSlotProfiles& record) {
      StoredSlot& slot = ensure_slot(record, slot_index);
      slot.os_profile = protocol::OsProfile::unset;
      slot.host_name.reset();
    });
  }

  runtime::BroadcastReceiver<subscription::SlotsChange> subscribe() override { return changes_->subscribe(); }
  runtime::BroadcastReceiver<std::string> subscribe_lost_changes() override { return store_->subscribe_lost_changes(); }

  std::optional<std::uint8_t> active_slot(std::string_view device_id) const override {
    std::shared_lock lock(active_mutex_);
    auto found = active_.find(device_id);
    if (found == active_.end()) return std::nullopt;
    return found->second;
  }

  const std::shared_ptr<SlotProfilesStore>& store() const override { return store_; }
  const std::shared_ptr<SlotChanges>& slot_changes() const override { return changes_; }

 private:
  enum class Activate { no, yes };

  // One read-modify-write of the device's record under the document's write lock; the lock, the
  // read and the save's answer share one 5 s deadline. An unchanged record is not saved.
  asio::awaitable<SlotListResult> change(std::string device_id, std::uint8_t slot_index, Activate activate,
                                         std::function<void(StoredSlotProfiles&)> apply) {
    SCRIVANTA_CO_TRY_VOID(check_slot_arguments(device_id, slot_index));
    SCRIVANTA_CO_TRY(auto found, store_->document(device_id));
    std::shared_ptr<SlotProfilesDocument> document = std::move(found);
    const auto deadline = document->clock().now() + kSlotStoreWait;

    auto gate = co_await document->lock_within(deadline, kSlotStoreWait);
    if (!gate) co_return std::unexpected(api::SlotsError(std::move(gate.error())));
    auto loaded = co_await document->load_until(deadline, kSlotStoreWait);
    if (!loaded) {
      gate->unlock();
      co_return std::unexpected(api::SlotsError(std::move(loaded.error())));
    }
    StoredSlotProfiles record = loaded->value ? *loaded->value : default_slot_profiles();
    apply(record);
    std::optional<persistence::AnswerReceiver> answer;
    // A record read from no document is never equal: the default record gets written.
    if (!loaded->value || record != *loaded->value) answer = document->submit(record);
    gate->unlock();

    if (answer) {
      auto saved = co_await document->await_answer_until(std::move(*answer), deadline);
      if (!saved) co_return std::unexpected(api::SlotsError(std::move(saved.error())));
      if (auto* pending = std::get_if<persistence::PendingSave>(&*saved))
        store_->spawn_pending_save(device_id, std::move(*pending));
    }
    if (activate == Activate::yes) {
      std::unique_lock lock(active_mutex_);
      active_.insert_or_assign(device_id, slot_index);
    }
    co_return build_slot_views(record, active_slot(device_id));
  }

  std::shared_ptr<SlotProfilesStore> store_;
  std::shared_ptr<SlotChanges> changes_;
  mutable std::shared_mutex active_mutex_;
  std::map<std::string, std::uint8_t, std::less<>> active_;
};

}  // namespace

SlotServiceHandle make_slot_service(std::shared_ptr<SlotProfilesStore> store, std::shared_ptr<SlotChanges> changes) {
  if (!changes) changes = std::make_shared<SlotChanges>(kSlotChangesCapacity);
  return std::make_shared<SlotServiceImpl>(std::move(store), std::move(changes));
}

}  // namespace scrivanta::ipc_server::slots
