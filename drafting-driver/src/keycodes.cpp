// The keycode stream: one task per subscription arms the device's KEYCODE notifications (proc 98)
// when it names "keycode-stream", retrying every 5 s while arming fails, forwards each key edge
// into the subscriber's bounded channel without waiting, and disarms the device when the
// subscriber goes, unless a newer subscription owns the stream by then.

#include "scrivanta/device_driver/capability_names.hpp"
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

constexpr std::string_view kKeycodesTarget = "scrivanta_drafting_driver::keycodes";
constexpr std::size_t kKeycodeCapacity = 64;
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kArmRetry = std::chrono::seconds(5);

bool names_keycode_stream(const std::weak_ptr<DraftingSession>& weak) {
  auto s = weak.lock();
  return s && dd::list_contains(s->capability_set().names, "keycode-stream");
}

// One KEYCODE notification into the channel; false when it carried no valid edge.
bool forward_edge(const korrin::host::InboundFrame& frame, runtime::Sender<dd::KeycodeEvent>& out,
                  std::uint64_t& edges) {
  auto body = checked_body(frame.payload.span());
  auto notice = body ? read_two_u32(*body) : ReadResult<TwoU32>(std::unexpected(body.error()));
  if (!notice) {
    platform::log_event(LogLevel::Debug, kKeycodesTarget, "keycodes: decode failed",
                        {LogField{"error", std::string(read_error_text(notice.error()))}});
    return false;
  }
  if (notice->first == 0 || notice->first > 65535 || notice->second > 1) return false;
  ++edges;
  // The stream never waits for its reader: an edge that finds the channel full is lost.
  (void)out.try_send(dd::KeycodeEvent{static_cast<std::uint16_t>(notice->first), notice->second == 1});
  return true;
}

asio::awaitable<void> keycode_task(std::weak_ptr<DraftingSession> weak, ActorHandle link,
                                   std::shared_ptr<KeycodeStreamState> state, std::uint64_t generation,
                                   runtime::Sender<dd::KeycodeEvent> out) {
  auto notifications = link.subscribe();
  runtime::Clock& clock = link.clock();
  bool armed = false;
  std::uint64_t edges = 0;
  auto next_arm = clock.now();
  const BodyEncoder arm = [](BodyWriter& w) { return w.u32(1); };
  const BodyEncoder disarm = [](BodyWriter& w) { return w.u32(0); };

  for (;;) {
    // The first attempt is at once; later ones wait for their tick and the retry time.
    if (!armed && names_keycode_stream(weak) && clock.now() >= next_arm) {
      auto guard = co_await state->mutex.lock();
      auto answer = co_await proc_request(link, proc::kKeycodesArm, arm, read_u32_answer);
      guard.unlock();
      if (!answer) {
        platform::log_event(LogLevel::Debug, kKeycodesTarget, "keycodes: arm failed; will retry",
                            {LogField{"error", answer.error().text}});
        next_arm = clock.now() + kArmRetry;
      } else if (*answer == 0) {
        platform::log_event(LogLevel::Warn, kKeycodesTarget, "keycodes: device refused the arm; will retry");
        next_arm = clock.now() + kArmRetry;
      } else {
        armed = true;
        platform::log_event(LogLevel::Debug, kKeycodesTarget, "keycodes: armed");
      }
    }
    auto event = co_await runtime::select(out.closed(), notifications.receive(), runtime::sleep_for(clock, kTick));
    if (event.index() == 0) break;
    if (event.index() == 1) {
      auto& received = std::get<1>(event);
      if (!received) {
        if (received.error().status == runtime::BroadcastStatus::Lagged) continue;
        break;  // the notification source ended
      }
      if (received->endpoint == notice::kKeycode) (void)forward_edge(*received, out, edges);
    }
  }
  if (armed) {
    auto guard = co_await state->mutex.lock();
    // A newer subscription owns the stream now: it stays armed for it.
    if (state->generation.load() == generation) {
      (void)co_await proc_request(link, proc::kKeycodesArm, disarm, read_u32_answer);
    }
  }
  platform::log_event(LogLevel::Debug, kKeycodesTarget, "keycodes: receiver dropped; disarmed",
                      {LogField{"edges", edges}});
}

}  // namespace

dd::EventStream<dd::KeycodeEvent> DraftingSession::subscribe_keycodes() {
  auto [tx, rx] = runtime::make_queue<dd::KeycodeEvent>(kKeycodeCapacity);
  const std::uint64_t generation = keycodes_->generation.fetch_add(1) + 1;
  std::weak_ptr<DraftingSession> weak = std::dynamic_pointer_cast<DraftingSession>(shared_from_this());
  auto task = keycode_task(std::move(weak), host(), keycodes_, generation, std::move(tx));
  if (auto* rt = runtime::Runtime::current()) std::move(runtime::spawn(rt->executor(), std::move(task))).detach();
  return std::move(rx);
}

}  // namespace scrivanta::drafting_driver
