// The offline-update hub and its status, cancel and subscription methods through the real
// dispatcher, over a device manager holding fake drafting devices whose offline-update answers
// the test scripts: the cancel decision table, the status members one step at a time, stop_job's
// publication, the cancel/transfer-start exclusion, the lock maps, the subscription filter and
// the hub as the lifecycle preparation's coordinator.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/lifecycle.hpp"
#include "scrivanta/ipc_server/offline_update/hub.hpp"
#include "scrivanta/ipc_server/offline_update/offline_update_methods.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::offline_update::test {
namespace {

namespace steps = scrivanta::testing::steps;
namespace uo = update_orchestrator::drafting_offline;
using api::OfflineUpdatePhase;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using namespace std::chrono_literals;

dd::OfflineStatus device_status(dd::OfflineState state, std::optional<dd::DeviceReason> reason = std::nullopt) {
  dd::OfflineStatus s;
  s.state = state;
  s.reason = reason;
  s.accepted_kinds = {dd::TransferKind::UpdateFile, dd::TransferKind::ArchivesBundle};
  s.udid = "U1";
  s.model = "M1";
  s.firmware_version = "2.0.0";
  s.distribution = "stable";
  s.arch = "arm64";
  return s;
}

api::OfflineUpdateProgress progress(std::string device_id, OfflineUpdatePhase phase, std::uint32_t done = 0) {
  api::OfflineUpdateProgress p;
  p.device_id = std::move(device_id);
  p.phase = phase;
  p.bytes_done = done;
  p.from_version = "1.0.0";
  p.to_version = "2.0.0";
  return p;
}

class Rig {
 public:
  explicit Rig(std::size_t outbound = 1024) : h(outbound) {
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::FirmwareUpdate, dispatcher::Capability::Lifecycle});
    dispatcher::register_offline_update(*h.router, {hub, registry});
    auto [tx, rx] = runtime::make_queue<lifecycle::StopRequest>(1);
    stop_rx = std::make_unique<runtime::Receiver<lifecycle::StopRequest>>(std::move(rx));
    dispatcher::register_lifecycle(*h.router, {firmware, std::move(tx), hub});
  }

  // Registers a drafting device; answers its device id.
  std::shared_ptr<FakeSession> attach(std::string serial, dd::DeviceFamily family = dd::DeviceFamily::sarnetor,
                                      dd::Transport transport = dd::Transport::Usb,
                                      std::vector<std::string> names = {"offline-update"}) {
    auto config = FakeSessionConfig::drafting(family, "WIRE-" + serial, serial);
    config.transport = transport;
    config.capability_names = std::move(names);
    config.capabilities = {1};
    auto fake = FakeSession::create(config);
    dd::DeviceInfo info;
    info.serial = serial;
    fake->snapshot_script.set_default(steps::value(info));
    auto snapshot = h.runtime.block_on(manager->register_session(fake));
    last_id = snapshot ? snapshot->device_id : "<not registered>";
    return fake;
  }

  // A job that runs until it is aborted.
  void start_job(const std::string& device_id) {
    h.runtime.block_on([](Rig* rig, std::string id) -> asio::awaitable<void> {
      auto locked = co_await rig->hub->lock_jobs();
      locked.jobs().insert_or_assign(id, runtime::spawn(rig->h.runtime.executor(), rig->forever()));
      locked.publish_jobs();
    }(this, device_id));
  }
  // A job entry whose task has ended.
  void finished_job(const std::string& device_id) {
    auto task = runtime::spawn(h.runtime.executor(), []() -> asio::awaitable<void> { co_return; }());
    h.runtime.block_on(task.join());
    h.runtime.block_on([](Rig* rig, std::string id, runtime::Task<void> t) -> asio::awaitable<void> {
      auto locked = co_await rig->hub->lock_jobs();
      locked.jobs().insert_or_assign(id, std::move(t));
      locked.publish_jobs();
    }(this, device_id, std::move(task)));
  }
  bool job_running(const std::string& device_id) {
    return *h.runtime.block_on([](Rig* rig, std::string id) -> asio::awaitable<bool> {
      auto locked = co_await rig->hub->lock_jobs();
      auto found = locked.jobs().find(id);
      co_return found != locked.jobs().end() && !found->second.is_finished();
    }(this, device_id));
  }
  bool has_job_entry(const std::string& device_id) {
    return *h.runtime.block_on([](Rig* rig, std::string id) -> asio::awaitable<bool> {
      auto locked = co_await rig->hub->lock_jobs();
      co_return locked.jobs().contains(id);
    }(this, device_id));
  }
  asio::awaitable<void> forever() { co_await clock.sleep_until(clock.now() + 24h); }

  // "<code> <message>" of an error answer, or the result's text.
  std::string answer(std::string_view method, std::string_view params) {
    json::Value got = h.result(method, params);
    if (got.is_object() && got.as_object()->contains("code") && got["code"].is_number()) {
      return std::to_string(*got["code"].as_i64()) + " " + *got["message"].as_string();
    }
    return json::to_text(got);
  }
  std::string params_of(const std::string& device_id) { return R"({"device_id":")" + device_id + R"("})"; }
  std::size_t lock_entries() {
    std::lock_guard lock(hub->operation_locks->mutex);
    return hub->operation_locks->locks.size();
  }
  // Yields on the runtime until `ready` holds.
  void until(const std::function<bool()>& ready) {
    h.runtime.block_on([](std::function<bool()> test) -> asio::awaitable<void> {
      while (!test()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }(ready));
  }

  scrivanta::ipc_server::testing::RouterHarness h;
  runtime::ManualClock clock;
  std::shared_ptr<dd::DeviceManager> manager = [this] {
    dd::ManagerOptions options;
    options.executor = h.runtime.executor();
    return dd::DeviceManager::create(std::move(options));
  }();
  scrivanta::testing::TempDir tmp;
  std::shared_ptr<uo::OfflineUpdater> updater = uo::OfflineUpdater::create(nullptr, nullptr, tmp.path(), "host");
  HubHandle hub = OfflineUpdateHub::create(manager, updater);
  subscription::RegistryHandle registry = std::make_shared<subscription::SubscriptionRegistry>();
  std::shared_ptr<firmware::FirmwareUpdateCoordinator> firmware =
      firmware::FirmwareUpdateCoordinator::create(h.runtime.executor());
  std::unique_ptr<runtime::Receiver<lifecycle::StopRequest>> stop_rx;
  std::string last_id;
};

TEST(OfflineUpdateParams, EachMethodReadsItsRequestUnderItsOwnName) {
  Rig rig;
  for (std::string method :
       {"device.offlineUpdate.status", "device.offlineUpdate.cancel", "device.offlineUpdate.subscribe"}) {
    EXPECT_EQ(rig.answer(method, "{}"), "-32602 " + method + " params: missing field `device_id`");
    EXPECT_EQ(rig.answer(method, R"({"device_id":""})"), "-32602 " + method + ": device_id must not be empty");
    EXPECT_EQ(rig.answer(method, R"({"device_id":7})").substr(0, 7 + method.size() + 8),
              "-32602 " + method + " params:");
  }
  // An array of one text is the device id.
  EXPECT_EQ(rig.answer("device.offlineUpdate.status", R"(["abc"])"), "-32602 no such device: abc");
  EXPECT_EQ(rig.lock_entries(), 0u);
}

TEST(OfflineUpdateHubOps, ReasonTextIsTheReasonsApiName) {
  EXPECT_EQ(reason_text(0), "locked");
  EXPECT_EQ(reason_text(22), "cancelled");
  EXPECT_EQ(reason_text(39), "host_internal");
  EXPECT_EQ(reason_text(kNoReason), "");
}

TEST(OfflineUpdateHubOps, DeviceLockAnswersTheSameLockForOneDevice) {
  SharedLocks locks;
  auto a = device_lock(locks, "d1");
  EXPECT_EQ(device_lock(locks, "d1"), a);
  EXPECT_NE(device_lock(locks, "d2"), a);
  EXPECT_EQ(locks.locks.size(), 2u);
}

struct CancelCase {
  const char* what;
  std::function<void(FakeSession&)> script;
  std::string answer;
  bool job_stops;
  std::optional<api::OfflineUpdateError> published_reason;  // of the cancelled progress, when stopped
};

TEST(OfflineUpdateCancel, DecisionTable) {
  using R = dd::DeviceReason;
  using S = dd::OfflineState;
  const std::vector<CancelCase> cases = {
      {"idle without a reason is taken",
       [](FakeSession& f) { f.offline_cancel_script.push(steps::value(device_status(S::Idle))); },
       R"({"cancelled":true,"reason":null})", true, api::OfflineUpdateError::Cancelled},
      {"staged with user_declined is taken",
       [](FakeSession& f) { f.offline_cancel_script.push(steps::value(device_status(S::Staged, R::UserDeclined))); },
       R"({"cancelled":true,"reason":null})", true, api::OfflineUpdateError::Cancelled},
      {"cancelled in any state is taken",
       [](FakeSession& f) { f.offline_cancel_script.push(steps::value(device_status(S::Receiving, R::Cancelled))); },
       R"({"cancelled":true,"reason":null})", true, api::OfflineUpdateError::Cancelled},
      {"receiving without a reason is not taken",
       [](FakeSession& f) { f.offline_cancel_script.push(steps::value(device_status(S::Receiving))); },
       R"({"cancelled":false,"reason":"unknown_device_reason"})", false, std::nullopt},
      {"busy is not taken",
       [](FakeSession& f) { f.offline_cancel_script.push(steps::value(device_status(S::Receiving, R::Busy))); },
       R"({"cancelled":false,"reason":"busy"})", false, std::nullopt},
      {"user_declined while idle is not taken",
       [](FakeSession& f) { f.offline_cancel_script.push(steps::value(device_status(S::Idle, R::UserDeclined))); },
       R"({"cancelled":false,"reason":"user_declined"})", false, std::nullopt},
      {"a link that died is disconnected", [](FakeSession& f) { f.set_alive(false); },
       R"({"cancelled":true,"reason":"device_disconnected"})", true, api::OfflineUpdateError::DeviceDisconnected},
      {"a plain device message maps to -32032",
       [](FakeSession& f) {
         f.offline_cancel_script.push(
             steps::error<dd::OfflineStatus>(dd::message_error("device firmware does not advertise offline-update")));
       },
       "-32032 device.offlineUpdate.cancel for {id}: device firmware does not advertise offline-update", false,
       std::nullopt},
      {"any other device failure is -32603",
       [](FakeSession& f) {
         f.offline_cancel_script.push(
             steps::error<dd::OfflineStatus>(dd::device_error("offline update needs a USB connection")));
       },
       "-32603 device.offlineUpdate.cancel for {id}: offline update needs a USB connection", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto fake = rig.attach("S1");
    const std::string id = rig.last_id;
    c.script(*fake);
    rig.start_job(id);
    std::string expected = c.answer;
    if (auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, id);

    EXPECT_EQ(rig.answer("device.offlineUpdate.cancel", rig.params_of(id)), expected);
    EXPECT_EQ(rig.job_running(id), !c.job_stops);
    EXPECT_EQ(rig.hub->cancel_marks->size(), 0u);
    auto latest = rig.hub->latest_progress(id);
    if (c.published_reason) {
      ASSERT_TRUE(latest);
      EXPECT_EQ(latest->phase, OfflineUpdatePhase::cancelled);
      EXPECT_EQ(latest->reason, c.published_reason);
    } else {
      EXPECT_FALSE(latest);
    }
  }
}

TEST(OfflineUpdateCancel, AnUnknownDeviceIsAnsweredAsDisconnectedWithoutGrowingTheLocks) {
  Rig rig;
  EXPECT_EQ(rig.answer("device.offlineUpdate.cancel", R"({"device_id":"x:.."})"),
            R"({"cancelled":true,"reason":"device_disconnected"})");
  EXPECT_EQ(rig.lock_entries(), 0u);
  EXPECT_FALSE(rig.hub->latest_progress("x:.."));

  // A device that went away with its job still running: the job stops, the progress says why.
  rig.start_job("gone");
  EXPECT_EQ(rig.answer("device.offlineUpdate.cancel", R"({"device_id":"gone"})"),
            R"({"cancelled":true,"reason":"device_disconnected"})");
  EXPECT_FALSE(rig.has_job_entry("gone"));
  auto latest = rig.hub->latest_progress("gone");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->phase, OfflineUpdatePhase::cancelled);
  EXPECT_EQ(latest->reason, api::OfflineUpdateError::DeviceDisconnected);
  EXPECT_EQ(latest->device_state, std::nullopt);
  EXPECT_EQ(rig.lock_entries(), 1u);  // it had a job entry
  EXPECT_EQ(rig.hub->cancel_marks->size(), 0u);
}

TEST(OfflineUpdateCancel, ATransferStartQueuedBeforeTheCancelIsRefusedAndOneAfterItProceeds) {
  Rig rig;
  auto fake = rig.attach("S1");
  const std::string id = rig.last_id;
  runtime::Event first_may_end;
  fake->offline_begin_script.push(
      steps::gated(first_may_end, steps::value(device_status(dd::OfflineState::Receiving))));
  fake->offline_begin_script.set_default(steps::value(device_status(dd::OfflineState::Receiving)));
  fake->offline_cancel_script.push(steps::value(device_status(dd::OfflineState::Idle)));

  auto link = *rig.h.runtime.block_on(resolve_device_link(rig.hub, id));
  ASSERT_TRUE(link);
  auto lock = device_lock(*rig.hub->operation_locks, id);
  auto begin = [&]() {
    return runtime::spawn(
        rig.h.runtime.executor(),
        [](std::shared_ptr<OfflineDeviceLink> l) -> asio::awaitable<std::expected<dd::OfflineStatus, DeviceLinkError>> {
          dd::Sha256Bytes sha{};
          co_return co_await l->begin_transfer(0, sha, 10, "label");
        }(*link));
  };
  auto first = begin();
  rig.until([&] { return fake->offline_begin_script.calls() == 1; });
  auto second = begin();
  rig.until([&] { return lock->waiters() == 1; });
  auto cancel = runtime::spawn(rig.h.runtime.executor(),
                               [](HubHandle hub, std::string params) -> asio::awaitable<dispatcher::HandlerResult> {
                                 auto value = json::from_text<json::Value>(params);
                                 co_return co_await offline_update_cancel(hub, std::move(*value));
                               }(rig.hub, rig.params_of(id)));
  rig.until([&] { return lock->waiters() == 2 && rig.hub->cancel_marks->claims(id) == 1; });
  first_may_end.set();

  auto first_result = *rig.h.runtime.block_on(first.join());
  ASSERT_TRUE(first_result && *first_result);
  auto second_result = *rig.h.runtime.block_on(second.join());
  ASSERT_TRUE(second_result);
  ASSERT_FALSE(*second_result);
  EXPECT_EQ(second_result->error(), (DeviceLinkError{DeviceLinkError::Wire{"a cancel is in progress"}}));
  EXPECT_EQ(fake->offline_begin_script.calls(), 1u);
  auto cancelled = *rig.h.runtime.block_on(cancel.join());
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ(json::to_text(**cancelled), R"({"cancelled":true,"reason":null})");

  auto third = *rig.h.runtime.block_on(begin().join());
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(fake->offline_begin_script.calls(), 2u);
}

// A cancel the device fails gives its mark back before the lock: a transfer start waiting on
// the lock meanwhile then goes ahead instead of finding the mark of a cancel that did not happen.
// The lock hands over to a task on another worker, so the wrong order loses only when that task
// is quicker than the cancel's next step; several rounds give it the chance.
TEST(OfflineUpdateCancel, AFailedCancelLetsATransferQueuedOnTheLockProceed) {
  Rig rig;
  auto fake = rig.attach("S1");
  const std::string id = rig.last_id;
  fake->offline_begin_script.set_default(steps::value(device_status(dd::OfflineState::Receiving)));
  auto link = *rig.h.runtime.block_on(resolve_device_link(rig.hub, id));
  ASSERT_TRUE(link);
  auto lock = device_lock(*rig.hub->operation_locks, id);
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    runtime::Event abort_may_answer;
    fake->offline_cancel_script.push(
        steps::gated(abort_may_answer, steps::error<dd::OfflineStatus>(dd::device_error("the link broke"))));
    auto cancel = runtime::spawn(rig.h.runtime.executor(),
                                 [](HubHandle hub, std::string params) -> asio::awaitable<dispatcher::HandlerResult> {
                                   auto value = json::from_text<json::Value>(params);
                                   co_return co_await offline_update_cancel(hub, std::move(*value));
                                 }(rig.hub, rig.params_of(id)));
    rig.until([&] { return fake->offline_cancel_script.calls() == static_cast<std::size_t>(round + 1); });
    auto begin = runtime::spawn(
        rig.h.runtime.executor(),
        [](std::shared_ptr<OfflineDeviceLink> l) -> asio::awaitable<std::expected<dd::OfflineStatus, DeviceLinkError>> {
          dd::Sha256Bytes sha{};
          co_return co_await l->begin_transfer(0, sha, 10, "label");
        }(*link));
    rig.until([&] { return lock->waiters() == 1; });
    abort_may_answer.set();

    auto failed = *rig.h.runtime.block_on(cancel.join());
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().code, dispatcher::kInternalError);
    auto started = *rig.h.runtime.block_on(begin.join());
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started) << "a failed cancel refused the queued transfer";
    EXPECT_EQ(fake->offline_begin_script.calls(), static_cast<std::size_t>(round + 1));
  }
  EXPECT_EQ(rig.hub->cancel_marks->size(), 0u);
}

TEST(OfflineUpdateLink, DeviceStepsFailByWhatTheSessionOffers) {
  Rig rig;
  auto fake = rig.attach("S1");
  const std::string id = rig.last_id;
  auto link = *rig.h.runtime.block_on(resolve_device_link(rig.hub, id));
  ASSERT_TRUE(link);
  EXPECT_TRUE(*rig.h.runtime.block_on((*link)->is_connected()));
  auto unsupported = *rig.h.runtime.block_on((*link)->read_status());
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(),
            (DeviceLinkError{DeviceLinkError::Unsupported{"this device does not implement offline_update_status"}}));
  fake->set_alive(false);
  EXPECT_FALSE(*rig.h.runtime.block_on((*link)->is_connected()));
  auto gone = *rig.h.runtime.block_on((*link)->read_status());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (DeviceLinkError{DeviceLinkError::Disconnected{}}));

  // A session without the drafting-class surface.
  auto kb_config = FakeSessionConfig::keyboard("WIRE-K", "K1");
  kb_config.capabilities = {1};
  auto kb = FakeSession::create(kb_config);
  dd::DeviceInfo info;
  info.serial = "K1";
  kb->snapshot_script.set_default(steps::value(info));
  auto snapshot = rig.h.runtime.block_on(rig.manager->register_session(kb));
  ASSERT_TRUE(snapshot);
  auto kb_link = *rig.h.runtime.block_on(resolve_device_link(rig.hub, snapshot->device_id));
  ASSERT_TRUE(kb_link);
  auto no_surface = *rig.h.runtime.block_on((*kb_link)->abort(0));
  ASSERT_FALSE(no_surface);
  EXPECT_EQ(no_surface.error(),
            (DeviceLinkError{DeviceLinkError::Unsupported{"this device has no drafting-class surface"}}));
}

struct StatusCase {
  const char* what;
  dd::DeviceFamily family = dd::DeviceFamily::sarnetor;
  dd::Transport transport = dd::Transport::Usb;
  std::vector<std::string> names = {"offline-update"};
  std::function<void(dd::OfflineStatus&)> device;  // none: the device is not asked
  std::string answer;
};

std::string status_text(std::string_view members) {
  // Every member at its starting value, then the case's own members over them.
  json::Value base = *json::from_text<json::Value>(
      R"({"active":null,"cancellable":false,"device_reason":null,"device_state":null,"from_version":null,)"
      R"("gate_reason":null,"last_result":null,"resumable":false,"running":false,"server_verdict":null,)"
      R"("supported":false,"to_version":null,"unsupported_reason":null})");
  json::Value over = *json::from_text<json::Value>(members);
  for (const auto& [key, value] : *over.as_object()) base.set(key, value);
  return json::to_text(base);
}

TEST(OfflineUpdateStatus, MembersStepByStep) {
  using S = dd::OfflineState;
  const std::vector<StatusCase> cases = {
      {"another family",
       dd::DeviceFamily::ostrel,
       dd::Transport::Usb,
       {"offline-update"},
       nullptr,
       R"({"unsupported_reason":"not_a_drafting_device"})"},
      {"Bluetooth only",
       dd::DeviceFamily::sarnetor,
       dd::Transport::Ble,
       {"offline-update"},
       nullptr,
       R"({"unsupported_reason":"needs_usb"})"},
      {"no offline-update capability",
       dd::DeviceFamily::wendal,
       dd::Transport::Usb,
       {"drafts"},
       nullptr,
       R"({"unsupported_reason":"needs_wifi_update"})"},
      {"only the update file kind",
       dd::DeviceFamily::sarnetor,
       dd::Transport::Usb,
       {"offline-update"},
       [](dd::OfflineStatus& s) { s.accepted_kinds = {dd::TransferKind::UpdateFile}; },
       R"({"unsupported_reason":"needs_wifi_update"})"},
      {"receiving with its identity",
       dd::DeviceFamily::sarnetor,
       dd::Transport::Usb,
       {"offline-update"},
       [](dd::OfflineStatus& s) {
         s.state = S::Receiving;
         s.target_version = "3.0.0";
       },
       R"({"supported":true,"device_state":"receiving","from_version":"2.0.0","to_version":"3.0.0",)"
       R"("resumable":true,"cancellable":true})"},
      {"need_archives",
       dd::DeviceFamily::wendal,
       dd::Transport::Usb,
       {"offline-update"},
       [](dd::OfflineStatus& s) { s.state = S::NeedArchives; },
       R"({"supported":true,"device_state":"need_archives","from_version":"2.0.0","resumable":true,)"
       R"("cancellable":true})"},
      {"verifying",
       dd::DeviceFamily::sarnetor,
       dd::Transport::Usb,
       {"offline-update"},
       [](dd::OfflineStatus& s) { s.state = S::Verifying; },
       R"({"supported":true,"device_state":"verifying","from_version":"2.0.0","resumable":true,"cancellable":true})"},
      {"staged with a reason and a rolled-back install",
       dd::DeviceFamily::sarnetor,
       dd::Transport::Usb,
       {"offline-update"},
       [](dd::OfflineStatus& s) {
         s.state = S::Staged;
         s.reason = dd::DeviceReason::UserDeclined;
         s.install_outcome = dd::InstallOutcome::RolledBack;
         s.install_version = "1.9.0";
       },
       R"({"supported":true,"device_state":"staged","device_reason":"user_declined","from_version":"2.0.0",)"
       R"("last_result":{"result":"rolled_back","version":"1.9.0"}})"},
      {"no udid and no reason",
       dd::DeviceFamily::sarnetor,
       dd::Transport::Usb,
       {"offline-update"},
       [](dd::OfflineStatus& s) {
         s.state = S::Receiving;
         s.udid.clear();
       },
       R"({"supported":true,"device_state":"receiving","gate_reason":"not_authorized"})"},
      {"no arch and policy_disabled",
       dd::DeviceFamily::sarnetor,
       dd::Transport::Usb,
       {"offline-update"},
       [](dd::OfflineStatus& s) {
         s.arch.clear();
         s.reason = dd::DeviceReason::PolicyDisabled;
       },
       R"({"supported":true,"device_state":"idle","device_reason":"policy_disabled",)"
       R"("gate_reason":"policy_disabled"})"},
      {"no model and locked",
       dd::DeviceFamily::sarnetor,
       dd::Transport::Usb,
       {"offline-update"},
       [](dd::OfflineStatus& s) {
         s.model.clear();
         s.reason = dd::DeviceReason::Locked;
       },
       R"({"supported":true,"device_state":"idle","device_reason":"locked","gate_reason":"locked"})"},
      {"no udid and busy",
       dd::DeviceFamily::sarnetor,
       dd::Transport::Usb,
       {"offline-update"},
       [](dd::OfflineStatus& s) {
         s.udid.clear();
         s.reason = dd::DeviceReason::Busy;
       },
       R"({"supported":true,"device_state":"idle","device_reason":"busy","gate_reason":"not_authorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    auto fake = rig.attach("S1", c.family, c.transport, c.names);
    if (c.device) {
      dd::OfflineStatus s = device_status(S::Idle);
      c.device(s);
      fake->offline_status_script.push(steps::value(s));
    }
    EXPECT_EQ(rig.answer("device.offlineUpdate.status", rig.params_of(rig.last_id)), status_text(c.answer));
    EXPECT_EQ(fake->offline_status_script.calls(), c.device ? 1u : 0u);
  }
}

TEST(OfflineUpdateStatus, AFailedDeviceReadGoesThroughTheDeviceErrorMapping) {
  Rig rig;
  auto fake = rig.attach("S1");
  fake->offline_status_script.push(
      steps::error<dd::OfflineStatus>(dd::message_error("device firmware does not advertise offline-update")));
  EXPECT_EQ(
      rig.answer("device.offlineUpdate.status", rig.params_of(rig.last_id)),
      "-32032 device.offlineUpdate.status for " + rig.last_id + ": device firmware does not advertise offline-update");
}

TEST(OfflineUpdateStatus, AnyOtherDeviceFailureIsInternal) {
  Rig rig;
  auto fake = rig.attach("S1");
  fake->offline_status_script.push(steps::error<dd::OfflineStatus>(dd::device_error("request timed out")));
  EXPECT_EQ(rig.answer("device.offlineUpdate.status", rig.params_of(rig.last_id)),
            "-32603 device.offlineUpdate.status for " + rig.last_id + ": request timed out");
}

TEST(OfflineUpdateStatus, RunningActiveAndTheServerVerdict) {
  Rig rig;
  auto fake = rig.attach("S1", dd::DeviceFamily::ostrel);
  const std::string id = rig.last_id;
  auto read = [&] { return rig.h.result("device.offlineUpdate.status", rig.params_of(id)); };

  // A stale progress of a job that no longer runs is not shown; a final one is.
  publish_progress(*rig.hub, progress(id, OfflineUpdatePhase::sending, 10));
  EXPECT_TRUE(read()["active"].is_null());
  EXPECT_EQ(read()["running"], json::Value(false));
  publish_progress(*rig.hub, progress(id, OfflineUpdatePhase::failed));
  EXPECT_EQ(read()["active"], progress(id, OfflineUpdatePhase::failed).to_value());

  // While a job runs its latest progress is shown whatever its phase.
  rig.start_job(id);
  publish_progress(*rig.hub, progress(id, OfflineUpdatePhase::sending, 20));
  EXPECT_EQ(read()["running"], json::Value(true));
  EXPECT_EQ(read()["active"], progress(id, OfflineUpdatePhase::sending, 20).to_value());

  rig.updater->note_server_outcome(id, uo::OfflineUpdateError::OffersDisabled, true);
  EXPECT_EQ(json::to_text(read()["server_verdict"]), R"({"reason":"offers_disabled","replaces_stop":false})");
  EXPECT_EQ(read()["unsupported_reason"], json::Value("not_a_drafting_device"));

  // A receiving device whose server turned offers off cannot resume.
  auto usb = rig.attach("S2");
  usb->offline_status_script.push(steps::value(device_status(dd::OfflineState::Receiving)));
  rig.updater->note_server_outcome(rig.last_id, uo::OfflineUpdateError::OffersDisabled, true);
  json::Value answer = rig.h.result("device.offlineUpdate.status", rig.params_of(rig.last_id));
  EXPECT_EQ(answer["resumable"], json::Value(false));
  EXPECT_EQ(answer["cancellable"], json::Value(true));
}

TEST(OfflineUpdateHubOps, StopJobPublishesOnlyWhenSomethingWasUnderWay) {
  Rig rig;
  auto receiver = rig.hub->events.subscribe();

  // No job, no progress: nothing.
  rig.h.runtime.block_on(stop_job(rig.hub, "a", kNoDeviceState, api::OfflineUpdateError::Cancelled));
  EXPECT_FALSE(rig.hub->latest_progress("a"));

  // A finished job whose last progress was final: the entry goes, nothing is published.
  rig.finished_job("b");
  publish_progress(*rig.hub, progress("b", OfflineUpdatePhase::failed));
  ASSERT_TRUE(receiver.try_receive());
  rig.h.runtime.block_on(stop_job(rig.hub, "b", kNoDeviceState, api::OfflineUpdateError::Cancelled));
  EXPECT_FALSE(rig.has_job_entry("b"));
  EXPECT_FALSE(receiver.try_receive());

  // A finished job whose last progress was not final: cancelled, with its versions.
  rig.finished_job("c");
  publish_progress(*rig.hub, progress("c", OfflineUpdatePhase::sending, 5));
  ASSERT_TRUE(receiver.try_receive());
  rig.h.runtime.block_on(stop_job(rig.hub, "c", 1, api::OfflineUpdateError::Cancelled));
  auto c = receiver.try_receive();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->phase, OfflineUpdatePhase::cancelled);
  EXPECT_EQ(c->from_version, "1.0.0");
  EXPECT_EQ(c->device_state, api::OfflineDeviceState::receiving);

  // A running job without any progress: aborted, and cancelled is published without versions.
  rig.start_job("d");
  rig.h.runtime.block_on(stop_job(rig.hub, "d", kNoDeviceState, api::OfflineUpdateError::Cancelled));
  EXPECT_FALSE(rig.has_job_entry("d"));
  auto d = receiver.try_receive();
  ASSERT_TRUE(d);
  api::OfflineUpdateProgress expected;
  expected.device_id = "d";
  expected.phase = OfflineUpdatePhase::cancelled;
  expected.reason = api::OfflineUpdateError::Cancelled;
  EXPECT_EQ(*d, expected);
}

std::string subscribe(Rig& rig, const std::string& device_id) {
  json::Value got = rig.h.result("device.offlineUpdate.subscribe", rig.params_of(device_id));
  EXPECT_TRUE(got["subscription_id"].is_string()) << json::to_text(got);
  return got["subscription_id"].is_string() ? *got["subscription_id"].as_string() : "";
}

TEST(OfflineUpdateSubscribe, DeliversOnlyTheDevicesLaterEvents) {
  Rig rig;
  publish_progress(*rig.hub, progress("a", OfflineUpdatePhase::preparing));  // before: never delivered
  const std::string sub = subscribe(rig, "a");
  EXPECT_EQ(sub.size(), 36u);
  publish_progress(*rig.hub, progress("b", OfflineUpdatePhase::sending, 1));
  publish_progress(*rig.hub, progress("ab", OfflineUpdatePhase::sending, 2));
  publish_progress(*rig.hub, progress("a", OfflineUpdatePhase::sending, 3));
  auto n = rig.h.next_notification();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->method, "device.offlineUpdate.event");
  EXPECT_EQ(n->subscription, sub);
  EXPECT_EQ(json::to_text(n->params.value()), json::to_text(progress("a", OfflineUpdatePhase::sending, 3).to_value()));

  EXPECT_EQ(rig.answer("device.offlineUpdate.unsubscribe", R"({"subscription_id":")" + sub + R"("})"),
            R"({"ok":true})");
  rig.until([&] { return rig.hub->events.receiver_count() == 0; });  // the filter let go of its receiver
  publish_progress(*rig.hub, progress("a", OfflineUpdatePhase::done));
  EXPECT_FALSE(rig.h.try_notification());
}

TEST(OfflineUpdateSubscribe, ABackedUpSubscriberSkipsWhatItMissedAndNeverHoldsThePublisher) {
  Rig rig(1);  // the connection's queue holds one notification
  subscribe(rig, "a");
  // Far more than the channel, the forward queue and the connection hold; none of it waits.
  for (std::uint32_t i = 0; i < 1000; ++i) publish_progress(*rig.hub, progress("a", OfflineUpdatePhase::sending, i));
  EXPECT_EQ(rig.hub->latest_progress("a")->bytes_done, 999u);
  auto first = rig.h.next_notification();
  ASSERT_TRUE(first);
  // The subscriber got what fitted, then a gap: never every one of the thousand.
  std::uint32_t seen = 1;
  while (rig.h.try_notification()) ++seen;
  EXPECT_LT(seen, 1000u);
}

TEST(OfflineUpdateLifecycle, PreparationCountsRunningJobsAndDownloadsAndReopensBoth) {
  Rig rig;
  rig.finished_job("done");  // an ended job does not count
  rig.start_job("busy");
  EXPECT_EQ(rig.hub->active(), 1u);
  EXPECT_EQ(rig.answer("system.prepareForLifecycle", R"({"operation":"restart"})"),
            R"({"accepted":false,"activeFirmwareInstalls":0,"activeOfflineUpdates":1})");
  EXPECT_TRUE(rig.firmware->is_accepting());
  EXPECT_TRUE(rig.h.runtime.block_on(rig.hub->lock_jobs())->accepting());

  rig.h.runtime.block_on(stop_job(rig.hub, "busy", kNoDeviceState, std::nullopt));
  EXPECT_EQ(rig.hub->active(), 0u);
  rig.updater->downloads_in_flight = 2;
  EXPECT_EQ(rig.hub->active(), 2u);
  EXPECT_EQ(rig.answer("system.prepareForLifecycle", R"({"operation":"restart"})"),
            R"({"accepted":false,"activeFirmwareInstalls":0,"activeOfflineUpdates":2})");
  EXPECT_TRUE(rig.h.runtime.block_on(rig.hub->lock_jobs())->accepting());

  rig.updater->downloads_in_flight = 0;
  EXPECT_EQ(rig.answer("system.prepareForLifecycle", R"({"operation":"restart"})"),
            R"({"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0})");
  EXPECT_FALSE(rig.h.runtime.block_on(rig.hub->lock_jobs())->accepting());
  EXPECT_FALSE(rig.hub->is_accepting());
  EXPECT_FALSE(rig.firmware->is_accepting());
  rig.h.runtime.block_on(lifecycle::reopen_update_coordinators(rig.firmware, rig.hub));
  EXPECT_TRUE(rig.h.runtime.block_on(rig.hub->lock_jobs())->accepting());
}

}  // namespace
}  // namespace scrivanta::ipc_server::offline_update::test
