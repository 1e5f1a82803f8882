// Drive hiding over a scripted volume facility, a scripted USB-drive state and a real device
// manager holding fake drafting sessions, under a manual clock: which volume belongs to a device,
// what hide_drive answers, and the mount watcher's passes (mount paths, bounded ejects with their
// pauses, the removal state, odd volumes and failing scans).

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "scrivanta/plexod/devices/drive_hiding.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::plexod::devices {
namespace {

namespace rt = scrivanta::runtime;
using namespace std::chrono_literals;
using scrivanta::testing::eventually;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;
using um::EjectError;
using um::UsbVolume;

// The vendor and product numbers are the pair that drive_volumes maps to the "ostrel" family.
// Tests that need two volumes at once pass their own paths to tell them apart.
UsbVolume ostrel_volume(std::string serial, std::string path = "/media/u/OSTREL") {
  return UsbVolume{std::move(serial), std::move(path), 0x39B6, 0x0031};
}

// Two steps are checked: drive_volumes turns vendor, product and serial into a device id, and
// find_drive_volume picks the volume for an id or refuses when it can't be sure.
TEST(DriveVolumes, KeepsTheDraftingModelsAndFindsOneVolumePerDevice) {
  // Products 0x0013, 0x0021 and 0x0031 become sarnetor, wendal and ostrel. KB is dropped for its
  // product and X for its vendor, although X has the Ostrel's product number.
  const std::vector<UsbVolume> listed = {
      {"SN1", "/media/a", 0x39B6, 0x0013}, {"SN2", "/media/b", 0x39B6, 0x0021}, {"SN3", "/media/c", 0x39B6, 0x0031},
      {"KB", "/media/d", 0x39B6, 0x0041},  {"X", "/media/e", 0x0781, 0x0031},   {"0000", "/media/f", 0x39B6, 0x0031},
      {"DUP", "/media/g", 0x39B6, 0x0031}, {"dup", "/media/h", 0x39B6, 0x0031},
  };
  const auto volumes = drive_volumes(listed);
  std::vector<std::string> ids;
  for (const auto& v : volumes) ids.push_back(v.device_id);
  // The serial keeps its spelling and the list its order. Zeros and duplicates are still present
  // here; it is the lookup that refuses them.
  EXPECT_EQ(ids, (std::vector<std::string>{"sarnetor:SN1", "wendal:SN2", "ostrel:SN3", "ostrel:0000", "ostrel:DUP",
                                           "ostrel:dup"}));
  struct Case {
    const char* id;
    int outcome;  // variant index: 0 none, 1 ambiguous, 2 the volume
    const char* path;
  };
  // Ids match without regard to case, so "ostrel:dup" meets both DUP and dup and is ambiguous.
  // "ostrel:0000" is ambiguous although just one volume carries it, because a serial of zeros does
  // not identify a device.
  const Case cases[] = {
      {"ostrel:SN3", 2, "/media/c"}, {"OSTREL:sn3", 2, "/media/c"},
      {"wendal:SN2", 2, "/media/b"}, {"ostrel:SN9", 0, ""},
      {"ostrel:0000", 1, ""},        {"ostrel:dup", 1, ""},
      {"korrin:KB", 0, ""},          {"", 0, ""},
  };
  for (const Case& c : cases) {
    auto found = find_drive_volume(volumes, c.id);
    // This has to stop the test on a mismatch, since std::get below throws when the variant holds
    // another alternative.
    ASSERT_EQ(static_cast<int>(found.index()), c.outcome) << c.id;
    if (c.outcome == 2) {
      EXPECT_EQ(std::get<DriveVolume>(found).mount_path, c.path) << c.id;
    }
  }
  // An empty serial would match the id "ostrel:" exactly, yet it must count as ambiguous, like the
  // zeros.
  EXPECT_TRUE(
      std::holds_alternative<AmbiguousVolume>(find_drive_volume(drive_volumes({ostrel_volume("")}), "ostrel:")));
}

// The volume facility: listings and eject outcomes the test sets, the ejects it was asked for.
class ScriptedVolumes final : public DriveVolumes {
 public:
  // The lock is held across no suspension point, so the coroutine releases it on the thread that
  // took it. A failed listing is counted too, which lets lists() tell whether a scan was tried at
  // all.
  boost::asio::awaitable<std::expected<std::vector<UsbVolume>, um::UsbVolumesError>> list() override {
    std::lock_guard lock(mutex_);
    ++lists_;
    if (list_error_) co_return std::unexpected(um::UsbVolumesError{*list_error_});
    co_return volumes_;
  }
  boost::asio::awaitable<std::expected<void, EjectError>> eject(UsbVolume volume) override {
    std::lock_guard lock(mutex_);
    // Noted before the outcome is decided, so ejects() counts attempts, failed ones included.
    ejects_.push_back(volume);
    if (on_eject_) on_eject_();
    if (eject_error_) co_return std::unexpected(*eject_error_);
    co_return std::expected<void, EjectError>();
  }
  void set(std::vector<UsbVolume> volumes) {
    std::lock_guard lock(mutex_);
    volumes_ = std::move(volumes);
  }
  // Passing nullopt makes listings work again; the volumes set earlier are kept through the
  // failure.
  void fail_lists(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    list_error_ = std::move(error);
  }
  void fail_ejects(std::optional<EjectError> error) {
    std::lock_guard lock(mutex_);
    eject_error_ = std::move(error);
  }
  void on_eject(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_eject_ = std::move(hook);
  }
  std::size_t lists() const {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  // Returns a copy, so a test can examine it while the watcher goes on adding ejects.
  std::vector<UsbVolume> ejects() const {
    std::lock_guard lock(mutex_);
    return ejects_;
  }

 private:
  // Guards all the fields below: the watcher's coroutines run on runtime workers while the test
  // thread sets outcomes and reads counts.
  mutable std::mutex mutex_;
  std::vector<UsbVolume> volumes_;
  std::optional<std::string> list_error_;
  std::optional<EjectError> eject_error_;
  std::function<void()> on_eject_;
  std::size_t lists_ = 0;
  std::vector<UsbVolume> ejects_;
};

// hide_drive looks for the id's volume and ejects it if there is exactly one. The eject count
// shows whether a case was decided before or after the attempt.
TEST(HideDrive, EjectsTheOneVolumeAndReportsWhatStoodInTheWay) {
  struct Case {
    const char* name;
    std::vector<UsbVolume> volumes;
    std::optional<std::string> list_error;
    std::optional<EjectError> eject_error;
    int outcome;  // 0 hidden, 1 in use, 2 failed
    std::string text;
    std::size_t ejects;
  };
  // Having no volume and finding it already unmounted both count as hidden: the writer's wish is
  // met. Ambiguity and an unreadable list fail with no eject attempted, so a wrong drive is never
  // ejected on a guess. The text is compared only for outcome 2.
  const Case cases[] = {
      {"no volume", {ostrel_volume("OTHER")}, std::nullopt, std::nullopt, 0, "", 0},
      {"ejected", {ostrel_volume("SN1")}, std::nullopt, std::nullopt, 0, "", 1},
      {"already gone", {ostrel_volume("SN1")}, std::nullopt, EjectError::not_mounted(), 0, "", 1},
      {"in use", {ostrel_volume("SN1")}, std::nullopt, EjectError::in_use("target is busy"), 1, "", 1},
      {"eject failed",
       {ostrel_volume("SN1")},
       std::nullopt,
       EjectError::failed("media eject: no"),
       2,
       EjectError::failed("media eject: no").display(),
       1},
      {"two volumes",
       {ostrel_volume("SN1", "/a"), ostrel_volume("sn1", "/b")},
       std::nullopt,
       std::nullopt,
       2,
       "can't tell which volume is the drive",
       0},
      {"a serial of zeros",
       {ostrel_volume("0000")},
       std::nullopt,
       std::nullopt,
       2,
       "can't tell which volume is the drive",
       0},
      {"volumes unreadable",
       {},
       "mounts: gone",
       std::nullopt,
       2,
       "couldn't read this computer's USB volumes: mounts: gone",
       0},
  };
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  for (const Case& c : cases) {
    ScriptedVolumes volumes;
    volumes.set(c.volumes);
    volumes.fail_lists(c.list_error);
    volumes.fail_ejects(c.eject_error);
    // The zeros case must ask for the very serial that is listed; with SN1 it would find no volume
    // and report the drive hidden.
    const std::string id = std::string(c.name) == "a serial of zeros" ? "ostrel:0000" : "ostrel:SN1";
    auto outcome = runtime.block_on(hide_drive(volumes, id));
    ASSERT_TRUE(outcome) << c.name;
    ASSERT_EQ(static_cast<int>(outcome->index()), c.outcome) << c.name;
    if (c.outcome == 2) {
      EXPECT_EQ(std::get<DriveHideFailed>(*outcome).text, c.text) << c.name;
    }
    EXPECT_EQ(volumes.ejects().size(), c.ejects) << c.name;
  }
  runtime.shutdown();
}

// The USB-drive state as the watcher sees it.
class ScriptedDriveState final : public DriveWatchState {
 public:
  // One slot is enough, because changed() needs just one item to wake. A notification sent before
  // the watcher waits stays in the queue and is not lost.
  ScriptedDriveState() {
    auto [tx, rx] = rt::make_queue<int>(1);
    notify_ = std::move(tx);
    changes_ = std::move(rx);
  }
  boost::asio::awaitable<std::vector<std::string>> take_pending_choices() override {
    std::lock_guard lock(mutex_);
    // Hands over the list and leaves it empty, so a pending choice restarts the attempts once and
    // not at every pass.
    co_return std::exchange(pending_, {});
  }
  boost::asio::awaitable<DriveChoice> read_drive_choice(std::string device_id) override {
    std::lock_guard lock(mutex_);
    // A queued answer also becomes the standing choice, so the last one repeats when the queue
    // runs out: after {NotShown, Shown}, the third read gives Shown again.
    auto& queued = queued_choices_[device_id];
    if (!queued.empty()) {
      DriveChoice next = queued.front();
      queued.pop_front();
      choices_[device_id] = next;
    }
    auto it = choices_.find(device_id);
    // A device the test never chose for reads as Unset, which is distinct from both Shown and
    // NotShown.
    co_return it == choices_.end() ? DriveChoice::Unset : it->second;
  }
  boost::asio::awaitable<void> set_removal_failed(std::string device_id, bool failed) override {
    std::lock_guard lock(mutex_);
    // Every call is kept, not just the latest value, so tests can check that a failure is reported
    // once and later withdrawn.
    removals_.emplace_back(std::move(device_id), failed);
    co_return;
  }
  // Begin and end go into one list, which lets tests check their order and that each begin has its
  // end.
  void begin_drive_activity(const std::string& device_id) override {
    std::lock_guard lock(mutex_);
    activity_.push_back("begin " + device_id);
  }
  void end_drive_activity(const std::string& device_id, bool ejected) override {
    std::lock_guard lock(mutex_);
    activity_.push_back((ejected ? "ejected " : "not ejected ") + device_id);
  }
  boost::asio::awaitable<void> changed() override { (void)co_await changes_.receive(); }

  // Without pending the choice is merely what later reads return. With it the device is also
  // handed out by take_pending_choices, as when the writer has just chosen.
  void choose(const std::string& id, DriveChoice choice, bool pending = false) {
    std::lock_guard lock(mutex_);
    choices_[id] = choice;
    if (pending) pending_.push_back(id);
  }
  // The answers of the next reads of the device's choice, one each.
  void queue_choices(const std::string& id, std::vector<DriveChoice> answers) {
    std::lock_guard lock(mutex_);
    for (auto a : answers) queued_choices_[id].push_back(a);
  }
  // A failed send is ignored, since an item already waiting will wake the watcher anyway.
  void notify() { (void)notify_.try_send(1); }
  std::vector<std::pair<std::string, bool>> removals() const {
    std::lock_guard lock(mutex_);
    return removals_;
  }
  std::vector<std::string> activity() const {
    std::lock_guard lock(mutex_);
    return activity_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> pending_;
  std::map<std::string, DriveChoice> choices_;
  std::map<std::string, std::deque<DriveChoice>> queued_choices_;
  std::vector<std::pair<std::string, bool>> removals_;
  std::vector<std::string> activity_;
  rt::Sender<int> notify_;
  rt::Receiver<int> changes_;
};

// Runs the real watcher one pass at a time. Time moves only through the manual clock, so a test
// knows exactly which pass it is looking at.
class MountWatcherTest : public ::testing::Test {
 protected:
  MountWatcherTest() {
    dd::ManagerOptions options;
    options.executor = runtime.executor();
    // The manager and the watcher share one manual clock.
    options.clock = &clock;
    options.wall_clock_ms = [] { return std::uint64_t{1000}; };
    manager = dd::DeviceManager::create(std::move(options));
  }
  void TearDown() override {
    // The watcher is stopped before the runtime it runs on is shut down. The task is empty if a
    // test ends before starting it.
    if (task) task->abort();
    runtime.shutdown();
  }

  // A registered drafting device; its id is "<family>:<serial>".
  std::string add_device(dd::DeviceFamily family, const std::string& serial, dd::DeviceMode mode,
                         std::vector<std::string> capability_names = {}) {
    auto config = FakeSessionConfig::drafting(family, "wire-" + serial, serial);
    config.capability_names = std::move(capability_names);
    auto session = FakeSession::create(std::move(config));
    sessions.push_back(session);
    auto snapshot = runtime.block_on(manager->register_session(session));
    EXPECT_TRUE(snapshot);
    // EXPECT_TRUE does not stop the helper, so a failed registration carries on with an empty id
    // instead of dereferencing an empty result.
    const std::string id = snapshot ? snapshot->device_id : std::string();
    set_mode(id, mode);
    return id;
  }
  void set_mode(const std::string& id, dd::DeviceMode mode) {
    (void)runtime.block_on(manager->modify_device(id, [mode](dd::RegisteredDevice& d) {
      // The callback's result tells whether the snapshot was altered, so setting the same mode
      // twice reports no change.
      const bool changed = d.snapshot.mode != mode;
      d.snapshot.mode = mode;
      return changed;
    }));
  }
  // nullopt means that the device has no mount path, but also that it is not registered or that
  // the list could not be read.
  std::optional<std::string> mount_path(const std::string& id) {
    auto devices = runtime.block_on(manager->list_devices());
    if (!devices) return std::nullopt;
    for (const auto& d : *devices) {
      if (d.device_id == id) return d.mount_path;
    }
    return std::nullopt;
  }

  // The first pass runs at once; each next() lets the 4 s wait run out and waits for that pass.
  void start() {
    // The devices, volumes and choices for the first pass must be set up before this. It returns
    // when the watcher sleeps on the clock, that is after the whole first pass, so checks can
    // follow directly.
    task.emplace(rt::spawn(runtime, run_mount_watcher(manager, state, volumes, clock)));
    runtime.block_on(clock.wait_for_sleepers(1));
  }
  void next() {
    // Passes come in steps of 4 s, so a pause that runs out between two passes shows up at the
    // next multiple of 4.
    clock.advance(kMountPassWait);
    runtime.block_on(clock.wait_for_sleepers(1));
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::ManualClock clock;
  std::shared_ptr<dd::DeviceManager> manager;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::shared_ptr<ScriptedDriveState> state = std::make_shared<ScriptedDriveState>();
  std::shared_ptr<ScriptedVolumes> volumes = std::make_shared<ScriptedVolumes>();
  // Empty until the watcher is spawned, which TearDown checks.
  std::optional<rt::Task<void>> task;
};

// The drive stays listed and each eject fails, so the watcher tries again after growing pauses,
// gives up, and begins anew only when the writer repeats the choice.
TEST_F(MountWatcherTest, FailingEjectsPauseLongerThenTheRemovalIsReportedFailed) {
  const std::string id = add_device(dd::DeviceFamily::ostrel, "SN1", dd::DeviceMode::MassStorage);
  volumes->set({ostrel_volume("SN1")});
  volumes->fail_ejects(EjectError::failed("the drive did not let go"));
  state->choose(id, DriveChoice::NotShown);
  LogCapture logs;
  start();
  std::vector<int> eject_times;
  std::size_t seen = 0;
  // t is the manual time in seconds, with the pass at 0 already run by start(). Going on to 100
  // leaves five more passes after the last try at 80.
  for (int t = 0; t <= 100; t += 4) {
    if (t > 0) next();
    if (volumes->ejects().size() > seen) {
      seen = volumes->ejects().size();
      eject_times.push_back(t);
    }
  }
  // Five tries with gaps of 8, 16, 24 and 32 s, as seen on the 4 s grid of passes.
  EXPECT_EQ(eject_times, (std::vector<int>{0, 8, 24, 48, 80}));
  // The failure is recorded once, although passes went on after it.
  EXPECT_EQ(state->removals(), (std::vector<std::pair<std::string, bool>>{{id, true}}));
  EXPECT_EQ(logs.count("couldn't remove the Ostrel's drive; waiting for the writer to try again"), 1u);
  // One warning for each failed eject, against a single one for giving up.
  EXPECT_EQ(logs.count("couldn't eject the Ostrel's drive"), 5u);
  // Failed ejects leave the volume listed, so its mount path stays in the snapshot.
  EXPECT_EQ(mount_path(id), "/media/u/OSTREL");

  // Choosing not shown again starts afresh at the next pass, and the failure is withdrawn.
  state->choose(id, DriveChoice::NotShown, /*pending=*/true);
  next();
  EXPECT_EQ(volumes->ejects().size(), 6u);
  EXPECT_EQ(state->removals(), (std::vector<std::pair<std::string, bool>>{{id, true}, {id, false}}));
}

// A successful eject is also followed by a pause, which gives the drive time to vanish from the
// list. The second half shows that the failure belongs to drive mode and is withdrawn when the
// device leaves it.
TEST_F(MountWatcherTest, AWorkingEjectPausesSixSecondsAndLeavingDriveModeDropsTheAttempts) {
  const std::string id = add_device(dd::DeviceFamily::ostrel, "SN1", dd::DeviceMode::MassStorage);
  volumes->set({ostrel_volume("SN1")});
  state->choose(id, DriveChoice::NotShown);
  start();
  EXPECT_EQ(volumes->ejects().size(), 1u);
  // The activity is opened before the eject and closed with its outcome.
  EXPECT_EQ(state->activity(), (std::vector<std::string>{"begin " + id, "ejected " + id}));
  next();  // 4 s: still pausing
  EXPECT_EQ(volumes->ejects().size(), 1u);
  next();  // 8 s: due again (the drive is still listed)
  EXPECT_EQ(volumes->ejects().size(), 2u);

  // Given up, then the device goes back to writing: attempts and the failure go.
  volumes->fail_ejects(EjectError::failed("no"));
  // Five tries took 80 s in the test above, so 40 passes, or 160 s, are ample. The loop stops at
  // the first report, and the bound keeps a watcher that never gives up from hanging the test.
  for (int i = 0; i < 40 && state->removals().empty(); ++i) next();
  ASSERT_EQ(state->removals(), (std::vector<std::pair<std::string, bool>>{{id, true}}));
  // Taken after the last pass in drive mode. The count must be the same two passes later, so the
  // mount path is cleared without a scan.
  const std::size_t lists = volumes->lists();
  set_mode(id, dd::DeviceMode::Writing);
  next();
  EXPECT_EQ(state->removals(), (std::vector<std::pair<std::string, bool>>{{id, true}, {id, false}}));
  EXPECT_EQ(mount_path(id), std::nullopt) << "the mount path stays after drive mode ended";
  next();
  EXPECT_EQ(volumes->lists(), lists) << "volumes were scanned while every device was writing";
}

// Mount paths are tracked for every registered device in drive mode, while ejecting needs more: an
// Ostrel, the choice NotShown, and no control of the drive by the device itself.
TEST_F(MountWatcherTest, TracksMountPathsAndEjectsOnlyWhatItMay) {
  LogCapture logs;
  // Registered as Ab1 while the volume reports aB1, so a path stored under the volume's own
  // spelling would not reach this device.
  const std::string ostrel = add_device(dd::DeviceFamily::ostrel, "Ab1", dd::DeviceMode::MassStorage);
  // This Ostrel has the kDriveModeControl capability, so its NotShown choice must not lead to an
  // eject from the computer.
  const std::string controlled =
      add_device(dd::DeviceFamily::ostrel, "CTL", dd::DeviceMode::MassStorage, {std::string(kDriveModeControl)});
  const std::string wendal = add_device(dd::DeviceFamily::wendal, "WN", dd::DeviceMode::MassStorage);
  state->choose(ostrel, DriveChoice::Shown);
  state->choose(controlled, DriveChoice::NotShown);
  state->choose(wendal, DriveChoice::NotShown);
  // GHOST has a known product number but no registered device; it is the one volume that causes
  // the warning checked below.
  volumes->set({ostrel_volume("aB1", "/media/o"), ostrel_volume("CTL", "/media/c"),
                UsbVolume{"WN", "/media/w", 0x39B6, 0x0021}, UsbVolume{"GHOST", "/media/g", 0x39B6, 0x0013}});
  start();
  // A volume whose id differs only in case is stored under the registered spelling.
  EXPECT_EQ(mount_path(ostrel), "/media/o");
  EXPECT_EQ(mount_path(controlled), "/media/c");
  EXPECT_EQ(mount_path(wendal), "/media/w");
  EXPECT_TRUE(volumes->ejects().empty()) << "a shown drive, a self-controlled one or a Wendal was ejected";
  // A second pass with the same volumes: one unregistered volume over two passes gives the two
  // warnings.
  next();
  EXPECT_EQ(logs.with_message("Scrivanta volume mounted but no wire entry — the vendor link should stay alive "
                              "through drive mode (firmware bug?)")
                .size(),
            2u)
      << "the missing wire entry is warned about every pass";

  // The volume goes: its mount path is cleared; the others stay.
  volumes->set({ostrel_volume("CTL", "/media/c"), UsbVolume{"WN", "/media/w", 0x39B6, 0x0021}});
  // GHOST has left the list too, but the check that matters is that only the Ostrel's path is
  // cleared.
  next();
  EXPECT_EQ(mount_path(ostrel), std::nullopt);
  EXPECT_EQ(mount_path(wendal), "/media/w");
}

// The choice can change between picking the candidates and ejecting, so the watcher reads it once
// more at the last moment.
TEST_F(MountWatcherTest, AChoiceTurnedShownBeforeTheEjectDropsTheJob) {
  const std::string id = add_device(dd::DeviceFamily::ostrel, "SN1", dd::DeviceMode::MassStorage);
  volumes->set({ostrel_volume("SN1")});
  // Read once for the candidates (not shown), then again just before the eject (shown).
  state->queue_choices(id, {DriveChoice::NotShown, DriveChoice::Shown});
  start();
  EXPECT_TRUE(volumes->ejects().empty());
  // The activity had already begun when the second read gave Shown, so it must still be closed,
  // here as "not ejected".
  EXPECT_EQ(state->activity(), (std::vector<std::string>{"begin " + id, "not ejected " + id}));
}

// Volumes that can't be tied to one device are left alone, and a scan that fails must not be taken
// for an empty list, which would clear the mount paths.
TEST_F(MountWatcherTest, OddVolumesAreSkippedAndAFailingScanChangesNothing) {
  LogCapture logs;
  const std::string id = add_device(dd::DeviceFamily::ostrel, "0000", dd::DeviceMode::MassStorage);
  const std::string dup = add_device(dd::DeviceFamily::ostrel, "DUP", dd::DeviceMode::MassStorage);
  state->choose(id, DriveChoice::NotShown);
  state->choose(dup, DriveChoice::NotShown);
  // The odd ones in turn: a serial of zeros, two serials that differ only in case, an empty
  // serial, and a product number that no drafting model has.
  volumes->set({ostrel_volume("0000", "/media/z"), ostrel_volume("DUP", "/media/d1"), ostrel_volume("dup", "/media/d2"),
                UsbVolume{"", "/media/empty", 0x39B6, 0x0031}, UsbVolume{"X", "/media/x", 0x39B6, 0x7777}});
  start();
  EXPECT_TRUE(volumes->ejects().empty()) << "an ambiguous volume was ejected";
  // Either of the two paths is accepted for the duplicate; what counts is that it has one and that
  // the failing scans below leave it unchanged.
  const auto path = mount_path(dup);
  ASSERT_TRUE(path);

  // Three failing passes in a row: the first logs the full warning and the other two the "still
  // failing" line, hence the counts 1 and 2.
  volumes->fail_lists("mount table unreadable");
  next();
  next();
  next();
  EXPECT_EQ(logs.count("can't see the drives of devices in drive mode; trying again"), 1u);
  EXPECT_EQ(logs.count("USB mount scan still failing"), 2u);
  EXPECT_EQ(mount_path(dup), path) << "a failed scan changed a mount path";
  // One good scan in between ends the run of failures, so the next failure logs the full warning
  // again and brings its count to 2.
  volumes->fail_lists(std::nullopt);
  next();
  volumes->fail_lists("again");
  next();
  EXPECT_EQ(logs.count("can't see the drives of devices in drive mode; trying again"), 2u)
      << "a successful scan did not reset the warning";
}

TEST_F(MountWatcherTest, TheStateChangeNotifierStartsAPassBeforeTheWaitEnds) {
  const std::string id = add_device(dd::DeviceFamily::ostrel, "SN1", dd::DeviceMode::MassStorage);
  volumes->set({ostrel_volume("SN1")});
  // No choice has been made yet, so the first pass sees Unset and ejects nothing.
  start();
  EXPECT_TRUE(volumes->ejects().empty());
  // The choice is stored before the notification; the other way round, the woken pass could still
  // read Unset.
  state->choose(id, DriveChoice::NotShown, /*pending=*/true);
  state->notify();
  // The clock stands still, so only changed() can have started this pass. It runs on a worker, so
  // the test polls for its eject.
  EXPECT_TRUE(eventually([&] { return volumes->ejects().size() == 1; })) << "the notifier did not wake the watcher";
}

}  // namespace
}  // namespace scrivanta::plexod::devices

namespace scrivanta::plexod::devices {
namespace {

// With no_drive_choices() as the state, the watcher has no writer's choice to act on, and a
// mounted Ostrel is only tracked.
TEST_F(MountWatcherTest, WithoutTheDeviceActionsItTracksMountPathsAndEjectsNothing) {
  state.reset();
  const std::string id = add_device(dd::DeviceFamily::ostrel, "SN1", dd::DeviceMode::MassStorage);
  volumes->set({ostrel_volume("SN1")});
  // Spawned here because start() would pass on the fixture's state, which this test has dropped.
  task.emplace(rt::spawn(runtime, run_mount_watcher(manager, no_drive_choices(), volumes, clock)));
  runtime.block_on(clock.wait_for_sleepers(1));
  EXPECT_EQ(mount_path(id), "/media/u/OSTREL");
  // A second pass shows that the drive is not ejected later either.
  next();
  EXPECT_TRUE(volumes->ejects().empty());
}

}  // namespace
}  // namespace scrivanta::plexod::devices
