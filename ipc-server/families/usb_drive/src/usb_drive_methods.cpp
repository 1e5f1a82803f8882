/*
 * Puts the four device.usbDrive methods on a router over one shared state. get and set are passed
 * straight to that state, while subscribe asks it for the device's document and starts a relay
 * that sends the document's events to the connection. Subscribe and unsubscribe meet only in the
 * registry, so both must be given the same one.
 */
#include "scrivanta/ipc_server/usb_drive_methods.hpp"

#include "scrivanta/ipc_server/client_device_id.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/ipc_server/state_doc_values.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::usb_drive {

UsbDriveMethods UsbDriveUnsubscribe::make(std::shared_ptr<UsbDriveState> state) {
  auto registry = std::make_shared<subscription::SubscriptionRegistry>();
  // The same registry goes into both halves; with two, unsubscribe would look for ids in a
  // registry where subscribe had not put them.
  return UsbDriveMethods{state, state, {state, registry}, {registry, "device.usbDrive.unsubscribe"}};
}

}  // namespace scrivanta::ipc_server::usb_drive

namespace scrivanta::ipc_server::dispatcher {

namespace {

namespace asio = boost::asio;

class UsbDriveSubscribeHandler final : public MethodHandler {
 public:
  explicit UsbDriveSubscribeHandler(usb_drive::UsbDriveSubscribeState state) : state_(std::move(state)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo& connection) override {
    constexpr std::string_view kMethod = "device.usbDrive.subscribe";
    SCRIVANTA_CO_TRY(auto request, parse_params_usb_drive(params, kMethod));
    if (request.device_id.empty()) {
      co_return std::unexpected(rpc_error(kInvalidParams, std::string(kMethod) + ": device_id must not be empty"));
    }
    // The id keys the owner's document cache: only the device-id form gets that far.
    SCRIVANTA_CO_TRY_VOID(dispatcher::check_client_device_id(kMethod, request.device_id, false));
    // Fetched before an id is made or a relay started, so an unknown device or a failed load is
    // answered with its error and leaves nothing in the registry.
    SCRIVANTA_CO_TRY(auto doc, co_await state_.state->document(request.device_id, std::string(kMethod)));
    std::string id = subscription::make_subscription_id("usb-drive-");
    SCRIVANTA_CO_TRY_VOID(co_await state_doc::start_state_doc_relay<api::UsbDriveStatus>(
        doc, state_.registry, id, "device.usbDrive.event", state_doc::usb_drive_snapshot, connection));
    co_return subscription::subscription_answer(std::move(id), "serialize response: {}");
  }

 private:
  usb_drive::UsbDriveSubscribeState state_;
};

}  // namespace

void register_usb_drive(usb_drive::UsbDriveMethods methods, MethodRouter& router, const DeviceTimeLimits& limits) {
  // Copied into locals for the lambdas to capture; each handler then shares ownership and keeps
  // the state alive after methods is gone.
  auto get_state = methods.get_state;
  auto set_state = methods.set_state;
  router.register_public("device.usbDrive.get",
                         make_handler([get_state](json::Value params, const ConnectionInfo& connection) {
                           return get_state->get(std::move(params), connection);
                         }));
  // The added 5 s equals kSetDeadline, the deadline of the set's write path, after which the
  // device is still to be told. A limit of 10 s gives a bound of 15 s.
  router
      .register_method("device.usbDrive.set", Access::Requires(Capability::DeviceWrite),
                       make_handler([set_state](json::Value params, const ConnectionInfo& connection) {
                         return set_state->set(std::move(params), connection);
                       }))
      .bound(checked_add(limits.nth(7), std::chrono::seconds(5)));
  // Moving subscribe_state leaves unsubscribe_state intact, because each holds its own shared
  // pointer to the registry.
  router.register_public("device.usbDrive.subscribe", UsbDriveSubscribeHandler(std::move(methods.subscribe_state)));
  router.register_public("device.usbDrive.unsubscribe",
                         subscription::UnsubscribeHandler(methods.unsubscribe_state.registry,
                                                          std::move(methods.unsubscribe_state.method)));
}

}  // namespace scrivanta::ipc_server::dispatcher
