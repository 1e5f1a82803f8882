#include "scrivanta/ipc_server/topics_devices.hpp"

#include <set>

#include "scrivanta/api/device_state.hpp"

namespace scrivanta::ipc_server::subscription {

namespace msg = api;
using device_driver::DeviceEvent;

namespace {

msg::TransportKind transport_kind(device_driver::Transport transport) {
  switch (transport) {
    case device_driver::Transport::Usb: return msg::TransportKind::usb;
    case device_driver::Transport::Ble: return msg::TransportKind::ble;
    case device_driver::Transport::Parcelon: break;
  }
  return msg::TransportKind::parcelon;
}

std::optional<msg::BondStatus> bond_status(device_driver::PairingState pairing) {
  switch (pairing) {
    case device_driver::PairingState::NotPaired: return msg::BondStatus::not_paired;
    case device_driver::PairingState::Pairing: return msg::BondStatus::pairing;
    case device_driver::PairingState::Paired: return msg::BondStatus::paired;
    case device_driver::PairingState::StaleBond: return msg::BondStatus::stale_bond;
    case device_driver::PairingState::NotApplicable: break;
  }
  return std::nullopt;
}

const std::string& event_device_id(const DeviceEvent& event) {
  return std::visit(
      [](const auto& e) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, device_driver::DeviceDetached>) {
          return e.device_id;
        } else {
          return e.snapshot.device_id;
        }
      },
      event);
}

}  // namespace

Encoded device_snapshot_value(const device_driver::DeviceSnapshot& s) {
  msg::DeviceSnapshot out;
  out.device_id = s.device_id;
  out.family = s.family;
  out.transport = transport_kind(s.transport);
  out.ble_slot = s.ble_slot;
  out.serial = s.serial;
  out.hardware_generation = s.hardware_generation;
  out.display_name = s.display_name;
  out.firmware_version = s.firmware_version;
  if (s.battery) out.battery = msg::BatteryState{s.battery->percent, s.battery->voltage_mv, s.battery->charging};
  out.capabilities = s.capabilities;
  out.firmware_capabilities = s.firmware_capabilities;
  out.capability_names = s.capability_names;
  out.motor_firmware_version = s.motor_firmware_version;
  out.ble_mac = s.ble_mac;
  out.nrf_device_id = s.nrf_device_id;
  for (const auto& t : s.transports) out.transports.push_back({transport_kind(t.kind), t.ble_slot});
  out.snapshot_ms = static_cast<double>(s.snapshot_ms);
  out.reachability = s.reachability == device_driver::Reachability::Unreachable ? msg::Reachability::unreachable
                                                                                : msg::Reachability::connected;
  out.timer_running = s.timer_running;
  out.timer_mode = s.timer_mode;
  out.timer_base_seconds = s.timer_base_seconds;
  out.timer_captured_ms = static_cast<double>(s.timer_captured_ms.value_or(0));
  out.motor_busy = s.motor_busy;
  switch (s.mode) {
    case device_driver::DeviceMode::Writing: out.mode = msg::DraftingMode::writing; break;
    case device_driver::DeviceMode::MassStorage: out.mode = msg::DraftingMode::mass_storage; break;
    case device_driver::DeviceMode::Unknown: out.mode = msg::DraftingMode::unknown; break;
  }
  out.mount_path = s.mount_path;
  // The manager keeps the backlight as one brightness byte; the API record holds a colour.
  if (s.backlight) out.backlight = msg::DrumHsv{0, 0, *s.backlight};
  out.backlight_captured_ms = static_cast<double>(s.backlight_captured_ms.value_or(0));
  out.drafting_live = s.drafting_live;
  out.drafts_generation = s.drafts_generation;
  out.config_generation = s.config_generation;
  switch (s.account_match) {
    case device_driver::AccountMatch::Unknown: out.account_match = msg::AccountMatch::unknown; break;
    case device_driver::AccountMatch::Match: out.account_match = msg::AccountMatch::match; break;
    case device_driver::AccountMatch::Mismatch: out.account_match = msg::AccountMatch::mismatch; break;
  }
  out.pairing = bond_status(s.pairing);
  return out.to_value();
}

Encoded encode_device_event(const DeviceEvent& event, const DeviceSnapshotEncoder& encode_snapshot) {
  if (const auto* detached = std::get_if<device_driver::DeviceDetached>(&event)) {
    return json::Value::object({{"device_id", detached->device_id}, {"kind", "detached"}});
  }
  const bool attached = std::holds_alternative<device_driver::DeviceAttached>(event);
  const auto& snapshot = attached ? std::get<device_driver::DeviceAttached>(event).snapshot
                                  : std::get<device_driver::DeviceUpdated>(event).snapshot;
  auto device = encode_snapshot(snapshot);
  if (!device) return std::unexpected(std::move(device.error()));
  return json::Value::object({{"device", std::move(*device)}, {"kind", attached ? "attached" : "updated"}});
}

asio::awaitable<HandlerResult> subscribe_devices(const DevicesTopic& family, const ConnectionInfo& connection) {
  SnapshotTopic<DeviceEvent> topic;
  topic.receiver = family.manager->subscribe();
  auto manager = family.manager;
  std::string id = make_subscription_id();
  topic.method = "devices.event";
  topic.subscription_id = id;
  topic.sink = connection.notifications;
  topic.clock = family.clock;
  // The ids this subscriber was last told are attached (its own view of the list).
  auto told = std::make_shared<std::set<std::string>>();
  topic.snapshot = [manager, told]() -> asio::awaitable<std::vector<DeviceEvent>> {
    std::vector<device_driver::DeviceSnapshot> devices = co_await manager->list_devices();
    std::vector<DeviceEvent> items;
    std::set<std::string> present;
    for (const auto& d : devices) present.insert(d.device_id);
    for (const auto& gone : *told) {
      if (!present.contains(gone)) items.push_back(device_driver::DeviceDetached{gone});
    }
    for (auto& d : devices) items.push_back(device_driver::DeviceAttached{std::move(d)});
    co_return items;
  };
  topic.on_queued = [told](const DeviceEvent& event) {
    if (std::holds_alternative<device_driver::DeviceDetached>(event)) {
      told->erase(event_device_id(event));
    } else {
      told->insert(event_device_id(event));
    }
  };
  topic.encoder = [encode = family.encode_snapshot](const DeviceEvent& event) {
    return encode_device_event(event, encode);
  };
  SCRIVANTA_CO_TRY_VOID(co_await start_relay(family.registry, id, connection, run_snapshot_relay(std::move(topic))));
  co_return subscription_answer(std::move(id), "serialize subscribe response: {}");
}

void register_devices_topic(dispatcher::MethodRouter& router, DevicesTopic topic) {
  auto shared = std::make_shared<DevicesTopic>(std::move(topic));
  router.register_public("devices.subscribe",
                         dispatcher::make_handler([shared](json::Value, const ConnectionInfo& connection) {
                           return subscribe_devices(*shared, connection);
                         }));
  register_unsubscribe(router, "devices.unsubscribe", Access::Public, shared->registry);
}

}  // namespace scrivanta::ipc_server::subscription
