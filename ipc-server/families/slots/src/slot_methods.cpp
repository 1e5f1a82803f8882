/*
 * Answers the device.slots.* requests. Each handler parses its parameters, checks them and the
 * device, talks to the keyboard or the slot service, and turns failures into JSON-RPC errors.
 * Pairing, renaming and activating then publish the refreshed list, while setting a profile and
 * unpairing run as keymap transactions whose nested results are unpacked here. The handlers share
 * one context that holds the service, the device manager and the remembered last-seen times. Where
 * the keyboard has to agree, it is asked first and the host's records follow, so a refusal leaves
 * them as they were.
 */
#include "scrivanta/ipc_server/slot_methods.hpp"

#include <fmt/format.h>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/ipc_server/keymap_methods.hpp"
#include "scrivanta/ipc_server/slot_params.hpp"
#include "scrivanta/ipc_server/topics_device_changes.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::slots {

namespace dd = scrivanta::device_driver;
namespace json = protocol::json;
namespace trace = device_driver::trace;
using dispatcher::Access;
using dispatcher::Capability;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using dispatcher::kInternalError;
using dispatcher::kInvalidParams;
using dispatcher::rpc_error;
using platform::LogLevel;

// Counted in UTF-8 bytes, not in characters: 64 two-byte letters already fill it.
inline constexpr std::size_t kMaxHostNameBytes = 128;

SlotContextHandle method_context(SlotServiceHandle service, std::shared_ptr<dd::DeviceManager> manager,
                                 subscription::RegistryHandle registry, std::optional<SlotKeymapParts> keymap,
                                 std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry,
                                 asio::any_io_executor executor) {
  auto context = std::make_shared<SlotMethodContext>();
  context->service = std::move(service);
  context->manager = std::move(manager);
  // A null registry keeps the one the context was built with; the other handles are taken over as
  // given. A null Bluetooth registry is allowed, and pairing then skips the re-admission step.
  if (registry) context->registry = std::move(registry);
  context->keymap = std::move(keymap);
  context->ble_registry = std::move(ble_registry);
  context->executor = std::move(executor);
  return context;
}

dispatcher::Duration set_profile_method_bound(const dispatcher::DeviceTimeLimits& timeouts) {
  // The bound is the sum of the single device step, a fixed 5 s and the transaction's own bound,
  // so the method's limit is not shorter than the transaction it waits for. If nth(1) were 10 s
  // and the transaction's bound 40 s, the method would get 55 s.
  return dispatcher::checked_add(dispatcher::checked_add(timeouts.nth(1), std::chrono::seconds(5)),
                                 set_profile_bound(timeouts));
}

dispatcher::Duration unpair_method_bound(const dispatcher::DeviceTimeLimits& timeouts) {
  return dispatcher::checked_add(timeouts.nth(1), std::chrono::seconds(35));
}

// Shared check for the methods that accept the wired slot 0 as well as the Bluetooth ones. An
// empty outcome means that the request may go on, but the device can still detach afterwards, so
// callers must handle a missing session themselves.
asio::awaitable<std::expected<void, protocol::JsonRpcError>> check_slot_request(dd::DeviceManager& manager,
                                                                                std::string device_id,
                                                                                std::uint8_t slot_index) {
  // One result object, returned once: the outcome is built in place rather than returned as a
  // converted temporary from several places.
  std::expected<void, protocol::JsonRpcError> outcome;
  // The checks that need no waiting come first; the device manager is asked only about a non-empty
  // id with a slot in range.
  if (device_id.empty()) {
    outcome = std::unexpected(rpc_error(kInvalidParams, "device_id must not be empty"));
  } else if (slot_index >= api::kHostSlotCount) {
    outcome = std::unexpected(rpc_error(
        kInvalidParams, fmt::format("slot_index {} out of range (must be 0..{})", slot_index, api::kHostSlotCount)));
  } else {
    const bool registered = co_await manager.is_registered(device_id);
    if (!registered) outcome = std::unexpected(dispatcher::no_such_device(device_id));
  }
  co_return outcome;
}

namespace {

// A slot without a name answers with JSON null, so the member is present in either case.
json::Value host_name_value(const std::optional<std::string>& name) {
  return name ? json::Value(*name) : json::Value();
}

// ---- device.slots.list ----

asio::awaitable<HandlerResult> list_slots(SlotContextHandle context, json::Value params) {
  constexpr std::string_view kMethod = "device.slots.list";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<SlotsListRequest>(params, kMethod));
  const std::string& id = request.device_id;
  if (id.empty())
    co_return std::unexpected(rpc_error(kInvalidParams, "device.slots.list: device_id must not be empty"));
  const bool registered = co_await context->manager->is_registered(id);
  if (!registered) co_return std::unexpected(dispatcher::no_such_device(id));
  auto list = co_await context->service->list_slots(id);
  if (!list) {
    co_return std::unexpected(
        rpc_error(kInternalError, fmt::format("device.slots.list for {}: {}", id, list.error().display())));
  }
  // Works on the answer only: what the keyboard reports is laid over the stored list and not
  // written back to the store.
  co_await live_slot_list(*list, *context->manager, id, context->now_ms);
  const double now = context->now_ms ? context->now_ms() : system_wall_ms();
  {
    // The write lock is taken although this is a list request, because connected entries update
    // the remembered times. It is released at the end of the block, before the answer is built.
    auto guard = co_await context->last_seen->lock.write();
    // A connected entry stores the current time under device and slot; any other entry shows the
    // remembered time if there is one and otherwise keeps the value from the list. Connected at
    // 5000 and listed again at 9000 after a disconnect, a slot answers 5000.
    for (SlotView& view : *list) {
      const auto key = std::make_pair(id, view.slot_index);
      if (view.state == api::SlotState::connected) {
        context->last_seen->seen[key] = now;
        // Replaces the stamp set by live_slot_list, which read the clock a little earlier, so that
        // the answer and the remembered time are equal.
        view.last_seen_ms = now;
      } else if (auto it = context->last_seen->seen.find(key); it != context->last_seen->seen.end()) {
        view.last_seen_ms = it->second;
      }
    }
  }
  co_return json::Value::object({{"device_id", id}, {"slots", slots_value(*list)}});
}

// ---- device.slots.pair ----

asio::awaitable<void> readmit_keyboard(const SlotMethodContext& context, const std::string& device_id) {
  auto& registry = *context.ble_registry;
  // Done before the serial is looked up, so a rescan is requested even for a keyboard that has no
  // serial to clear.
  registry.bump_rescan();
  // Only the registered keyboard's own serial, as its snapshot holds it: a client cannot put a
  // serial of its choosing on the allow-list.
  std::optional<std::string> serial;
  const std::vector<dd::DeviceSnapshot> devices = co_await context.manager->list_devices();
  for (const dd::DeviceSnapshot& snapshot : devices) {
    if (snapshot.device_id == device_id && snapshot.serial && !snapshot.serial->empty()) serial = snapshot.serial;
  }
  if (!serial) co_return;
  // Three outcomes: an error is logged and pairing goes on, true means that a forgotten mark was
  // really removed and is logged as a change, and false means there was nothing to remove and
  // stays silent.
  auto cleared = registry.clear_forgotten(*serial);
  if (!cleared) {
    trace::log(LogLevel::Warn, kSlotsTarget, "could not clear forgotten flag; pairing proceeds",
               {{"device_id", device_id}, {"error", cleared.error().display()}});
  } else if (*cleared) {
    trace::log_stored_change(LogLevel::Info, kSlotsTarget, "pairing re-admits a forgotten keyboard",
                             {{"device_id", device_id}, {"serial", *serial}});
  }
}

asio::awaitable<HandlerResult> pair_slot(SlotContextHandle context, json::Value params) {
  constexpr std::string_view kMethod = "device.slots.pair";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<SlotsPairRequest>(params, kMethod));
  const std::string& id = request.device_id;
  const std::uint8_t slot = request.slot_index;
  // Slot 0 is the USB link and cannot be paired. The check also keeps slot - 1 below within 0..2.
  if (slot < 1 || slot > 3) {
    co_return std::unexpected(rpc_error(kInvalidParams, "device.slots.pair: slot_index must be a BLE slot (1..=3)"));
  }
  // The keyboard must be registered before the Bluetooth registry is touched.
  bool registered = false;
  // An empty id is not looked up; it falls through to the same answer as an unknown device.
  if (!id.empty()) registered = co_await context->manager->is_registered(id);
  if (!registered) {
    co_return std::unexpected(dispatcher::no_such_device(id));
  }
  // Comes before the session lookup, so a registered keyboard that has no session right now is
  // still re-admitted, even though this request then ends with an error.
  if (context->ble_registry) co_await readmit_keyboard(*context, id);
  auto session = co_await context->manager->primary_session(id);
  if (!session || !*session) co_return std::unexpected(dispatcher::no_such_device(id));
  auto surface = context->manager->family_surface_of(**session);
  if (!surface) co_return std::unexpected(dispatcher::device_operation_failed(kMethod, id, surface.error()));
  auto accepted = co_await (*surface)->ble_enter_pairing(static_cast<std::uint8_t>(slot - 1));
  if (!accepted) co_return std::unexpected(dispatcher::device_operation_failed(kMethod, id, accepted.error()));
  // Two levels of result: the outer one says whether the keyboard could be asked, the inner one
  // whether it agreed. A refusal is reported as a matter of the parameters, not as a device
  // failure.
  if (!*accepted) {
    co_return std::unexpected(
        rpc_error(kInvalidParams, fmt::format("device rejected opening a pairing window on slot {}", slot)));
  }
  // Recorded only after the keyboard has agreed, and before the publish below, which reads this
  // window to show the slot as pairing in progress. Request slot 3 is window slot 2.
  co_await context->manager->open_pairing_window(id, static_cast<std::uint8_t>(slot - 1));
  trace::log(LogLevel::Info, kSlotsTarget, "device.slots.pair: pairing window opened",
             {{"device_id", id}, platform::log_unsigned("slot_index", slot)});
  // The pairing window is open by now, so a list that cannot be loaded only skips the broadcast
  // and the request still succeeds.
  auto list = co_await context->service->list_slots(id);
  if (list) {
    co_await publish_slots_update(std::move(*list), *context->manager, *context->service->slot_changes(), id,
                                  context->now_ms);
  }
  co_return dispatcher::response_value_ok();
}

// ---- device.slots.rename ----

asio::awaitable<HandlerResult> rename_slot(SlotContextHandle context, json::Value params) {
  constexpr std::string_view kMethod = "device.slots.rename";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<SlotsRenameRequest>(params, kMethod));
  // Checked before the device is looked up, so an overlong name gets this error even for an
  // unknown device.
  if (request.host_name.size() > kMaxHostNameBytes) {
    co_return std::unexpected(
        rpc_error(kInvalidParams, fmt::format("device.slots.rename: host_name is {} bytes; max is {}",
                                              request.host_name.size(), kMaxHostNameBytes)));
  }
  const std::string& id = request.device_id;
  SCRIVANTA_CO_TRY_VOID(co_await check_slot_request(*context->manager, id, request.slot_index));
  auto list = co_await context->service->rename_slot(id, request.slot_index, request.host_name);
  if (!list) {
    co_return std::unexpected(
        rpc_error(kInternalError, fmt::format("device.slots.rename for {}: {}", id, list.error().display())));
  }
  // The answer carries the name found in the updated list instead of echoing the request. It must
  // be picked out before the list is moved into the publish below, and it stays null when the
  // entry has no name.
  std::optional<std::string> stored;
  for (const SlotView& view : *list) {
    if (view.slot_index == request.slot_index) stored = view.host_name;
  }
  co_await publish_slots_update(std::move(*list), *context->manager, *context->service->slot_changes(), id,
                                context->now_ms);
  co_return json::Value::object(
      {{"device_id", id}, {"slot_index", request.slot_index}, {"host_name", host_name_value(stored)}});
}

// ---- device.slots.activate ----

asio::awaitable<HandlerResult> activate_slot(SlotContextHandle context, json::Value params) {
  constexpr std::string_view kMethod = "device.slots.activate";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<SlotsActivateRequest>(params, kMethod));
  const std::string& id = request.device_id;
  const std::uint8_t slot = request.slot_index;
  SCRIVANTA_CO_TRY_VOID(co_await check_slot_request(*context->manager, id, slot));
  dd::DeviceManager& manager = *context->manager;
  // A Bluetooth slot the keyboard reports without a paired host is refused; a bond status that
  // cannot be read never refuses.
  if (slot != 0) {
    auto session = co_await manager.primary_session(id);
    if (session && *session) {
      if (auto surface = manager.family_surface_of(**session)) {
        auto bonds = co_await (*surface)->ble_bond_status();
        // The index is valid because slot is not 0 here and check_slot_request has already bounded
        // it: slot 1 reads the first bond.
        if (bonds && !(*bonds)[slot - 1].bonded) {
          co_return std::unexpected(
              rpc_error(kInvalidParams,
                        fmt::format("slot {} has no paired host \u2014 pair it first (device.slots.pair)", slot)));
        }
      }
    }
  }
  // Fetched anew because the bond query may have taken a while and the session could have gone in
  // the meantime. Here a missing session is an error, whereas the check above merely skipped it.
  auto session = co_await manager.primary_session(id);
  if (!session || !*session) co_return std::unexpected(dispatcher::no_such_device(id));
  const std::string context_text = fmt::format("device.slots.activate wire switch for {}", id);
  auto surface = manager.family_surface_of(**session);
  if (!surface) co_return std::unexpected(dispatcher::device_error_to_rpc(context_text, surface.error()));
  // As with pairing, the outer result is the exchange with the keyboard and the inner one its
  // consent; the refusal is answered further down.
  auto switched = co_await (*surface)->activate_transport(slot);
  if (!switched) co_return std::unexpected(dispatcher::device_error_to_rpc(context_text, switched.error()));
  if (*switched && slot != 0) {
    co_await manager.modify_device(id, [slot](dd::RegisteredDevice& device) {
      // Switching to another Bluetooth slot ends the pairing window. With a window on slot 0,
      // which is entry 1, activating slot 2 clears it, while activating slot 1 keeps it. Switching
      // to USB does not touch the window.
      if (device.pairing_window && device.pairing_window->slot + 1 != slot) device.pairing_window.reset();
      return false;
    });
  }
  if (!*switched) {
    co_return std::unexpected(rpc_error(kInvalidParams, fmt::format("device rejected switching to slot {}", slot)));
  }
  trace::log(LogLevel::Info, kSlotsTarget, "device.slots.activate: firmware switched active transport",
             {{"device_id", id}, platform::log_unsigned("slot_index", slot)});
  // The store follows the keyboard, so a refused switch is not recorded. An error from here on
  // means that the keyboard has already switched and only the stored list lags behind.
  auto list = co_await context->service->set_active(id, slot);
  if (!list) {
    co_return std::unexpected(rpc_error(
        kInternalError, fmt::format("device.slots.activate store update for {}: {}", id, list.error().display())));
  }
  co_await publish_slots_update(std::move(*list), manager, *context->service->slot_changes(), id, context->now_ms);
  co_return json::Value::object({{"device_id", id}, {"slot_index", slot}});
}

// ---- device.slots.setProfile and device.slots.unpair ----

asio::awaitable<HandlerResult> set_profile(SlotContextHandle context, json::Value params) {
  constexpr std::string_view kMethod = "device.slots.setProfile";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<SlotsSetProfileRequest>(params, kMethod));
  const std::string id = request.device_id;
  SCRIVANTA_CO_TRY_VOID(co_await check_slot_request(*context->manager, id, request.slot_index));
  SlotChange change{id, request.slot_index};
  // The outer result tells whether the transaction ran to an answer, the inner one what that
  // answer was. Both must be checked before the success reply is built.
  auto answer = co_await run_set_profile(context, std::move(change), request.os_profile);
  if (!answer) co_return std::unexpected(rpc_error(kInternalError, answer.error().display()));
  if (!*answer) {
    const SetProfileFailure& failure = answer->error();
    // A busy keymap gets its own error, distinct from an internal one, so that a client can tell
    // contention from a real failure. The std::get below relies on this branch having left
    // already.
    if (std::holds_alternative<keymap::KeymapBusy>(failure)) {
      co_return std::unexpected(dispatcher::device_error_to_rpc(fmt::format("device.slots.setProfile for {}", id),
                                                                dispatcher::OperationError::keymap_busy()));
    }
    co_return std::unexpected(rpc_error(kInternalError, fmt::format("device.slots.setProfile for {}: {}", id,
                                                                    std::get<api::SlotsError>(failure).display())));
  }
  json::Value result = json::Value::object({{"device_id", id}, {"slot_index", request.slot_index}});
  api::put_os_profile_field(result, request.os_profile);
  co_return result;
}

asio::awaitable<HandlerResult> unpair_slot(SlotContextHandle context, json::Value params) {
  constexpr std::string_view kMethod = "device.slots.unpair";
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<SlotsUnpairRequest>(params, kMethod));
  const std::string id = request.device_id;
  SCRIVANTA_CO_TRY_VOID(co_await check_slot_request(*context->manager, id, request.slot_index));
  // Context and change are captured by value, so the body holds what it needs itself and does not
  // lean on this handler's frame.
  keymap::KeymapBody<UnpairAnswer> body = [context, change = SlotChange{id, request.slot_index}](auto reply) {
    return unpair_body(context, change, std::move(reply));
  };
  // The transaction gets the context's executor instead of borrowing the one this handler runs on.
  auto answer = co_await keymap::run_keymap_transaction<UnpairAnswer>(context->executor, std::move(body));
  if (!answer) co_return std::unexpected(rpc_error(kInternalError, answer.error().display()));
  if (!*answer) {
    const UnpairFailure& failure = answer->error();
    if (std::holds_alternative<keymap::KeymapBusy>(failure)) {
      co_return std::unexpected(dispatcher::device_error_to_rpc(fmt::format("device.slots.unpair for {}", id),
                                                                dispatcher::OperationError::keymap_busy()));
    }
    // The transaction's failure is already a complete JSON-RPC error and is passed on without
    // added text.
    co_return std::unexpected(std::get<protocol::JsonRpcError>(failure));
  }
  co_return json::Value::object({{"device_id", id}, {"slot_index", request.slot_index}});
}

// Adapts a method coroutine to the router's handler shape. The context handle is copied for each
// call, so it stays alive until the coroutine ends. The connection is dropped, so the methods
// cannot see who is calling; access is settled by the rule given at registration.
template <class Fn>
auto handler(SlotContextHandle context, Fn fn) {
  return dispatcher::make_handler(
      [context, fn](json::Value params, const ConnectionInfo&) { return fn(context, std::move(params)); });
}

}  // namespace

// Listing is public, changes to slots need the device write right, and pairing and unpairing need
// the pairing right. A new method that alters bonds belongs with the latter.
void register_methods(dispatcher::MethodRouter& router, SlotContextHandle context,
                      const dispatcher::DeviceTimeLimits& timeouts) {
  const Access write = Access::Requires(Capability::DeviceWrite);
  const Access pairing = Access::Requires(Capability::Pairing);
  router.register_public("device.slots.list", handler(context, list_slots));
  subscription::DeviceChangeTopics topics;
  // The topic uses the same change channel that publish_slots_update sends to; with a different
  // one, subscribers would miss the updates published by the methods here.
  topics.slots = context->service->slot_changes();
  topics.slots_registry = context->registry;
  subscription::register_device_change_topics(router, std::move(topics));
  router.register_method("device.slots.activate", write, handler(context, activate_slot));
  // Setting a profile and unpairing get explicit bounds computed from the device limits; the other
  // methods are registered without one.
  router.register_method("device.slots.setProfile", write, handler(context, set_profile))
      .bound(set_profile_method_bound(timeouts));
  router.register_method("device.slots.rename", write, handler(context, rename_slot));
  router.register_method("device.slots.unpair", pairing, handler(context, unpair_slot))
      .bound(unpair_method_bound(timeouts));
  router.register_method("device.slots.pair", pairing, handler(context, pair_slot));
}

}  // namespace scrivanta::ipc_server::slots
