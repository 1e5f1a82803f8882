// device.offlineUpdate.check through the real dispatcher, over fake drafting devices and a
// scripted release server: the answers before the server is asked, the offer's members, the
// failure-to-reason table with what the server gate keeps, and the 60 s deadline on a manual
// clock.

#include <gtest/gtest.h>

#include <future>

#include "scrivanta/ipc_server/offline_update/hub.hpp"
#include "scrivanta/ipc_server/offline_update/offline_update_methods.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::offline_update::test {
namespace {

namespace steps = scrivanta::testing::steps;
namespace uo = update_orchestrator::drafting_offline;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using namespace std::chrono_literals;

// A release server whose answer the test picks in advance. It keeps a record of every offer
// request, so a test can prove that the server was asked exactly once, or not at all.
class ScriptedServer final : public uo::ReleaseServer {
 public:
  asio::awaitable<std::expected<uo::Offer, uo::TeswickError>> offer(uo::UpdateIdentity identity,
                                                                    uo::Attestor&) override {
    // Noted before the hang and before the answer, so a request that never completes still counts
    // as asked. A full identity reads like U1/M1/2.0.0/trixie/arm64, which shows a missing or
    // swapped field at once.
    asked.push_back(identity.udid + "/" + identity.model + "/" + identity.firmware_version + "/" +
                    identity.distribution + "/" + identity.arch);
    // The sleep is on the test's own clock and lasts 24 h, far past the 60 s deadline, so within
    // the test only the deadline can end the call.
    if (hang) co_await hang->sleep_until(hang->now() + 24h);
    co_return answer;
  }
  asio::awaitable<std::expected<uo::ArchivesGrant, uo::TeswickError>> archives(uo::UpdateIdentity, std::string,
                                                                               std::vector<uo::WantedFile>,
                                                                               uo::Attestor&) override {
    co_return std::unexpected(uo::TeswickError::unavailable("not here"));
  }
  std::expected<uo::Offer, uo::TeswickError> answer = uo::Offer{};
  // Not owned. Null means the offer is answered at once; otherwise the clock must outlive the
  // pending request.
  runtime::Clock* hang = nullptr;
  std::vector<std::string> asked;
};

// A status with every identity field filled in. The cases below blank one field at a time, so the
// blanked field is what keeps the server from being asked.
dd::OfflineStatus identified() {
  dd::OfflineStatus s;
  s.accepted_kinds = {dd::TransferKind::UpdateFile, dd::TransferKind::ArchivesBundle};
  s.udid = "U1";
  s.model = "M1";
  s.firmware_version = "2.0.0";
  s.distribution = "trixie";
  s.arch = "arm64";
  return s;
}

// One device, one scripted server and one hub behind a real router. Members are built in
// declaration order and use each other: the manager needs the harness's executor, the updater
// needs the server, the folder and the clock, and the hub needs manager and updater. Reordering
// them would hand out things not yet constructed.
class CheckRig {
 public:
  CheckRig() {
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::FirmwareUpdate});
    dispatcher::register_offline_update(*h.router, {hub});
  }
  // Registers a fake session and remembers its device id for check(). The fake is returned so that
  // the test can script its status answers afterwards.
  std::shared_ptr<FakeSession> attach(FakeSessionConfig config) {
    config.capabilities = {1};
    config.capability_names = {"offline-update"};
    auto fake = FakeSession::create(config);
    dd::DeviceInfo info;
    info.serial = config.serial;
    fake->snapshot_script.set_default(steps::value(info));
    auto snapshot = h.runtime.block_on(manager->register_session(fake));
    // A failed registration leaves a visible placeholder, so the test fails on a refused id in the
    // answer and not on reading an empty result.
    id = snapshot ? snapshot->device_id : "<not registered>";
    return fake;
  }
  // Folds both kinds of answer into one string: an error becomes its code and message, such as
  // "-32602 no such device: abc", and a result becomes its JSON text. Expected results are
  // compared as text, so their members must stand in the order the serializer writes them.
  std::string check() {
    json::Value got = h.result("device.offlineUpdate.check", R"({"device_id":")" + id + R"("})");
    if (got.is_object() && got.as_object()->contains("code")) {
      return std::to_string(*got["code"].as_i64()) + " " + *got["message"].as_string();
    }
    return json::to_text(got);
  }

  scrivanta::ipc_server::testing::RouterHarness h;
  runtime::ManualClock clock;
  std::shared_ptr<dd::DeviceManager> manager = [this] {
    dd::ManagerOptions options;
    options.executor = h.runtime.executor();
    return dd::DeviceManager::create(std::move(options));
  }();
  scrivanta::testing::TempDir tmp;
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::shared_ptr<uo::OfflineUpdater> updater =
      uo::OfflineUpdater::create(server, nullptr, tmp.path(), "host", {.clock = &clock});
  HubHandle hub = OfflineUpdateHub::create(manager, updater);
  std::string id;
};

// The answer when there is nothing to offer and a reason why: every other member is null and
// upgrade_available is false. The reason is pasted in unescaped, so it must be a plain word.
std::string no_offer(std::string_view reason) {
  return R"({"download_bytes":null,"from_version":null,"mandatory":null,"reason":")" + std::string(reason) +
         R"(","to_version":null,"upgrade_available":false})";
}

TEST(OfflineUpdateCheck, AnswersBeforeTheServerIsAsked) {
  struct Case {
    const char* what;
    std::function<void(FakeSession&)> device;
    std::string answer;
  };
  // Each case must be settled from the device alone. The case that scripts nothing relies on the
  // fake answering an unscripted status as unsupported, which turns into network_update_required.
  const std::vector<Case> cases = {
      {"no udid and policy_disabled",
       [](FakeSession& f) {
         auto s = identified();
         s.udid.clear();
         s.reason = dd::DeviceReason::PolicyDisabled;
         f.offline_status_script.push(steps::value(s));
       },
       no_offer("policy_disabled")},
      {"no arch and busy_network_update",
       [](FakeSession& f) {
         auto s = identified();
         s.arch.clear();
         // This reason isn't passed on by its own name: with the arch missing the answer is
         // not_authorized, while policy_disabled and locked come through unchanged.
         s.reason = dd::DeviceReason::BusyNetworkUpdate;
         f.offline_status_script.push(steps::value(s));
       },
       no_offer("not_authorized")},
      {"no model and locked",
       [](FakeSession& f) {
         auto s = identified();
         s.model.clear();
         s.reason = dd::DeviceReason::Locked;
         f.offline_status_script.push(steps::value(s));
       },
       no_offer("locked")},
      {"the device lacks the operation", [](FakeSession&) {}, no_offer("network_update_required")},
      {"the link died", [](FakeSession& f) { f.set_alive(false); }, no_offer("device_disconnected")},
      {"the request failed on the wire",
       [](FakeSession& f) {
         // The session is still alive here, yet a request that fails on the wire gets the same
         // reason as a dead link.
         f.offline_status_script.push(steps::error<dd::OfflineStatus>(dd::device_error("request timed out")));
       },
       no_offer("device_disconnected")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig for each case, so that requests and verdicts of an earlier case can't satisfy or
    // spoil the checks below.
    CheckRig rig;
    auto fake = rig.attach(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "W1", "S1"));
    c.device(*fake);
    EXPECT_EQ(rig.check(), c.answer);
    EXPECT_TRUE(rig.server->asked.empty());
    EXPECT_FALSE(rig.updater->server_verdict(rig.id));
  }
}

TEST(OfflineUpdateCheck, AKeyboardOverUsbHasNoDraftingSurfaceAndAnUnknownIdIsRefused) {
  CheckRig rig;
  // A keyboard gets a normal answer with a reason, whereas an unknown or empty id is an error.
  rig.attach(FakeSessionConfig::keyboard("K1", "KS1"));
  EXPECT_EQ(rig.check(), no_offer("network_update_required"));
  rig.id = "abc";
  EXPECT_EQ(rig.check(), "-32602 no such device: abc");
  EXPECT_EQ(rig.h.result("device.offlineUpdate.check", R"({"device_id":""})")["message"],
            json::Value("device.offlineUpdate.check: device_id must not be empty"));
}

TEST(OfflineUpdateCheck, AnOfferIsAnsweredAndRecordedAsTheServersAnswer) {
  struct Case {
    const char* what;
    uo::Offer offer;
    std::string answer;
  };
  uo::Offer big;
  big.upgrade_available = true;
  big.mandatory = true;
  big.firmware_version_next = "3.0.0";
  // 5000000000 is more than the 4294967295 that 32 bits can hold, so download_bytes is expected to
  // stop at that maximum and not wrap around.
  big.index = uo::FileRef{"https://x/i", 5000000000ull, std::string(64, 'a'), std::nullopt};
  uo::Offer no_index = big;
  // Without an index there is nothing to download: the answer says upgrade_available false
  // although the offer says true, but it still names 3.0.0 as to_version.
  no_index.index.reset();
  no_index.mandatory = false;
  uo::Offer none;
  const std::vector<Case> cases = {
      {"a large release", big,
       R"({"download_bytes":4294967295,"from_version":"2.0.0","mandatory":true,"reason":null,)"
       R"("to_version":"3.0.0","upgrade_available":true})"},
      {"an offer without its index", no_index,
       R"({"download_bytes":null,"from_version":"2.0.0","mandatory":false,"reason":null,)"
       R"("to_version":"3.0.0","upgrade_available":false})"},
      {"nothing newer", none,
       R"({"download_bytes":null,"from_version":"2.0.0","mandatory":null,"reason":null,)"
       R"("to_version":null,"upgrade_available":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CheckRig rig;
    auto fake = rig.attach(FakeSessionConfig::drafting(dd::DeviceFamily::wendal, "W1", "S1"));
    fake->offline_status_script.push(steps::value(identified()));
    rig.server->answer = c.offer;
    EXPECT_EQ(rig.check(), c.answer);
    EXPECT_EQ(rig.server->asked, std::vector<std::string>{"U1/M1/2.0.0/trixie/arm64"});
    auto verdict = rig.updater->server_verdict(rig.id);
    ASSERT_TRUE(verdict);
    // A verdict without a reason records that the server answered properly, even when it had
    // nothing newer.
    EXPECT_EQ(verdict->reason, std::nullopt);
  }
}

TEST(OfflineUpdateCheck, ServerFailuresMapToReasonsAndTheGateKeepsOnlyTheServersOwn) {
  using E = uo::TeswickError;
  struct Case {
    E error;
    std::string reason;
    // Whether the gate remembers the failure as the server's own verdict. Failures of the device,
    // the link or the local setup must leave no verdict behind.
    bool kept;
  };
  // The reason named in a refusal counts for the 400 offline_unsupported row and isn't kept. The
  // same refusal without a reason, or a 403 forbidden that names one, becomes server_refused and
  // is kept.
  const std::vector<Case> cases = {
      {E::unknown_family("buster", "m"), "not_configured", false},
      {E::unavailable("connect: refused"), "server_unavailable", true},
      {E::busy(30), "server_busy", true},
      {E::offers_disabled(), "offers_disabled", true},
      {E::refused(400, "offline_unsupported", "network_update_required"), "network_update_required", false},
      {E::refused(400, "offline_unsupported", std::nullopt), "server_refused", true},
      {E::refused(403, "forbidden", "network_update_required"), "server_refused", true},
      {E::attestation_rejected(), "server_refused", true},
      {E::device_refused(uo::OfflineUpdateError::Locked), "locked", false},
      {E::device_refused(std::nullopt), "host_internal", false},
      {E::link_failed(uo::DeviceError{uo::DeviceError::Unsupported{"x"}}), "network_update_required", false},
      {E::link_failed(uo::DeviceError{uo::DeviceError::Wire{"x"}}), "device_disconnected", false},
      {E::link_failed(uo::DeviceError{uo::DeviceError::Disconnected{}}), "device_disconnected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    CheckRig rig;
    auto fake = rig.attach(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "W1", "S1"));
    fake->offline_status_script.push(steps::value(identified()));
    rig.server->answer = std::unexpected(c.error);
    EXPECT_EQ(rig.check(), no_offer(c.reason));
    auto verdict = rig.updater->server_verdict(rig.id);
    EXPECT_EQ(verdict.has_value(), c.kept);
    // The expectation above doesn't stop the test, so the verdict is read only if it exists.
    if (verdict && c.kept) {
      EXPECT_EQ(uo::api_text(*verdict->reason), c.reason);
    }
  }
}

TEST(OfflineUpdateCheck, ASilentServerIsAnsweredAsUnavailableAfterSixtySeconds) {
  CheckRig rig;
  auto fake = rig.attach(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "W1", "S1"));
  fake->offline_status_script.push(steps::value(identified()));
  rig.server->hang = &rig.clock;
  // The check blocks until it is answered, so it runs on its own thread while this one moves the
  // clock.
  auto call = std::async(std::launch::async, [&] { return rig.check(); });
  rig.h.runtime.block_on(rig.clock.wait_for_sleepers(2));  // the deadline and the server
  rig.clock.advance(59s);
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  rig.clock.advance(1s);
  EXPECT_EQ(call.get(), no_offer("server_unavailable"));
  // The deadline is the host's own conclusion, so nothing is kept, unlike an unavailable error
  // that comes from the server call itself.
  EXPECT_FALSE(rig.updater->server_verdict(rig.id));
}

}  // namespace
}  // namespace scrivanta::ipc_server::offline_update::test
