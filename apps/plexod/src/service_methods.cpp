/*
 * Answers two system RPC methods, one telling how long ago input was last recorded and one asking
 * whether the daemon may stop for a lifecycle operation, and builds the udev rules text with the
 * shell command that installs it. Input times reach the first method through an atomic holding
 * milliseconds since a fixed start. The second parses its operation, closes and counts both kinds
 * of running work, and queues a stop request only when both counts are zero.
 */
#include "scrivanta/plexod/service_methods.hpp"

#include <fmt/format.h>

#include "scrivanta/ipc_server/access.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"

namespace scrivanta::plexod {
namespace {

namespace asio = boost::asio;
using ipc_server::dispatcher::Access;
using ipc_server::dispatcher::Capability;
using ipc_server::dispatcher::ConnectionInfo;
using ipc_server::dispatcher::HandlerResult;

constexpr std::uint64_t kU32Max = 4294967295ull;

// The last two pieces have no newline between them, so they form a single rule line. In it `|`
// separates alternatives, and a product id missing from ATTR{idProduct} gets no uaccess tag.
constexpr std::string_view kRulesText =
    "# Lets the person logged in at this computer's screen open the Scrivanta devices over USB.\n"
    "#\n"
    "# The uaccess tag gives the device node to the active local session only; systemd-logind\n"
    "# applies it in 73-seat-late.rules, which is why this file sorts before 73. Nothing is\n"
    "# world-writable and no group membership is needed.\n"
    "#\n"
    "# The products are listed by the maker's USB vendor id (39b6) and each product id the service\n"
    "# opens: Sarnetor 0013, Wendal 0021, Ostrel 0031, Korrin 0041 and 0141 (recovery).\n"
    "# Factory test devices are not included.\n"
    "#\n"
    "# The Debian package installs this file in /usr/lib/udev/rules.d/. An AppImage cannot, so the\n"
    "# service shows the command that does when a device is refused.\n"
    "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"39b6\", "
    "ATTR{idProduct}==\"0013|0021|0031|0041|0141\", TAG+=\"uaccess\"\n";

}  // namespace

const json::Type& json_type(json::TypeTag<OutdatedDevicesState>) {
  static const json::RecordType type =
      json::record<OutdatedDevicesState>("OutdatedDevicesState").field("units", &OutdatedDevicesState::units);
  return type;
}

const json::Type& json_type(json::TypeTag<UsbAccessState>) {
  static const json::RecordType type = json::record<UsbAccessState>("UsbAccessState")
                                           .field("refused", &UsbAccessState::refused)
                                           .field("setup_command", &UsbAccessState::setup_command);
  return type;
}

std::string_view usb_access_rules_text() { return kRulesText; }

// Turns each rule line into one single-quoted shell argument. printf repeats its `%s\n` format for
// each argument, so two rules would become two lines in the file. Nothing here escapes a single
// quote, so a rule line must not contain one.
std::string usb_access_setup_command() {
  std::string joined;
  std::string_view rest = kRulesText;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (!joined.empty()) joined += ' ';
    joined += '\'';
    joined += line;
    joined += '\'';
  }
  // tee runs under sudo because the shell would open a plain redirection with the caller's own
  // rights. The reload comes before the trigger so that the replayed events for attached devices
  // meet the new rules, and `&&` skips both when tee fails.
  return fmt::format(
      "printf '%s\\n' {} | sudo tee /etc/udev/rules.d/{} >/dev/null && sudo udevadm control --reload-rules && "
      "sudo udevadm trigger --subsystem-match=usb --attr-match=idVendor={:04x}",
      joined, kUdevRulesFileName, kUsbVendorId);
}

// A time before start_ is stored as 0, because answer() reads a negative value as no input yet.
void InputActivity::record(Clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count();
  last_ms_.store(ms < 0 ? 0 : ms, std::memory_order_relaxed);
}

json::Value InputActivity::answer(Clock::time_point now) const {
  const std::int64_t last = last_ms_.load(std::memory_order_relaxed);
  if (last < 0) return json::Value::object({{"activelyTyping", false}, {"idleForMs", nullptr}});
  const std::int64_t since_start = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  // An input recorded after `now` was taken gives 0 instead of wrapping around. With last = 1200,
  // a call at 1500 gives 300 and one at 1100 gives 0.
  const std::uint64_t idle = since_start > last ? static_cast<std::uint64_t>(since_start - last) : 0;
  return json::Value::object(
      {{"activelyTyping", idle < kIdleThresholdMs}, {"idleForMs", idle > kU32Max ? kU32Max : idle}});
}

std::expected<PrepareOutcome, protocol::JsonRpcError> prepare_for_lifecycle(
    ActiveWork& firmware, ActiveWork& offline, runtime::Sender<LifecycleOperation>& stop_requests,
    LifecycleOperation operation) {
  PrepareOutcome outcome;
  outcome.active_firmware_installs = firmware.close_and_count();
  outcome.active_offline_updates = offline.close_and_count();
  // Both counts are taken before this test, so a refusal reports the two numbers together. It is
  // an ordinary result, not an error.
  if (outcome.active_firmware_installs != 0 || outcome.active_offline_updates != 0) return outcome;
  // Only a closed channel is an error. A full one counts as accepted, since it means that a
  // request is already waiting there.
  if (stop_requests.try_send(operation).outcome == runtime::TrySendOutcome::Closed) {
    return std::unexpected(
        ipc_server::dispatcher::rpc_error(ipc_server::dispatcher::kInternalError, "daemon shutdown coordinator is unavailable"));
  }
  outcome.accepted = true;
  return outcome;
}

json::Value prepare_outcome_json(const PrepareOutcome& outcome) {
  auto capped = [](std::uint64_t n) { return n > kU32Max ? kU32Max : n; };
  return json::Value::object({{"accepted", outcome.accepted},
                              {"activeFirmwareInstalls", capped(outcome.active_firmware_installs)},
                              {"activeOfflineUpdates", capped(outcome.active_offline_updates)}});
}

void register_input_activity(ipc_server::dispatcher::MethodRouter& router, std::shared_ptr<const InputActivity> activity) {
  router.register_public("system.inputActivity.get", ipc_server::dispatcher::make_handler(
      [activity](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
        co_return activity->answer();
      }));
}

void register_prepare_for_lifecycle(ipc_server::dispatcher::MethodRouter& router, std::shared_ptr<ActiveWork> firmware,
                                    std::shared_ptr<ActiveWork> offline, runtime::Sender<LifecycleOperation> stop_requests) {
  router.register_method(
      "system.prepareForLifecycle", Access::Requires(Capability::Lifecycle),
      ipc_server::dispatcher::make_handler(
          [firmware, offline, stop_requests](json::Value params, const ConnectionInfo&) mutable
              -> asio::awaitable<HandlerResult> {
            constexpr std::string_view kMethod = "system.prepareForLifecycle";
            // Null both for params that are not an object and for an object without the field. The
            // type check below must stay first to tell them apart.
            const json::Value* op = params.as_object() ? params.as_object()->find("operation") : nullptr;
            if (!params.is_object()) {
              co_return std::unexpected(ipc_server::dispatcher::rpc_error(
                  ipc_server::dispatcher::kInvalidParams,
                  fmt::format("{} params: invalid type: {}, expected struct PrepareForLifecycleParams", kMethod,
                              params.is_null() ? "null" : "a non-object value")));
            }
            if (!op) {
              co_return std::unexpected(ipc_server::dispatcher::rpc_error(
                  ipc_server::dispatcher::kInvalidParams, fmt::format("{} params: missing field `operation`", kMethod)));
            }
            const std::string* text = op->as_string();
            auto operation = text ? parse_lifecycle_operation(*text) : std::nullopt;
            // A value that is not a string ends here too, and the message then quotes its JSON
            // text: 5 is reported as unknown variant `5`.
            if (!operation) {
              co_return std::unexpected(ipc_server::dispatcher::rpc_error(
                  ipc_server::dispatcher::kInvalidParams,
                  fmt::format("{} params: unknown variant `{}`, expected one of `update`, `restart`, `repair`, "
                              "`uninstall`",
                              kMethod, text ? *text : json::to_text(*op))));
            }
            auto outcome = prepare_for_lifecycle(*firmware, *offline, stop_requests, *operation);
            if (!outcome) co_return std::unexpected(outcome.error());
            co_return prepare_outcome_json(*outcome);
          }));
}

}  // namespace scrivanta::plexod
