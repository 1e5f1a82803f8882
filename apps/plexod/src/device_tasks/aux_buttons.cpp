#include "scrivanta/plexod/device_tasks/aux_buttons.hpp"

#include <optional>
#include <utility>

namespace scrivanta::plexod::device_tasks {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace ka = scrivanta::input_router::key_actions;
namespace km = scrivanta::ipc_server::keymap;

namespace {

// The device buttons are the aux controls 0 to 2; joystick, power and gestures have no host steps.
constexpr std::uint8_t kLastDeviceButton = 2;

asio::awaitable<std::optional<protocol::Keymap>> read_keymap(const AuxButtonParts& parts, std::string device_id) {
  km::KeymapContext context = parts.keymap;
  km::KeymapBody<km::ReconcileAnswer> body = [context, device_id](runtime::OneshotSender<km::ReconcileAnswer> reply) {
    return km::reconcile_body(context, device_id, std::move(reply));
  };
  auto answer = co_await km::run_keymap_transaction<km::ReconcileAnswer>(parts.executor, std::move(body));
  if (!answer || !*answer || !**answer || !***answer) co_return std::nullopt;
  co_return std::move(****answer);
}

}  // namespace

asio::awaitable<void> relay_aux_buttons(std::string device_id, runtime::Receiver<dd::AuxButtonEvent> events,
                                        std::shared_ptr<dd::DeviceManager> manager,
                                        std::shared_ptr<ipc_server::input_activity::InputActivityClock> activity) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    if (activity) activity->mark_activity();
    manager->publish_aux_event(dd::AuxEvent{device_id, *event});
  }
}

asio::awaitable<void> on_aux_button(runtime::BroadcastReceiver<dd::AuxEvent> events, AuxButtonParts parts) {
  for (;;) {
    auto item = co_await events.receive();
    if (!item) {
      if (item.error().status == runtime::BroadcastStatus::Closed) co_return;
      continue;  // fell behind: the lost items are skipped
    }
    const std::uint8_t button = item->event.button;
    if (button > kLastDeviceButton) continue;
    std::string capability(kAuxActionCapability);
    const bool reports_itself =
        co_await parts.keymap.manager->has_named_capability(item->device_id, std::move(capability));
    if (reports_itself) continue;
    auto keymap = co_await read_keymap(parts, item->device_id);
    if (!keymap) continue;
    auto chain = ka::chain_for_device_button(*keymap, button, 0);
    if (!chain) continue;
    // The application in focus now; nothing else holds the run's stop flag, so it is never cancelled.
    ka::ChainRunner run = ka::make_chain_runner(parts.router, item->device_id, parts.focused_app);
    co_await run(*chain);
  }
}

}  // namespace scrivanta::plexod::device_tasks
