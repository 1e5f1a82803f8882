/*
 * Keeps a live record of a device's state and hands it to a watcher. start_state_push spawns
 * push_task, which subscribes to the device's pushes, folds incoming notices into one
 * DraftingLiveState and copies it into a mutex-guarded Shared. A one-slot queue then wakes
 * LiveStateWatch, which reads the newest copy, and forward_live_state turns that into a JSON
 * notification. Since only the latest record is kept, a slow watcher skips the states in between.
 * The task holds the session weakly and ends when the watch or the link is gone.
 */
#include "scrivanta/drafting_driver/state_push.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "scrivanta/drafting_driver/bond.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::drafting_driver {

using platform::LogField;
using platform::LogLevel;

namespace {

// Capability bit that must be set before push_task asks the device for pushes.
constexpr std::uint64_t kStatePushBit = std::uint64_t{1} << 4;
constexpr auto kTick = std::chrono::milliseconds(250);
// A device that rejects the subscription is asked again at most this often.
constexpr auto kRejectedRetry = std::chrono::seconds(5);

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// A voltage of 0 means there is no reading, so the percentage sent with it is dropped too; an
// absent voltage leaves the percentage in place. Values are clamped before narrowing to 16 bits:
// 70000 mV becomes 65535 instead of wrapping to 4464, and 130 percent becomes 100.
dd::BatteryReading battery_from(const protocol::DraftingDeviceState& v) {
  dd::BatteryReading battery;
  if (v.battery_mv && *v.battery_mv != 0)
    battery.voltage_mv = static_cast<std::uint16_t>(std::min<std::uint32_t>(*v.battery_mv, 65535));
  const bool no_reading = v.battery_mv && *v.battery_mv == 0;
  if (v.battery_soc && !no_reading)
    battery.percent = static_cast<std::uint16_t>(std::min<std::uint32_t>(*v.battery_soc, 100));
  battery.charging = v.charging;
  return battery;
}

// Written by the push task and read through the watch, with the mutex held for both. latest is
// empty until the first publish.
struct LiveStateWatch::Shared {
  mutable std::mutex mutex;
  std::optional<DraftingLiveState> latest;
};

LiveStateWatch::LiveStateWatch(std::shared_ptr<Shared> shared, runtime::Receiver<bool> wake)
    : shared_(std::move(shared)), wake_(std::move(wake)) {}
LiveStateWatch::LiveStateWatch(LiveStateWatch&&) noexcept = default;
LiveStateWatch& LiveStateWatch::operator=(LiveStateWatch&&) noexcept = default;
LiveStateWatch::~LiveStateWatch() = default;

std::optional<DraftingLiveState> LiveStateWatch::current() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->latest;
}

// Reads whatever is newest after a wake, so two publishes between calls can arrive as one. An
// empty result means either that the sender is gone or, in principle, that nothing was published;
// the sender wakes only after storing a record, so callers can take it as the end.
boost::asio::awaitable<std::optional<DraftingLiveState>> LiveStateWatch::changed() {
  auto woke = co_await wake_.receive();
  if (!woke) co_return std::nullopt;
  co_return current();
}

namespace {

// Asks the session afresh on each call; a session that is gone counts as having no capabilities.
std::uint64_t bits_of(const std::weak_ptr<DraftingSession>& weak) {
  auto s = weak.lock();
  return s ? s->capability_bits() : 0;
}

// The record is stored before the wake is sent, so a woken reader finds it. The result of the send
// is ignored because a full slot means an unread wake is already waiting, and its reader will pick
// up this record. Pairing is worked out here so that each published record carries the current
// bond status.
void publish(DraftingLiveState& record, const DraftingShared& shared, std::uint64_t bits, LiveStateWatch::Shared& watch,
             runtime::Sender<bool>& wake) {
  record.pairing = bond_status(shared, bits);
  {
    // Held for the copy alone and released before the wake, so the reader does not wake into a
    // held lock.
    std::lock_guard lock(watch.mutex);
    watch.latest = record;
  }
  (void)wake.try_send(true);
}

// The live fields and the battery of a DEVICE_STATE notice; with its mask (14 fields) a field
// whose bit is clear is absent.
void apply_state(DraftingLiveState& record, const DeviceStateNotice& state) {
  const auto view = state_view(state);
  // With fewer than 14 fields there is no mask to consult, so session_seconds and word_count both
  // count as present. With 14, a mask of 0x200 has bit 9 set and bit 10 clear, which keeps
  // session_seconds and drops word_count.
  const bool masked = state.fields_present >= 14;
  const auto valid = [masked, mask = state.valid_mask](int bit_index) {
    return !masked || ((mask >> bit_index) & 1U) != 0;
  };
  record.drafting_live = dd::DraftingLive{valid(9) ? std::optional(state.session_seconds) : std::nullopt,
                                          valid(10) ? std::optional(state.word_count) : std::nullopt,
                                          view.awake,
                                          view.locked,
                                          view.lockscreen_enabled,
                                          view.signed_in,
                                          view.wire_unlocked,
                                          view.drive_mode};
  record.battery = battery_from(view);
}

// The reader runs only on a body that passed checked_body. An error from either step comes back
// the same way, so handle_notice has a single failure to test.
template <class R>
ReadResult<R> read_notice(const korrin::host::InboundFrame& frame,
                          ReadResult<R> (*reader)(std::span<const std::uint8_t>)) {
  auto body = checked_body(frame.payload.span());
  if (!body) return std::unexpected(body.error());
  return reader(*body);
}

// One notification into the record; true when the record is to be published.
bool handle_notice(DraftingLiveState& record, const korrin::host::InboundFrame& frame,
                   const std::weak_ptr<DraftingSession>& weak, const std::shared_ptr<DraftingShared>& shared,
                   const ActorHandle& link, runtime::Clock& clock) {
  if (frame.endpoint == notice::kDeviceState) {
    auto state = read_notice(frame, read_device_state_notice);
    if (!state) {
      platform::log_event(LogLevel::Debug, kLogTarget, "drafting device-state: notification decode failed",
                          {LogField{"error", std::string(read_error_text(state.error()))},
                           LogField{"body", hex_of(frame.payload.span())}});
      return false;
    }
    // The field count tells which trailing values were sent: bond_generation needs 12 and
    // config_generation 13. A notice with 12 fields runs the bond check but leaves the
    // config_generation from an earlier notice in the record.
    if (state->fields_present >= 12) check_bond_generation(shared, state->bond_generation, link, clock);
    if (state->fields_present >= 13) record.config_generation = state->config_generation;
    apply_state(record, *state);
    return true;
  }
  if (frame.endpoint == notice::kDraftsChange) {
    auto change = read_notice(frame, read_drafts_change_notice);
    if (!change) {
      platform::log_event(LogLevel::Debug, kLogTarget, "drafting drafts-change: decode failed",
                          {LogField{"error", std::string(read_error_text(change.error()))}});
      return false;
    }
    record.drafts_generation = change->drafts_generation;
    return true;
  }
  if (frame.endpoint == notice::kDeviceName) {
    auto name = read_notice(frame, read_text_answer);
    if (!name) {
      platform::log_event(LogLevel::Debug, kLogTarget, "drafting device-name: decode failed",
                          {LogField{"error", std::string(read_error_text(name.error()))}});
      return false;
    }
    // The name itself goes to the session, if that still exists; the record carries just a flag,
    // which stays set in later publishes by the same task.
    if (auto s = weak.lock()) s->store_pushed_name(*name);
    record.name_changed = true;
    return true;
  }
  // Frames from other endpoints change nothing, so they wake nobody.
  return false;
}

// One loop over four event sources, told apart by index: 0 is a frame, 1 the watch going away, 2 a
// bond change and 3 the tick. The record belongs to this coroutine alone and needs no lock; just
// its copy in watch does.
asio::awaitable<void> push_task(std::weak_ptr<DraftingSession> weak, std::shared_ptr<DraftingShared> shared,
                                ActorHandle link, std::shared_ptr<LiveStateWatch::Shared> watch,
                                runtime::Sender<bool> wake) {
  // Taken before the device is asked to push, so a notice sent right after the subscription is
  // accepted is not missed.
  auto notifications = link.subscribe();
  runtime::Clock& clock = link.clock();
  DraftingLiveState record;
  bool armed = false;
  bool warned = false;
  std::optional<runtime::Clock::time_point> next_attempt;

  for (;;) {
    if (wake.is_closed()) break;
    auto event = co_await runtime::select(notifications.receive(), wake.closed(), shared->bond_changed.wait(),
                                          runtime::sleep_for(clock, kTick));
    if (event.index() == 1) break;
    if (event.index() == 2) {
      // A bond change may leave this pairing state as it was; publishing only on a difference
      // spares the watcher a wake for an unchanged record.
      const auto pairing = bond_status(*shared, bits_of(weak));
      if (pairing != record.pairing) publish(record, *shared, bits_of(weak), *watch, wake);
      continue;
    }
    if (event.index() == 3) {
      // The bits are read again on each tick, so a capability that shows up after the task started
      // still leads to a subscription.
      if (armed || (bits_of(weak) & kStatePushBit) == 0) continue;
      if (next_attempt && clock.now() < *next_attempt) continue;
      const BodyEncoder enable = [](BodyWriter& w) { return w.u32(1); };
      auto answer = co_await proc_request(link, proc::kStateSubscribe, enable, read_u32_answer);
      // A failed request leaves next_attempt alone, so the next tick, about 250 ms later, tries
      // again. A nonzero answer arms the push and ends the attempts. An answer of 0 is a
      // rejection: it delays the next attempt by five seconds and is warned about once per task.
      if (!answer) {
        platform::log_event(LogLevel::Debug, kLogTarget, "drafting device-state: subscribe failed; will retry",
                            {LogField{"error", answer.error().text}});
      } else if (*answer != 0) {
        armed = true;
        platform::log_event(LogLevel::Debug, kLogTarget, "drafting device-state: push subscription armed");
      } else {
        next_attempt = clock.now() + kRejectedRetry;
        if (!warned)
          platform::log_event(LogLevel::Warn, kLogTarget, "drafting device-state: device rejected subscribe");
        warned = true;
      }
      continue;
    }
    auto& received = std::get<0>(event);
    if (!received) {
      // Falling behind loses some notices but not the link, so the loop goes on with what follows.
      if (received.error().status == runtime::BroadcastStatus::Lagged) continue;
      break;  // the link is gone
    }
    if (handle_notice(record, *received, weak, shared, link, clock)) {
      publish(record, *shared, bits_of(weak), *watch, wake);
    }
  }
  // Only an accepted subscription has to be cancelled. The result is dropped because the task ends
  // either way, and the link may already be gone.
  if (armed) {
    const BodyEncoder disable = [](BodyWriter& w) { return w.u32(0); };
    (void)co_await proc_request(link, proc::kStateSubscribe, disable, read_u32_answer);
  }
}

}  // namespace

namespace {

template <class T>
protocol::json::Value maybe(const std::optional<T>& value) {
  return value ? protocol::json::Value(*value) : protocol::json::Value();
}

protocol::json::Value pairing_value(dd::PairingState pairing) {
  // NotApplicable leaves the switch and yields a default Value instead of a string.
  switch (pairing) {
    case dd::PairingState::NotPaired: return "not_paired";
    case dd::PairingState::Pairing: return "pairing";
    case dd::PairingState::Paired: return "paired";
    case dd::PairingState::StaleBond: return "stale_bond";
    case dd::PairingState::NotApplicable: break;
  }
  return {};
}

}  // namespace

protocol::json::Value live_state_value(const DraftingLiveState& state) {
  using protocol::json::Value;
  // Stays a default Value when there is no battery record, so the key is present in the object
  // either way.
  Value battery;
  if (const auto& b = state.battery) {
    battery = Value::object(
        {{"percent", maybe(b->percent)}, {"voltage_mv", maybe(b->voltage_mv)}, {"charging", maybe(b->charging)}});
  }
  return Value::object({{"drafts_generation", maybe(state.drafts_generation)},
                        {"config_generation", maybe(state.config_generation)},
                        {"drafting_live", protocol::json::to_value(state.drafting_live)},
                        {"battery", std::move(battery)},
                        {"name_changed", state.name_changed},
                        {"pairing", pairing_value(state.pairing)}});
}

// Waiting on sink.closed() as well ends the loop when the sink goes away while the device is
// quiet. The awaited send holds the loop back when the sink is full; records published meanwhile
// collapse into one wake, so the next notification carries the newest state.
asio::awaitable<void> forward_live_state(LiveStateWatch watch, runtime::Sender<dd::DeviceNotification> sink) {
  for (;;) {
    auto event = co_await runtime::select(watch.changed(), sink.closed());
    if (event.index() == 1) break;
    const auto& record = std::get<0>(event);
    if (!record) break;  // the push task ended with its link
    dd::DeviceNotification notification{std::string(kLiveStateNotification), live_state_value(*record)};
    if (!co_await sink.send(std::move(notification))) break;
  }
}

// Call this with a current Runtime. Without one the task is not spawned and is destroyed on return
// together with its sender, so the returned watch reports its end at the first changed().
LiveStateWatch start_state_push(const std::shared_ptr<DraftingSession>& session) {
  auto watch = std::make_shared<LiveStateWatch::Shared>();
  // One slot is enough, since the queue says only that something changed; the data itself travels
  // through watch.
  auto [tx, rx] = runtime::make_queue<bool>(1);
  auto* rt = runtime::Runtime::current();
  // The session converts to a weak_ptr here, so the task does not keep it alive, while the shared
  // state and the link are held by the task itself.
  auto task = push_task(session, session->shared(), session->host(), watch, std::move(tx));
  if (rt != nullptr) {
    std::move(runtime::spawn(rt->executor(), std::move(task))).detach();
  }
  return LiveStateWatch(std::move(watch), std::move(rx));
}

}  // namespace scrivanta::drafting_driver
