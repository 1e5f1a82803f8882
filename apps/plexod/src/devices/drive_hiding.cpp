/*
 * Finds the USB volumes of drafting devices and ejects them, once on request in hide_drive or
 * repeatedly in the mount watcher. Both paths turn the platform's volume list into ids of the form
 * word:serial, look the device up by that id, and eject only on an unambiguous match. The watcher
 * keeps its state between passes: mount paths told to the manager, attempt counts with their next
 * due time, and ids given up on. A full pass scans, updates mount paths, ejects what is due and
 * then publishes which removals failed.
 */
#include "scrivanta/plexod/devices/drive_hiding.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::plexod::devices {
namespace {

namespace asio = boost::asio;
using platform::LogLevel;

constexpr std::uint16_t kScrivantaVendor = 0x39B6;

// The word becomes the part of a device id before the colon, so ids stop matching if its spelling
// changes. Any other vendor or product gives nullopt, which keeps foreign volumes out of
// drive_volumes.
std::optional<std::string_view> family_word(std::uint16_t vendor_id, std::uint16_t product_id) {
  if (vendor_id != kScrivantaVendor) return std::nullopt;
  switch (product_id) {
    case 0x0013: return "sarnetor";
    case 0x0021: return "wendal";
    case 0x0031: return "ostrel";
    default: return std::nullopt;
  }
}

bool is_drafting_family(dd::DeviceFamily family) {
  return family == dd::DeviceFamily::sarnetor || family == dd::DeviceFamily::wendal ||
         family == dd::DeviceFamily::ostrel;
}

// One id is built from a volume's serial and the other comes from the device manager, so ASCII
// case is ignored: "ostrel:00ab" equals "ostrel:00AB".
bool same_id(std::string_view a, std::string_view b) { return protocol::ascii_lower(a) == protocol::ascii_lower(b); }

bool has_drive_mode_control(const dd::DeviceSnapshot& device) {
  return std::find(device.capability_names.begin(), device.capability_names.end(), kDriveModeControl) !=
         device.capability_names.end();
}

// An Ostrel whose drive the watcher may eject: one that cannot switch its drive off itself.
bool ejectable_ostrel(const dd::DeviceSnapshot& device) {
  return device.family == dd::DeviceFamily::ostrel && !has_drive_mode_control(device);
}

um::UsbVolume usb_volume(const DriveVolume& volume) {
  return um::UsbVolume{volume.serial, volume.mount_path, volume.vendor_id, volume.product_id};
}

void log(LogLevel level, std::string_view message, std::initializer_list<platform::LogField> fields = {}) {
  platform::log_event(level, kMountTarget, message, fields);
}

// The platform's scan and eject on the runtime's blocking pool. The jobs capture by reference
// only: this compiler may destroy a capturing temporary in an awaited expression twice.
class SystemDriveVolumes final : public DriveVolumes {
 public:
  explicit SystemDriveVolumes(um::VolumeSources sources) : sources_(std::move(sources)) {}
  asio::awaitable<std::expected<std::vector<um::UsbVolume>, um::UsbVolumesError>> list() override {
    co_return co_await runtime::spawn_blocking([&]() -> std::expected<std::vector<um::UsbVolume>, um::UsbVolumesError> {
      try {
        return um::scan_volumes(um::is_drafting_device, sources_);
      } catch (const std::exception& e) {
        // An exception becomes an ordinary scan error, so the watcher logs it and scans again on a
        // later pass instead of ending.
        return std::unexpected(um::UsbVolumesError{fmt::format("scan task: {}", e.what())});
      }
    });
  }
  // The volume is taken by value so that it lives in this coroutine's frame while the pooled job
  // refers to it.
  asio::awaitable<std::expected<void, um::EjectError>> eject(um::UsbVolume volume) override {
    co_return co_await runtime::spawn_blocking([&]() -> std::expected<void, um::EjectError> {
      try {
        return um::eject_volume(volume, sources_);
      } catch (const std::exception& e) {
        return std::unexpected(um::EjectError::failed(fmt::format("eject task: {}", e.what())));
      }
    });
  }

 private:
  um::VolumeSources sources_;
};

// Retry state of one device. Successful ejects count as attempts too, so a drive that keeps coming
// back also reaches the limit.
struct Attempts {
  runtime::Clock::time_point next;
  std::uint32_t attempts = 0;
};

struct EjectJob {
  std::string device_id;
  DriveVolume volume;
};

// The watcher's own state, and one pass of it.
class MountWatcher {
 public:
  MountWatcher(std::shared_ptr<dd::DeviceManager> manager, std::shared_ptr<DriveWatchState> state,
               std::shared_ptr<DriveVolumes> volumes, runtime::Clock& clock)
      : manager_(std::move(manager)), state_(std::move(state)), volumes_(std::move(volumes)), clock_(clock) {}

  asio::awaitable<void> run() {
    // The first pass runs at once; later ones start when the wait ends or the state reports a
    // change. Passes never overlap, because each is awaited here.
    for (;;) {
      co_await pass();
      co_await runtime::select(runtime::sleep_for(clock_, kMountPassWait), state_->changed());
    }
  }

 private:
  asio::awaitable<void> pass() {
    // Taken before any early return. Each id named here loses its attempt count, so a device that
    // was given up on gets a new entry with zero attempts, due at once.
    const std::vector<std::string> pending = co_await state_->take_pending_choices();
    for (const std::string& id : pending) attempts_.erase(id);

    const std::vector<dd::DeviceSnapshot> before = co_await manager_->list_devices();
    const bool drive_mode = std::any_of(before.begin(), before.end(), [](const dd::DeviceSnapshot& d) {
      return is_drafting_family(d.family) && d.mode != dd::DeviceMode::Writing;
    });
    // With no device in drive mode there is no scan. Failure flags are withdrawn and the mount
    // paths set earlier are cleared, so the next drive mode starts with fresh counts.
    if (!drive_mode) {
      attempts_.clear();
      co_await publish_removals({});
      for (const std::string& id : mounted_) co_await manager_->set_mount_path(id, std::nullopt);
      mounted_.clear();
      co_return;
    }

    auto listed = co_await volumes_->list();
    if (!listed) {
      // Only the first failure in a row is a warning. Returning here leaves mount paths, attempts
      // and published failures as they were, since a failed scan does not show that a drive is
      // gone.
      if (!scan_failing_) {
        log(LogLevel::Warn, "can't see the drives of devices in drive mode; trying again",
            {{"error", listed.error().text}});
      } else {
        log(LogLevel::Debug, "USB mount scan still failing", {{"error", listed.error().text}});
      }
      scan_failing_ = true;
      co_return;
    }
    scan_failing_ = false;
    const std::vector<DriveVolume> volumes = drive_volumes(*listed);
    // Listed again because modes and connections may have changed while the scan ran.
    const std::vector<dd::DeviceSnapshot> devices = co_await manager_->list_devices();

    co_await track_mount_paths(volumes, devices);

    std::map<std::string, DriveChoice> choices;
    for (const auto& device : devices) {
      if (ejectable_ostrel(device)) choices[device.device_id] = co_await state_->read_drive_choice(device.device_id);
    }

    std::set<std::string> wanted;
    std::set<std::string> gave_up;
    std::vector<EjectJob> jobs;
    const auto now = clock_.now();
    for (const auto& device : devices) {
      if (!ejectable_ostrel(device) || device.mode != dd::DeviceMode::MassStorage) continue;
      if (choices[device.device_id] != DriveChoice::NotShown) continue;
      // Marked before the volume lookup, so a device keeps its count while its drive is absent.
      // Otherwise the count would restart whenever an ejected drive came back, and the limit would
      // never be reached.
      wanted.insert(device.device_id);
      auto found = find_drive_volume(volumes, device.device_id);
      const auto* volume = std::get_if<DriveVolume>(&found);
      if (volume == nullptr) continue;
      Attempts& entry = attempts_.try_emplace(device.device_id, Attempts{now, 0}).first->second;
      // The comparison is strict: with a limit of 3, four attempts are made, and the pass that
      // finds a count of 4 gives up.
      if (entry.attempts > kEjectAttemptLimit) {
        gave_up.insert(device.device_id);
        continue;
      }
      if (now >= entry.next) jobs.push_back({device.device_id, *volume});
    }
    // Drops the counts of devices that disappeared, left MassStorage or are no longer set to
    // NotShown. Every queued job's id is in wanted, so its entry stays for run_eject.
    std::erase_if(attempts_, [&](const auto& item) { return !wanted.contains(item.first); });

    for (const EjectJob& job : jobs) co_await run_eject(job);
    co_await publish_removals(std::move(gave_up));
  }

  asio::awaitable<void> track_mount_paths(const std::vector<DriveVolume>& volumes,
                                          const std::vector<dd::DeviceSnapshot>& devices) {
    std::set<std::string> mounted;
    for (const DriveVolume& volume : volumes) {
      // Prefers the manager's own spelling of the id; the one built from the volume is the
      // fallback when no listed device matches.
      std::string id = volume.device_id;
      for (const auto& device : devices) {
        if (same_id(device.device_id, volume.device_id)) {
          id = device.device_id;
          break;
        }
      }
      if (co_await manager_->set_mount_path(id, volume.mount_path)) {
        mounted.insert(id);
      } else {
        log(LogLevel::Warn,
            "Scrivanta volume mounted but no wire entry — the vendor link should stay alive through drive mode "
            "(firmware bug?)",
            {{"device_id", volume.device_id}, {"mount_path", volume.mount_path}});
      }
    }
    // Clears paths set by an earlier pass whose volume is now missing: {A, B} followed by {B}
    // clears only A.
    for (const std::string& id : mounted_) {
      if (!mounted.contains(id)) co_await manager_->set_mount_path(id, std::nullopt);
    }
    mounted_ = std::move(mounted);
  }

  asio::awaitable<void> run_eject(const EjectJob& job) {
    // Activity is opened before the choice is read again, and both outcomes close it. The second
    // reading matters because jobs run one after another, and the writer may change the choice
    // during an earlier eject.
    state_->begin_drive_activity(job.device_id);
    if (co_await state_->read_drive_choice(job.device_id) != DriveChoice::NotShown) {
      state_->end_drive_activity(job.device_id, false);
      co_return;
    }
    auto ejected = co_await volumes_->eject(usb_volume(job.volume));
    state_->end_drive_activity(job.device_id, ejected.has_value());
    // Looked up after the last suspension point, so the iterator stays valid through the updates
    // below.
    auto entry = attempts_.find(job.device_id);
    if (entry == attempts_.end()) co_return;
    if (ejected) {
      log(LogLevel::Info, "ejected the Ostrel's drive: the writer chose not to show it",
          {{"device_id", job.device_id}, {"mount_path", job.volume.mount_path}});
      entry->second.attempts += 1;
      entry->second.next = clock_.now() + kPauseAfterEject;
      co_return;
    }
    // The drive was already gone, so no attempt is counted and no pause is set.
    if (ejected.error().kind == um::EjectError::Kind::NotMounted) co_return;
    log(LogLevel::Warn, "couldn't eject the Ostrel's drive",
        {{"device_id", job.device_id}, {"mount_path", job.volume.mount_path}, {"error", ejected.error().display()}});
    entry->second.attempts += 1;
    // The pause grows with the count, which includes earlier successes: a failure on the first
    // attempt waits one step, on the third attempt three.
    entry->second.next = clock_.now() + kPauseStepAfterFailure * entry->second.attempts;
  }

  // Reports only changes since the last call. Going from {A, B} to {B, C} sets A to false and C to
  // true and leaves B alone; an empty set withdraws every flag.
  asio::awaitable<void> publish_removals(std::set<std::string> gave_up) {
    for (const std::string& id : gave_up_) {
      if (!gave_up.contains(id)) co_await state_->set_removal_failed(id, false);
    }
    for (const std::string& id : gave_up) {
      if (gave_up_.contains(id)) continue;
      log(LogLevel::Warn, "couldn't remove the Ostrel's drive; waiting for the writer to try again",
          {{"device_id", id}});
      co_await state_->set_removal_failed(id, true);
    }
    gave_up_ = std::move(gave_up);
  }

  std::shared_ptr<dd::DeviceManager> manager_;
  std::shared_ptr<DriveWatchState> state_;
  std::shared_ptr<DriveVolumes> volumes_;
  runtime::Clock& clock_;
  std::set<std::string> mounted_;
  std::map<std::string, Attempts> attempts_;
  std::set<std::string> gave_up_;
  bool scan_failing_ = false;
};

// The choice is always Unset, so a watcher with this state never ejects but still tracks mount
// paths. Since changed() never completes, only the timer starts further passes.
class NoDriveChoices final : public DriveWatchState {
 public:
  asio::awaitable<std::vector<std::string>> take_pending_choices() override { co_return std::vector<std::string>{}; }
  asio::awaitable<DriveChoice> read_drive_choice(std::string) override { co_return DriveChoice::Unset; }
  asio::awaitable<void> set_removal_failed(std::string, bool) override { co_return; }
  void begin_drive_activity(const std::string&) override {}
  void end_drive_activity(const std::string&, bool) override {}
  asio::awaitable<void> changed() override { co_await runtime::never(); }
};

}  // namespace

std::shared_ptr<DriveWatchState> no_drive_choices() { return std::make_shared<NoDriveChoices>(); }

// Product 0x0031 with serial 0042 becomes "ostrel:0042"; volumes without a family word are
// dropped.
std::vector<DriveVolume> drive_volumes(const std::vector<um::UsbVolume>& volumes) {
  std::vector<DriveVolume> out;
  for (const um::UsbVolume& v : volumes) {
    auto word = family_word(v.vendor_id, v.product_id);
    if (!word) continue;
    out.push_back(DriveVolume{std::string(*word) + ":" + v.serial, v.serial, v.mount_path, v.vendor_id, v.product_id});
  }
  return out;
}

// The search goes on after a match, because a second volume with the same id makes it impossible
// to tell which one to eject.
VolumeLookup find_drive_volume(const std::vector<DriveVolume>& volumes, std::string_view device_id) {
  const DriveVolume* found = nullptr;
  for (const DriveVolume& v : volumes) {
    if (!same_id(v.device_id, device_id)) continue;
    if (found != nullptr) return AmbiguousVolume{};
    found = &v;
  }
  if (found == nullptr) return NoVolume{};
  if (std::all_of(found->serial.begin(), found->serial.end(), [](char c) { return c == '0'; })) {
    return AmbiguousVolume{};  // an empty serial, or one of zeros, names no particular device
  }
  return *found;
}

std::shared_ptr<DriveVolumes> system_drive_volumes(um::VolumeSources sources) {
  return std::make_shared<SystemDriveVolumes>(std::move(sources));
}

// Makes one attempt, without retries. DriveHidden means the drive is not mounted, whether this
// call ejected it or it was already gone. The volumes object is held by reference and must outlive
// the coroutine.
asio::awaitable<HideOutcome> hide_drive(DriveVolumes& volumes, std::string device_id) {
  auto listed = co_await volumes.list();
  if (!listed) {
    log(LogLevel::Warn, "can't see whether the drive is mounted; not hiding it",
        {{"device_id", device_id}, {"error", listed.error().text}});
    co_return DriveHideFailed{listed.error().display()};
  }
  auto found = find_drive_volume(drive_volumes(*listed), device_id);
  if (std::holds_alternative<NoVolume>(found)) co_return DriveHidden{};
  if (std::holds_alternative<AmbiguousVolume>(found)) {
    log(LogLevel::Warn, "can't tell which volume is the drive; not hiding it", {{"device_id", device_id}});
    co_return DriveHideFailed{"can't tell which volume is the drive"};
  }
  const DriveVolume volume = std::get<DriveVolume>(found);
  auto ejected = co_await volumes.eject(usb_volume(volume));
  if (ejected) {
    log(LogLevel::Info, "ejected the drive before hiding it",
        {{"device_id", device_id}, {"mount_path", volume.mount_path}});
    co_return DriveHidden{};
  }
  switch (ejected.error().kind) {
    // The drive went away between the scan and the eject, which is the wanted end state and so
    // counts as success.
    case um::EjectError::Kind::NotMounted: co_return DriveHidden{};
    case um::EjectError::Kind::InUse:
      log(LogLevel::Warn, "the computer is using the drive; not hiding it",
          {{"device_id", device_id}, {"mount_path", volume.mount_path}, {"why", ejected.error().text}});
      co_return DriveInUse{};
    case um::EjectError::Kind::Unsupported:
    case um::EjectError::Kind::Failed: break;
  }
  log(LogLevel::Warn, "couldn't eject the drive before hiding it",
      {{"device_id", device_id}, {"mount_path", volume.mount_path}, {"error", ejected.error().display()}});
  co_return DriveHideFailed{ejected.error().display()};
}

asio::awaitable<void> run_mount_watcher(std::shared_ptr<dd::DeviceManager> manager,
                                        std::shared_ptr<DriveWatchState> state, std::shared_ptr<DriveVolumes> volumes,
                                        runtime::Clock& clock) {
  MountWatcher watcher(std::move(manager), std::move(state), std::move(volumes), clock);
  co_await watcher.run();
}

// The task is detached, so no handle to it remains. It shares ownership of the manager, state and
// volumes, but holds the clock by reference, so the clock must outlive it.
void spawn_mount_watcher(const asio::any_io_executor& executor, std::shared_ptr<dd::DeviceManager> manager,
                         std::shared_ptr<DriveWatchState> state, std::shared_ptr<DriveVolumes> volumes,
                         runtime::Clock& clock) {
  std::move(
      runtime::spawn(executor, run_mount_watcher(std::move(manager), std::move(state), std::move(volumes), clock)))
      .detach();
}

}  // namespace scrivanta::plexod::devices
