/*
 * Announces the host to each connected device and then keeps checking that the device answers. On
 * every tick a pass lists the sessions, sends a hello to those not yet announced and a heartbeat
 * to the rest, one session after another. A successful hello is followed by a snapshot refresh if
 * needed, an account check, a bond refresh and the slot profile fill. Progress is tracked by wire
 * id, while the manager is called with the device id. Calls to devices and follow-ups run under a
 * time bound, so one that hangs delays the pass but does not stop it.
 */
#include "scrivanta/plexod/devices/presence.hpp"

#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::plexod::devices {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
using platform::LogLevel;

namespace {

// Whole seconds are shortened: 2000 gives "2s", while 1500 stays "1500ms".
std::string bound_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("{}s", bound.count() / 1000);
  return fmt::format("{}ms", bound.count());
}

// The answer of one bounded call: the operation's own failure, or the bound's.
template <typename T>
asio::awaitable<dd::OpResult<T>> bounded(runtime::Clock& clock, std::chrono::milliseconds bound, std::string_view what,
                                         asio::awaitable<dd::OpResult<T>> op) {
  auto outcome = co_await runtime::timeout(clock, bound, std::move(op));
  if (!outcome)
    co_return std::unexpected(dd::message_error(fmt::format("{} timed out after {}", what, bound_text(bound))));
  co_return std::move(*outcome);
}

// A follow-up whose answer presence does not look at; false when the bound passed first.
template <typename T>
asio::awaitable<bool> bounded_follow_up(runtime::Clock& clock, std::chrono::milliseconds bound, asio::awaitable<T> op) {
  auto outcome = co_await runtime::timeout(clock, bound, std::move(op));
  co_return outcome.has_value();
}

class Presence {
 public:
  // The clock is chosen from options_, not from the moved-from parameter, so options_ must stay
  // declared before clock_. Missing follow-ups are replaced by the base class, whose methods do
  // nothing.
  explicit Presence(PresenceOptions options)
      : options_(std::move(options)), clock_(options_.clock ? *options_.clock : runtime::steady_clock()) {
    if (!options_.follow_ups) options_.follow_ups = std::make_shared<PresenceFollowUps>();
  }

  asio::awaitable<void> run() {
    auto next_tick = clock_.now();
    for (;;) {
      co_await runtime::sleep_until(clock_, next_tick);
      // Advanced from the planned tick, not from the current time, so a slow pass does not shift
      // the schedule. After a pass of 2.5 periods the next two ticks are already due, and the
      // third falls on the original grid.
      next_tick += kPresencePeriod;
      co_await pass();
      if (options_.after_pass) options_.after_pass(passes_);
    }
  }

 private:
  asio::awaitable<void> pass() {
    ++passes_;
    // Forgetting every announcement makes this pass greet all sessions instead of sending
    // heartbeats. Miss counts are kept, so a new greeting does not hide a device that has stopped
    // answering.
    if (passes_ % kRegreetEveryPasses == 0) announced_.clear();
    auto sessions = co_await options_.manager->list_sessions();

    std::set<std::string> listed;
    for (const auto& [device_id, session] : sessions) listed.insert(session->wire_id());
    // A wire id that left the list is forgotten, so the same id is greeted again when it returns
    // and its misses start from zero.
    std::erase_if(announced_, [&](const std::string& wire) { return !listed.contains(wire); });
    std::erase_if(misses_, [&](const auto& entry) { return !listed.contains(entry.first); });

    for (auto& [device_id, session] : sessions) {
      const std::string wire_id = session->wire_id();
      if (announced_.contains(wire_id)) {
        co_await heartbeat(device_id, wire_id, *session);
      } else {
        co_await greet(device_id, wire_id, session);
      }
    }
  }

  asio::awaitable<void> heartbeat(const std::string& device_id, const std::string& wire_id,
                                  dd::DeviceSession& session) {
    auto beat = co_await bounded(clock_, options_.call_bound, "host_heartbeat", session.host_heartbeat());
    if (beat) {
      misses_.erase(wire_id);
      co_await bounded_follow_up(clock_, options_.call_bound,
                                 options_.manager->set_reachability(device_id, dd::Reachability::Connected));
      co_return;
    }
    // A new entry starts at zero, so the first miss gives 1. Only an answered heartbeat or the
    // session's departure removes it.
    const std::uint32_t misses = ++misses_[wire_id];
    platform::log_event(LogLevel::Debug, kPresenceTarget, "host_heartbeat failed",
                        {{"device_id", device_id},
                         {"wire_id", wire_id},
                         {"error", beat.error().display()},
                         platform::log_unsigned("misses", misses)});
    // Tests for equality so that the warning and the state change happen once per run of misses.
    // With a limit of 3, misses 1 and 2 return here, the third reports, and the fourth returns
    // again.
    if (misses != kUnreachableMisses) co_return;
    platform::log_event(LogLevel::Warn, kPresenceTarget,
                        fmt::format("device unreachable: {} consecutive heartbeat misses", misses),
                        {{"device_id", device_id}, {"wire_id", wire_id}});
    co_await bounded_follow_up(clock_, options_.call_bound,
                               options_.manager->set_reachability(device_id, dd::Reachability::Unreachable));
  }

  asio::awaitable<void> greet(const std::string& device_id, const std::string& wire_id,
                              const dd::SessionHandle& session) {
    // Both lists must be empty for a snapshot refresh to be needed. This is read before the hello,
    // so it describes the session as it was before the greeting.
    const bool needs_seed = session->capability_names().empty() && session->capabilities().empty();
    auto hello = co_await bounded(clock_, options_.call_bound, "host_hello",
                                  session->host_hello(host_os_code(), kHostCapabilityMask));
    if (!hello) {
      platform::log_event(LogLevel::Debug, kPresenceTarget, "host_hello failed; will retry",
                          {{"device_id", device_id}, {"wire_id", wire_id}, {"error", hello.error().display()}});
      co_return;
    }
    // Recorded only after an answered hello, so a failed one is repeated on the next pass. It
    // comes before the follow-ups, so one of them timing out does not cause another greeting.
    announced_.insert(wire_id);
    platform::log_event(LogLevel::Debug, kPresenceTarget, "announced Plexo presence (host_hello)",
                        {{"device_id", device_id},
                         {"wire_id", wire_id},
                         {"os", std::string(protocol::name_of(kHostOsProfile))},
                         platform::log_bool("needs_seed", needs_seed)});
    // Reachability changes only on heartbeat results: an unreachable device stays so until one
    // is answered.
    if (needs_seed) {
      co_await bounded_follow_up(clock_, options_.call_bound, options_.manager->refresh_snapshot(device_id));
    }
    co_await bounded_follow_up(clock_, options_.call_bound, options_.follow_ups->assert_account_match(device_id));
    co_await bounded_follow_up(clock_, options_.call_bound, options_.manager->refresh_bond_status(device_id));
    co_await auto_fill(device_id, *session);
  }

  asio::awaitable<void> auto_fill(const std::string& device_id, const dd::DeviceSession& session) {
    const auto slot = auto_fill_slot_index(session);
    if (!slot) co_return;
    auto outcome =
        co_await runtime::timeout(clock_, options_.auto_fill_bound,
                                  options_.follow_ups->auto_fill_slot_os_profile(device_id, *slot, kHostOsProfile));
    // A timeout is turned into a failed outcome, so the switch below handles it with the same
    // warning as a failure reported by the follow-up.
    AutoFillOutcome answer = outcome
                                 ? std::move(*outcome)
                                 : AutoFillOutcome::failed(fmt::format("slot OS profile auto-fill timed out after {}",
                                                                       bound_text(options_.auto_fill_bound)));
    switch (answer.kind) {
      case AutoFillOutcome::Kind::Filled:
        platform::log_stored_change(LogLevel::Info, kPresenceTarget, "slot OS profile auto-set from host",
                                    {{"device_id", device_id},
                                     platform::log_unsigned("slot_index", *slot),
                                     {"os", std::string(protocol::name_of(kHostOsProfile))}});
        break;
      case AutoFillOutcome::Kind::Unchanged: break;
      case AutoFillOutcome::Kind::Failed:
        platform::log_event(
            LogLevel::Warn, kPresenceTarget, "slot OS profile auto-fill failed",
            {{"device_id", device_id}, platform::log_unsigned("slot_index", *slot), {"error", answer.error}});
        break;
    }
  }

  PresenceOptions options_;
  runtime::Clock& clock_;
  std::set<std::string> announced_;
  std::map<std::string, std::uint32_t> misses_;
  std::uint64_t passes_ = 0;
};

}  // namespace

// The base versions do nothing and report no change, so presence can run without any follow-ups
// supplied.
asio::awaitable<void> PresenceFollowUps::assert_account_match(std::string) { co_return; }

asio::awaitable<AutoFillOutcome> PresenceFollowUps::auto_fill_slot_os_profile(std::string, std::uint8_t,
                                                                              protocol::OsProfile) {
  co_return AutoFillOutcome::unchanged();
}

// USB uses index 0 and Bluetooth slots are shifted up by one to leave it free: BLE slot 0 gives 1,
// and slot 2 gives 3. A missing slot, 0xFF or any other transport gives nullopt, and the fill is
// skipped.
std::optional<std::uint8_t> auto_fill_slot_index(const dd::DeviceSession& session) {
  switch (session.transport()) {
    case dd::Transport::Usb: return std::uint8_t{0};
    case dd::Transport::Ble: {
      const auto slot = session.ble_slot();
      if (!slot || *slot == 0xFF) return std::nullopt;
      return static_cast<std::uint8_t>(*slot + 1);
    }
    default: return std::nullopt;
  }
}

// The Presence object lives in this coroutine's frame. Its loop has no normal exit, so code placed
// after the await would not be reached.
asio::awaitable<void> run_presence(PresenceOptions options) {
  Presence presence(std::move(options));
  co_await presence.run();
}

}  // namespace scrivanta::plexod::devices
