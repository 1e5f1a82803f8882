// The keyboard's notification streams: the session's long-lived notification task (aux buttons,
// vendor signals following the accessibility flag, device state), the single-kind aux-button,
// vendor-signal and key-press streams, and the keyswitch matrix test.

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/korrin_driver/drop_tally.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_driver/notification_streams.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/json_response.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;
namespace host = korrin::host;
namespace rt = scrivanta::runtime;
using platform::LogLevel;

namespace {

// Log target for the lag warning in matrix_test alone; that line calls the trace logger directly
// because the log helper below fixes its target to kUsbTarget.
constexpr std::string_view kMatrixLagTarget = "korrin_host_core::commands::primary";
constexpr auto kMatrixAttempt = std::chrono::milliseconds(500);
constexpr auto kDiagDelay = std::chrono::milliseconds(1500);

void log(LogLevel level, std::string_view message, std::initializer_list<platform::LogField> fields = {}) {
  dd::trace::log(level, kUsbTarget, message, fields);
}

// Turns a kind into the index shared by the per-kind arrays order_ and holders_ of ArmHolds, so
// the enum's values must stay within the size of those arrays.
std::size_t slot(NotificationKind kind) { return static_cast<std::size_t>(kind); }

// Builds the capability set afresh on each call from the cached names, if there are any, and the
// current capability bits. The answer can therefore change during a session, which is why the
// streams ask again on their ticks instead of storing it.
bool session_has(const KorrinShared& shared, std::string_view name) {
  std::optional<std::vector<std::string>> advertised;
  if (auto cached = dd::cached_names(shared.names_cache)) advertised = std::move(cached->names);
  const auto set = dd::build_capability_set(dd::DeviceFamily::korrin, shared.capability_bits.load(), advertised);
  return dd::list_contains(set.names, name);
}

// Spawns a detached task on the runtime the caller runs in; without one the task is not started,
// so its queue ends at once.
template <class T>
void spawn_here(asio::awaitable<T> task) {
  if (auto* runtime = rt::Runtime::current()) std::move(rt::spawn(runtime->executor(), std::move(task))).detach();
}

// Puts an event in the queue without waiting, so a slow consumer cannot hold up the task that
// reads the link. An event that doesn't fit is handed back in `rejected` and noted in the tally by
// its text; with a null tally it is dropped without a trace.
template <class T>
void offer(rt::Sender<T>& sink, T event, DropTally* tally) {
  auto sent = sink.try_send(std::move(event));
  if (sent || !tally) return;
  if (sent.rejected) note_dropped_notification(*tally, event_text(*sent.rejected));
}

}  // namespace

// ---- arming ----

asio::awaitable<std::expected<bool, host::HostError>> subscribe_command(const host::ActorHandle& host,
                                                                        NotificationKind kind, bool enable) {
  // The result has two layers: an error means the command itself failed, while a plain false is
  // the keyboard's refusal. Callers treat the two differently, so keep them apart. There is no
  // default label, which lets the compiler warn when a new kind is left out; the line after the
  // switch is reached only by a value outside the enum.
  switch (kind) {
    case NotificationKind::AuxButton: co_return co_await host::aux_button_subscribe(host, enable);
    case NotificationKind::VendorSignal: co_return co_await host::vendor_signal_subscribe(host, enable);
    case NotificationKind::DeviceState: co_return co_await host::device_state_subscribe(host, enable);
    case NotificationKind::KeyMatrix: co_return co_await host::key_matrix_subscribe(host, enable);
  }
  co_return std::unexpected(host::HostError(host::Message{"no such notification kind"}));
}

// Sends the subscribe command and counts the caller as a holder of the kind if it was accepted.
// With `refusal_holds` a refusal counts as well, and the caller must then release it like any
// other hold. An error is never counted, so a caller that got one must not release with `held`
// set.
asio::awaitable<std::expected<bool, host::HostError>> ArmHolds::arm(const host::ActorHandle& host,
                                                                    NotificationKind kind, bool refusal_holds) {
  // This lock is kept across the awaited command, so an arm and a release of the same kind cannot
  // overlap. Without it, a disable from a departing holder could reach the keyboard after the
  // enable of a new one and silence it. Other kinds have their own lock and are not delayed.
  auto order = co_await order_[slot(kind)].lock();
  auto answer = co_await subscribe_command(host, kind, true);
  if (answer && (*answer || refusal_holds)) {
    // The plain mutex guards the counts only and is taken after the await, because a std::mutex
    // must not be held while a coroutine is suspended.
    std::lock_guard lock(mutex_);
    ++holders_[slot(kind)];
  }
  co_return answer;
}

// Gives up a hold and disarms the kind once nobody holds it. With two holders the first release
// takes the count from 2 to 1, sends nothing and returns false; the second takes it to 0, sends
// the disable and returns true. With `held` false the count stays as it is, yet the disable is
// still sent if it is zero. The outcome of the command is ignored, so true means that it was sent,
// not that it was accepted.
asio::awaitable<bool> ArmHolds::release(const host::ActorHandle& host, NotificationKind kind, bool held) {
  auto order = co_await order_[slot(kind)].lock();
  {
    // The inner block ends the mutex before the disable command is awaited; the order lock stays
    // until the command is done.
    std::lock_guard lock(mutex_);
    auto& count = holders_[slot(kind)];
    if (held && count > 0) --count;
    if (count > 0) co_return false;
  }
  (void)co_await subscribe_command(host, kind, false);
  co_return true;
}

std::size_t ArmHolds::holders(NotificationKind kind) const {
  std::lock_guard lock(mutex_);
  return holders_[slot(kind)];
}

// ---- decoding ----

std::optional<dd::VendorSignalEvent> vendor_signal_event(const kw::VendorSignalNotification& signal) {
  // The empty first entry lets ids 1 to 14 index the table directly. The bounds checked below must
  // match the table's length, since nothing else guards the access.
  static constexpr std::string_view kWriterActions[] = {
      "",
      "writer.escape",
      "writer.navigateBack",
      "writer.navigateForward",
      "writer.find",
      "writer.replace",
      "writer.reload",
      "writer.documentTop",
      "writer.documentBottom",
      "writer.paragraphUp",
      "writer.paragraphDown",
      "writer.print",
      "writer.undo",
      "writer.redo",
      "writer.focus.toggle",
  };
  // Indexed by id minus 20, so id 23 gives entry 3, "writer.cut". Ids 15 to 19 belong to neither
  // table and yield no event.
  static constexpr std::string_view kFormatActions[] = {
      "writer.bold", "writer.italic", "writer.underline", "writer.cut",
      "writer.copy", "writer.paste",  "writer.save",      "writer.open",
  };
  const std::uint16_t id = signal.id;
  if (id == 0xF000) return dd::PlexoChain{signal.param_a, signal.param_b};
  // The four ids differ only in the index they carry: 0xF012 becomes index 2, with both parameters
  // passed through as row and column.
  if (id >= 0xF010 && id <= 0xF013)
    return dd::LegacyPlexoChain{static_cast<std::uint8_t>(id - 0xF010), signal.param_a, signal.param_b};
  if (id >= 1 && id <= 14) return dd::WriterAction{std::string(kWriterActions[id])};
  if (id >= 20 && id <= 27) return dd::WriterAction{std::string(kFormatActions[id - 20])};
  return std::nullopt;
}

// Flattens each kind of aux event into three numbers: the button, an action and an extra. The
// button numbers 0 to 7 are also the positions in kNames of event_text, so the two must change
// together. The visitor has no catch-all, so a new alternative in the variant fails to compile
// until it is given a number.
dd::AuxButtonEvent aux_button_event(const kw::AuxEvent& event) {
  struct Visitor {
    dd::AuxButtonEvent operator()(const kw::AuxEvent::TimerToggle&) const { return {0, 0, 0}; }
    dd::AuxButtonEvent operator()(const kw::AuxEvent::TimerReset&) const { return {1, 0, 0}; }
    dd::AuxButtonEvent operator()(const kw::AuxEvent::TallyglassToggle&) const { return {2, 0, 0}; }
    dd::AuxButtonEvent operator()(const kw::AuxEvent::JoystickClick& c) const {
      return {3, static_cast<std::uint8_t>(c.pressed ? 1 : 0), 0};
    }
    dd::AuxButtonEvent operator()(const kw::AuxEvent::JoystickTilt& t) const {
      return {4, static_cast<std::uint8_t>(t.direction), 0};
    }
    // The one event that uses `extra`: it carries the tick count, while the action holds the
    // direction.
    dd::AuxButtonEvent operator()(const kw::AuxEvent::JoystickRotate& r) const {
      return {5, static_cast<std::uint8_t>(r.dir), r.ticks};
    }
    dd::AuxButtonEvent operator()(const kw::AuxEvent::PowerButton&) const { return {6, 0, 0}; }
    dd::AuxButtonEvent operator()(const kw::AuxEvent::Special& s) const {
      return {7, static_cast<std::uint8_t>(s.gesture), 0};
    }
  };
  return std::visit(Visitor{}, event.v);
}

// Reads a matrix report as row, column, pressed and a CRC-8 over those three bytes. A payload of
// 2, 1, 1 and a matching checksum becomes row 2, column 1, pressed. Bytes after the fourth are
// ignored.
std::optional<dd::KeyMatrixEvent> keyboard_matrix_event(const host::InboundFrame& frame) {
  if (frame.endpoint != kw::wire_id(kw::PrimaryEndpoint::KeyboardMatrix)) return std::nullopt;
  const std::span<const std::uint8_t> payload = frame.payload;
  // The length test has to come first, as the later reads and first(3) rely on at least four
  // bytes. A pressed byte other than 0 or 1 is rejected instead of being read as true.
  if (payload.size() < 4 || payload[2] > 1) return std::nullopt;
  if (kw::crc8(payload.first(3)) != payload[3]) return std::nullopt;
  return dd::KeyMatrixEvent{payload[0], payload[1], payload[2] == 1};
}

// Gives the text used in the debug log and in drop reports. A click with the button down, {3, 1,
// 0}, reads "JoystickClick { action: 1, extra: 0 }"; a button number past the table reads
// "Unknown".
std::string event_text(const dd::AuxButtonEvent& event) {
  static constexpr std::string_view kNames[] = {"TimerToggle",  "TimerReset",     "TallyglassToggle", "JoystickClick",
                                                "JoystickTilt", "JoystickRotate", "PowerButton",      "Special"};
  const std::string_view name = event.button < 8 ? kNames[event.button] : std::string_view("Unknown");
  return fmt::format("{} {{ action: {}, extra: {} }}", name, event.action, event.extra);
}

std::string event_text(const dd::VendorSignalEvent& event) {
  struct Visitor {
    std::string operator()(const dd::WriterAction& w) const { return fmt::format("WriterAction(\"{}\")", w.action); }
    std::string operator()(const dd::PlexoChain& c) const {
      return fmt::format("PlexoChain {{ row: {}, col: {} }}", c.row, c.col);
    }
    std::string operator()(const dd::LegacyPlexoChain& c) const {
      return fmt::format("LegacyPlexoChain {{ index: {}, row: {}, col: {} }}", c.index, c.row, c.col);
    }
    std::string operator()(const dd::AuxAction& a) const {
      return fmt::format("AuxAction {{ event: {}, extra: {} }}", event_text(a.event), a.extra);
    }
  };
  return std::visit(Visitor{}, event);
}

namespace {

// A vendor signal the host knows, or none after the "unknown id" line.
std::optional<dd::VendorSignalEvent> mapped_signal(const kw::VendorSignalNotification& signal) {
  auto event = vendor_signal_event(signal);
  if (!event) log(LogLevel::Debug, "vendor-signal: unknown id", {{"signal_id", signal.id}});
  return event;
}

// The common filter in front of the streams that read notifications. An empty result means the
// frame is no notification for them, and each caller skips it and goes on. The matrix test does
// not pass through here; it reads raw frames with keyboard_matrix_event.
std::optional<kw::Notification> decoded(const host::InboundFrame& frame) {
  if (frame.src == kw::kMotorNode) return std::nullopt;  // the motor's reports are not notifications
  return kw::Notification::decode(frame.endpoint, frame.payload);
}

// ---- the session's notification task ----

struct NotificationTask {
  host::ActorHandle h;
  std::shared_ptr<KorrinShared> shared;
  ArmFlagReceiver armed;
  rt::Sender<dd::VendorSignalEvent> vendor;
  rt::Sender<dd::AuxButtonEvent> aux;
  rt::BroadcastSender<kw::DeviceStateNotification> state;
  rt::BroadcastReceiver<host::InboundFrame> reports;
};

// What was last asked of the keyboard for the vendor signals (`armed`), and whether the task
// holds the kind in the session's count (`held`).
struct VendorArm {
  bool armed = false;
  bool held = false;
};

// Follows the arm flag: the vendor signals are armed while it is true, disarmed while false.
asio::awaitable<void> follow_arm_flag(NotificationTask& t, VendorArm& vendor) {
  const bool allowed = t.armed.borrow();
  if (allowed == vendor.armed) co_return;
  if (allowed) {
    auto answer = co_await t.shared->arms.arm(t.h, NotificationKind::VendorSignal, true);
    // A refusal counts as held here because arm was told to count it. After an error `held` stays
    // false, so the later release won't take away a hold that belongs to another stream.
    vendor.held = answer.has_value();
  } else {
    (void)co_await t.shared->arms.release(t.h, NotificationKind::VendorSignal, vendor.held);
    vendor.held = false;
  }
  vendor.armed = allowed;
  log(LogLevel::Debug, "notifications: vendor arm toggled", {{"vendor", vendor.armed}});
}

// What woke the notification task: a report from the link, its tick, or a change of the arm flag.
struct Wake {
  enum class Kind { Report, Tick, ArmFlag };
  Kind kind = Kind::Tick;
  std::optional<std::expected<host::InboundFrame, rt::BroadcastError>> report;
};

// Races the sources and names the winner. The tick is an absolute time passed in by the caller, so
// a steady flow of reports does not push it back the way a fresh delay on each call would.
asio::awaitable<Wake> next_wake(NotificationTask& t, rt::Clock& clock, rt::Clock::time_point tick) {
  // Once the flag's sender is gone its value stays as it is; the wait for a change would answer
  // at once for ever, so it is left out of the race.
  if (t.armed.sender_gone()) {
    auto got = co_await rt::select(t.reports.receive(), rt::sleep_until(clock, tick));
    if (got.index() == 0) co_return Wake{Wake::Kind::Report, std::move(std::get<0>(got))};
    co_return Wake{};
  }
  // The index of the result follows the order of the arguments: 0 is the report, 1 the tick, 2 the
  // flag. Reordering them means changing the tests below.
  auto got = co_await rt::select(t.reports.receive(), rt::sleep_until(clock, tick), t.armed.changed());
  if (got.index() == 0) co_return Wake{Wake::Kind::Report, std::move(std::get<0>(got))};
  if (got.index() == 2) co_return Wake{Wake::Kind::ArmFlag, std::nullopt};
  co_return Wake{};
}

// Arms the aux buttons and, if the flag allows, the vendor signals; then sorts incoming reports
// into the queues and uses its tick for retries and late arming. It ends when both queue receivers
// are gone or the link closes, and gives back its holds on the way out.
asio::awaitable<void> notification_task(NotificationTask t) {
  rt::Clock& clock = t.h.clock();
  ArmHolds& holds = t.shared->arms;

  bool aux_armed = false;
  auto aux_retry_at = clock.now();
  // A refusal is not counted as a hold here, unlike for the vendor signals, because the task means
  // to ask again after kArmRetry.
  auto first = co_await holds.arm(t.h, NotificationKind::AuxButton, false);
  if (!first) {
    log(LogLevel::Warn, "notifications: aux-button subscribe failed; will retry",
        {{"error", first.error().full_display()}});
    aux_retry_at = clock.now() + kArmRetry;
  } else if (!*first) {
    log(LogLevel::Warn, "notifications: device rejected AuxButtonSubscribe; will retry");
    aux_retry_at = clock.now() + kArmRetry;
  } else {
    aux_armed = true;
  }

  VendorArm vendor;
  // If this attempt fails, `vendor.armed` stays false while the flag is true, so follow_arm_flag
  // sees a difference on the next tick and asks again.
  if (t.armed.borrow()) {
    auto answer = co_await holds.arm(t.h, NotificationKind::VendorSignal, true);
    if (!answer) {
      log(LogLevel::Warn, "notifications: vendor-signal subscribe failed", {{"error", answer.error().full_display()}});
    } else {
      vendor.held = true;
      vendor.armed = true;
    }
  }
  log(LogLevel::Debug, "notifications: subscribed (aux always; vendor per AX); streaming", {{"vendor", vendor.armed}});

  bool state_armed = false;
  auto state_retry_at = clock.now();
  DropTally vendor_drops("vendor-signal", clock);
  DropTally aux_drops("aux-button", clock);
  // Due at once, so the first tick does not wait for kArmTick and the device-state arming gets its
  // first chance straight away.
  auto next_tick = clock.now();

  for (;;) {
    // One open receiver is enough to go on. Closing is not part of the race in next_wake, so it is
    // noticed at the next wake; the tick sees to it that one comes even when the keyboard is
    // silent.
    if (t.vendor.is_closed() && t.aux.is_closed()) break;
    Wake wake = co_await next_wake(t, clock, next_tick);
    if (wake.kind == Wake::Kind::ArmFlag) {
      co_await follow_arm_flag(t, vendor);
      continue;
    }
    if (wake.kind == Wake::Kind::Report) {
      auto& frame = *wake.report;
      if (!frame) {
        // Lagging means that reports were overwritten before this task read them. They are lost,
        // but the receiver still works, so the loop goes on; other errors end it.
        if (frame.error().status == rt::BroadcastStatus::Lagged) continue;
        break;  // the link is gone
      }
      auto note = decoded(*frame);
      if (!note) continue;
      if (auto* signal = std::get_if<kw::VendorSignalNotification>(&note->v)) {
        if (auto event = mapped_signal(*signal)) offer(t.vendor, std::move(*event), &vendor_drops);
      } else if (auto* button = std::get_if<kw::AuxButtonNotification>(&note->v)) {
        // Goes to the aux queue, whereas the aux actions handled next go to the vendor queue,
        // wrapped with their layer, and only if the session has the "aux-action" capability.
        offer(t.aux, aux_button_event(button->event), &aux_drops);
      } else if (auto* action = std::get_if<kw::AuxActionNotification>(&note->v)) {
        if (session_has(*t.shared, "aux-action"))
          offer(t.vendor, dd::VendorSignalEvent{dd::AuxAction{aux_button_event(action->event), action->layer}},
                &vendor_drops);
      } else if (auto* record = std::get_if<kw::DeviceStateNotification>(&note->v)) {
        // Kept only while someone watches.
        (void)t.state.send(*record);
      }
      continue;
    }

    // Advances from the previous due time, not from now, which keeps the cadence even. After a
    // long await the missed ticks follow quickly one after another.
    next_tick += kArmTick;
    const auto now = clock.now();
    // Covers both an error and a refusal of the earlier attempt. Once armed, the aux buttons are
    // not asked for again by this task.
    if (!aux_armed && now >= aux_retry_at) {
      auto answer = co_await holds.arm(t.h, NotificationKind::AuxButton, false);
      if (answer && *answer) {
        aux_armed = true;
        log(LogLevel::Debug, "notifications: aux arm engaged (retry)");
      } else {
        aux_retry_at = clock.now() + kArmRetry;
      }
    }
    // Run on the tick as well as on a change of the flag, which catches a failed first arm and
    // also a last value left behind by a sender that has gone.
    co_await follow_arm_flag(t, vendor);
    // Reads the clock again because the awaits above may have taken time. The capability is tested
    // last and on each tick, so the arming can happen later in the session, once "state-push"
    // shows up.
    if (!state_armed && clock.now() >= state_retry_at && session_has(*t.shared, "state-push")) {
      auto answer = co_await holds.arm(t.h, NotificationKind::DeviceState, false);
      if (!answer) {
        log(LogLevel::Warn, "notifications: device-state subscribe failed", {{"error", answer.error().full_display()}});
        state_retry_at = clock.now() + kArmRetry;
      } else if (*answer) {
        state_armed = true;
        log(LogLevel::Debug, "notifications: device-state arm engaged");
      } else {
        log(LogLevel::Warn, "notifications: device rejected DeviceStateSubscribe");
        state_retry_at = clock.now() + kArmRetry;
      }
    }
  }

  (void)co_await holds.release(t.h, NotificationKind::AuxButton, aux_armed);
  // `armed` without `held` is what an arm that ended in an error leaves behind. The release then
  // leaves the count alone but still sends the disable if no other stream holds the kind.
  if (vendor.armed || vendor.held) (void)co_await holds.release(t.h, NotificationKind::VendorSignal, vendor.held);
  if (state_armed) (void)co_await holds.release(t.h, NotificationKind::DeviceState, true);
  log(LogLevel::Debug, "notifications: receivers dropped; disarmed");
}

// ---- single-kind streams ----

asio::awaitable<void> aux_button_stream(host::ActorHandle h, std::shared_ptr<KorrinShared> shared,
                                        rt::Sender<dd::AuxButtonEvent> sink) {
  // The receiver is taken before the arm command, so events that arrive while its answer is
  // awaited are kept for the loop.
  auto reports = h.subscribe();
  // A refusal is accepted and counted as a hold, so the stream goes on listening; only an error
  // ends it here, before there is anything to release. Past this point the hold exists, and both
  // ways out of the loop reach the release at the end.
  auto armed = co_await shared->arms.arm(h, NotificationKind::AuxButton, true);
  if (!armed) {
    log(LogLevel::Warn, "aux-button: subscribe failed; not consuming", {{"error", armed.error().full_display()}});
    co_return;
  }
  log(LogLevel::Debug, "aux-button: subscribed; streaming");
  DropTally drops("aux-button", h.clock());
  std::uint64_t events = 0;
  for (;;) {
    // The closing of the sink is raced against the reports, so the stream can end and disarm even
    // if no button is ever pressed again.
    auto ready = co_await rt::select(sink.closed(), reports.receive());
    if (ready.index() == 0) break;
    auto& frame = std::get<1>(ready);
    if (!frame) {
      if (frame.error().status == rt::BroadcastStatus::Lagged) continue;
      break;
    }
    auto note = decoded(*frame);
    if (!note) continue;
    if (auto* button = std::get_if<kw::AuxButtonNotification>(&note->v)) {
      ++events;
      const auto event = aux_button_event(button->event);
      log(LogLevel::Debug, "aux-button: event", {{"event", event_text(event)}});
      offer(sink, event, &drops);
    }
  }
  (void)co_await shared->arms.release(h, NotificationKind::AuxButton, true);
  log(LogLevel::Debug, "aux-button: receiver dropped; disarmed", {{"events", events}});
}

// Works like aux_button_stream, for the vendor signals. It holds the kind whatever the
// accessibility flag says, and through the shared count its hold keeps the notification task from
// disarming the keyboard under it, and the other way round. Ids unknown to the host are logged by
// mapped_signal and skipped.
asio::awaitable<void> vendor_signal_stream(host::ActorHandle h, std::shared_ptr<KorrinShared> shared,
                                           rt::Sender<dd::VendorSignalEvent> sink) {
  auto reports = h.subscribe();
  auto armed = co_await shared->arms.arm(h, NotificationKind::VendorSignal, true);
  if (!armed) {
    log(LogLevel::Warn, "vendor-signal subscribe failed; not consuming", {{"error", armed.error().full_display()}});
    co_return;
  }
  log(LogLevel::Debug, "vendor-signal: subscribed; streaming");
  DropTally drops("vendor-signal", h.clock());
  for (;;) {
    auto ready = co_await rt::select(sink.closed(), reports.receive());
    if (ready.index() == 0) break;
    auto& frame = std::get<1>(ready);
    if (!frame) {
      if (frame.error().status == rt::BroadcastStatus::Lagged) continue;
      break;
    }
    auto note = decoded(*frame);
    if (!note) continue;
    if (auto* signal = std::get_if<kw::VendorSignalNotification>(&note->v)) {
      if (auto event = mapped_signal(*signal)) offer(sink, std::move(*event), &drops);
    }
  }
  (void)co_await shared->arms.release(h, NotificationKind::VendorSignal, true);
  log(LogLevel::Debug, "vendor-signal: receiver dropped; disarmed");
}

// Streams key presses while giving way to the keyswitch test. Arming happens on the tick only: the
// stream gives up its hold when a test is active or the "matrix-subscribe" capability is absent,
// and takes it again afterwards. It needs no restart by the subscriber for this.
asio::awaitable<void> key_press_stream(host::ActorHandle h, std::shared_ptr<KorrinShared> shared,
                                       rt::Sender<dd::KeyPressEvent> sink) {
  rt::Clock& clock = h.clock();
  auto reports = h.subscribe();
  // Tells whether this stream has a hold in the shared count; it must match the arm and release
  // calls exactly, or the keyboard would be disarmed too early or not at all.
  bool armed = false;
  auto retry_at = clock.now();
  std::uint64_t events = 0;
  auto next_tick = clock.now();
  for (;;) {
    auto ready = co_await rt::select(sink.closed(), reports.receive(), rt::sleep_until(clock, next_tick));
    if (ready.index() == 0) break;
    if (ready.index() == 1) {
      auto& frame = std::get<1>(ready);
      if (!frame) {
        if (frame.error().status == rt::BroadcastStatus::Lagged) continue;
        break;
      }
      auto note = decoded(*frame);
      if (!note) continue;
      if (auto* key = std::get_if<kw::KeyMatrixNotification>(&note->v)) {
        // Counts the presses received, including those the full queue then turns away.
        ++events;
        // A slow consumer loses key presses silently.
        (void)sink.try_send(dd::KeyPressEvent{key->pressed, 0, 0, key->row, key->col});
      }
      continue;
    }
    next_tick += kArmTick;
    // Read once per tick, so after a test has begun the release can come up to about one kArmTick
    // later.
    const bool tester = shared->matrix_tester_active.load();
    if (tester || !session_has(*shared, "matrix-subscribe")) {
      if (armed) {
        (void)co_await shared->arms.release(h, NotificationKind::KeyMatrix, true);
        armed = false;
        log(LogLevel::Debug, "key-presses: disarmed (yielding)", {{"tester", tester}});
      }
    } else if (!armed && clock.now() >= retry_at) {
      auto answer = co_await shared->arms.arm(h, NotificationKind::KeyMatrix, false);
      if (!answer) {
        log(LogLevel::Warn, "key-presses: subscribe failed; will retry", {{"error", answer.error().full_display()}});
        retry_at = clock.now() + kArmRetry;
      } else if (*answer) {
        armed = true;
        log(LogLevel::Debug, "key-presses: armed (HID untouched)");
      } else {
        log(LogLevel::Warn, "key-presses: device rejected KeyMatrixSubscribe; will retry");
        retry_at = clock.now() + kArmRetry;
      }
    }
  }
  if (armed) (void)co_await shared->arms.release(h, NotificationKind::KeyMatrix, true);
  log(LogLevel::Debug, "key-presses: receiver dropped; disarmed", {{"events", events}});
}

// ---- the keyswitch matrix test ----

dd::KeyswitchEvent keyswitch_event(const dd::KeyMatrixEvent& e) {
  return dd::KeyswitchEvent{static_cast<std::uint16_t>((e.row << 8) | e.col), e.pressed, e.row, e.col};
}

// Sends one made-up press after kDiagDelay, whatever the matrix test is doing. It goes straight
// into the subscriber's queue, so it shows whether that side works without a real key press. The
// task owns a clock and a sender of its own and so depends on no other task.
asio::awaitable<void> keyswitch_diag(std::shared_ptr<rt::Clock> clock, rt::Sender<dd::KeyswitchEvent> sink) {
  co_await rt::sleep_for(*clock, kDiagDelay);
  (void)sink.try_send(keyswitch_event(dd::KeyMatrixEvent{2, 1, true}));
  log(LogLevel::Debug, "keyswitch: injected synthetic diag event (row=2 col=1)");
}

// Puts the keyboard in matrix-test mode, forwards its events until the subscriber leaves, then
// takes it out of the mode. `matrix_tester_active` is true from before Enter until after Exit, and
// each way out past that point has to clear it, or key_press_stream would stay disarmed for the
// rest of the session.
asio::awaitable<void> matrix_test(host::ActorHandle h, std::shared_ptr<KorrinShared> shared,
                                  rt::Sender<dd::KeyswitchEvent> sink) {
  const std::uint16_t endpoint = kw::wire_id(kw::PrimaryEndpoint::KeyboardMatrix);
  // Held until the coroutine ends, so tests run one after another and a second one cannot have its
  // mode ended by the first. The wait can be long, hence the check right after it that the
  // subscriber is still there.
  auto guard = co_await shared->matrix_test_lock.lock();
  if (sink.is_closed()) {
    log(LogLevel::Debug, "keyswitch: subscriber dropped before session start");
    co_return;
  }
  log(LogLevel::Debug, "keyswitch: entering matrix-test mode");
  // Set before Enter is sent, so that key_press_stream stops arming while the mode is being
  // entered.
  shared->matrix_tester_active.store(true);
  std::uint64_t events = 0;
  auto entered = co_await host::keyboard_matrix(h, kw::KeyboardMatrixRequest::Enter, endpoint, kMatrixAttempt,
                                                host::kKeyboardMatrixEnterAttempts);
  if (!entered) {
    shared->matrix_tester_active.store(false);
    log(LogLevel::Warn, "keyswitch: matrix stream error", {{"error", entered.error().full_display()}});
    co_return;
  }
  {
    // The block around the receiver drops it before Exit is awaited, so it does not go on
    // collecting frames that nobody will read.
    auto reports = h.subscribe();
    for (;;) {
      if (sink.is_closed()) break;
      // The wait is cut into slices of kMatrixPoll so that a closed sink is noticed even when no
      // key is touched. The result has two layers: the outer one is empty on a timeout, the inner
      // one holds a frame or the broadcast's error.
      auto got = co_await rt::timeout(h.clock(), kMatrixPoll, reports.receive());
      if (!got) continue;
      auto& frame = *got;
      if (!frame) {
        if (frame.error().status == rt::BroadcastStatus::Lagged) {
          dd::trace::log(LogLevel::Warn, kMatrixLagTarget, "keyboard-matrix stream lagged; events missed",
                         {{"skipped", frame.error().missed}});
          continue;
        }
        // With the transport closed there is no keyboard to send Exit to, so this path clears the
        // flag and leaves.
        shared->matrix_tester_active.store(false);
        log(LogLevel::Warn, "keyswitch: matrix stream error",
            {{"error", "transport closed while streaming keyboard-matrix events"}});
        co_return;
      }
      if (auto event = keyboard_matrix_event(*frame)) {
        ++events;
        log(LogLevel::Debug, "keyswitch: matrix event",
            {{"row", static_cast<unsigned>(event->row)},
             {"col", static_cast<unsigned>(event->col)},
             {"pressed", event->pressed}});
        (void)sink.try_send(keyswitch_event(*event));
      }
    }
  }
  (void)co_await host::keyboard_matrix(h, kw::KeyboardMatrixRequest::Exit, endpoint, kMatrixAttempt,
                                       host::kKeyboardMatrixExitAttempts);
  // Cleared only after the Exit call has finished, so key_press_stream does not arm while the
  // keyboard is still leaving the mode.
  shared->matrix_tester_active.store(false);
  log(LogLevel::Debug, "keyswitch: matrix-test mode exited", {{"events", events}});
}

}  // namespace

// ---- the session's operations ----

NotificationStreams KorrinSession::start_notification_streams(ArmFlagReceiver armed) {
  auto [vendor_tx, vendor_rx] = rt::make_queue<dd::VendorSignalEvent>(kStreamQueueDepth);
  auto [aux_tx, aux_rx] = rt::make_queue<dd::AuxButtonEvent>(kStreamQueueDepth);
  // One record deep: a receiver sees the latest one.
  rt::BroadcastSender<kw::DeviceStateNotification> state(1);
  // The device-state receiver is taken here because `state` is moved into the task below.
  NotificationStreams streams{std::move(vendor_rx), std::move(aux_rx), state.subscribe()};
  // The sender half is dropped at once, so sender_gone holds from the start and next_wake leaves
  // the flag out of its race, while the value stays false.
  if (!armed) armed = rt::make_watch(false).second;  // no channel: never armed
  // Taken before anything is armed, so nothing the keyboard sends meanwhile is lost.
  auto reports = host_.subscribe();
  spawn_here(notification_task(NotificationTask{host_, shared_, std::move(armed), std::move(vendor_tx),
                                                std::move(aux_tx), std::move(state), std::move(reports)}));
  return streams;
}

namespace {

namespace json = protocol::json;

// Widens the small integers to one type for the JSON value. A rotation by 3 ticks comes out with
// button 5, the direction as action and extra 3.
json::Value aux_json(const dd::AuxButtonEvent& event) {
  return json::Value::object({{"action", static_cast<std::uint64_t>(event.action)},
                              {"button", static_cast<std::uint64_t>(event.button)},
                              {"extra", static_cast<std::uint64_t>(event.extra)}});
}

// The "type" entry tells the consumer which of the other keys to expect. The last branch takes
// whatever the earlier ones did not, at present AuxAction, so a new alternative needs its own
// branch above it.
json::Value vendor_json(const dd::VendorSignalEvent& event) {
  return std::visit(
      [](const auto& signal) -> json::Value {
        using S = std::decay_t<decltype(signal)>;
        if constexpr (std::is_same_v<S, dd::WriterAction>) {
          return json::Value::object({{"action", signal.action}, {"type", "writer_action"}});
        } else if constexpr (std::is_same_v<S, dd::PlexoChain>) {
          return json::Value::object({{"col", static_cast<std::uint64_t>(signal.col)},
                                      {"row", static_cast<std::uint64_t>(signal.row)},
                                      {"type", "plexo_chain"}});
        } else if constexpr (std::is_same_v<S, dd::LegacyPlexoChain>) {
          return json::Value::object({{"col", static_cast<std::uint64_t>(signal.col)},
                                      {"index", static_cast<std::uint64_t>(signal.index)},
                                      {"row", static_cast<std::uint64_t>(signal.row)},
                                      {"type", "legacy_plexo_chain"}});
        } else {
          return json::Value::object({{"event", aux_json(signal.event)},
                                      {"extra", static_cast<std::uint64_t>(signal.extra)},
                                      {"type", "aux_action"}});
        }
      },
      event);
}

// Hands what the notification streams yield to the manager-facing sink, one DeviceNotification
// per event ("aux_button", "vendor_signal", "device_state"), until the sink or the streams end;
// dropping the streams then lets the notification task disarm and end.
asio::awaitable<void> forward_notifications(NotificationStreams streams, rt::Sender<dd::DeviceNotification> sink) {
  // The end of any one stream ends the forwarding of all three, since the function owns them
  // together and drops them on return.
  for (;;) {
    auto next = co_await rt::select(streams.aux_buttons.receive(), streams.vendor_signals.receive(),
                                    streams.device_state.receive());
    std::optional<dd::DeviceNotification> notification;
    if (next.index() == 0) {
      auto& aux = std::get<0>(next);
      if (!aux) co_return;
      notification = dd::DeviceNotification{"aux_button", aux_json(*aux)};
    } else if (next.index() == 1) {
      auto& vendor = std::get<1>(next);
      if (!vendor) co_return;
      notification = dd::DeviceNotification{"vendor_signal", vendor_json(*vendor)};
    } else {
      auto& state = std::get<2>(next);
      if (!state) {
        if (state.error().status == rt::BroadcastStatus::Closed) co_return;
        continue;  // lagged: the next record is the latest anyway
      }
      auto payload = kw::to_json(*state);
      // A record that cannot be turned into JSON is skipped; the stream goes on with the next one.
      if (!payload) continue;
      notification = dd::DeviceNotification{"device_state", std::move(*payload)};
    }
    // Unlike offer, this waits for room in the sink. While it waits nothing is taken from the
    // streams, so events pile up in their queues and the notification task drops and tallies what
    // no longer fits. A failed send means the sink is gone.
    if (!co_await sink.send(std::move(*notification))) co_return;
  }
}

}  // namespace

// Returns an empty handle without a current runtime, and starts nothing. Otherwise aborting
// through the handle destroys the forwarder and with it the receivers, upon which the notification
// task finds both queues closed, releases its holds and ends by itself.
runtime::AbortHandle KorrinSession::start_notifications(runtime::Sender<dd::DeviceNotification> sink) {
  auto* runtime = rt::Runtime::current();
  if (runtime == nullptr) return {};
  // An empty flag receiver means this task never arms the vendor signals itself. Those that arrive
  // because another stream has armed them are still forwarded.
  auto streams = start_notification_streams({});
  auto task = rt::spawn(runtime->executor(), forward_notifications(std::move(streams), std::move(sink)));
  // Taken before the task is moved from; detaching then lets it run on, with the handle as the
  // caller's means to stop it.
  auto handle = task.abort_handle();
  std::move(task).detach();
  return handle;
}

// The stream ends from either side: dropping the returned receiver closes the sink, which makes
// the task disarm and finish, and a task that finishes first drops its sender and so ends the
// stream. A failed subscribe therefore shows up to the caller as a stream without events.
dd::EventStream<dd::AuxButtonEvent> KorrinSession::subscribe_aux_button() {
  auto [tx, rx] = rt::make_queue<dd::AuxButtonEvent>(kStreamQueueDepth);
  spawn_here(aux_button_stream(host_, shared_, std::move(tx)));
  return std::move(rx);
}

dd::EventStream<dd::VendorSignalEvent> KorrinSession::subscribe_vendor_signal() {
  auto [tx, rx] = rt::make_queue<dd::VendorSignalEvent>(kStreamQueueDepth);
  spawn_here(vendor_signal_stream(host_, shared_, std::move(tx)));
  return std::move(rx);
}

dd::EventStream<dd::KeyPressEvent> KorrinSession::subscribe_key_presses() {
  auto [tx, rx] = rt::make_queue<dd::KeyPressEvent>(kStreamQueueDepth);
  spawn_here(key_press_stream(host_, shared_, std::move(tx)));
  return std::move(rx);
}

dd::EventStream<dd::KeyswitchEvent> KorrinSession::subscribe_keyswitch() {
  auto [tx, rx] = rt::make_queue<dd::KeyswitchEvent>(kStreamQueueDepth);
  const char* diag = std::getenv("SCRIVANTA_KEYSWITCH_DIAG");
  // The diagnostic event is sent only if the variable is exactly "1". Its task gets a copy of the
  // sender, which must be made before the next line moves `tx` into the matrix test.
  if (diag && std::string_view(diag) == "1") spawn_here(keyswitch_diag(host_.shared_clock(), tx));
  spawn_here(matrix_test(host_, shared_, std::move(tx)));
  return std::move(rx);
}

}  // namespace scrivanta::korrin_driver
