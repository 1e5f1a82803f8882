// The USB-drive choice over a scripted choice store (or the real identity.json files of a
// temporary folder), a real device manager holding fake drafting sessions, and the real
// dispatcher: the params refused, what a set stores, publishes and tells which device, the one
// 5 s deadline, the follow-up of a lost save, and the mount watcher's and drafting driver's side.

#include "scrivanta/ipc_server/usb_drive_state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "scrivanta/platform/stores/device_identity.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::usb_drive {
namespace {

namespace dd = device_driver;
namespace fs = std::filesystem;
namespace persistence = platform::persistence;
namespace rt = scrivanta::runtime;
using namespace std::chrono_literals;
using scrivanta::testing::eventually;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;
namespace steps = scrivanta::testing::steps;

// The stored choices in memory: what a read answers, whether a write fails or is answered late,
// and the writes asked for. A write also changes what reads answer, unless `keep_on_write`.
class FakeStore final : public UsbDriveStore {
 public:
  // Counts failed reads too, so a test can prove that the store wasn't asked. An id never stored
  // reads as hidden, as with the real files.
  asio::awaitable<std::expected<bool, UsbDriveError>> read(std::string device_id) override {
    // No await follows in this coroutine, so the mutex is never held across a suspension.
    std::lock_guard lock(mutex_);
    ++reads_;
    if (read_error_) {
      // Copied first, because the reset below empties the optional it comes from.
      UsbDriveError error = *read_error_;
      if (fail_once_) read_error_.reset();
      co_return std::unexpected(std::move(error));
    }
    auto it = stored_.find(device_id);
    co_return it != stored_.end() && it->second;
  }
  asio::awaitable<std::expected<persistence::PendingSave, UsbDriveError>> write(std::string device_id, bool shown,
                                                                                std::chrono::nanoseconds) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so writes() lists refused attempts as well.
    writes_.emplace_back(device_id, shown);
    if (write_error_) co_return std::unexpected(*write_error_);
    // Added even when the value isn't kept: the id has to be known afterwards, or the state could
    // make no document for it.
    folders_.insert(device_id);
    if (!keep_on_write_) stored_[device_id] = shown;
    if (!answer_late_) co_return persistence::PendingSave{};
    // The sender is put aside, so the save stays pending until the test answers it.
    auto [sender, receiver] = rt::make_oneshot<persistence::WriteAnswer>();
    late_answers_.push_back(std::move(sender));
    co_return persistence::PendingSave("/cfg/devices/x/identity.json", std::move(receiver));
  }
  bool has_folder(const std::string& device_id) override {
    std::lock_guard lock(mutex_);
    return folders_.contains(device_id);
  }

  // Changes what reads answer without recording a write, and makes the id known through its
  // folder.
  void store(const std::string& id, bool shown) {
    std::lock_guard lock(mutex_);
    folders_.insert(id);
    stored_[id] = shown;
  }
  // No text turns the failures off again. With `once`, the first failing read clears the error, so
  // the next read succeeds.
  void fail_reads(std::optional<std::string> text, bool once = false) {
    std::lock_guard lock(mutex_);
    read_error_ = text ? std::optional(UsbDriveError::stored(*text)) : std::nullopt;
    fail_once_ = once;
  }
  void fail_writes(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    write_error_ = text ? std::optional(UsbDriveError::stored(*text)) : std::nullopt;
  }
  // With both arguments true, a write is accepted but reads go on giving the old value, which is
  // how a save that is lost later looks from outside.
  void answer_late(bool late, bool keep_on_write) {
    std::lock_guard lock(mutex_);
    answer_late_ = late;
    keep_on_write_ = keep_on_write;
  }
  // Answers the oldest late save with the worker's failure.
  void fail_late_answer() {
    std::lock_guard lock(mutex_);
    // A fatal assertion leaves just this helper; the calling test carries on.
    ASSERT_FALSE(late_answers_.empty());
    (void)late_answers_.front().send(std::unexpected(persistence::worker_ended_error("/cfg/devices/x/identity.json")));
    late_answers_.erase(late_answers_.begin());
  }
  // Returns a copy made under the mutex, since the coroutines under test may be writing from the
  // runtime's threads.
  std::vector<std::pair<std::string, bool>> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  // Mutable so that the const accessors can lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, bool> stored_;
  std::set<std::string> folders_;
  std::optional<UsbDriveError> read_error_;
  std::optional<UsbDriveError> write_error_;
  bool fail_once_ = false;
  bool answer_late_ = false;
  bool keep_on_write_ = false;
  // In the order of the writes, so the front one is the oldest save still unanswered.
  std::vector<rt::OneshotSender<persistence::WriteAnswer>> late_answers_;
  std::vector<std::pair<std::string, bool>> writes_;
  int reads_ = 0;
};

// Sets up the state with a fake store and a recording ejector, and reaches it in two ways: through
// the dispatcher with JSON text, or by calling DriveChoices directly where an outcome isn't part
// of the answer.
class UsbDriveTest : public ::testing::Test {
 protected:
  UsbDriveTest() {
    dd::ManagerOptions options;
    options.executor = h.runtime.executor();
    // A fixed time keeps the manager's timestamps the same in every run.
    options.wall_clock_ms = [] { return std::uint64_t{1000}; };
    manager = dd::DeviceManager::create(std::move(options));
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite});
    make_choices(&rt::steady_clock());
  }

  // Can be called again by a test that needs a ManualClock. The router is made anew as well,
  // because the old one would go on serving the previous choices.
  void make_choices(rt::Clock* clock) {
    choices =
        DriveChoices::create(UsbDriveParts{.store = store,
                                           .manager = manager,
                                           .ejector = [this](std::string device_id) -> asio::awaitable<EjectResult> {
                                             // Protects the list of ids and the scripted result,
                                             // as the ejector runs inside a task.
                                             std::lock_guard lock(eject_mutex);
                                             ejected.push_back(device_id);
                                             co_return eject_result;
                                           },
                                           .clock = clock});
    h.router = dispatcher::register_system(dispatcher::HandshakeSettings::current_release("abc1234"));
    // Registered against the choices just made, so JSON calls and direct calls in a test meet the
    // same state.
    dispatcher::register_usb_drive(UsbDriveUnsubscribe::make(choices), *h.router, dispatcher::DeviceTimeLimits{});
  }

  // A registered drafting device; its id is "<family>:<serial>".
  std::string add_device(dd::DeviceFamily family, const std::string& serial, dd::DeviceMode mode,
                         std::vector<std::string> capability_names = {}) {
    auto config = FakeSessionConfig::drafting(family, "wire-" + serial, serial);
    config.capability_names = std::move(capability_names);
    auto session = FakeSession::create(std::move(config));
    // Kept by serial, so that a test can script the session and read its requests later.
    sessions[serial] = session;
    auto snapshot = h.runtime.block_on(manager->register_session(session));
    EXPECT_TRUE(snapshot);
    // A failed registration gives an empty id; the expectation above has reported it by then but
    // doesn't stop the helper.
    const std::string id = snapshot ? snapshot->device_id : std::string();
    (void)h.runtime.block_on(manager->modify_device(id, [mode](dd::RegisteredDevice& d) {
      // The mode is put into the registered record afterwards, and the returned bool tells the
      // manager whether anything changed.
      const bool changed = d.snapshot.mode != mode;
      d.snapshot.mode = mode;
      return changed;
    }));
    return id;
  }

  // Makes the document if none is held, so even looking at a device can read the store. Tests that
  // count reads have to allow for it.
  std::shared_ptr<UsbDriveDoc> doc(const std::string& id) {
    auto got = h.runtime.block_on(choices->get_choice_doc(id));
    // Two layers: whether the coroutine gave a result, and whether that result is a document.
    EXPECT_TRUE(got && *got) << id;
    return got && *got ? **got : nullptr;
  }
  // Joins the value and its version. The version shows whether something was published: "v1" is a
  // document that hasn't changed since it was made.
  std::string status(const std::string& id) {
    auto d = doc(id);
    if (!d) return "<none>";
    auto s = d->snapshot();
    return protocol::json::to_text(s->value.to_value()) + " v" + std::to_string(s->version);
  }
  // Goes through the dispatcher and gives back the whole response text. The doubled braces are how
  // a format string writes plain ones.
  std::string set(const std::string& id, bool shown) {
    return h.call("device.usbDrive.set",
                  fmt::format(R"({{"device_id":"{}","shown":{}}})", id, shown ? "true" : "false"));
  }
  // Calls the state directly, because a set's JSON answer doesn't contain the outcome.
  DriveOutcome apply(const std::string& id, bool shown) {
    return *h.runtime.block_on(choices->apply_choice(id, shown));
  }

  testing::RouterHarness h;
  // Runs on the executor of the member above, which is destroyed after it because members go in
  // reverse order of declaration.
  std::shared_ptr<dd::DeviceManager> manager;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<DriveChoices> choices;
  // The key is the serial alone, "C1", and not the device id "sarnetor:C1".
  std::map<std::string, std::shared_ptr<FakeSession>> sessions;
  std::mutex eject_mutex;
  std::vector<std::string> ejected;
  // What the ejector answers next; it starts out as success.
  EjectResult eject_result;
};

TEST_F(UsbDriveTest, ParamsAndIdsAreCheckedBeforeAnyDocumentIsMade) {
  struct Case {
    const char* method;
    const char* params;
    const char* message;
  };
  // The messages are compared whole, so a changed wording or another order of the checks shows up
  // here.
  const Case cases[] = {
      {"device.usbDrive.get", R"({"device_id":""})", "device.usbDrive.get: device_id must not be empty"},
      {"device.usbDrive.subscribe", R"({"device_id":""})", "device.usbDrive.subscribe: device_id must not be empty"},
      {"device.usbDrive.set", R"({"device_id":"","shown":true})", "device.usbDrive.set: device_id must not be empty"},
      {"device.usbDrive.set", R"({"device_id":"a","shown":true,"x":1})",
       "device.usbDrive.set params: unknown field `x`, expected `device_id` or `shown`"},
      {"device.usbDrive.set", R"({"device_id":"a"})", "device.usbDrive.set params: missing field `shown`"},
      {"device.usbDrive.set", R"(["a"])",
       "device.usbDrive.set params: invalid length 1, expected struct UsbDriveSetRequest with 2 elements"},
      {"device.usbDrive.set", R"(["a",true,1])",
       "device.usbDrive.set params: invalid length 3, expected struct UsbDriveSetRequest with 2 elements"},
  };
  for (const Case& c : cases) {
    const auto error = h.result(c.method, c.params);
    EXPECT_EQ(error["code"], protocol::json::Value(-32602)) << c.params;
    EXPECT_EQ(error["message"], protocol::json::Value(c.message)) << c.params;
  }
  // Ids that could lead out of a device's own folder, or into another, when used as a path.
  // "ostrel:.." shows that the part after the family is checked as well.
  for (const char* bad : {"../etc", "ostrel:..", "a/b"}) {
    for (const char* method : {"device.usbDrive.get", "device.usbDrive.subscribe"}) {
      const auto error = h.result(method, fmt::format(R"({{"device_id":"{}"}})", bad));
      EXPECT_EQ(error["code"], protocol::json::Value(-32602)) << bad;
      EXPECT_NE(error["message"].as_string()->find(": invalid device id: "), std::string::npos) << bad;
    }
    // A set answers with the whole response as text, so the message is searched for in it.
    EXPECT_NE(set(bad, true).find("invalid device id"), std::string::npos) << bad;
  }
  // An id that is neither registered nor stored here gets no document.
  EXPECT_EQ(
      h.call("device.usbDrive.get", R"({"device_id":"ostrel:NOPE"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"device.usbDrive.get for ostrel:NOPE: no such drafting device"}})");
  // Also covers the unknown id above: it was refused for having neither a registration nor a
  // folder, and the store was never read.
  EXPECT_EQ(store->writes().size(), 0u);
  EXPECT_EQ(store->reads(), 0);
  // The array form of two elements is read.
  store->store("ostrel:S", false);
  // By position: the first element is device_id and the second shown. The device has a folder by
  // now, so it is known.
  EXPECT_EQ(h.call("device.usbDrive.set", R"(["ostrel:S",true])"),
            R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"ostrel:S","shown":true}})");
}

TEST_F(UsbDriveTest, GetAnswersTheStoredChoiceOfARegisteredOrStoredDevice) {
  // Registered but with nothing stored, the opposite of sarnetor:S1, which is stored but not
  // registered. Either is enough for a document.
  const std::string registered = add_device(dd::DeviceFamily::wendal, "W1", dd::DeviceMode::Writing);
  store->store("sarnetor:S1", true);
  EXPECT_EQ(protocol::json::to_text(h.result("device.usbDrive.get", R"({"device_id":"wendal:W1"})")),
            R"({"device_id":"wendal:W1","removal_failed":false,"shown":false})");
  EXPECT_EQ(protocol::json::to_text(h.result("device.usbDrive.get", R"({"device_id":"sarnetor:S1"})")),
            R"({"device_id":"sarnetor:S1","removal_failed":false,"shown":true})");
  // An unreadable stored choice fails the get and makes no document: the next get reads again.
  store->fail_reads("file at identity.json is malformed JSON: x");
  // Reads would fail now, yet the answer is about the device: whether an id is known is settled
  // before the store is read.
  EXPECT_EQ(
      h.call("device.usbDrive.get", R"({"device_id":"ostrel:S2"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"device.usbDrive.get for ostrel:S2: no such drafting device"}})");
  // Gives the id a folder, so that the same call now reaches the failing read and reports its
  // text.
  store->store("ostrel:S2", true);
  EXPECT_EQ(
      h.call("device.usbDrive.get", R"({"device_id":"ostrel:S2"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"device.usbDrive.get for ostrel:S2: file at identity.json is malformed JSON: x"}})");
  store->fail_reads(std::nullopt);
  EXPECT_EQ(protocol::json::to_text(h.result("device.usbDrive.get", R"({"device_id":"ostrel:S2"})")),
            R"({"device_id":"ostrel:S2","removal_failed":false,"shown":true})");
  // Once made, a document answers without reading the store again.
  const int reads = store->reads();
  // Changes the store behind the document's back; the answer below has to stay at true.
  store->store("ostrel:S2", false);
  EXPECT_EQ(protocol::json::to_text(h.result("device.usbDrive.get", R"({"device_id":"ostrel:S2"})")),
            R"({"device_id":"ostrel:S2","removal_failed":false,"shown":true})");
  // Shows directly that the last get took its answer from the document.
  EXPECT_EQ(store->reads(), reads);
}

TEST_F(UsbDriveTest, ApplyChoiceTellsEachKindOfDeviceWhatItCanDo) {
  // The one device here that lists the drive control. Its family is not Ostrel, so a Done for it
  // can come only from the switch.
  const std::string control =
      add_device(dd::DeviceFamily::sarnetor, "C1", dd::DeviceMode::Writing, {std::string(kDriveModeControl)});
  const std::string wendal = add_device(dd::DeviceFamily::wendal, "W1", dd::DeviceMode::MassStorage);
  const std::string ostrel = add_device(dd::DeviceFamily::ostrel, "O1", dd::DeviceMode::MassStorage);
  // Same family as the one before but in Writing mode, which alone turns Done into Replug.
  const std::string writing = add_device(dd::DeviceFamily::ostrel, "O2", dd::DeviceMode::Writing);
  auto& session = *sessions["C1"];

  struct Case {
    const char* name;
    std::string id;
    bool shown;
    // What the device with the switch answers; for the other devices it stays empty, because they
    // are never asked.
    std::optional<dd::OperationError> device_error;
    DriveOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"the device switches its drive", control, true, std::nullopt, DriveOutcome::Done},
      {"the computer keeps the drive", control, false,
       dd::OperationError{dd::OperationErrorKind::UsbDriveInUse, "the computer kept the drive; not hiding it"},
       DriveOutcome::InUse},
      {"no switch after all", control, false, dd::unsupported_operation("usb_drive_set"), DriveOutcome::Unsupported},
      {"the device refuses", control, true, dd::message_error("the device couldn't change its USB drive"),
       DriveOutcome::Failed},
      {"another family without a switch", wendal, false, std::nullopt, DriveOutcome::Unsupported},
      {"not registered", "ostrel:GONE", false, std::nullopt, DriveOutcome::NotAttached},
      {"an Ostrel to hide", ostrel, false, std::nullopt, DriveOutcome::PlexoEjects},
      {"an Ostrel shown in drive mode", ostrel, true, std::nullopt, DriveOutcome::Done},
      {"an Ostrel shown while writing", writing, true, std::nullopt, DriveOutcome::Replug},
  };
  // The four cases of the device with the switch come first, and each uses up the step pushed for
  // it. The steps pushed for later cases remain, since those devices don't reach this session.
  for (const Case& c : cases) {
    if (c.device_error) {
      session.usb_drive_script.push(steps::error<void>(*c.device_error));
    } else {
      session.usb_drive_script.push(steps::ok());
    }
    (void)choices->take_pending_choices();
    // Made anew for each case, so the counts below take in that case alone.
    LogCapture logs;
    // Compared by name, so that a failure prints a word and not a number.
    EXPECT_EQ(outcome_name(apply(c.id, c.shown)), outcome_name(c.outcome)) << c.name;
    // Only hiding an Ostrel's drive queues work for the watcher. The queue was emptied before the
    // call, so an id found in it comes from this case.
    if (c.outcome == DriveOutcome::PlexoEjects) {
      EXPECT_EQ(choices->take_pending_choices(), std::vector<std::string>{c.id}) << c.name;
    } else {
      EXPECT_TRUE(choices->take_pending_choices().empty()) << c.name;
    }
    // Unsupported is logged only if the device itself gave that answer. For the wendal the family
    // decides, without a question to the device and without a line.
    const char* expected_log = c.outcome == DriveOutcome::InUse ? "the computer is using the device's drive; not hidden"
                               : c.outcome == DriveOutcome::Failed ? "the device didn't take its USB drive choice"
                               : (c.outcome == DriveOutcome::Unsupported && c.id == control)
                                   ? "the device has no USB drive switch"
                                   : nullptr;
    if (expected_log) {
      EXPECT_EQ(logs.count(expected_log), 1u) << c.name;
    }
  }
  // One entry for each of the first four cases, in order; the refused requests were sent too.
  EXPECT_EQ(session.usb_drive_requests(), (std::vector<bool>{true, false, false, true}));
  // The Ostrel hides woke the mount watcher.
  h.runtime.block_on(choices->wait_for_wake());
}

TEST_F(UsbDriveTest, AnOstrelShownSoonAfterARemovalNeedsAReplug) {
  // Moved by hand, so that the edge of the recent-removal time can be hit exactly.
  rt::ManualClock clock;
  make_choices(&clock);
  const std::string ostrel = add_device(dd::DeviceFamily::ostrel, "O1", dd::DeviceMode::MassStorage);
  EXPECT_FALSE(choices->recently_removed(ostrel));
  choices->begin_removal(ostrel);
  EXPECT_TRUE(choices->recently_removed(ostrel));  // an eject in progress
  // The device is in MassStorage mode, so Replug can come only from the running eject.
  EXPECT_EQ(outcome_name(apply(ostrel, true)), "Replug");
  choices->end_removal(ostrel, false);
  EXPECT_FALSE(choices->recently_removed(ostrel));  // it failed: nothing was removed
  choices->begin_removal(ostrel);
  choices->end_removal(ostrel, true);
  // Both checks are needed to fix the limit: 29 s after the eject still counts as recent, and at
  // 29 + 1 = 30 s it no longer does.
  clock.advance(29s);
  EXPECT_EQ(outcome_name(apply(ostrel, true)), "Replug");
  clock.advance(1s);
  EXPECT_EQ(outcome_name(apply(ostrel, true)), "Done");
}

TEST_F(UsbDriveTest, ASetStoresPublishesAndTellsTheDevice) {
  const std::string control =
      add_device(dd::DeviceFamily::sarnetor, "C1", dd::DeviceMode::Writing, {std::string(kDriveModeControl)});
  sessions["C1"]->usb_drive_script.set_default(steps::ok());
  // Subscribing makes the document and sends its current value at once as version 1, before any
  // set.
  const auto answer = h.result("device.usbDrive.subscribe", fmt::format(R"({{"device_id":"{}"}})", control));
  EXPECT_TRUE(answer["subscription_id"].as_string()->starts_with("usb-drive-"));
  auto first = h.next_notification();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "device.usbDrive.event");
  EXPECT_EQ(protocol::json::to_text(first->params),
            R"({"device_id":"sarnetor:C1","removal_failed":false,"shown":false,"version":1})");

  EXPECT_EQ(set(control, true), R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"sarnetor:C1","shown":true}})");
  EXPECT_EQ(store->writes(), (std::vector<std::pair<std::string, bool>>{{control, true}}));
  // The device was told once, with the new value.
  EXPECT_EQ(sessions["C1"]->usb_drive_requests(), std::vector<bool>{true});
  auto second = h.next_notification();
  ASSERT_TRUE(second);
  EXPECT_EQ(protocol::json::to_text(second->params),
            R"({"device_id":"sarnetor:C1","removal_failed":false,"shown":true,"version":2})");
  // The same choice again publishes nothing new.
  EXPECT_EQ(set(control, true), R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"sarnetor:C1","shown":true}})");
  EXPECT_EQ(status(control), R"({"device_id":"sarnetor:C1","removal_failed":false,"shown":true} v2)");
  EXPECT_FALSE(h.try_notification());

  // The device refusing does not fail the set.
  sessions["C1"]->usb_drive_script.push(steps::error<void>(dd::message_error("no")));
  EXPECT_EQ(set(control, false), R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"sarnetor:C1","shown":false}})");
  // Version 3 although the device said no: what is published is the stored choice and not what the
  // device did.
  EXPECT_EQ(status(control), R"({"device_id":"sarnetor:C1","removal_failed":false,"shown":false} v3)");
}

TEST_F(UsbDriveTest, ASetForADeviceThatIsNotAttachedStoresAndPublishes) {
  LogCapture logs;
  // Neither registered nor stored, so no document can be made at first. The write gives the id a
  // folder, and the read-back then makes the document.
  EXPECT_EQ(set("ostrel:AWAY", false),
            R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"ostrel:AWAY","shown":false}})");
  EXPECT_EQ(store->writes(), (std::vector<std::pair<std::string, bool>>{{"ostrel:AWAY", false}}));
  // Still version 1, because the read-back publishes the value with which the document was just
  // made.
  EXPECT_EQ(status("ostrel:AWAY"), R"({"device_id":"ostrel:AWAY","removal_failed":false,"shown":false} v1)");
  // The device isn't in the manager's list, so the outcome is settled before a hide could be
  // queued.
  EXPECT_TRUE(choices->take_pending_choices().empty());
  auto set_lines = logs.with_message("USB drive choice set");
  ASSERT_EQ(set_lines.size(), 1u);
  EXPECT_EQ(set_lines[0].field("outcome"), "NotAttached");
  // An unknown device is an expected case for a set, so nothing about it may be logged as a
  // warning.
  for (const auto& event : logs.events()) {
    EXPECT_NE(event.level, platform::LogLevel::Warn) << event.message;
  }
}

TEST_F(UsbDriveTest, AFailedWriteIsAnsweredAndNothingIsPublishedOrTold) {
  const std::string control =
      add_device(dd::DeviceFamily::sarnetor, "C1", dd::DeviceMode::Writing, {std::string(kDriveModeControl)});
  sessions["C1"]->usb_drive_script.set_default(steps::ok());
  // Makes the document before writes start to fail; without it there would be no version to
  // compare afterwards.
  EXPECT_EQ(status(control), R"({"device_id":"sarnetor:C1","removal_failed":false,"shown":false} v1)");
  store->fail_writes("io error reading or writing identity.json: disk full");
  EXPECT_EQ(
      set(control, true),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"device.usbDrive.set for sarnetor:C1: io error reading or writing identity.json: disk full"}})");
  // The same text and version as before the set: nothing was published for the failed write.
  EXPECT_EQ(status(control), R"({"device_id":"sarnetor:C1","removal_failed":false,"shown":false} v1)");
  // The device is told after the write, so a failed write means that it isn't asked at all.
  EXPECT_TRUE(sessions["C1"]->usb_drive_requests().empty());
}

TEST_F(UsbDriveTest, AnUnreadableStoredChoiceIsReplacedAndReadBack) {
  // The stored value differs from the one set below, so a read-back that returned old data would
  // be noticed.
  store->store("ostrel:O1", true);
  // The read for the document fails; the read-back after the write sees the new value.
  store->fail_reads("file at identity.json is malformed JSON: x", true);
  LogCapture logs;
  EXPECT_EQ(set("ostrel:O1", false), R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"ostrel:O1","shown":false}})");
  EXPECT_EQ(logs.count("device.usbDrive.set: the stored choice is unreadable; replacing it"), 1u);
  // Zero, because the error was cleared by the first read and the read-back succeeded in time.
  EXPECT_EQ(logs.count("device.usbDrive.set: kept, but not read back before its wait ran out"), 0u);
  EXPECT_EQ(store->writes(), (std::vector<std::pair<std::string, bool>>{{"ostrel:O1", false}}));
  // The failed read, then the read-back's: one to make the document, one under its lock.
  EXPECT_EQ(store->reads(), 3);
  EXPECT_EQ(status("ostrel:O1"), R"({"device_id":"ostrel:O1","removal_failed":false,"shown":false} v1)");
  EXPECT_EQ(store->reads(), 3);  // the document was made by the read-back
}

TEST_F(UsbDriveTest, TheWriteLockHeldForTheWholeDeadlineFailsTheSet) {
  rt::ManualClock clock;
  make_choices(&clock);
  store->store("ostrel:O1", false);
  // Made ahead of time, so that the set finds it in the cache and goes straight to waiting for the
  // lock.
  auto document = doc("ostrel:O1");
  auto guard = h.runtime.block_on(document->lock_for_update());
  auto pending = rt::spawn(h.runtime, choices->set_choice_body("ostrel:O1", true));
  // The clock may move only once the set is waiting on its deadline. Moved earlier, it would shift
  // the start, and the deadline with it.
  h.runtime.block_on(clock.wait_for_sleepers(1));
  // 4999 ms is just short of the 5 s deadline, and the one millisecond below reaches it exactly.
  clock.advance(4999ms);
  EXPECT_FALSE(pending.is_finished());
  clock.advance(1ms);
  auto ended = h.runtime.block_on(pending.join());
  // Unwraps the layers: block_on's result, then the task's; the set's own answer is examined after
  // that.
  ASSERT_TRUE(ended && *ended);
  const auto& refused = **ended;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the stored choice is still being written");
  // The lock comes before the write, so a set that never got it leaves the store as it was.
  EXPECT_TRUE(store->writes().empty());

  // A lock let go before the deadline: the set goes on in lock order.
  auto second = rt::spawn(h.runtime, choices->set_choice_body("ostrel:O1", true));
  h.runtime.block_on(clock.wait_for_sleepers(1));
  clock.advance(2s);
  // Let go 2 s into the wait, so 3 s of the same deadline remain for the write.
  guard->unlock();
  auto done = h.runtime.block_on(second.join());
  ASSERT_TRUE(done && *done && **done);
  EXPECT_EQ(outcome_name(***done), "NotAttached");
  // Version 2 is the first change since the load, which shows that the refused set published
  // nothing.
  EXPECT_EQ(status("ostrel:O1"), R"({"device_id":"ostrel:O1","removal_failed":false,"shown":true} v2)");
}

TEST_F(UsbDriveTest, ALostSaveAnnouncesTheKeptChoiceAndTellsTheDeviceAgain) {
  const std::string control =
      add_device(dd::DeviceFamily::sarnetor, "C1", dd::DeviceMode::Writing, {std::string(kDriveModeControl)});
  sessions["C1"]->usb_drive_script.set_default(steps::ok());
  // The old choice, and the one that the store will still hold after the save is lost.
  store->store(control, false);
  // The save is answered after the set: the store goes on holding the old choice.
  store->answer_late(true, true);
  EXPECT_EQ(set(control, true), R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"sarnetor:C1","shown":true}})");
  // For now the document runs ahead of the store: it says true, while a read would give false.
  EXPECT_EQ(status(control), R"({"device_id":"sarnetor:C1","removal_failed":false,"shown":true} v2)");
  LogCapture logs;
  // Ends the pending save with a failure, which is what makes the follower read the store.
  store->fail_late_answer();
  // The follow-up runs in a detached task that the test can't join, so its last log line is
  // awaited instead.
  ASSERT_TRUE(eventually([&] { return logs.count("a lost USB drive choice: told the device the kept one") == 1; }));
  EXPECT_EQ(logs.count("a stored document's write failed after its save was answered; announcing what the store holds"),
            1u);
  // Version 3 takes the published value back to false, as stored.
  EXPECT_EQ(status(control), R"({"device_id":"sarnetor:C1","removal_failed":false,"shown":false} v3)");
  // First the set's true, then the false sent after the loss.
  EXPECT_EQ(sessions["C1"]->usb_drive_requests(), (std::vector<bool>{true, false}));
  EXPECT_EQ(logs.with_message("a lost USB drive choice: told the device the kept one")[0].field("outcome"), "Done");
}

TEST_F(UsbDriveTest, ALostSaveAfterTheStateIsGoneChangesNothing) {
  store->store("ostrel:O1", false);
  store->answer_late(true, true);
  EXPECT_EQ(set("ostrel:O1", true), R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"ostrel:O1","shown":true}})");
  // The test holds the document itself, so it can still be looked at after the state is gone.
  auto document = doc("ostrel:O1");
  std::weak_ptr<DriveChoices> weak = choices;
  // The router and the fixture both lead to the choices, so both have to let go.
  h.router.reset();
  choices.reset();
  ASSERT_TRUE(weak.expired());  // the follower holds the state only weakly
  LogCapture logs;
  // Taken after the state is gone, so any increase could come only from the follower.
  const int reads = store->reads();
  store->fail_late_answer();
  // The watch on the save still reports the loss; it is the repair after it that must not happen.
  ASSERT_TRUE(eventually([&] {
    return logs.count(
               "a stored document's write failed after its save was answered; announcing what the store holds") == 1;
  }));
  EXPECT_EQ(store->reads(), reads);
  // Version 1 came from the load and 2 from the set. A third would mean that the lost save was
  // announced after all.
  EXPECT_EQ(document->snapshot()->version, 2u);
}

TEST_F(UsbDriveTest, TheMountWatcherLoadsChoicesAndNotesRemovals) {
  store->store("ostrel:SHOWN", true);
  store->store("ostrel:TEXT", false);
  store->fail_reads("file at identity.json is malformed JSON: x");
  LogCapture logs;
  // The failing read gives Unreadable and not Hidden, and leaves no document behind.
  EXPECT_EQ(*h.runtime.block_on(choices->load_drive_choice("ostrel:BAD")), DriveChoice::Unreadable);
  EXPECT_EQ(logs.count("USB drive choice unreadable"), 1u);
  store->fail_reads(std::nullopt);
  // Nothing was kept for the unreadable one: removals for it change nothing.
  h.runtime.block_on(choices->note_drive_removal("ostrel:BAD", true));
  EXPECT_EQ(*h.runtime.block_on(choices->load_drive_choice("ostrel:SHOWN")), DriveChoice::Shown);
  // Nothing was ever stored for this id, yet it gets a document, since this path doesn't ask
  // whether a device is known.
  EXPECT_EQ(*h.runtime.block_on(choices->load_drive_choice("ostrel:NEW")), DriveChoice::Hidden);
  // After the first load the stored value no longer matters.
  store->store("ostrel:NEW", true);
  // Answered from the document made a moment ago, so the true stored since then isn't seen.
  EXPECT_EQ(*h.runtime.block_on(choices->load_drive_choice("ostrel:NEW")), DriveChoice::Hidden);

  struct Step {
    const char* id;
    bool failed;
    const char* after;
  };
  // The steps build on one another. For the hidden drive a failure gives v2, the same failure
  // again stays at v2, and a success gives v3. The shown drive stays at v1, because a failure
  // isn't recorded for it.
  const Step steps_table[] = {
      {"ostrel:NEW", true, R"({"device_id":"ostrel:NEW","removal_failed":true,"shown":false} v2)"},
      {"ostrel:NEW", true, R"({"device_id":"ostrel:NEW","removal_failed":true,"shown":false} v2)"},
      {"ostrel:NEW", false, R"({"device_id":"ostrel:NEW","removal_failed":false,"shown":false} v3)"},
      {"ostrel:SHOWN", true, R"({"device_id":"ostrel:SHOWN","removal_failed":false,"shown":true} v1)"},
  };
  for (const Step& s : steps_table) {
    h.runtime.block_on(choices->note_drive_removal(s.id, s.failed));
    EXPECT_EQ(status(s.id), s.after) << s.id << " " << s.failed;
  }
  // A set clears the failed removal.
  h.runtime.block_on(choices->note_drive_removal("ostrel:NEW", true));
  EXPECT_EQ(set("ostrel:NEW", false), R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"ostrel:NEW","shown":false}})");
  // The choice was false before and after, so version 5 comes only from clearing the failed
  // removal.
  EXPECT_EQ(status("ostrel:NEW"), R"({"device_id":"ostrel:NEW","removal_failed":false,"shown":false} v5)");
}

TEST_F(UsbDriveTest, TheDraftingDriverAsksTheChoiceAndHasDrivesEjected) {
  store->store("sarnetor:S1", true);
  EXPECT_EQ(*h.runtime.block_on(choices->port_choice_for("sarnetor:S1")), std::optional<bool>(true));
  // A device meeting this computer for the first time: hidden, and no document kept for it.
  EXPECT_EQ(*h.runtime.block_on(choices->port_choice_for("sarnetor:FIRST")), std::optional<bool>(false));
  // The proof that no document was kept: with one, this get would be answered from the cache.
  EXPECT_EQ(
      h.call("device.usbDrive.get", R"({"device_id":"sarnetor:FIRST"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"device.usbDrive.get for sarnetor:FIRST: no such drafting device"}})");
  // Gives the id a folder, so that the failure below is an unreadable choice and not an unknown
  // device.
  store->store("sarnetor:S2", false);
  store->fail_reads("file at identity.json is malformed JSON: x");
  {
    LogCapture logs;
    // No value at all, which the driver can tell from the false of the device seen for the first
    // time.
    EXPECT_EQ(*h.runtime.block_on(choices->port_choice_for("sarnetor:S2")), std::nullopt);
    EXPECT_EQ(logs.count("USB drive choice unreadable"), 1u);
  }
  store->fail_reads(std::nullopt);
  // Nothing was kept for the unreadable one; the removal state needs a document to land in.
  EXPECT_EQ(status("sarnetor:S2"), R"({"device_id":"sarnetor:S2","removal_failed":false,"shown":false} v1)");

  struct Case {
    const char* id;
    EjectResult result;
    const char* after;
  };
  // The order matters. A failed eject of the hidden drive gives v2 and a successful one v3, which
  // clears the failure. The shown drive stays at v1 even though its eject failed.
  const Case cases[] = {
      {"sarnetor:S2", std::unexpected(EjectFailure{true, "busy"}),
       R"({"device_id":"sarnetor:S2","removal_failed":true,"shown":false} v2)"},
      {"sarnetor:S2", EjectResult{}, R"({"device_id":"sarnetor:S2","removal_failed":false,"shown":false} v3)"},
      {"sarnetor:S1", std::unexpected(EjectFailure{false, "failed"}),
       R"({"device_id":"sarnetor:S1","removal_failed":false,"shown":true} v1)"},
  };
  for (const Case& c : cases) {
    eject_result = c.result;
    auto result = *h.runtime.block_on(choices->port_eject(c.id));
    EXPECT_EQ(result.has_value(), c.result.has_value()) << c.id;
    if (!result && !c.result) {
      EXPECT_EQ(result.error().text, c.result.error().text);
    }
    EXPECT_EQ(status(c.id), c.after) << c.id;
  }
  // The ejector was asked for the shown drive as well; the stored choice doesn't hold an eject
  // back.
  EXPECT_EQ(ejected, (std::vector<std::string>{"sarnetor:S2", "sarnetor:S2", "sarnetor:S1"}));
  // The second eject of S2 succeeded and its time was kept. The one for S1 failed, so no time was
  // recorded.
  EXPECT_TRUE(choices->recently_removed("sarnetor:S2"));
  EXPECT_FALSE(choices->recently_removed("sarnetor:S1"));
}

TEST(UsbDriveErrorTexts, EachCaseShowsItsText) {
  EXPECT_EQ(UsbDriveError::still_being_written().display(), "the stored choice is still being written");
  // The expected text includes how the wait is written, "5s".
  EXPECT_EQ(UsbDriveError::read_timeout("/c/identity.json", 5s).display(),
            "the stored document at /c/identity.json couldn't be read within 5s");
  EXPECT_EQ(UsbDriveError::from_status(
                platform::PersistenceStatus(platform::PersistenceStatus::Slow{"/c/identity.json", 1500ms}))
                .kind(),
            UsbDriveError::Kind::ReadTimeout);
  const std::pair<DriveOutcome, const char*> names[] = {
      {DriveOutcome::Done, "Done"},
      {DriveOutcome::Pending, "Pending"},
      {DriveOutcome::NoHost, "NoHost"},
      {DriveOutcome::PlexoEjects, "PlexoEjects"},
      {DriveOutcome::Replug, "Replug"},
      {DriveOutcome::NotAttached, "NotAttached"},
      {DriveOutcome::Unsupported, "Unsupported"},
      {DriveOutcome::Failed, "Failed"},
      {DriveOutcome::InUse, "InUse"},
  };
  // Checks each name by its exact text, since logs carry these words.
  for (const auto& [outcome, name] : names) EXPECT_EQ(outcome_name(outcome), name);
}

// The real identity.json files: what reads as shown, and a write that keeps the other members.
TEST(IdentityChoiceStore, OnlyAJsonTrueShowsAndAWriteKeepsTheOtherMembers) {
  // Declared first and so destroyed last: the folder is there for as long as the store and the
  // runtime are.
  scrivanta::testing::TempDir dir;
  const fs::path config = dir.path();
  auto store = identity_choice_store(config);
  rt::Runtime runtime{{.worker_threads = 2}};
  // Two separate questions: whether the file exists, and whether the read succeeds. A missing file
  // is a successful read of hidden.
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<bool> shown;        // none: the read fails
  };
  // The text "yes" and the number 1 would pass for true in a looser reading; here they mean
  // hidden. Only broken JSON makes the read fail.
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"no member", R"({"schema_version":1,"device_id":"ostrel:A"})", false},
      {"true", R"({"schema_version":1,"device_id":"ostrel:A","usb_drive_shown":true})", true},
      {"false", R"({"schema_version":1,"device_id":"ostrel:A","usb_drive_shown":false})", false},
      {"a text", R"({"schema_version":1,"device_id":"ostrel:A","usb_drive_shown":"yes"})", false},
      {"a number", R"({"schema_version":1,"device_id":"ostrel:A","usb_drive_shown":1})", false},
      {"not JSON", "{", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // An id and folder of its own for each case, so none can see the file of another.
    const std::string id = "ostrel:A" + std::to_string(n++);
    // The folder is named after the part behind the family: "ostrel:" has 7 characters, so
    // "ostrel:A0" gives "A0".
    const fs::path folder = config / "devices" / id.substr(7);
    if (c.text) scrivanta::testing::write_file(folder / "identity.json", *c.text);
    // The folder comes into being with the file, so only the case without a file has none.
    EXPECT_EQ(store->has_folder(id), c.text.has_value()) << c.name;
    auto read = runtime.block_on(store->read(id));
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->has_value(), c.shown.has_value()) << c.name;
    // The value is compared only if one was read and one is expected; the check above has already
    // dealt with a mismatch.
    if (*read && c.shown) {
      EXPECT_EQ(**read, *c.shown) << c.name;
    }
  }
  // Starts without usb_drive_shown but with two members that the store has no use for, so a write
  // that replaced the whole file would be noticed.
  const fs::path kept = config / "devices" / "K" / "identity.json";
  scrivanta::testing::write_file(kept,
                                 R"({"schema_version":1,"device_id":"ostrel:K","keycap_profile":"mac","other":[1]})");
  auto written = runtime.block_on(store->write("ostrel:K", true, 5s));
  ASSERT_TRUE(written && *written);
  // The save finished within its 5 s, so the file can be read straight away.
  EXPECT_FALSE((*written)->is_pending());
  auto doc = platform::device_storage::read_identity(kept);
  ASSERT_TRUE(doc && *doc);
  // Both sides are turned into text by the same function, so the comparison covers the members and
  // their values and not the layout of the file.
  EXPECT_EQ(platform::device_storage::identity_text(**doc),
            platform::device_storage::identity_text(
                platform::device_storage::DeviceIdentityDoc{{"device_id", protocol::json::Value("ostrel:K")},
                                                            {"keycap_profile", protocol::json::Value("mac")},
                                                            {"other", protocol::json::Value::array({1})},
                                                            {"schema_version", protocol::json::Value(1)},
                                                            {"usb_drive_shown", protocol::json::Value(true)}}));
  // Reads the choice back through the store as well, so that its write and read are shown to agree
  // on the member.
  auto reread = runtime.block_on(store->read("ostrel:K"));
  ASSERT_TRUE(reread && *reread);
  EXPECT_TRUE(**reread);
  runtime.shutdown();
}

}  // namespace
}  // namespace scrivanta::ipc_server::usb_drive
