#pragma once
// State documents: a small piece of service state that clients read and follow. The current
// value carries a version that grows by one at every accepted change (1 for the first value,
// saturating at 4294967295), and every accepted snapshot is broadcast to the relays following it.
//
// A family that owns a document:
//
//   auto doc = state_doc::StateDoc<KnownDevicesValue>::create(loaded);       // version 1
//   state_doc::register_state_doc_topic(router, state_doc::StateDocMethods<KnownDevicesValue>{
//       doc, std::make_shared<subscription::SubscriptionRegistry>(), state_doc::kKnownDevicesTopic,
//       state_doc::known_devices_snapshot});
//   // a change that is stored:
//   auto guard = co_await doc->lock_for_update();
//   auto next = change(doc->snapshot()->value);
//   persist(next);
//   doc->publish(std::move(next));     // no change, no new version, no notification
//
// A relay (or any reader) follows it with `doc->subscribe()` taken BEFORE it reads
// `doc->snapshot()`, so no accepted change can fall between the two.
//
// publish() compares and installs under one hold of the document's short mutex, so concurrent
// publishers of one value raise the version once, and a publisher whose value equals the
// current one always sees (and returns) the snapshot that made it equal.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::ipc_server::state_doc {

namespace asio = boost::asio;
namespace json = protocol::json;
using dispatcher::Access;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using protocol::JsonRpcError;

inline constexpr std::size_t kStateDocChannelDepth = 16;
inline constexpr std::uint32_t kMaxVersion = std::numeric_limits<std::uint32_t>::max();

// The snapshot the subscription layer's relays carry: {version, value}, never changed once built.
template <typename T>
using StateSnapshot = subscription::StateSnapshot<T>;

// The equality that decides whether a published value is a change: the type's own ==, or, for
// records that declare none, their JSON forms (member by member, texts byte for byte).
template <typename T>
bool same_state_value(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    return json::to_value(a) == json::to_value(b);
  }
}

template <typename T>
class StateDoc final : public subscription::StateSource<T> {
 public:
  using Snapshot = std::shared_ptr<const StateSnapshot<T>>;

  // The document at version 1; nobody follows it yet.
  static std::shared_ptr<StateDoc> create(T value) { return std::shared_ptr<StateDoc>(new StateDoc(std::move(value))); }

  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  // Yields every snapshot accepted after this call, in version order.
  runtime::BroadcastReceiver<Snapshot> subscribe() const override { return changes_.subscribe(); }
  Snapshot current() const override { return snapshot(); }

  // Accepts the value when it differs from the current one; returns the snapshot current after.
  Snapshot publish(T value) {
    auto fresh = std::make_shared<StateSnapshot<T>>(StateSnapshot<T>{0, std::move(value)});
    Snapshot previous;  // released outside the mutex
    std::lock_guard lock(mutex_);
    if (same_state_value(current_->value, fresh->value)) return current_;
    fresh->version = current_->version == kMaxVersion ? kMaxVersion : current_->version + 1;
    previous = std::exchange(current_, Snapshot(fresh));
    // Offered under the mutex, so every receiver reads versions in increasing order.
    changes_.send(current_);
    return current_;
  }

  // Held by a publisher across its read, persist and publish sequence; never fails.
  asio::awaitable<runtime::MutexGuard> lock_for_update() { return update_lock_.lock(); }

 private:
  explicit StateDoc(T value)
      : current_(std::make_shared<const StateSnapshot<T>>(StateSnapshot<T>{1, std::move(value)})),
        changes_(kStateDocChannelDepth) {}

  mutable std::mutex mutex_;
  Snapshot current_;
  runtime::BroadcastSender<Snapshot> changes_;  // keeps no receiver of its own
  runtime::AsyncMutex update_lock_;
};

// Writes one snapshot as the params of its topic's answers and events: {"value", "version"}.
template <typename T>
using SnapshotWriter = std::function<std::expected<json::Value, std::string>(const StateSnapshot<T>&)>;

// The documents of one per-device topic, by device id. Entries are never removed, so a device's
// document (and its version) serves it again after a reconnection. Entries are made only when
// the owner's loader succeeds, and the owner's loader reads only devices it stores, so callers
// cannot grow the cache with made-up ids.
template <typename T>
class DeviceDocCache {
 public:
  using Doc = std::shared_ptr<StateDoc<T>>;
  using Loader = std::function<asio::awaitable<std::expected<T, std::string>>(const std::string& device_id)>;

  std::optional<Doc> get(std::string_view device_id) const {
    std::lock_guard lock(mutex_);
    auto it = docs_.find(std::string(device_id));
    if (it == docs_.end()) return std::nullopt;
    return it->second;
  }

  // The device's document, loaded (without the cache's mutex held) on first use. A failed load
  // caches nothing: -32603 "<method> for <device id>: <loader's error>".
  asio::awaitable<std::expected<Doc, JsonRpcError>> get_or_load(std::string device_id, std::string method,
                                                                Loader loader) {
    if (auto existing = get(device_id)) co_return *existing;
    auto loaded = co_await loader(device_id);
    if (!loaded) {
      co_return std::unexpected(
          dispatcher::rpc_error(dispatcher::kInternalError, method + " for " + device_id + ": " + loaded.error()));
    }
    std::lock_guard lock(mutex_);
    auto [it, inserted] = docs_.try_emplace(device_id);
    if (inserted) it->second = StateDoc<T>::create(std::move(*loaded));
    co_return it->second;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return docs_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Doc> docs_;
};

// The method names of one state topic and its access class.
struct StateTopic {
  std::string_view get;
  std::string_view subscribe;
  std::string_view unsubscribe;
  std::string_view event;
  Access access = Access::Public;
};

inline constexpr StateTopic kKnownDevicesTopic{"devices.known.get", "devices.known.subscribe",
                                               "devices.known.unsubscribe", "devices.known.event"};
inline constexpr StateTopic kActiveKeyboardTopic{"devices.activeKeyboard.get", "devices.activeKeyboard.subscribe",
                                                 "devices.activeKeyboard.unsubscribe", "devices.activeKeyboard.event"};
inline constexpr StateTopic kPreferencesTopic{"preferences.get", "preferences.subscribe", "preferences.unsubscribe",
                                              "preferences.event"};
inline constexpr StateTopic kOutdatedDevicesTopic{"devices.outdated.get", "devices.outdated.subscribe",
                                                  "devices.outdated.unsubscribe", "devices.outdated.event"};
inline constexpr StateTopic kUsbAccessTopic{"devices.usbAccess.get", "devices.usbAccess.subscribe",
                                            "devices.usbAccess.unsubscribe", "devices.usbAccess.event"};

// Starts the snapshot relay of one subscription on `doc`: the receiver is taken first, the relay
// then sends the current snapshot and every newer one. Recorded under `id` in `registry`, unless
// the connection holds as many subscriptions as it may.
template <typename T>
asio::awaitable<std::expected<void, JsonRpcError>> start_state_doc_relay(
    std::shared_ptr<StateDoc<T>> doc, std::shared_ptr<subscription::SubscriptionRegistry> registry, std::string id,
    std::string event_method, SnapshotWriter<T> writer, const ConnectionInfo& connection,
    runtime::Clock* clock = &runtime::steady_clock()) {
  auto receiver = doc->subscribe();
  auto topic = subscription::state_doc_topic<T>(std::move(event_method), id, std::move(receiver),
                                                connection.notifications, doc, std::move(writer), clock);
  // The topic's one writer, the same for every subscriber; a snapshot is never changed.
  topic.same_snapshot = std::equal_to<>();
  SCRIVANTA_CO_TRY_VOID(co_await subscription::start_relay(std::move(registry), std::move(id), connection,
                                                           subscription::run_snapshot_relay(std::move(topic))));
  co_return std::expected<void, JsonRpcError>{};
}

// The get method of a topic: the current snapshot, params ignored.
template <typename T>
class StateDocGetHandler final : public dispatcher::MethodHandler {
 public:
  StateDocGetHandler(std::shared_ptr<StateDoc<T>> doc, SnapshotWriter<T> writer)
      : doc_(std::move(doc)), writer_(std::move(writer)) {}
  asio::awaitable<HandlerResult> call(json::Value, const ConnectionInfo&) override {
    auto written = writer_(*doc_->snapshot());
    if (!written) co_return std::unexpected(dispatcher::serialize_response_error(written.error()));
    co_return std::move(*written);
  }

 private:
  std::shared_ptr<StateDoc<T>> doc_;
  SnapshotWriter<T> writer_;
};

// The subscribe method of a topic (subscribe_state_doc): params ignored; the id is the event
// method, "-" and a fresh UUID, for every call; answers {"subscription_id": id}.
template <typename T>
class StateDocSubscribeHandler final : public dispatcher::MethodHandler {
 public:
  StateDocSubscribeHandler(std::shared_ptr<StateDoc<T>> doc,
                           std::shared_ptr<subscription::SubscriptionRegistry> registry, StateTopic topic,
                           SnapshotWriter<T> writer, runtime::Clock* clock = &runtime::steady_clock())
      : doc_(std::move(doc)),
        registry_(std::move(registry)),
        topic_(topic),
        writer_(std::move(writer)),
        clock_(clock) {}
  asio::awaitable<HandlerResult> call(json::Value, const ConnectionInfo& connection) override {
    std::string id = subscription::make_subscription_id(std::string(topic_.event) + "-");
    SCRIVANTA_CO_TRY_VOID(
        co_await start_state_doc_relay<T>(doc_, registry_, id, std::string(topic_.event), writer_, connection, clock_));
    co_return subscription::subscription_answer(std::move(id), "serialize response: {}");
  }

 private:
  std::shared_ptr<StateDoc<T>> doc_;
  std::shared_ptr<subscription::SubscriptionRegistry> registry_;
  StateTopic topic_;
  SnapshotWriter<T> writer_;
  runtime::Clock* clock_;
};

// Everything one state-document family registers.
template <typename T>
struct StateDocMethods {
  std::shared_ptr<StateDoc<T>> doc;
  std::shared_ptr<subscription::SubscriptionRegistry> registry;
  StateTopic topic;
  SnapshotWriter<T> writer;
  runtime::Clock* clock = &runtime::steady_clock();
};

// Registers get (call), subscribe and unsubscribe of the topic, none with a bound.
template <typename T>
void register_state_doc_topic(dispatcher::MethodRouter& router, StateDocMethods<T> methods) {
  router.register_method(methods.topic.get, methods.topic.access, StateDocGetHandler<T>(methods.doc, methods.writer));
  router.register_method(
      methods.topic.subscribe, methods.topic.access,
      StateDocSubscribeHandler<T>(methods.doc, methods.registry, methods.topic, methods.writer, methods.clock));
  router.register_method(methods.topic.unsubscribe, methods.topic.access,
                         subscription::UnsubscribeHandler(methods.registry, std::string(methods.topic.unsubscribe)));
}

// ---- The two documents of the start-up ----

// The drafting models recognised as outdated.
enum class OutdatedUnit : std::uint8_t { ostrel = 0, sarnetor = 1 };

struct OutdatedDevices {
  std::vector<OutdatedUnit> units;
  bool operator==(const OutdatedDevices&) const = default;
};

struct UsbAccess {
  std::vector<protocol::DeviceFamily> refused;
  std::string setup_command;
  bool operator==(const UsbAccess&) const = default;
};

// {"value":{"units":["sarnetor","ostrel",...]},"version":n}
std::expected<json::Value, std::string> outdated_units_snapshot(const StateSnapshot<OutdatedDevices>& snapshot);
// {"value":{"refused":[family names],"setup_command":text},"version":n}
std::expected<json::Value, std::string> usb_access_snapshot(const StateSnapshot<UsbAccess>& snapshot);

// The device-access rules the setup command installs: comment lines and one rule line.
std::string_view usb_access_rules_text();
inline constexpr std::string_view kUsbAccessRulesFileName = "70-scrivanta-plexo.rules";
inline constexpr std::uint16_t kUsbVendorId = 0x39B6;
// The shell command that installs the rules and reloads them. Made of the constants above alone:
// no client or device text ever reaches it.
std::string usb_access_setup_command();

// The start-up's outdated-devices ({"units": []}) and USB-access ({"refused": [], "setup_command"})
// documents, both at version 1, with their topics registered. The publishers get the documents.
struct StartupDocuments {
  std::shared_ptr<StateDoc<OutdatedDevices>> outdated;
  std::shared_ptr<StateDoc<UsbAccess>> usb_access;
};
StartupDocuments register_startup_documents(dispatcher::MethodRouter& router);

}  // namespace scrivanta::ipc_server::state_doc
