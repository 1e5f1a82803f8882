#include <fmt/format.h>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/ipc_server/dual_binding.hpp"
#include "scrivanta/ipc_server/slot_methods.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::slots {

namespace dd = scrivanta::device_driver;
namespace trace = device_driver::trace;
using platform::LogLevel;

// The history label of a keymap rewritten for a slot's OS profile.
inline constexpr std::string_view kSlotProfileSource = "slot OS profile";

namespace {

keymap::KeymapContext lock_context(const SlotMethodContext& context) {
  if (context.keymap) return context.keymap->keymap;
  return keymap::KeymapContext{context.manager, nullptr};
}

// The keyboard's keymap lock. A keyboard that left after the request check and has no stored
// folder is still locked by its id (it was registered a moment ago), so the change cannot overlap
// another transaction that started before it left.
asio::awaitable<std::expected<keymap::KeymapLockGuard, keymap::LockFailure>> lock_keyboard(
    const SlotMethodContext& context, const std::string& device_id) {
  auto locked = co_await keymap::lock_device_keymap(lock_context(context), device_id);
  if (!locked && locked.error() == keymap::LockFailure::UnknownDevice) {
    locked = co_await keymap::lock_device_keymap(device_id, context.manager->clock(), keymap::kKeymapLockWait);
  }
  co_return locked;
}

asio::awaitable<void> push_profile(const SlotMethodContext& context, const SlotChange& change,
                                   protocol::OsProfile os_profile) {
  auto session = co_await context.manager->primary_session(change.device_id);
  if (!session || !*session) {
    trace::log(LogLevel::Debug, kSlotsTarget, "device.slots.setProfile: device not attached; host-side persist only",
               {{"device_id", change.device_id}, platform::log_unsigned("slot_index", change.slot_index)});
    co_return;
  }
  auto keyboard = dd::keyboard_class(**session);
  dd::OpResult<void> pushed = std::unexpected(keyboard ? dd::OperationError{} : keyboard.error());
  if (keyboard) pushed = co_await (*keyboard)->os_profile_set(change.slot_index, os_profile);
  if (pushed) {
    trace::log(LogLevel::Debug, kSlotsTarget, "device.slots.setProfile: device-side push acknowledged",
               {{"device_id", change.device_id},
                platform::log_unsigned("slot_index", change.slot_index),
                {"os_profile", std::string(protocol::name_of(os_profile))}});
  } else {
    trace::log(LogLevel::Warn, kSlotsTarget,
               "device.slots.setProfile: device-side push failed; host-side persist + dual-binding recompute proceed",
               {{"device_id", change.device_id},
                platform::log_unsigned("slot_index", change.slot_index),
                {"error", pushed.error().display()}});
  }
}

constexpr std::string_view kRewriteFailed =
    "device.slots.setProfile: keymap rewrite failed; slot profile is persisted but fallbacks may be stale";
constexpr std::string_view kUnregistered =
    "device.slots.setProfile: device unregistered between guard and the keymap rewrite; skipping fallback recompute";

asio::awaitable<void> recompute_fallbacks(const SlotKeymapParts& parts, const SlotChange& change,
                                          protocol::OsProfile os_profile) {
  auto live = co_await keymap::read_live_keymap(parts.keymap, change.device_id);
  if (!live) {
    trace::log(LogLevel::Warn, kSlotsTarget, kRewriteFailed,
               {{"device_id", change.device_id},
                platform::log_unsigned("slot_index", change.slot_index),
                {"error", live.error().display()}});
    co_return;
  }
  if (!*live) {
    trace::log(LogLevel::Debug, kSlotsTarget, kUnregistered, {{"device_id", change.device_id}});
    co_return;
  }
  protocol::Keymap copy = **live;
  if (parts.catalog) keymap::fill_profile_dual_binding_fallbacks(copy, *parts.catalog, os_profile);
  if (copy == **live) {
    trace::log(LogLevel::Debug, kSlotsTarget,
               "device.slots.setProfile: fallbacks unchanged for new OS; skipping keymap rewrite",
               {{"device_id", change.device_id}, platform::log_unsigned("slot_index", change.slot_index)});
    co_return;
  }
  // Named, not temporaries in the awaited call: each is moved into the coroutine's frame once.
  keymap::KeymapWriteRequest request{std::move(copy), std::nullopt};
  std::string source(kSlotProfileSource);
  auto persisted =
      co_await keymap::persist_host_copy(parts.keymap, std::move(request), change.device_id, std::move(source));
  if (!persisted.write) {
    trace::log(LogLevel::Warn, kSlotsTarget, kRewriteFailed,
               {{"device_id", change.device_id},
                platform::log_unsigned("slot_index", change.slot_index),
                {"error", persisted.write.error().display()}});
  } else if (persisted.write->kind == dd::KeymapWriteOutcome::Kind::NotRegistered) {
    trace::log(LogLevel::Debug, kSlotsTarget, kUnregistered, {{"device_id", change.device_id}});
  } else if (persisted.write->kind != dd::KeymapWriteOutcome::Kind::Written) {
    trace::log(LogLevel::Warn, kSlotsTarget, kRewriteFailed,
               {{"device_id", change.device_id},
                platform::log_unsigned("slot_index", change.slot_index),
                {"error", "the keyboard's keymap version cannot be raised"}});
  }
}

}  // namespace

asio::awaitable<void> set_profile_body(SlotContextHandle context, SlotChange change, protocol::OsProfile os_profile,
                                       runtime::OneshotSender<SetProfileAnswer> reply) {
  auto lock = co_await lock_keyboard(*context, change.device_id);
  if (!lock && lock.error() == keymap::LockFailure::TimedOut) {
    reply.send(std::unexpected(SetProfileFailure(keymap::KeymapBusy{})));
    co_return;
  }
  auto list = co_await context->service->set_profile(change.device_id, change.slot_index, os_profile);
  if (!list) {
    if (lock) lock->release();
    reply.send(std::unexpected(SetProfileFailure(std::move(list.error()))));
    co_return;
  }
  co_await publish_slots_update(std::move(*list), *context->manager, *context->service->slot_changes(),
                                change.device_id, context->now_ms);
  co_await push_profile(*context, change, os_profile);
  if (context->keymap) co_await recompute_fallbacks(*context->keymap, change, os_profile);
  if (lock) lock->release();
  reply.send(SetProfileAnswer());
}

asio::awaitable<void> unpair_body(SlotContextHandle context, SlotChange change,
                                  runtime::OneshotSender<UnpairAnswer> reply) {
  auto lock = co_await lock_keyboard(*context, change.device_id);
  if (!lock && lock.error() == keymap::LockFailure::TimedOut) {
    reply.send(std::unexpected(UnpairFailure(keymap::KeymapBusy{})));
    co_return;
  }
  if (change.slot_index != 0) {
    auto cleared =
        co_await context->manager->ble_clear_bond(change.device_id, static_cast<std::uint8_t>(change.slot_index - 1));
    if (!cleared) {
      trace::log(LogLevel::Warn, kSlotsTarget,
                 "device.slots.unpair: firmware clear-bond failed; host-side reset proceeds",
                 {{"device_id", change.device_id},
                  platform::log_unsigned("slot_index", change.slot_index),
                  {"error", cleared.error().display()}});
    } else if (!*cleared) {
      trace::log(LogLevel::Warn, kSlotsTarget, "device.slots.unpair: device not registered; firmware bond not cleared",
                 {{"device_id", change.device_id}, platform::log_unsigned("slot_index", change.slot_index)});
    } else if (!**cleared) {
      trace::log(LogLevel::Warn, kSlotsTarget, "device.slots.unpair: firmware rejected clear-bond",
                 {{"device_id", change.device_id}, platform::log_unsigned("slot_index", change.slot_index)});
    }
  }
  auto list = co_await context->service->reset_slot(change.device_id, change.slot_index);
  if (!list) {
    if (lock) lock->release();
    reply.send(std::unexpected(UnpairFailure(dispatcher::rpc_error(
        dispatcher::kInternalError,
        fmt::format("device.slots.unpair for {}: {}", change.device_id, list.error().display())))));
    co_return;
  }
  co_await publish_slots_update(std::move(*list), *context->manager, *context->service->slot_changes(),
                                change.device_id, context->now_ms);
  if (lock) lock->release();
  reply.send(UnpairAnswer());
}

asio::awaitable<std::expected<SetProfileAnswer, keymap::TransactionLost>> run_set_profile(SlotContextHandle context,
                                                                                          SlotChange change,
                                                                                          protocol::OsProfile profile) {
  keymap::KeymapBody<SetProfileAnswer> body = [context, change = std::move(change), profile](auto reply) {
    return set_profile_body(context, change, profile, std::move(reply));
  };
  auto answer = co_await keymap::run_keymap_transaction<SetProfileAnswer>(context->executor, std::move(body));
  co_return answer;
}

asio::awaitable<AutoFillAnswer> auto_fill_slot_os_profile(SlotContextHandle context, std::string device_id,
                                                          std::uint8_t slot_index, protocol::OsProfile os) {
  if (os == protocol::OsProfile::unset) co_return AutoFillAnswer{};
  auto session = co_await context->manager->primary_session(device_id);
  if (!session || !*session || !(*session)->as_keyboard_class()) co_return AutoFillAnswer{};
  auto store = context->service->store();
  auto stored = co_await store->load_stored(device_id, store->clock().now() + kSlotStoreWait);
  if (!stored) co_return AutoFillAnswer{AutoFillAnswer::Kind::Failed, stored.error().display()};
  if (!*stored) co_return AutoFillAnswer{};
  const StoredSlot* entry = nullptr;
  for (const StoredSlot& slot : (*stored)->slots) {
    if (slot.slot_index == slot_index) {
      entry = &slot;
      break;
    }
  }
  if (!entry || entry->os_profile != protocol::OsProfile::unset) co_return AutoFillAnswer{};
  SlotChange change{device_id, slot_index};
  auto answer = co_await run_set_profile(context, std::move(change), os);
  if (!answer) co_return AutoFillAnswer{AutoFillAnswer::Kind::Failed, answer.error().display()};
  if (!*answer) {
    if (std::holds_alternative<keymap::KeymapBusy>(answer->error())) {
      trace::log(LogLevel::Info, kSlotsTarget, "slot OS profile auto-fill deferred",
                 {{"device_id", device_id},
                  platform::log_unsigned("slot_index", slot_index),
                  {"error", std::string(keymap::KeymapBusy::kText)}});
      co_return AutoFillAnswer{};
    }
    co_return AutoFillAnswer{AutoFillAnswer::Kind::Failed, std::get<api::SlotsError>(answer->error()).display()};
  }
  trace::log_stored_change(LogLevel::Info, kSlotsTarget, "slot OS profile auto-filled from Plexo's host (was unset)",
                           {{"device_id", device_id},
                            platform::log_unsigned("slot_index", slot_index),
                            {"os_profile", std::string(protocol::name_of(os))}});
  co_return AutoFillAnswer{AutoFillAnswer::Kind::Filled, {}};
}

}  // namespace scrivanta::ipc_server::slots
