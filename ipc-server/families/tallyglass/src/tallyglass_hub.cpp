/*
 * Keeps the latest record per device and turns changes into broadcast events. Records arrive
 * through publish, which stores under the mutex and announces after releasing it; the device
 * bridge feeds track, untrack and forget, and only forget sends Cleared. Records, followed set and
 * last publisher change together under that one mutex, so readers get a consistent copy. The get
 * handler answers from those copies alone, while subscribers are served through the topic that
 * register_subscriptions hands the same hub.
 */
#include "scrivanta/ipc_server/tallyglass_hub.hpp"
#include "scrivanta/ipc_server/log_window.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "scrivanta/api/app_results.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::tallyglass {

namespace {

using platform::LogLevel;

// Decides whether a publish is silent. A field added to the record must be compared here too, or a
// change in that field alone is stored but not announced.
bool same_record(const TallyglassSnapshot& a, const TallyglassSnapshot& b) {
  return a.device_id == b.device_id && a.word_count == b.word_count && a.target == b.target && a.running == b.running;
}

}  // namespace

bool counts_words(const device_driver::DeviceSnapshot& snapshot) {
  // The comparison is case-sensitive on the whole string: a device listing "Tallyglass" does not
  // count.
  return std::ranges::find(snapshot.capabilities, kCapability) != snapshot.capabilities.end();
}

std::shared_ptr<TallyglassHub> TallyglassHub::create(std::size_t capacity) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<TallyglassHub>(new TallyglassHub(capacity));
}

asio::awaitable<void> TallyglassHub::publish(TallyglassSnapshot snapshot) {
  // Turned away before the lock, so no record has the empty id that get uses for "no record".
  if (snapshot.device_id.empty()) {
    platform::log_event(LogLevel::Warn, kTarget, "ignoring tallyglass.publish with empty device_id");
    co_return;
  }
  // Declared outside the block because the decision to send is taken once the guard is gone.
  bool unchanged = false;
  {
    runtime::MutexGuard guard = co_await mutex_.lock();
    auto [it, inserted] = state_.by_device.try_emplace(snapshot.device_id, snapshot);
    if (!inserted) {
      // On a repeat publish it->second is still the old record, so the comparison has to come
      // before the overwrite.
      unchanged = same_record(it->second, snapshot);
      it->second = snapshot;
    }
    // Done for unchanged records too: republishing an equal record sends nothing but makes its
    // device the last publisher and followed again.
    state_.last_device = snapshot.device_id;
    state_.tracked.insert(snapshot.device_id);
  }
  if (unchanged) co_return;
  (void)events_.send(TallyglassEvent(std::move(snapshot)));
}

asio::awaitable<std::optional<TallyglassSnapshot>> TallyglassHub::snapshot_for_device(std::string device_id) {
  runtime::MutexGuard guard = co_await mutex_.lock();
  auto it = state_.by_device.find(device_id);
  if (it == state_.by_device.end()) co_return std::nullopt;
  // The copy is made while the guard is still held, so the caller's record is unaffected by later
  // publishes.
  co_return it->second;
}

asio::awaitable<std::optional<TallyglassSnapshot>> TallyglassHub::snapshot_for_last_device() {
  runtime::MutexGuard guard = co_await mutex_.lock();
  if (!state_.last_device) co_return std::nullopt;
  // A set last_device names a recorded device: publish writes both under one lock, and forget
  // moves or clears it when that record goes.
  auto it = state_.by_device.find(*state_.last_device);
  if (it == state_.by_device.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> TallyglassHub::track(std::string device_id) {
  runtime::MutexGuard guard = co_await mutex_.lock();
  state_.tracked.insert(std::move(device_id));
}

asio::awaitable<void> TallyglassHub::untrack(std::string device_id) {
  runtime::MutexGuard guard = co_await mutex_.lock();
  // The record and last_device stay, so get can still answer for this device; a later forget then
  // sends no Cleared.
  state_.tracked.erase(device_id);
}

asio::awaitable<void> TallyglassHub::forget(std::string device_id) {
  runtime::MutexGuard guard = co_await mutex_.lock();
  // The erase count tells whether the device was followed, which decides below whether Cleared is
  // sent.
  const bool was_tracked = state_.tracked.erase(device_id) > 0;
  state_.by_device.erase(device_id);
  if (state_.last_device == device_id) {
    state_.last_device.reset();
    // The map is ordered by id, so begin() is the smallest one left: with korrin:B and korrin:C
    // remaining, korrin:B becomes the last publisher, whichever of them published later.
    if (!state_.by_device.empty()) state_.last_device = state_.by_device.begin()->first;
  }
  if (was_tracked) {
    // Still under the mutex: a later publish cannot overtake it.
    (void)events_.send(TallyglassEvent(TallyglassCleared{device_id}));
    platform::log_event(LogLevel::Debug, kTarget, "tallyglass-capable device detached; emitted Cleared",
                        {{"device_id", device_id}});
  }
}

asio::awaitable<TallyglassHub::Contents> TallyglassHub::contents() {
  runtime::MutexGuard guard = co_await mutex_.lock();
  co_return state_;
}

// The hub is borrowed by reference across the suspension, so it must outlive the awaited call.
asio::awaitable<void> publish_from_device(TallyglassHub& hub, TallyglassSnapshot snapshot) {
  co_await hub.publish(std::move(snapshot));
}

asio::awaitable<void> run_device_event_bridge(runtime::BroadcastReceiver<device_driver::DeviceEvent> events,
                                              std::shared_ptr<TallyglassHub> hub) {
  // A client's calls can make the devices' events come faster than the bridge takes them, so
  // its warning is written at most once per window, with every event dropped since the last one.
  transport::LogWindow lag_lines(runtime::steady_clock());
  // Events missed since the last written warning. Lags of 4 and then 2, with only the second
  // admitted, give one line reporting 6.
  std::uint64_t dropped = 0;
  for (;;) {
    auto next = co_await events.receive();
    if (!next) {
      if (next.error().status == runtime::BroadcastStatus::Lagged) {
        dropped += next.error().missed;
        if (auto held_back = lag_lines.admit()) {
          platform::log_event(LogLevel::Warn, kTarget, "tallyglass device-event bridge lagged; some events dropped",
                              {platform::log_unsigned("lagged", dropped), {"suppressed", *held_back}});
          dropped = 0;
        }
        // A lag does not end the receiver: the next receive goes on with the events still
        // buffered.
        continue;
      }
      platform::log_event(LogLevel::Debug, kTarget, "device-event channel closed; ending tallyglass bridge");
      co_return;
    }
    if (const auto* attached = std::get_if<device_driver::DeviceAttached>(&*next)) {
      if (!counts_words(attached->snapshot)) continue;
      // Copied because track takes a string of its own and the log line below still needs the id.
      std::string id = attached->snapshot.device_id;
      co_await hub->track(id);
      platform::log_event(LogLevel::Debug, kTarget, "tallyglass-capable device attached; awaiting first snapshot",
                          {{"device_id", id}});
    } else if (const auto* updated = std::get_if<device_driver::DeviceUpdated>(&*next)) {
      std::string id = updated->snapshot.device_id;
      if (counts_words(updated->snapshot)) {
        // Inserting an id already in the set changes nothing, so repeated updates of a followed
        // device are harmless.
        co_await hub->track(std::move(id));
      } else {
        co_await hub->untrack(std::move(id));
      }
    } else {
      // std::get throws when the event holds another alternative, so a further kind of event needs
      // its own branch above.
      std::string id = std::get<device_driver::DeviceDetached>(*next).device_id;
      co_await hub->forget(std::move(id));
    }
  }
}

namespace {

struct TallyglassGetParams {
  std::optional<std::string> device_id;
};
const json::Type& json_type(json::TypeTag<TallyglassGetParams>) {
  // Built once, on first use. With a single field, the array form ["korrin:A"] fills device_id and
  // a second element is refused.
  static const json::RecordType type =
      json::record<TallyglassGetParams>("TallyglassGetParams").field("device_id", &TallyglassGetParams::device_id);
  return type;
}

api::TallyglassSnapshot api_form(const TallyglassSnapshot& s) {
  // The fields are filled by position, so their order must match the declaration of
  // api::TallyglassSnapshot.
  return api::TallyglassSnapshot{s.device_id, s.word_count, s.target, s.running};
}

}  // namespace

asio::awaitable<dispatcher::HandlerResult> get(TallyglassHub& hub, json::Value params) {
  std::optional<std::string> device_id;
  // null and [] skip parsing; {} and [null] are parsed and also leave device_id unset, so all four
  // ask for the last publisher.
  const bool names_none = params.is_null() || (params.is_array() && params.as_array()->empty());
  if (!names_none) {
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<TallyglassGetParams>(params, "tallyglass.get"));
    device_id = std::move(request.device_id);
  }
  std::optional<TallyglassSnapshot> record;
  // An empty string is still a named device: it finds no record and yields the empty one, not the
  // last publisher's.
  if (device_id) {
    record = co_await hub.snapshot_for_device(std::move(*device_id));
  } else {
    record = co_await hub.snapshot_for_last_device();
  }
  json::Value result = json::Value::object({});
  api::put_snapshot_field(result, api_form(record.value_or(TallyglassSnapshot{})));
  co_return result;
}

void register_subscriptions(dispatcher::MethodRouter& router, std::shared_ptr<TallyglassHub> hub,
                            subscription::RegistryHandle registry) {
  router.register_public("tallyglass.get",
                         dispatcher::make_handler([hub](json::Value params, const dispatcher::ConnectionInfo&) {
                           // get only borrows the hub; the shared pointer captured by the handler
                           // keeps it alive.
                           return get(*hub, std::move(params));
                         }));
  subscription::TallyglassTopic topic;
  topic.hub = hub;
  topic.registry = std::move(registry);
  subscription::register_tallyglass_topic(router, std::move(topic));
}

}  // namespace scrivanta::ipc_server::tallyglass
