#pragma once
// Whether a Korrin has ever been seen on this computer: once a keyboard of the family attaches,
// or a client declares one, the fact stays for good. It is published as the state document
// devices.known, kept in the watched keyboard-known flag (the Bluetooth device loop and the
// accessibility watcher follow it) and stored in known-devices.json.
//
//   auto ctx = KnownDevicesContext::create({.stored = document, .executor = executor}, loaded_flag);
//   register_methods(router, ctx);                                   // devices.known.*
//   spawn(known_devices_watcher(ctx, manager->subscribe()));         // marks attaching Korrins
//   ble_loop.known_keyboard = ctx->flag();
//
// Saves go through the save gate: a change is saved at once (unless a save runs), and a save that
// failed is retried by a later attach, update or declare, no sooner than 30 s after the attempt
// began. There is no retry timer of its own.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/slots_state.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/accessibility.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/known_devices.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::known_devices {

namespace asio = boost::asio;
namespace json = protocol::json;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::known_devices";
// The start-up's read of the stored flag logs under the store's own target.
inline constexpr std::string_view kStoreTarget = "scrivanta_platform::known_devices";
inline constexpr std::chrono::seconds kSaveWait{5};
// A failed save is tried again no sooner than this after it began.
inline constexpr std::chrono::seconds kRetryAfter{30};
// The start fails with this context when the stored flag cannot be read (other than slowly).
inline constexpr std::string_view kReadFailedContext =
    "Couldn’t read which devices this computer has met (known-devices.json)";

using KnownDevicesValue = api::KnownDevicesValue;
using KnownDevicesDoc = state_doc::StateDoc<KnownDevicesValue>;
using platform::known_devices::KnownDevicesDocument;

// devices.known.declare: {"family": a device family name}; required, other members refused.
struct KnownDevicesDeclareRequest {
  protocol::DeviceFamily family = protocol::DeviceFamily::korrin;
};
const json::Type& json_type(json::TypeTag<KnownDevicesDeclareRequest>);

// Decides when a save starts; all under one mutex.
class KnownDevicesSaveGate {
 public:
  explicit KnownDevicesSaveGate(runtime::Clock& clock = runtime::steady_clock()) : clock_(clock) {}

  // Whether the caller shall start a save now: `dirty` becomes dirty-or-changed; then yes when
  // dirty, no save in flight, and the value just changed, or no save was ever tried, or the last
  // attempt began 30 whole seconds ago or more. A yes marks a save in flight, stamped now.
  bool request_save(bool changed);
  // A save ended: nothing in flight; on success nothing is dirty any more.
  void save_ended(bool succeeded);

  bool dirty() const;
  bool in_flight() const;

 private:
  runtime::Clock& clock_;
  mutable std::mutex mutex_;
  bool dirty_ = false;
  bool in_flight_ = false;
  std::optional<runtime::Clock::time_point> last_attempt_;
};

// The gate's decision for `gate` (the free form the marking and declare use).
bool request_save(KnownDevicesSaveGate& gate, bool changed);

struct KnownDevicesParts {
  // The stored flag; without it nothing is saved and the gate is not consulted.
  std::shared_ptr<KnownDevicesDocument> stored;
  // Where the save tasks run.
  asio::any_io_executor executor;
  // The monotonic clock of the save gate.
  runtime::Clock* clock = &runtime::steady_clock();
  // Receives every save task started; empty: the task is detached. Tests wait for saves here.
  std::function<void(runtime::Task<void>)> follow_saves;
};

class KnownDevicesContext : public std::enable_shared_from_this<KnownDevicesContext> {
 public:
  // The flag, its state document (version 1) and a fresh gate, from the stored flag.
  static std::shared_ptr<KnownDevicesContext> create(KnownDevicesParts parts, bool known);

  const std::shared_ptr<KnownDevicesDoc>& doc() const { return doc_; }
  const std::shared_ptr<KnownDevicesDocument>& stored() const { return parts_.stored; }
  const KnownDevicesParts& parts() const { return parts_; }
  KnownDevicesSaveGate& gate() { return gate_; }
  // The reading side of the watched flag, for its followers.
  const permission::KeyboardKnownFlag& flag() const { return flag_; }
  // Sets the flag; true when it was set already (then nobody is woken).
  bool set_known();

 private:
  KnownDevicesContext(KnownDevicesParts parts, bool known,
                      std::pair<permission::KeyboardKnownWriter, permission::KeyboardKnownFlag> cell);
  KnownDevicesParts parts_;
  std::shared_ptr<KnownDevicesDoc> doc_;
  permission::KeyboardKnownWriter writer_;
  permission::KeyboardKnownFlag flag_;
  KnownDevicesSaveGate gate_;
};

// What the start-up's read found.
struct StartRead {
  bool known = false;
  bool in_time = true;  // false: no answer within the wait; nothing known yet
};
// The start-up's read of known-devices.json, bounded by `wait`: in time, the stored flag (false
// without a file) or the reader's failure, which ends the start; too slow, a warning "known devices
// couldn't be read in time; nothing known yet" and nothing known. Blocks the calling thread for
// at most `wait`.
std::expected<StartRead, platform::MigrationError> read_known_for_start(
    const std::filesystem::path& path, std::chrono::milliseconds wait = std::chrono::milliseconds(kSaveWait));

// Records that a Korrin is known here (steps shared by declare and the marking): under the
// update lock sets the flag and, on the first change only, publishes and logs "a Korrin is known
// on this computer"; then asks the gate and starts a save when it says so. Answers the snapshot.
asio::awaitable<std::shared_ptr<const state_doc::StateSnapshot<KnownDevicesValue>>> record_known(
    std::shared_ptr<KnownDevicesContext> ctx);

// The marking of an attaching or updated device: record_known for a Korrin, nothing otherwise.
asio::awaitable<void> mark_keyboard_known(std::shared_ptr<KnownDevicesContext> ctx, protocol::DeviceFamily family);

// devices.known.declare: -32602 for bad params or another family; else record_known's snapshot.
asio::awaitable<dispatcher::HandlerResult> declare(std::shared_ptr<KnownDevicesContext> ctx, json::Value params);

// What one save did: written or nothing to write, or the error text it warned with.
using SaveOutcome = std::expected<void, std::string>;

// The save: within 5 s, learns what the file holds (waiting for a write on its way), compares it
// with the state document's flag at that moment and writes only when they differ. A failure warns
// "could not save the known devices; the next attach tries again". When the context still
// exists, the gate learns the outcome.
asio::awaitable<SaveOutcome> save_known(std::weak_ptr<KnownDevicesContext> ctx, std::shared_ptr<KnownDevicesDoc> doc,
                                        std::shared_ptr<KnownDevicesDocument> stored);

// Starts save_known as a task of its own when the context has a stored document.
void spawn_save(const KnownDevicesContext& ctx);

// Marks every attaching or updated Korrin known; detaches and lags do nothing. Ends when the
// events close or the context is gone.
asio::awaitable<void> known_devices_watcher(std::weak_ptr<KnownDevicesContext> ctx,
                                            runtime::BroadcastReceiver<device_driver::DeviceEvent> events);

// The service's marking task: subscribes to the device events, marks a Korrin that is registered
// already, then runs known_devices_watcher.
asio::awaitable<void> run_attach_watcher(std::shared_ptr<KnownDevicesContext> ctx,
                                         std::shared_ptr<device_driver::DeviceManager> manager);

// devices.known.get, .declare (Requires(AppSettings)), .subscribe and .unsubscribe, in this
// order, none with a bound.
void register_methods(dispatcher::MethodRouter& router, std::shared_ptr<KnownDevicesContext> ctx,
                      std::shared_ptr<subscription::SubscriptionRegistry> registry =
                          std::make_shared<subscription::SubscriptionRegistry>());

}  // namespace scrivanta::ipc_server::known_devices
