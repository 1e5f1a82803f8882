// device.offlineUpdate.start and the offline-update job through the real dispatcher, over fake
// drafting devices whose status answers the test scripts and an updater on a manual clock: the
// start's refusals and its one job per device, the accepted-kinds check, the confirmation wait's
// phases and bounds, the bound on turns, the end of the job (final phase, log line, usage
// report, sleep inhibition), and the reporter and the device link on their own.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "recording_telemetry.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/lifecycle.hpp"
#include "scrivanta/ipc_server/offline_update/hub.hpp"
#include "scrivanta/ipc_server/offline_update/offline_job.hpp"
#include "scrivanta/ipc_server/offline_update/offline_telemetry.hpp"
#include "scrivanta/ipc_server/offline_update/offline_update_methods.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/launch_stubs.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"
#include "scrivanta/testing/temp_home.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/progress_reporter.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::offline_update::test {
namespace {

namespace steps = scrivanta::testing::steps;
namespace uo = update_orchestrator::drafting_offline;
using api::OfflineUpdatePhase;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using namespace std::chrono_literals;

// State and reason are what the job's decisions turn on, so they are the parameters. The rest is a
// full identity that accepts both transfer kinds, which lets a job get past the accepted-kinds
// check unless a test narrows the list.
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

// A release server that offers nothing newer.
class NothingNewer final : public uo::ReleaseServer {
 public:
  asio::awaitable<std::expected<uo::Offer, uo::TeswickError>> offer(uo::UpdateIdentity, uo::Attestor&) override {
    // A default offer has no upgrade available, so a job that gets as far as asking the server
    // ends as up_to_date.
    co_return uo::Offer{};
  }
  asio::awaitable<std::expected<uo::ArchivesGrant, uo::TeswickError>> archives(uo::UpdateIdentity, std::string,
                                                                               std::vector<uo::WantedFile>,
                                                                               uo::Attestor&) override {
    co_return std::unexpected(uo::TeswickError::unavailable("not here"));
  }
};

// Drives one device's job in lockstep with a manual clock. start() launches the job, settle() lets
// it run until it sleeps or ends, and run_for() alternates settling with one-second advances while
// recording phase changes. Members depend on those declared before them, so their order matters.
class JobRig {
 public:
  // Without an updater the hub is still created, with a null one, which is how the not-configured
  // ending is reached.
  explicit JobRig(bool with_updater = true, std::shared_ptr<const platform::SleepInhibitor> inhibitor = nullptr) {
    uo::OfflineUpdater::Options options;
    options.clock = &clock;
    if (with_updater) {
      updater = uo::OfflineUpdater::create(std::make_shared<NothingNewer>(), nullptr, tmp.path(), "host", options);
    }
    hub = OfflineUpdateHub::create(manager, updater, telemetry, std::move(inhibitor));
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::FirmwareUpdate, dispatcher::Capability::Lifecycle});
    dispatcher::register_offline_update(*h.router, {hub, registry});
    auto [tx, rx] = runtime::make_queue<lifecycle::StopRequest>(1);
    // The receiving end is kept in the rig so that the stop queue isn't left without a receiver
    // while the handlers hold the sender.
    stop_rx = std::make_unique<runtime::Receiver<lifecycle::StopRequest>>(std::move(rx));
    // The lifecycle methods get the same hub as the update methods, so a preparation sees the
    // running job and can close the hub to new ones.
    dispatcher::register_lifecycle(*h.router, {firmware, std::move(tx), hub});
  }

  // The korrin family gets a keyboard session, the others a drafting one. The wire id differs from
  // the serial, and attaching the same serial again stands for the device coming back.
  std::shared_ptr<FakeSession> attach(std::string serial, dd::DeviceFamily family = dd::DeviceFamily::sarnetor) {
    auto config = family == dd::DeviceFamily::korrin ? FakeSessionConfig::keyboard("WIRE-" + serial, serial)
                                                     : FakeSessionConfig::drafting(family, "WIRE-" + serial, serial);
    config.capability_names = {"offline-update"};
    config.capabilities = {1};
    auto fake = FakeSession::create(config);
    dd::DeviceInfo info;
    info.serial = serial;
    fake->snapshot_script.set_default(steps::value(info));
    auto snapshot = h.runtime.block_on(manager->register_session(fake));
    id = snapshot ? snapshot->device_id : "<not registered>";
    return fake;
  }

  std::string answer(std::string_view method, std::string_view params) {
    json::Value got = h.result(method, params);
    if (got.is_object() && got.as_object()->contains("code") && got["code"].is_number()) {
      return std::to_string(*got["code"].as_i64()) + " " + *got["message"].as_string();
    }
    return json::to_text(got);
  }
  std::string start() { return answer("device.offlineUpdate.start", R"({"device_id":")" + id + R"("})"); }

  // Looks the job up under the hub's job lock. An ended job can still have its entry in the table,
  // so finding one isn't enough: it must also be unfinished.
  bool job_running() {
    // The rig is passed as an argument, which the coroutine keeps in its own frame, and not
    // captured, since captures live in the lambda object.
    return *h.runtime.block_on([](JobRig* rig) -> asio::awaitable<bool> {
      auto locked = co_await rig->hub->lock_jobs();
      auto found = locked.jobs().find(rig->id);
      co_return found != locked.jobs().end() && !found->second.is_finished();
    }(this));
  }
  // Lets the job run until it sleeps on the clock or ends; answers whether it still runs.
  bool settle() {
    // Needs a job that either ends or sleeps on this clock; a job waiting for anything else would
    // keep the loop going.
    for (;;) {
      const bool running = job_running();
      if (!running) return false;
      if (clock.sleepers() != 0) return true;
      h.runtime.block_on([]() -> asio::awaitable<void> {
        // Posting to the executor and waiting for it gives work already queued there a turn before
        // the next look.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }());
    }
  }
  // Moves the clock a second at a time until the job ends or `limit` has passed, noting each
  // change of the device's latest phase with the seconds since the first call.
  void run_for(runtime::Clock::duration limit) {
    // Set by the first call only, so the seconds noted by later calls continue on the same scale.
    if (!began) began = clock.now();
    const auto until = clock.now() + limit;
    for (;;) {
      // Settling comes before noting, so the phase recorded is the one the job reached at this
      // instant. Advancing first would put a change one second late.
      const bool running = settle();
      note_phase();
      // Tested after noting, so the instant of the limit is included: a limit of 10 s looks at
      // seconds 0 to 10, eleven times.
      if (!running || clock.now() >= until) return;
      clock.advance(1s);
    }
  }
  void note_phase() {
    auto latest = hub->latest_progress(id);
    if (!latest) return;
    // Only the phase is compared, so progress that differs in bytes or reason adds no entry.
    // Phases passed through between two looks aren't seen either.
    if (!transitions.empty() && transitions.back().first == latest->phase) return;
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *began).count();
    transitions.emplace_back(latest->phase, at);
  }
  api::OfflineUpdateProgress final_progress() {
    // Falls back to a default progress if nothing was published, so that the caller's comparison
    // can run without reading an empty optional.
    return hub->latest_progress(id).value_or(api::OfflineUpdateProgress{});
  }

  scrivanta::ipc_server::testing::RouterHarness h;
  runtime::ManualClock clock;
  std::shared_ptr<dd::DeviceManager> manager = [this] {
    dd::ManagerOptions options;
    options.executor = h.runtime.executor();
    return dd::DeviceManager::create(std::move(options));
  }();
  scrivanta::testing::TempDir tmp;
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<uo::OfflineUpdater> updater;
  HubHandle hub;
  subscription::RegistryHandle registry = std::make_shared<subscription::SubscriptionRegistry>();
  std::shared_ptr<firmware::FirmwareUpdateCoordinator> firmware =
      firmware::FirmwareUpdateCoordinator::create(h.runtime.executor());
  std::unique_ptr<runtime::Receiver<lifecycle::StopRequest>> stop_rx;
  std::string id;
  std::optional<runtime::Clock::time_point> began;
  std::vector<std::pair<OfflineUpdatePhase, long>> transitions;
};

TEST(OfflineUpdateStart, RefusesWhatItCannotUpdate) {
  JobRig rig;
  EXPECT_EQ(rig.answer("device.offlineUpdate.start", "{}"),
            "-32602 device.offlineUpdate.start params: missing field `device_id`");
  EXPECT_EQ(rig.answer("device.offlineUpdate.start", R"({"device_id":""})"),
            "-32602 device.offlineUpdate.start: device_id must not be empty");
  // Parameters may also be given by position: the first element of the array is taken as the
  // device id.
  EXPECT_EQ(rig.answer("device.offlineUpdate.start", R"(["abc"])"), "-32602 no such device: abc");
  // These two families are registered and known, so the refusal is about the family and names the
  // device id.
  for (dd::DeviceFamily family : {dd::DeviceFamily::ostrel, dd::DeviceFamily::korrin}) {
    rig.attach(std::string("F") + std::string(protocol::name_of(family)), family);
    EXPECT_EQ(rig.start(), "-32602 device.offlineUpdate.start: " + rig.id + " isn't a Sarnetor or Wendal");
  }
}

TEST(OfflineUpdateStart, OneJobPerDeviceAndNoneOnceThePreparationWasAccepted) {
  JobRig rig;
  auto fake = rig.attach("S1");
  // The device never leaves its confirmation, which keeps the job alive and asleep on the clock
  // for the second start and the lifecycle request.
  fake->offline_status_script.set_default(steps::value(device_status(dd::OfflineState::AwaitingConfirm)));
  EXPECT_EQ(rig.start(), R"({"started":true})");
  ASSERT_TRUE(rig.settle());
  // A second start isn't an error; it answers started false and leaves the first job alone.
  EXPECT_EQ(rig.start(), R"({"started":false})");
  EXPECT_TRUE(rig.job_running());

  // The preparation refuses while the job runs and leaves the hub accepting.
  json::Value refused = rig.h.result("system.prepareForLifecycle", R"({"operation":"restart"})");
  EXPECT_TRUE(rig.hub->is_accepting()) << json::to_text(refused);

  // Long enough for the job to give up by itself: a device that stays on its confirmation fails
  // after 1950 s, as the roads below spell out.
  rig.run_for(2000s);
  EXPECT_FALSE(rig.job_running());
  // A start after the job ended replaces its entry.
  fake->offline_status_script.set_default(steps::value(device_status(dd::OfflineState::Idle)));
  // A device that takes only the update file ends the job straight away, so the second job is over
  // well within the 10 s.
  auto kinds = device_status(dd::OfflineState::Idle);
  kinds.accepted_kinds = {dd::TransferKind::UpdateFile};
  fake->offline_status_script.set_default(steps::value(kinds));
  EXPECT_EQ(rig.start(), R"({"started":true})");
  rig.run_for(10s);
  EXPECT_FALSE(rig.job_running());

  // Nothing runs: the preparation is accepted and closes the hub.
  json::Value accepted = rig.h.result("system.prepareForLifecycle", R"({"operation":"restart"})");
  EXPECT_FALSE(rig.hub->is_accepting()) << json::to_text(accepted);
  // Once closed, the hub refuses the start with an error instead of answering started false, so a
  // caller can tell a restart from a job already running.
  EXPECT_EQ(rig.start(),
            "-32603 device.offlineUpdate.start: Plexo is restarting; start the update again once it's back");
}

using P = OfflineUpdatePhase;
using S = dd::OfflineState;
using R = dd::DeviceReason;

// One course of a job: what the device reports and everything that must be visible afterwards. The
// phases are checked with their second, so a bound that moves by one second fails the test.
struct Road {
  const char* what;
  std::vector<dd::OfflineStatus> statuses;  // in turn; the last one repeats
  std::vector<std::pair<P, long>> transitions;
  // The reason in the last progress. It isn't limited to failures: a device that stays ready after
  // a decline carries one too.
  std::optional<api::OfflineUpdateError> reason;
  // What must reach telemetry as an anomaly. Ordinary endings, such as the user declining, must
  // report none.
  std::vector<std::string> anomalies;
  std::string outcome;  // of the log line and the usage report
};

// The job reads a waiting device once a second, so n copies place the next status at second n:
// three confirmations and then a failure give a failure at second 3.
std::vector<dd::OfflineStatus> repeat(dd::OfflineStatus status, std::size_t times) {
  return std::vector<dd::OfflineStatus>(times, status);
}
std::vector<dd::OfflineStatus> then(std::vector<dd::OfflineStatus> first, dd::OfflineStatus last) {
  first.push_back(std::move(last));
  return first;
}

TEST(OfflineUpdateJob, Roads) {
  // The device accepts the update file but not the archives bundle, so the job must fail at second
  // 0 without sending.
  auto only_index = device_status(S::Idle);
  only_index.accepted_kinds = {dd::TransferKind::UpdateFile};
  std::vector<dd::OfflineStatus> bouncing;
  // Twenty pairs outlast the sixteen turns allowed, so the bound is reached before the script runs
  // out. Each pair takes two turns and one second, hence the failure at second 8.
  for (int i = 0; i < 20; ++i) {
    bouncing.push_back(device_status(S::Verifying));
    bouncing.push_back(device_status(S::AwaitingConfirm));
  }
  // The times follow from two bounds. The confirmation window ends at 150 s, and without a staging
  // report the job gives up 1800 s later, at 1950. If staging is first reported at second 11, the
  // 1800 s count from there and the job gives up at 1811.
  const std::vector<Road> roads = {
      {"a device that takes only the index is sent nothing",
       {only_index},
       {{P::failed, 0}},
       api::OfflineUpdateError::NetworkUpdateRequired,
       {},
       "failed"},
      {"a confirmation shown past its window, then past the staging bound",
       {device_status(S::AwaitingConfirm)},
       {{P::awaiting_confirmation, 0}, {P::waiting_for_device, 150}, {P::failed, 1950}},
       api::OfflineUpdateError::HostInternal,
       {"host_internal: the device stayed on its confirmation past the staging bound"},
       "failed"},
      {"staging moves the bound to 1800 s after it was first reported",
       then(repeat(device_status(S::AwaitingConfirm), 11), device_status(S::AwaitingConfirm, R::Staging)),
       {{P::awaiting_confirmation, 0}, {P::staging, 11}, {P::failed, 1811}},
       api::OfflineUpdateError::HostInternal,
       {"host_internal: the device stayed on its confirmation past the staging bound"},
       "failed"},
      {"the user declines on the device",
       then(repeat(device_status(S::AwaitingConfirm), 3), device_status(S::Failed, R::UserDeclined)),
       {{P::awaiting_confirmation, 0}, {P::failed, 3}},
       api::OfflineUpdateError::UserDeclined,
       {},
       "failed"},
      {"a failure without a reason",
       then(repeat(device_status(S::AwaitingConfirm), 2), device_status(S::Failed)),
       {{P::awaiting_confirmation, 0}, {P::failed, 2}},
       api::OfflineUpdateError::HostInternal,
       {"host_internal: device failed without a reason"},
       "failed"},
      {"sixteen turns without settling",
       bouncing,
       {{P::awaiting_confirmation, 0}, {P::failed, 8}},
       api::OfflineUpdateError::HostInternal,
       {"host_internal: offline update state loop didn't settle"},
       "failed"},
      {"nothing newer on offer", {device_status(S::Idle)}, {{P::up_to_date, 0}}, std::nullopt, {}, "up_to_date"},
      {"staged and declined with nothing newer on offer stays ready on the device",
       {device_status(S::Staged, R::UserDeclined)},
       {{P::ready_on_device, 0}},
       api::OfflineUpdateError::UserDeclined,
       {},
       "ready_on_device"},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    scrivanta::testing::LogCapture logs(platform::LogLevel::Info);
    JobRig rig;
    auto fake = rig.attach("S1");
    // Every status but the last is used once, and the last becomes the default that repeats. A
    // road therefore needs at least one status; with exactly one, nothing is pushed.
    for (std::size_t i = 0; i + 1 < road.statuses.size(); ++i)
      fake->offline_status_script.push(steps::value(road.statuses[i]));
    fake->offline_status_script.set_default(steps::value(road.statuses.back()));

    ASSERT_EQ(rig.start(), R"({"started":true})");
    // More than twice the longest road of 1950 s; the loop stops early once the job has ended.
    rig.run_for(4000s);
    ASSERT_FALSE(rig.job_running());
    EXPECT_EQ(rig.transitions, road.transitions);
    EXPECT_EQ(rig.final_progress().reason, road.reason);
    EXPECT_EQ(rig.telemetry->reported(), road.anomalies);

    const auto finished = logs.with_message("offline update finished");
    // Exactly one closing line and one usage report per job, whichever way it ends, and both must
    // agree on the outcome.
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].field("outcome"), road.outcome);
    EXPECT_EQ(finished[0].field("bytes"), "0");
    const auto recorded = rig.telemetry->recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].first, "drafting_offline_update");
    EXPECT_EQ(recorded[0].second.at("outcome"), road.outcome);
    EXPECT_EQ(recorded[0].second.at("family"), "sarnetor");
    const bool failed = road.outcome == "failed";
    // The usage report carries a reason only for a failed job. The road that ends as
    // ready_on_device has UserDeclined in its progress but reports an empty reason. Every failed
    // road must have a reason, since it is read here.
    EXPECT_EQ(recorded[0].second.at("reason"), failed ? reason_text(static_cast<std::uint8_t>(*road.reason)) : "");
    EXPECT_EQ(recorded[0].second.at("from"), "2.0.0");
  }
}

TEST(OfflineUpdateJob, WithoutAnUpdaterTheJobEndsAsNotConfigured) {
  JobRig rig(false);
  // No status is scripted: the missing updater decides the ending, not the device.
  rig.attach("S1");
  ASSERT_EQ(rig.start(), R"({"started":true})");
  rig.run_for(10s);
  EXPECT_EQ(rig.final_progress().phase, P::failed);
  EXPECT_EQ(rig.final_progress().reason, api::OfflineUpdateError::NotConfigured);
  ASSERT_EQ(rig.telemetry->recorded().size(), 1u);
  EXPECT_EQ(rig.telemetry->recorded()[0].second.at("reason"), "not_configured");
}

TEST(OfflineUpdateJob, KeepsTheComputerAwakeUntilItIsStopped) {
  scrivanta::testing::TempHome home;
  scrivanta::testing::LaunchToolStubs stubs;
  stubs.add("systemd-inhibit");
  // The stub folder comes first on the path so that the stub is found ahead of a real
  // systemd-inhibit. This is set before the inhibitor is created and the job starts.
  home.set_env("PATH", stubs.folder().string() + ":/usr/bin:/bin");
  JobRig rig(true, platform::SleepInhibitor::create());
  auto fake = rig.attach("S1");
  fake->offline_status_script.set_default(steps::value(device_status(S::AwaitingConfirm)));
  // The device's answer to the cancel request, which lets the cancel below succeed.
  fake->offline_cancel_script.set_default(steps::value(device_status(S::Idle, R::Cancelled)));
  ASSERT_EQ(rig.start(), R"({"started":true})");
  ASSERT_TRUE(rig.settle());
  // The tool records its call once it has started, while the job runs.
  std::vector<scrivanta::testing::LaunchToolCall> calls;
  // The stub is a real process, so the manual clock has no say over it and the test has to poll.
  // It waits for the arguments as well, because they are examined next.
  ASSERT_TRUE(scrivanta::testing::eventually([&] {
    calls = stubs.calls();
    return !calls.empty() && !calls[0].args.empty();
  }));
  EXPECT_EQ(calls[0].tool, "systemd-inhibit");
  const auto& args = calls[0].args;
  EXPECT_NE(std::find(args.begin(), args.end(), "--why=Sending an update to your rezirivuza"), args.end())
      << ::testing::PrintToString(args);

  EXPECT_EQ(rig.answer("device.offlineUpdate.cancel", R"({"device_id":")" + rig.id + R"("})"),
            R"({"cancelled":true,"reason":null})");
  EXPECT_FALSE(rig.job_running());
  // An aborted job publishes nothing itself: the cancelled progress is the cancel's.
  EXPECT_EQ(rig.final_progress().phase, P::cancelled);
  // The job was stopped before its normal end, so no usage report is written for it.
  EXPECT_TRUE(rig.telemetry->recorded().empty());
}

TEST(OfflineUpdateReporter, LogsChangesOnlyAndPublishesEveryStep) {
  scrivanta::testing::LogCapture logs(platform::LogLevel::Info);
  JobRig rig;
  OfflineUpdateReporter reporter(rig.hub);
  api::OfflineUpdateProgress step;
  step.device_id = "d1";
  step.phase = P::sending;
  step.bytes_done = 10;
  reporter.report_step(step);
  // New byte counts and a new device state alone don't produce a log line, although the step is
  // still published.
  step.bytes_done = 20;
  step.device_state = api::OfflineDeviceState::receiving;
  reporter.report_step(step);
  // The changed reason is what triggers the second line. That line shows the device state as it is
  // now, so Receiving first appears there and not at the step that set it.
  step.reason = api::OfflineUpdateError::Busy;
  reporter.report_step(step);
  const auto lines = logs.with_message("offline update step");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field("phase"), "Sending");
  EXPECT_EQ(lines[0].field("device_state"), "None");
  EXPECT_EQ(lines[0].field("reason"), "None");
  EXPECT_EQ(lines[1].field("device_state"), "Some(Receiving)");
  EXPECT_EQ(lines[1].field("reason"), "Some(Busy)");
  // The hub holds the third step in full, including the byte count that was never a cause for
  // logging.
  EXPECT_EQ(rig.hub->latest_progress("d1"), step);
}

TEST(OfflineUpdateReporter, TheFinalReport) {
  struct Case {
    std::uint8_t family;
    std::uint8_t outcome;
    std::map<std::string, std::string> props;
  };
  // The outcome byte holds either one of the named endings or the number of a failure reason. So
  // 22 is reported as failed with the reason cancelled, while kOutcomeCancelled is reported as
  // cancelled with no reason. The target version is left unset and must show up as an empty
  // string, not go missing.
  const std::vector<Case> cases = {
      {3,
       22,
       {{"bytes", "7"},
        {"duration_s", "9"},
        {"family", "dorvik"},
        {"from", "1.0"},
        {"outcome", "failed"},
        {"reason", "cancelled"},
        {"to", ""}}},
      {5,
       kOutcomeCancelled,
       {{"bytes", "7"},
        {"duration_s", "9"},
        {"family", "wendal"},
        {"from", "1.0"},
        {"outcome", "cancelled"},
        {"reason", ""},
        {"to", ""}}},
      {4,
       kOutcomeDone,
       {{"bytes", "7"},
        {"duration_s", "9"},
        {"family", "sarnetor"},
        {"from", "1.0"},
        {"outcome", "done"},
        {"reason", ""},
        {"to", ""}}},
  };
  for (const auto& c : cases) {
    JobRig rig;
    OfflineUpdateReporter reporter(rig.hub);
    OfflineUpdateOutcome outcome;
    outcome.from_version = "1.0";
    outcome.bytes = 7;
    outcome.duration_s = 9;
    outcome.family = c.family;
    outcome.outcome = c.outcome;
    reporter.report_finished(outcome);
    const auto recorded = rig.telemetry->recorded();
    ASSERT_EQ(recorded.size(), 1u);
    // The whole map is compared, so an extra property fails the test just as a missing one does.
    EXPECT_EQ(recorded[0].second, c.props);
  }
  // Without telemetry nothing happens.
  JobRig bare;
  // This hub has neither updater nor telemetry. The two calls below have no expectation of their
  // own: they pass by returning normally.
  auto quiet = OfflineUpdateHub::create(bare.manager, nullptr);
  OfflineUpdateReporter(quiet).report_finished(OfflineUpdateOutcome{});
  OfflineUpdateReporter(quiet).anomaly(uo::OfflineUpdateError::HostInternal, "x");
}

TEST(OfflineUpdateTelemetry, ReportsFollowConsentAndAreRedacted) {
  std::vector<platform::telemetry::UsageEvent> usage;
  class Sink final : public platform::telemetry::UsageTelemetrySink {
   public:
    // Keeps a pointer to the test's vector, because record() is const and must still be able to
    // append. The vector has to outlive the recorder.
    explicit Sink(std::vector<platform::telemetry::UsageEvent>* out) : out_(out) {}
    void record(const platform::telemetry::UsageEvent& event) const override { out_->push_back(event); }

   private:
    std::vector<platform::telemetry::UsageEvent>* out_;
  };
  bool consent = false;
  // Consent is captured by reference and asked again for each event, so flipping the flag takes
  // effect on the recorder that already exists.
  auto recorder = platform::UsageTelemetry::create(
      [&consent](std::string_view, const platform::UsageProperties&) { return consent; },
      std::make_shared<Sink>(&usage));
  std::vector<platform::CrashEvent> crashes;
  ServiceOfflineTelemetry telemetry(recorder, [&crashes](platform::CrashEvent e) { crashes.push_back(std::move(e)); });

  telemetry.usage_event("drafting_offline_update", {{"outcome", "done"}});
  EXPECT_TRUE(usage.empty());
  consent = true;
  telemetry.usage_event("drafting_offline_update", {{"outcome", "done"}});
  // One event, not two: what was recorded without consent was dropped and isn't delivered later.
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].event, "drafting_offline_update");

  telemetry.report("host_internal", "index bundle: GET https://h/x?token=abc failed");
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0].level, "warning");
  ASSERT_TRUE(crashes[0].message);
  // A search from position 0 that answers 0 means the message starts with this text. The address
  // must survive up to the token's name, so the report stays useful.
  EXPECT_EQ(
      crashes[0].message->rfind("drafting offline update: host_internal: index bundle: GET https://h/x?token=", 0), 0u)
      << *crashes[0].message;
  // The token's value must not appear anywhere in the message, neither after its name nor repeated
  // further on.
  EXPECT_EQ(crashes[0].message->find("abc"), std::string::npos) << *crashes[0].message;
}

TEST(OfflineDeviceLinkOps, FilesAndPresence) {
  JobRig rig;
  auto fake = rig.attach("S1");
  auto resolved = rig.h.runtime.block_on(resolve_device_link(rig.hub, rig.id));
  ASSERT_TRUE(resolved && *resolved);
  std::shared_ptr<OfflineDeviceLink> link = **resolved;
  // Always asks for ten bytes from offset 0 as job 1, so the outcomes below differ only by the
  // path.
  auto send = [&](std::string path) {
    return *rig.h.runtime.block_on(link->send_file(1, path, 0, 10, [](std::uint64_t) {}));
  };
  // A missing file fails before any session is asked: the fake would answer unsupported.
  auto missing = send((rig.tmp.path() / "none.bin").string());
  ASSERT_FALSE(missing);
  ASSERT_TRUE(std::holds_alternative<DeviceLinkError::Wire>(missing.error().value));
  EXPECT_NE(std::get<DeviceLinkError::Wire>(missing.error().value).text.find("No such file"), std::string::npos);
  // The length is given explicitly; without it the string would end at the NUL and hold just "a".
  auto nul = send(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), (DeviceLinkError{DeviceLinkError::Wire{"file name contained an unexpected NUL byte"}}));
  // An existing file reaches the device, which lacks the operation.
  const auto file = rig.tmp.path() / "update.bin";
  // The temporary stream is closed at the end of this statement, so all ten bytes are in the file
  // before it is sent.
  std::ofstream(file) << "0123456789";
  auto unsupported = send(file.string());
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(std::holds_alternative<DeviceLinkError::Unsupported>(unsupported.error().value));

  // The same session is the same link; a new session after the device left is a new one.
  const auto first = *rig.h.runtime.block_on(link->presence());
  EXPECT_TRUE(first.present);
  EXPECT_EQ(*rig.h.runtime.block_on(link->presence()), first);
  fake->set_alive(false);
  EXPECT_FALSE(rig.h.runtime.block_on(link->presence())->present);
  EXPECT_FALSE(*rig.h.runtime.block_on(link->is_connected()));
  // The dead session is taken off the manager before the same serial is attached again, so the
  // return counts as a new session.
  rig.h.runtime.block_on(rig.manager->detach_session(fake->wire_id()));
  rig.attach("S1");
  // The link object is still the one resolved at the start. It finds the new session by itself,
  // and only the link value tells that the device was away in between.
  const auto back = *rig.h.runtime.block_on(link->presence());
  EXPECT_TRUE(back.present);
  EXPECT_NE(back.link, first.link);
}

TEST(OfflineDeviceLinkOps, StatusesReadTheWayTheStepsTakeThem) {
  auto s = device_status(S::Staged, R::UserDeclined);
  s.job = 9;
  s.job_kind = dd::TransferKind::ArchivesBundle;
  s.received = 5;
  s.expected = 8;
  s.target_version = "3.0";
  s.install_outcome = dd::InstallOutcome::RolledBack;
  s.install_version = "2.5";
  // Translates the driver's status into the flat form the updater's steps read. Each field gets a
  // distinct value where it can, so a mix-up such as received with expected (5 and 8) would show.
  const uo::OfflineStatus u = updater_status(s);
  EXPECT_EQ(u.running_version, "2.0.0");
  EXPECT_EQ(u.target_version, "3.0");
  EXPECT_EQ(u.job_id, 9u);
  EXPECT_EQ(u.job_kind, 1);
  EXPECT_EQ(u.received, 5u);
  EXPECT_EQ(u.job_size, 8u);
  EXPECT_EQ(u.record_kind, 2);
  EXPECT_EQ(u.record_version, "2.5");
  EXPECT_EQ(u.device_state, 5);
  EXPECT_EQ(uo::reason_of(u), uo::OfflineUpdateError::UserDeclined);
  const uo::OfflineStatus none = updater_status(device_status(S::Idle));
  EXPECT_EQ(none.reason, uo::kNoReason);
  // Missing optional values become marker numbers: 3 stands for no install record here and for no
  // job kind below, against 2 for a rollback and 1 for an archives bundle above.
  EXPECT_EQ(none.record_kind, 3);
  EXPECT_EQ(none.job_kind, 3);
}

// The link over the real drafting driver and the simulated device on a channel link: the
// updater's begin, chunks and commit carry a file larger than the reader's buffer to the device
// whole, and a begin while a cancel holds its mark sends nothing.
TEST(OfflineDeviceLinkOverTheDriver, ABundleReachesTheSimulatedDeviceWhole) {
  JobRig rig;
  scrivanta::testing::SimDrafting device;
  auto [near_end, far_end] = scrivanta::testing::SimKeyboardChannel::start(rig.h.runtime.executor(), device.handler());
  auto actor = korrin::host::start_actor(rig.h.runtime.executor(), std::move(near_end), {});
  auto session = drafting_driver::new_drafting_session(drafting_driver::DraftingSessionOptions{
      "wendal:usb:39b6:0021:W-1", dd::DeviceFamily::wendal, actor, "W-1", nullptr, dd::Transport::Usb});
  // The one is widened before shifting, because shifting a 32-bit value by 41 would be undefined.
  session->set_capability_bits(std::uint64_t{1} << 41);
  auto snapshot = rig.h.runtime.block_on(rig.manager->register_session(session));
  ASSERT_TRUE(snapshot);
  auto resolved = rig.h.runtime.block_on(resolve_device_link(rig.hub, snapshot->device_id));
  ASSERT_TRUE(resolved && *resolved);
  std::shared_ptr<OfflineDeviceLink> link = **resolved;

  std::string data(100000, '\0');
  // The pattern starts 0, 138, 25 and repeats only every 251 bytes, so a chunk that is lost,
  // repeated or out of place changes the result unless the shift is a multiple of 251.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
  const auto file = rig.tmp.path() / "bundle.tar";
  std::ofstream(file, std::ios::binary) << data;
  const auto digest = uo::sha256_digest(std::string_view(data));

  {
    // A cancel holds its mark: the begin is refused before anything reaches the device.
    Claim mark = ClaimTable::take(rig.hub->cancel_marks, snapshot->device_id);
    auto refused = *rig.h.runtime.block_on(link->begin(1, digest, data.size(), "host"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (DeviceLinkError{DeviceLinkError::Wire{"a cancel is in progress"}}));
    EXPECT_TRUE(device.received_on(93).empty());
  }
  auto begun = *rig.h.runtime.block_on(link->begin(1, digest, data.size(), "host"));
  ASSERT_TRUE(begun) << begun.error().display();
  EXPECT_EQ(uo::state_of(*begun), uo::DeviceState::Receiving);
  // The device assigns the job id in its answer to begin; the chunks and the commit must name the
  // same one.
  const std::uint32_t job = begun->job_id;

  OfflineUpdateReporter sink(rig.hub);
  uo::ProgressRecord record;
  record.device_id = snapshot->device_id;
  record.phase = uo::Phase::Sending;
  // Progress goes through the reporter into the hub, which is why the byte count can be read back
  // from the hub's latest progress below.
  uo::ProgressReporter progress(sink, record, data.size(), rig.clock, 0s, std::make_shared<uo::AckCounter>());
  auto sent = *rig.h.runtime.block_on(link->send_chunks(job, file, 0, data.size(), progress));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_FALSE(*sent);  // the device holds every byte
  const auto image = device.state().offline.image;
  // Compares the whole content and not just the length, so chunks written in the wrong order would
  // be caught.
  EXPECT_EQ(std::string(image.begin(), image.end()), data);
  EXPECT_EQ(rig.hub->latest_progress(snapshot->device_id)->bytes_done, data.size());

  auto committed = *rig.h.runtime.block_on(link->commit(job));
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(uo::state_of(*committed), uo::DeviceState::Verifying);
  EXPECT_EQ(link->last_accepted_kinds().size(), 0u);  // only status() notes them
  auto status = *rig.h.runtime.block_on(link->status());
  ASSERT_TRUE(status);
  EXPECT_EQ(link->last_accepted_kinds(),
            (std::vector<dd::TransferKind>{dd::TransferKind::UpdateFile, dd::TransferKind::ArchivesBundle}));
}

}  // namespace
}  // namespace scrivanta::ipc_server::offline_update::test
