// The trust between this computer and a device: forgetting a Bluetooth keyboard, the pairing
// ceremony of a drafting device and its bond, the host's account e-mail and the account check of
// one device. The ceremony itself (its once-a-second poll and its deadline) is the device
// manager's; these handlers start, poll and stop it.

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "drafting_frame.hpp"
#include "drafting_requests.hpp"
#include "scrivanta/api/device_state.hpp"
#include "scrivanta/ipc_server/device_serial.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::devices::drafting {

namespace {

using dispatcher::kInternalError;
using dispatcher::kInvalidParams;
using dispatcher::parse_params;
using dispatcher::rpc_error;
using platform::LogLevel;

void log(LogLevel level, std::string_view message, std::initializer_list<platform::LogField> fields) {
  platform::log_event(level, kDevicesTarget, message, fields);
}

json::Value status_answer(dd::PairingStatus status) {
  api::PairingStatus answer{static_cast<api::PairingState>(status)};
  return answer.to_value();
}

using PairingCall = asio::awaitable<dd::OpResult<std::optional<dd::PairingStatus>>> (dd::DeviceManager::*)(std::string);

// begin, poll and cancel differ only in the manager's operation: it takes the device's
// drafting-class surface, refreshes the bond status and keeps the ceremony table.
asio::awaitable<HandlerResult> pairing_step(const Handles& handles, json::Value params, std::string_view method,
                                            PairingCall call) {
  SCRIVANTA_CO_TRY(auto request, parse_params<DevicePairRequest>(params, method));
  auto answer = co_await ((*handles.manager).*call)(request.device_id);
  if (!answer) co_return std::unexpected(operation_failed(method, request.device_id, answer.error()));
  if (!*answer) co_return std::unexpected(no_such_device(request.device_id));
  co_return status_answer(**answer);
}

asio::awaitable<HandlerResult> pair_begin(std::shared_ptr<const Handles> handles, json::Value params) {
  co_return co_await pairing_step(*handles, std::move(params), "device.pair.begin", &dd::DeviceManager::pair_begin);
}

asio::awaitable<HandlerResult> pair_poll(std::shared_ptr<const Handles> handles, json::Value params) {
  co_return co_await pairing_step(*handles, std::move(params), "device.pair.poll", &dd::DeviceManager::pair_poll);
}

asio::awaitable<HandlerResult> pair_cancel(std::shared_ptr<const Handles> handles, json::Value params) {
  co_return co_await pairing_step(*handles, std::move(params), "device.pair.cancel", &dd::DeviceManager::pair_cancel);
}

asio::awaitable<HandlerResult> bond_forget(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "device.bond.forget";
  SCRIVANTA_CO_TRY(auto request, parse_params<DeviceBondForgetRequest>(params, kMethod));
  SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*handles->manager, kMethod, request.device_id));
  auto forgot = co_await surface->bond_forget();
  co_await handles->manager->refresh_bond_status(request.device_id);
  if (!forgot) co_return std::unexpected(operation_failed(kMethod, request.device_id, forgot.error()));
  co_return json::Value::empty_object();
}

// Asks the keyboard to drop this computer's bond when it is connected over Bluetooth with a known
// slot; the 1-based slot when it did. Whatever happens, the forget goes on.
asio::awaitable<std::optional<std::uint32_t>> clear_live_bond(dd::DeviceManager& manager,
                                                              const std::string& device_id) {
  std::optional<std::uint8_t> slot;
  for (const auto& snapshot : co_await manager.list_devices()) {
    if (snapshot.device_id != device_id) continue;
    for (const auto& transport : snapshot.transports) {
      if (transport.kind != dd::Transport::Ble) continue;
      slot = transport.ble_slot;
      break;
    }
    break;
  }
  if (!slot) {
    log(LogLevel::Debug,
        "device.forget: no live BLE slot for this host (offline / USB-only); clearing allowlist + OS guidance only",
        {{"device_id", device_id}});
    co_return std::nullopt;
  }
  const std::uint32_t shown = std::uint32_t{*slot} + 1;
  auto cleared = co_await manager.ble_clear_bond(device_id, *slot);
  if (!cleared) {
    log(LogLevel::Warn, "device.forget: firmware clear-bond failed; allowlist forget proceeds",
        {{"device_id", device_id}, {"error", cleared.error().display()}});
  } else if (!*cleared) {
    log(LogLevel::Warn, "device.forget: device not registered; firmware bond not cleared", {{"device_id", device_id}});
  } else if (!**cleared) {
    log(LogLevel::Warn, "device.forget: firmware rejected clear-bond; allowlist forget proceeds",
        {{"device_id", device_id}, {"slot", shown}});
  } else {
    platform::log_stored_change(LogLevel::Info, kDevicesTarget,
                                "device.forget: cleared firmware bond for this host's slot",
                                {{"device_id", device_id}, {"slot", shown}});
    co_return shown;
  }
  co_return std::nullopt;
}

std::string slots_text(const std::vector<std::uint32_t>& slots) { return fmt::format("[{}]", fmt::join(slots, ", ")); }

// The registry's forgotten mark keeps the keyboard away from now on; the operating system's own
// pairing is the user's to remove, so the answer always asks for it.
asio::awaitable<HandlerResult> forget(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "device.forget";
  SCRIVANTA_CO_TRY(auto request, parse_params<DeviceForgetRequest>(params, kMethod));
  if (!handles->ble_registry) {
    co_return std::unexpected(rpc_error(kInternalError, "device.forget: BLE device registry not wired in this daemon"));
  }
  auto serial = co_await serial_for_device(*handles->manager, request.device_id);
  if (!serial) {
    co_return std::unexpected(rpc_error(
        kInvalidParams, fmt::format("device.forget: no serial known for {} (not attached and the id carries none)",
                                    protocol::echoed(request.device_id))));
  }
  std::vector<std::uint32_t> cleared;
  if (auto slot = co_await clear_live_bond(*handles->manager, request.device_id)) cleared.push_back(*slot);

  // The registry writes its file while it holds its lock: off the runtime's workers.
  struct Saved {
    bool changed = false;
    std::optional<std::string> error;
  };
  // Named, not a temporary inside co_await: GCC 12 destroys such a temporary twice.
  auto save = [registry = handles->ble_registry, serial = *serial] {
    Saved outcome;
    if (auto forgotten = registry->forget_device(serial)) {
      outcome.changed = *forgotten;
    } else {
      outcome.error = forgotten.error().display();
    }
    return outcome;
  };
  Saved saved;
  try {
    saved = co_await runtime::spawn_blocking(std::move(save));
  } catch (const std::exception& e) {
    saved.error = e.what();
  }
  if (saved.error) {
    co_return std::unexpected(
        rpc_error(kInternalError, fmt::format("device.forget: could not persist: {}", *saved.error)));
  }
  // A forget that found the device forgotten already changed nothing.
  const auto log_line = saved.changed ? platform::log_stored_change : platform::log_event;
  log_line(LogLevel::Debug, kDevicesTarget, "device.forget applied",
           {{"device_id", request.device_id},
            {"serial", *serial},
            {"changed", saved.changed},
            {"cleared", slots_text(cleared)}});

  json::Array slots;
  for (std::uint32_t slot : cleared) slots.push_back(json::Value(slot));
  co_return json::Value::object({{"ok", json::Value(true)},
                                 {"cleared_slots", json::Value(std::move(slots))},
                                 {"needs_os_bond_removal", json::Value(true)}});
}

// Every device that offers the account check is asked again, one after the other, with the
// e-mail current when it is asked; a device whose answer fails keeps its verdict.
asio::awaitable<HandlerResult> host_account_set(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "host.account.set";
  SCRIVANTA_CO_TRY(auto request, parse_params<HostAccountSetRequest>(params, kMethod));
  if (!co_await handles->manager->set_host_account_email(std::move(request.email))) {
    co_return json::Value::empty_object();
  }
  std::vector<std::string> ids;
  for (auto& snapshot : co_await handles->manager->list_devices()) ids.push_back(std::move(snapshot.device_id));
  for (auto& id : ids) co_await handles->manager->assert_account_match(std::move(id));
  co_return json::Value::empty_object();
}

dd::AccountMatch verdict_of(const dd::DraftingAccountMatch& answer) {
  if (answer.matched) return dd::AccountMatch::Match;
  if (answer.signed_in) return dd::AccountMatch::Mismatch;
  return dd::AccountMatch::Unknown;
}

// The comparison is the device's: the e-mail goes to it exactly as the client gave it.
asio::awaitable<HandlerResult> account_match(std::shared_ptr<const Handles> handles, json::Value params) {
  constexpr std::string_view kMethod = "device.account.match";
  SCRIVANTA_CO_TRY(auto request, parse_params<AccountMatchRequest>(params, kMethod));
  SCRIVANTA_CO_TRY(auto surface, co_await drafting_surface(*handles->manager, kMethod, request.device_id));
  auto answer = co_await surface->account_match(request.email);
  if (!answer) co_return std::unexpected(operation_failed(kMethod, request.device_id, answer.error()));
  co_await handles->manager->set_account_matched(request.device_id, verdict_of(*answer));
  co_return json::Value::object(
      {{"matched", json::Value(answer->matched)}, {"signed_in", json::Value(answer->signed_in)}});
}

}  // namespace

DeviceHandlers trust_handlers(const std::shared_ptr<const Handles>& handles) {
  auto make = [&](std::string_view name, Body body) {
    return DeviceHandler{name, std::make_shared<Handler>(handles, body)};
  };
  return {make("device.forget", forget),
          make("device.pair.begin", pair_begin),
          make("device.pair.poll", pair_poll),
          make("device.pair.cancel", pair_cancel),
          make("device.bond.forget", bond_forget),
          make("host.account.set", host_account_set),
          make("device.account.match", account_match)};
}

}  // namespace scrivanta::ipc_server::devices::drafting
