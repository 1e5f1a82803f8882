#pragma once
// The one shared object through which device input reaches the desktop: writer actions are handed
// to a registered vendor handler or resolved through the application catalog and typed by the
// keystroke injector; chain steps launch applications, open URLs, type keystrokes or queue timer
// and Tallyglass operations for the device-action task. Failures never reach the keyboard; they
// end as log lines (target scrivanta_input_router::router).

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/input_router/accessibility.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/input_router/errors.hpp"
#include "scrivanta/input_router/injector.hpp"
#include "scrivanta/input_router/launcher.hpp"
#include "scrivanta/platform/os/focused_app.hpp"
#include "scrivanta/protocol/keymap/action.hpp"
#include "scrivanta/protocol/keymap/keystroke.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::input_router::router {

namespace asio = boost::asio;
using platform::focused_app::FocusedApp;

// How long anyone waits for a vendor handler.
inline constexpr std::chrono::seconds kVendorDeadline{10};

struct VendorOutcome {
  enum class Kind { Completed, Failed, Declined };
  Kind kind = Kind::Completed;
  std::string message;  // Failed: what went wrong; Declined: why it chose not to act

  static VendorOutcome completed() { return {Kind::Completed, {}}; }
  static VendorOutcome failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static VendorOutcome declined(std::string r) { return {Kind::Declined, std::move(r)}; }
  bool operator==(const VendorOutcome&) const = default;
};

// Takes one writer-action id over from the catalog (the do-not-disturb key, for one).
class VendorHandler {
 public:
  virtual ~VendorHandler() = default;
  // `device_id`: the keyboard that raised the action, when there is one.
  virtual asio::awaitable<VendorOutcome> handle(std::optional<std::string> device_id) = 0;
};

enum class DeviceActionKind : std::uint8_t { Timer = 0, Tallyglass = 1 };

// A timer or Tallyglass operation for the device-action task.
struct DeviceAction {
  std::optional<std::string> device_id;  // the keyboard the chain came from, when known
  DeviceActionKind kind = DeviceActionKind::Timer;
  std::uint8_t op = 0;  // the TimerAction or TallyglassAction code
  bool operator==(const DeviceAction&) const = default;
};

// The sending end of the device-action queue (unbounded: a chain step never waits on a device).
using DeviceActionSink = runtime::Sender<DeviceAction>;
std::pair<DeviceActionSink, runtime::Receiver<DeviceAction>> make_device_action_queue();

class Router;

// What a routed job carries besides its action.
struct RouteContext {
  FocusedApp focused;                    // the application in focus when the job started
  std::optional<std::string> device_id;  // the keyboard that sent it
  std::shared_ptr<Router> router;
};

// Runs one action of a chain on the computer.
class StepExecutor {
 public:
  virtual ~StepExecutor() = default;
  virtual asio::awaitable<std::expected<void, StepError>> execute(const protocol::Action& action) = 0;
};

struct RouterParts {
  std::shared_ptr<catalog::SharedCatalog> catalog;  // the same instance the catalog methods and the hot reload use
  std::shared_ptr<injector::KeystrokeInjector> injector;
  std::shared_ptr<accessibility::AccessibilityProbe> accessibility;
  std::shared_ptr<launcher::AppLauncher> launcher;
  // The clock of the vendor deadline and of chain delays; the real monotonic one when null.
  runtime::Clock* clock = nullptr;
};

class Router {
 public:
  // Built once at start-up; the handler table and the sink start empty.
  static std::shared_ptr<Router> create(RouterParts parts);

  const std::shared_ptr<catalog::SharedCatalog>& catalog() const { return parts_.catalog; }
  const std::shared_ptr<injector::KeystrokeInjector>& injector() const { return parts_.injector; }
  const std::shared_ptr<accessibility::AccessibilityProbe>& accessibility() const { return parts_.accessibility; }
  const std::shared_ptr<launcher::AppLauncher>& launcher() const { return parts_.launcher; }
  runtime::Clock& clock() const { return *parts_.clock; }

  // Registers the handler of one writer-action id; a second registration replaces the first.
  void register_vendor_handler(std::string action_id, std::shared_ptr<VendorHandler> handler);
  // The handler registered under exactly this id (byte comparison), or null.
  std::shared_ptr<VendorHandler> vendor_handler(std::string_view action_id) const;

  // The keystroke to type for the action in the focused application, or none; logs its decision.
  std::optional<protocol::Keystroke> resolve_writer_action(std::string_view action_id, const FocusedApp& focused) const;

  // Installs the device-action queue's sending end, dropping (and so closing, when it was the last
  // sender) the one installed before.
  void set_device_action_sink(DeviceActionSink sink);
  // Queues without waiting. No sink installed: Unsupported; the task gone: Rejected("device-action
  // sink closed").
  std::expected<void, StepError> send_device_action(DeviceAction action) const;

  // Runs one chain action for the context.
  asio::awaitable<std::expected<void, StepError>> execute_step(const RouteContext& context,
                                                               const protocol::Action& action);

  // A step executor for one job: the focused application at its start and the keyboard's id.
  static std::shared_ptr<StepExecutor> new_shared(std::shared_ptr<Router> router, FocusedApp focused,
                                                  std::optional<std::string> device_id);

 private:
  explicit Router(RouterParts parts);

  RouterParts parts_;
  mutable std::shared_mutex handlers_mutex_;
  std::map<std::string, std::shared_ptr<VendorHandler>, std::less<>> vendor_handlers_;
  mutable std::shared_mutex sink_mutex_;
  mutable std::optional<DeviceActionSink> sink_;  // try_send is not const; the lock guards the slot
};

// Serves one writer-action signal to its end; never fails, every outcome is a log line.
asio::awaitable<void> handle_writer_action(std::string action_id, RouteContext context);

// The handler's outcome, unless kVendorDeadline passes first on the router's clock (the call is
// then dropped).
asio::awaitable<std::expected<VendorOutcome, runtime::TimedOut>> with_vendor_deadline(
    runtime::Clock& clock, std::shared_ptr<VendorHandler> handler, std::optional<std::string> device_id);

// Types the keystroke with the router's injector on the runtime's blocking pool. A blocking job
// that fails gives Backend("injection task failed: …").
asio::awaitable<std::expected<void, InjectError>> inject_on_blocking_pool(const Router& router,
                                                                          protocol::Keystroke keystroke);

// Logs what an injection came to and returns its class.
InjectionOutcome classify_injection(std::string_view action_id, const std::expected<void, InjectError>& result);

// The text of a failed launch step: the two scheme refusals name the binding's opt-in, every
// other error is its display text.
std::string launch_failure_message(const LaunchError& error);

// The modifiers a keycode step's modifier names stand for, in order; unknown names are dropped.
std::vector<protocol::Modifier> modifier_codes(const std::vector<std::string>& names);

}  // namespace scrivanta::input_router::router
