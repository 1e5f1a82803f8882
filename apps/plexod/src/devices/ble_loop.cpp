/*
 * Keeps sessions open to nearby BLE keyboards: a loop scans at intervals and spawns one session
 * task for each peripheral it decides to connect to. A session opens the link, probes it,
 * registers it with the manager, then polls it until it dies or is forgotten. Its outcome travels
 * back through a shared end record, which the loop reaps at the start of a later pass and turns
 * into backoff state. That state, with the serials learned so far, decides which peripherals the
 * following scans may open.
 */
#include "scrivanta/plexod/devices/ble_loop.hpp"

#include <atomic>
#include <expected>
#include <initializer_list>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/plexod/devices/breaker.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::plexod::devices {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
using platform::LogField;
using platform::LogLevel;

namespace {

constexpr std::string_view kScanTookTooLong =
    "scan pass took over 30 s (a connected device slow to answer, or the radio off)";

void log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  platform::log_event(level, kBleLoopTarget, message, fields);
}

// The keyboard driver's source: its discovery gives the pairing state along with each keyboard.
class KorrinBleDeviceSource final : public BleDeviceSource {
 public:
  explicit KorrinBleDeviceSource(korrin_driver::KorrinBleSourceOptions options) : source_(std::move(options)) {}

  std::string display_name() const override { return std::string(source_.display_name()); }
  std::string log_target() const override { return std::string(source_.loop_target()); }
  BleIntervals intervals() const override {
    const auto [probe, scan] = source_.liveness_timing();
    return {probe, scan};
  }
  asio::awaitable<dd::OpResult<std::vector<ScannedPeripheral>>> scan(std::size_t active, bool boosted) override {
    SCRIVANTA_CO_TRY(auto found, co_await source_.discover(active, boosted));
    std::vector<ScannedPeripheral> out;
    out.reserve(found.size());
    // Either flag is enough here, and consider() sees only the combined answer.
    for (auto& peripheral : found) out.push_back({std::move(peripheral.id), peripheral.paired || peripheral.bonded});
    co_return out;
  }
  asio::awaitable<dd::OpResult<dd::SessionHandle>> open(std::string peripheral_id) override {
    co_return co_await source_.open(std::move(peripheral_id));
  }

 private:
  korrin_driver::KorrinBleSource source_;
};

// A session task's end as the loop reaps it: set once the task's body is over.
struct SessionEnd {
  // The release store in session_task() pairs with the acquire load in reap(), so whoever reads
  // true also sees the complete result, even from another thread.
  std::atomic<bool> done{false};
  std::optional<std::expected<BleOpenOutcome, runtime::TaskError>> result;  // written before `done`
};

// While its entry is in the map, consider() won't open the same peripheral again. The entry
// outlives the task's body and goes away only when reap() collects it.
struct ActiveSession {
  runtime::AbortHandle task;
  std::shared_ptr<SessionEnd> end;
};

// The parameters are taken by value because the coroutine runs on after consider() has returned,
// so it can't borrow anything from that call.
asio::awaitable<void> session_task(std::string peripheral_id, BleLoopParts parts, std::shared_ptr<SessionEnd> end) {
  // Copied out first, since the next statement moves the parts away and the hook is still needed
  // at the end.
  auto hook = parts.after_session;
  // A failure or cancellation comes back as a value instead of leaving this coroutine, so the
  // lines below still record an end and the loop can reap the entry.
  auto result = co_await runtime::run_capturing(run_ble_session(peripheral_id, std::move(parts)));
  end->result.emplace(std::move(result));
  end->done.store(true, std::memory_order_release);
  // Called after the flag is set, so a pass that follows the hook finds this session ready to
  // reap.
  if (hook) hook(peripheral_id);
}

class BleLoop {
 public:
  // The clock is chosen from the member, not from the argument, which has been moved from by then.
  // This relies on parts_ being declared before clock_, because members are initialised in
  // declaration order.
  explicit BleLoop(BleLoopParts parts)
      : parts_(std::move(parts)), clock_(parts_.clock ? *parts_.clock : runtime::steady_clock()) {}

  asio::awaitable<void> run() {
    co_await gate();
    family_ = parts_.source->display_name();
    intervals_ = parts_.source->intervals();
    last_rescans_ = parts_.registry->rescan_count();
    for (std::uint64_t pass = 1;; ++pass) {
      check_rescans();
      // Reaping comes before the scan, so a session that has just ended has its backoff in place,
      // and its id free again, when the scan's results are considered.
      reap();
      breakers_.prune(clock_.now());
      co_await scan();
      // Counted from the end of the scan, so a slow scan is still followed by a full interval of
      // rest. With a 10 s interval, a scan that ends at 25 s puts the next pass at 35 s.
      const auto next = clock_.now() + intervals_.scan_interval;
      if (parts_.after_pass) {
        parts_.after_pass(BlePassReport{pass, active_.size(), started_, breakers_.size()});
      }
      co_await runtime::sleep_until(clock_, next);
    }
  }

 private:
  // Waits until a keyboard of the family is known here or the rescan count moved since the spawn.
  asio::awaitable<void> gate() {
    if (!parts_.known_keyboard) co_return;
    // Both subscriptions are made before the first check. A change that lands between a check and
    // the wait is then still delivered, where subscribing later could miss it and leave the gate
    // shut.
    auto rescans = parts_.registry->watch_rescans();
    std::optional<runtime::BroadcastReceiver<bool>> flag_changes = parts_.known_keyboard->watch();
    for (;;) {
      if (parts_.known_keyboard->get()) co_return;
      if (parts_.registry->rescan_count() != parts_.rescans_at_spawn) co_return;
      if (flag_changes) {
        // The received values don't open the gate by themselves. Any wake-up leads back to the two
        // checks at the top of the loop, which read the current state.
        auto woken = co_await runtime::select(flag_changes->receive(), rescans.receive());
        if (woken.index() == 0) {
          const auto& change = std::get<0>(woken);
          // The flag's writer is gone: only a rescan can open the gate now.
          if (!change && change.error().status == runtime::BroadcastStatus::Closed) flag_changes.reset();
        }
      } else {
        (void)co_await rescans.receive();
      }
    }
  }

  // A rescan asked for since the last look clears the backoffs and makes the scans of the next
  // 70 s thorough.
  void check_rescans() {
    const std::uint64_t now_count = parts_.registry->rescan_count();
    if (now_count == last_rescans_) return;
    last_rescans_ = now_count;
    // Set before the early return below, so a rescan makes scans thorough even when there are no
    // backoffs to clear. A further rescan restarts the window from now.
    boost_until_ = clock_.now() + kBleBoostWindow;
    if (breakers_.empty()) return;
    const std::size_t cleared = breakers_.clear();
    log(LogLevel::Info, "pairing window opened; clearing BLE backoffs",
        {{"family", family_}, platform::log_unsigned("cleared", cleared)});
  }

  void reap() {
    // Ids are collected first and extracted afterwards, because removing an entry inside the
    // range-for would invalidate its iterator.
    std::vector<std::string> finished;
    for (const auto& [id, session] : active_) {
      if (session.end->done.load(std::memory_order_acquire)) finished.push_back(id);
    }
    for (const std::string& id : finished) {
      auto node = active_.extract(id);
      // The result can be dereferenced without a check: only ids whose done flag was seen set get
      // here, and the result is written before that flag.
      const auto ended = std::move(*node.mapped().end->result);
      const auto now = clock_.now();
      // A cancelled session says nothing bad about the keyboard, so it is filed as settled and not
      // as a failure.
      if (!ended && ended.error().kind == runtime::TaskErrorKind::Cancelled) {
        breakers_.settled(breaker_key_for(id, serials_, *parts_.registry));
        continue;
      }
      // A session task that failed unexpectedly counts as a failed open: a keyboard that keeps
      // crashing its task is backed off, not retried every pass.
      const BleOpenOutcome outcome = ended ? *ended : BleOpenOutcome{BleOpenOutcomeKind::OpenFailed, std::nullopt};
      if (!ended) {
        log(LogLevel::Warn, "BLE session task failed; counting it as a failed open",
            {{"family", family_}, {"peripheral_id", id}, {"error", ended.error().message()}});
      }
      // Must come before the key is computed, so that an outcome which brings a serial is filed
      // under that serial at once and not under the peripheral id.
      if (outcome.serial) serials_[id] = *outcome.serial;
      const std::string key = breaker_key_for(id, serials_, *parts_.registry);
      switch (outcome.kind) {
        case BleOpenOutcomeKind::Settled: breakers_.settled(key); break;
        case BleOpenOutcomeKind::OpenFailed: {
          const auto delay = breakers_.open_failed(key, now);
          log(LogLevel::Debug, "BLE open failed; leaving the peripheral alone for a while",
              {{"family", family_},
               {"breaker_key", key},
               platform::log_unsigned("failures", breakers_.find(key)->open_failures),
               platform::log_unsigned("retry_in_secs", static_cast<unsigned long long>(delay.count()))});
          break;
        }
        case BleOpenOutcomeKind::WireDead: {
          const auto backoff = breakers_.wire_dead(key, now);
          // No value means the failure was counted but is still within the free retries, so
          // nothing is held back and nothing is logged.
          if (!backoff) break;
          log(LogLevel::Warn,
              "BLE control channel unresponsive; backing off so the OS's own Bluetooth connection isn't disturbed",
              {{"family", family_},
               {"breaker_key", key},
               {"peripheral_id", id},
               platform::log_unsigned("failures", breakers_.find(key)->wire_dead_failures),
               platform::log_unsigned("backoff_secs", static_cast<unsigned long long>(backoff->count()))});
          break;
        }
      }
    }
  }

  asio::awaitable<void> scan() {
    const bool boosted = boost_until_ && clock_.now() < *boost_until_;
    // The result has two layers: the outer one fails when the time limit is hit, the inner one
    // when discovery itself reports an error. Both are handled alike below.
    auto found = co_await runtime::timeout(clock_, kBleScanBound, parts_.source->scan(active_.size(), boosted));
    std::optional<std::string> error;
    if (!found) {
      error = std::string(kScanTookTooLong);
    } else if (!*found) {
      error = found->error().display();
    }
    if (error) {
      // Only the first failure of a streak is a warning. If passes 4, 5 and 6 fail and 7 works,
      // the log gets one warning, two debug lines and one recovery line.
      if (scan_failing_) {
        log(LogLevel::Debug, "BLE scan still failing; will retry", {{"family", family_}, {"error", *error}});
      } else {
        log(LogLevel::Warn, "BLE scan failed; will keep retrying", {{"family", family_}, {"error", *error}});
        scan_failing_ = true;
      }
      co_return;
    }
    if (scan_failing_) {
      log(LogLevel::Info, "BLE scan recovered", {{"family", family_}});
      scan_failing_ = false;
    }
    // Peripherals are taken strictly one after another, so if a scan lists the same id twice, the
    // second finds the session started for the first.
    for (const ScannedPeripheral& peripheral : **found) co_await consider(peripheral);
  }

  asio::awaitable<void> consider(const ScannedPeripheral& peripheral) {
    const std::string& id = peripheral.id;
    if (active_.contains(id)) co_return;
    const std::string key = breaker_key_for(id, serials_, *parts_.registry);
    // This call can change the breaker: when a hold has run out, asking clears it. Peripherals
    // with an active session have returned before this point and leave their breaker alone.
    if (!breakers_.may_open(key, clock_.now())) co_return;
    std::optional<std::string> serial;
    // Serials learned from sessions in this run go before the registry's cached ones, the same
    // order breaker_key_for() uses.
    if (auto it = serials_.find(id); it != serials_.end()) {
      serial = it->second;
    } else {
      serial = parts_.registry->cached_serial(id);
    }
    // A keyboard already held over USB isn't opened a second time over BLE. The check needs a
    // serial, so a peripheral without a known one goes on to the tests below.
    if (serial && co_await parts_.manager->serial_held_over_usb(*serial)) co_return;
    if (parts_.registry->is_peripheral_forgotten(id)) {
      log(LogLevel::Debug, "BLE scan: peripheral maps to a forgotten device; skipping",
          {{"family", family_}, {"peripheral_id", id}});
      co_return;
    }
    // Only keyboards bonded with this computer, or that the registry admitted before, are ours
    // to connect to.
    if (!peripheral.paired_or_bonded && !serial) {
      if (strangers_.insert(id).second) {
        log(LogLevel::Info, "BLE keyboard is neither paired with this computer nor known here; leaving it alone",
            {{"family", family_}, {"peripheral_id", id}});
      }
      co_return;
    }
    // Shared by the task and the map entry. If the task finishes before the entry is added,
    // nothing is lost: the flag stays set until the next reap.
    auto end = std::make_shared<SessionEnd>();
    auto task = runtime::spawn(parts_.manager->executor(), session_task(id, parts_, end));
    active_.emplace(id, ActiveSession{task.abort_handle(), std::move(end)});
    ++started_;
    std::move(task).detach();
  }

  BleLoopParts parts_;
  runtime::Clock& clock_;
  std::string family_;
  BleIntervals intervals_;
  std::map<std::string, ActiveSession> active_;
  BreakerTable breakers_;
  // Peripheral id to serial, filled from session outcomes. Entries stay for the life of the loop,
  // so a keyboard keeps its breaker key after a disconnect.
  std::map<std::string, std::string> serials_;
  std::set<std::string> strangers_;  // logged once per run
  bool scan_failing_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t last_rescans_ = 0;
  // Empty until the first rescan is noticed. Afterwards it may lie in the past, which scan() reads
  // as not boosted.
  std::optional<runtime::Clock::time_point> boost_until_;
};

}  // namespace

std::shared_ptr<BleDeviceSource> korrin_ble_device_source(korrin_driver::KorrinBleSourceOptions options) {
  return std::make_shared<KorrinBleDeviceSource>(std::move(options));
}

// Prefers a serial so that failures follow the keyboard and not its peripheral id: if ids "a" and
// "b" both map to serial "K7", they share the breaker "K7". An id with no known serial is its own
// key.
std::string breaker_key_for(const std::string& peripheral_id, const std::map<std::string, std::string>& serials,
                            const platform::ble_devices::BleRegistry& registry) {
  if (auto it = serials.find(peripheral_id); it != serials.end()) return it->second;
  if (auto cached = registry.cached_serial(peripheral_id)) return *cached;
  return peripheral_id;
}

// The loop object lives in this coroutine's frame, so its members stay valid across every
// suspension of run(), which has no normal way to finish.
asio::awaitable<void> ble_device_loop(BleLoopParts parts) {
  BleLoop loop(std::move(parts));
  co_await loop.run();
}

// The outcome tells the loop how to treat the next attempt: OpenFailed when no link came up,
// WireDead when the link opened but the first snapshot failed, and Settled for the rest, including
// a session that ran and later dropped.
asio::awaitable<BleOpenOutcome> run_ble_session(std::string peripheral_id, BleLoopParts parts) {
  runtime::Clock& clock = parts.clock ? *parts.clock : runtime::steady_clock();
  const std::string family = parts.source->display_name();
  const BleIntervals intervals = parts.source->intervals();

  auto opened = co_await runtime::timeout(clock, kBleOpenBound, parts.source->open(peripheral_id));
  if (!opened) {
    log(LogLevel::Warn, "BLE open hung past timeout; abandoning this attempt (will retry later)",
        {{"family", family},
         {"peripheral_id", peripheral_id},
         platform::log_unsigned("timeout_secs", static_cast<unsigned long long>(kBleOpenBound.count()))});
    co_return BleOpenOutcome{BleOpenOutcomeKind::OpenFailed, std::nullopt};
  }
  if (!*opened) {
    log(LogLevel::Info, "BLE open failed; will retry later",
        {{"family", family}, {"peripheral_id", peripheral_id}, {"error", opened->error().display()}});
    co_return BleOpenOutcome{BleOpenOutcomeKind::OpenFailed, std::nullopt};
  }
  dd::SessionHandle session = std::move(**opened);
  // Read before the probe, so that even a link whose control channel doesn't answer can be filed
  // under the keyboard's serial.
  const std::optional<std::string> own_serial = session->serial();

  auto probe = co_await session->snapshot();
  if (!probe) {
    log(LogLevel::Warn, "BLE link opened but the control channel is unresponsive; disconnecting without registering",
        {{"family", family}, {"peripheral_id", peripheral_id}, {"error", probe.error().display()}});
    co_return BleOpenOutcome{BleOpenOutcomeKind::WireDead, own_serial};
  }
  const std::optional<std::string> serial = probe->serial;
  if (serial) {
    // True means this host has forgotten the serial. The session ends before it is greeted or
    // registered, and counts as settled because the keyboard itself did nothing wrong.
    if (parts.registry->admit_unknown(*serial, peripheral_id)) {
      log(LogLevel::Info, "BLE device is forgotten on this host; disconnecting without registering",
          {{"family", family}, {"serial", *serial}, {"peripheral_id", peripheral_id}});
      co_return BleOpenOutcome{BleOpenOutcomeKind::Settled, serial};
    }
  } else {
    log(LogLevel::Warn, "BLE device has no serial; remember/forget policy not applied",
        {{"family", family}, {"peripheral_id", peripheral_id}});
  }

  const std::string wire_id = session->wire_id();
  // Greeting is awaited before registration, so the manager receives the session only once that is
  // over.
  if (parts.greet) co_await parts.greet(session);
  const dd::DeviceSnapshot registered = co_await parts.manager->register_session(session);
  log(LogLevel::Info, "registered BLE device with manager",
      {{"family", family},
       {"device_id", registered.device_id},
       {"serial", registered.serial.value_or("")},
       {"firmware", registered.firmware_version.value_or("")}});

  for (;;) {
    // The wait comes first because the snapshot taken before registration has already shown that
    // the link answers.
    co_await runtime::sleep_for(clock, intervals.probe_interval);
    // The two local checks run before the probe, so a forgotten or closed session ends without
    // waiting on the radio.
    if (serial && parts.registry->is_forgotten(*serial)) {
      log(LogLevel::Info, "device forgotten while connected; detaching BLE session",
          {{"device_id", registered.device_id}});
      break;
    }
    if (!session->is_alive()) {
      log(LogLevel::Info, "BLE transport closed; treating as disconnect", {{"device_id", registered.device_id}});
      break;
    }
    auto live = co_await runtime::timeout(clock, kBleProbeBound, session->snapshot());
    if (!live) {
      log(LogLevel::Info, "BLE liveness probe timed out; treating as disconnect",
          {{"device_id", registered.device_id}});
      break;
    }
    if (!*live) {
      log(LogLevel::Info, "BLE liveness probe failed; treating as disconnect",
          {{"device_id", registered.device_id}, {"error", live->error().display()}});
      break;
    }
  }
  // Each break above leads here, so a registered session is detached whichever way the polling
  // ended.
  co_await parts.manager->detach_session(wire_id);
  log(LogLevel::Info, "BLE session detached; will rescan",
      {{"family", family}, {"device_id", registered.device_id}, {"wire_id", wire_id}});
  co_return BleOpenOutcome{BleOpenOutcomeKind::Settled, serial ? serial : own_serial};
}

}  // namespace scrivanta::plexod::devices
