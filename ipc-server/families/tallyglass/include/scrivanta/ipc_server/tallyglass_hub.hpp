#pragma once
// The word-count hub: the latest Tallyglass record of every keyboard, the keyboards it follows,
// and the broadcast that tallyglass.subscribe relays.
//
//   auto hub = tallyglass::TallyglassHub::create(tallyglass::kHubCapacity);
//   co_await hub->publish({.device_id = "korrin:K1", .word_count = 12});   // announced when it changed
//   spawn(tallyglass::run_device_event_bridge(manager->subscribe(), hub));  // follows attach/detach
//   register_subscriptions(router, hub, registry);                          // tallyglass.get/.subscribe
//
// One asynchronous mutex guards the records, the followed set and the last publisher. A publish
// sends its Snapshot after releasing it; a detach sends its Cleared while still holding it, so a
// Cleared is never overtaken by a Snapshot of a publish that began after the detach.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/topics_tallyglass.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::ipc_server::tallyglass {

namespace asio = boost::asio;
namespace json = protocol::json;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::tallyglass";
inline constexpr std::size_t kHubCapacity = 64;

using subscription::TallyglassCleared;
using subscription::TallyglassEvent;
using subscription::TallyglassSnapshot;

// A device follows the word count when its snapshot lists this capability, exactly.
inline constexpr std::string_view kCapability = "tallyglass";
bool counts_words(const device_driver::DeviceSnapshot& snapshot);

class TallyglassHub final : public subscription::TallyglassHub {
 public:
  static std::shared_ptr<TallyglassHub> create(std::size_t capacity);

  // Records the snapshot and announces it unless it equals the record it replaces; an empty
  // device id is warned about and changes nothing.
  asio::awaitable<void> publish(TallyglassSnapshot snapshot);

  runtime::BroadcastReceiver<TallyglassEvent> subscribe() override { return events_.subscribe(); }
  // The recorded snapshot, none when the device never published (the empty id included).
  asio::awaitable<std::optional<TallyglassSnapshot>> snapshot_for_device(std::string device_id) override;
  // The record of the device that published last, none when there is none.
  asio::awaitable<std::optional<TallyglassSnapshot>> snapshot_for_last_device() override;

  // The device bridge's changes of the followed set.
  asio::awaitable<void> track(std::string device_id);
  asio::awaitable<void> untrack(std::string device_id);
  // A device detached: it leaves the set and the records; the last publisher moves to a remaining
  // record (the first by id) or to none; Cleared is sent when it had been followed.
  asio::awaitable<void> forget(std::string device_id);

  // What the hub holds, for tests and diagnostics.
  struct Contents {
    std::optional<std::string> last_device;
    std::set<std::string> tracked;
    std::map<std::string, TallyglassSnapshot> by_device;
  };
  asio::awaitable<Contents> contents();

 private:
  explicit TallyglassHub(std::size_t capacity) : events_(capacity) {}

  runtime::BroadcastSender<TallyglassEvent> events_;
  runtime::AsyncMutex mutex_;
  Contents state_;  // under mutex_
};

// The device bridge's publish: the same rules as TallyglassHub::publish.
asio::awaitable<void> publish_from_device(TallyglassHub& hub, TallyglassSnapshot snapshot);

// Follows the device events: a word-counting device that attaches (or is updated to list the
// capability) is followed, one updated to drop it is no longer followed (its record stays), and
// one that detaches is forgotten. A lag is warned about and passed over; the task ends when the
// device events close.
asio::awaitable<void> run_device_event_bridge(runtime::BroadcastReceiver<device_driver::DeviceEvent> events,
                                              std::shared_ptr<TallyglassHub> hub);

// tallyglass.get: {"snapshot": record}; params absent or null, an object whose `device_id` is
// text or null, or an array of at most one such element. With an id, that device's record; without
// one, the last publisher's; the empty record when the hub holds none. No device is asked.
asio::awaitable<dispatcher::HandlerResult> get(TallyglassHub& hub, json::Value params);

// tallyglass.get, tallyglass.subscribe and tallyglass.unsubscribe, all Public and without a bound.
void register_subscriptions(dispatcher::MethodRouter& router, std::shared_ptr<TallyglassHub> hub,
                            subscription::RegistryHandle registry);

}  // namespace scrivanta::ipc_server::tallyglass
