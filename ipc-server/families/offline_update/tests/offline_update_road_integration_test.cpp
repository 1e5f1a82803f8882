// A whole offline update as a client on the service's Unix socket sees it: the release stub over
// loopback HTTPS offers a signed index bundle and grants one archive; the real drafting driver
// talks to the simulated device, which the test moves through verification, its confirmation,
// staging and the install, and which restarts onto a new link running the new version. The
// client asks check, starts the job (a second start is refused while it runs), follows every
// event and reads the status as the job goes and once it is done.

#include <gtest/gtest.h>

#include <thread>

#include "../../../../update-orchestrator/tests/release_script.hpp"
#include "../../../../update-orchestrator/tests/update_stub.hpp"
#include "recording_telemetry.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/ipc_server/offline_update/hub.hpp"
#include "scrivanta/ipc_server/offline_update/offline_update_methods.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/http_downloader.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/teswick_client.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"
#include "scrivanta/update_orchestrator/records.hpp"
#include "subscription_server.hpp"

namespace scrivanta::ipc_server::offline_update::test {
namespace {

namespace fs = std::filesystem;
namespace uo = update_orchestrator::drafting_offline;
namespace update_stub = update_orchestrator::update_stub;
using scrivanta::testing::ChildProcess;
using scrivanta::testing::eventually;
using scrivanta::testing::file_text;
using scrivanta::testing::SimDrafting;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
using namespace std::chrono_literals;

constexpr std::string_view kReleaseStub = "../../../../update-orchestrator/tests/release_stub.py";
// Names the session in plug() and is what unplug() detaches by, so both must use this one
// constant. The second link registers under the same id.
constexpr std::string_view kWireId = "wendal:usb:39b6:0021:W-ROAD";

// Text that isn't valid JSON becomes a default Value, which is not an object. Callers can index
// the result without checking first, and EventReader uses this to notice the end of its stream.
json::Value parse(const std::string& text) { return json::from_text<json::Value>(text).value_or(json::Value()); }

std::string hex_sha256(std::string_view data) { return protocol::hex_lower(uo::sha256_digest(data)); }

// Runs gpg to its end, for at most 120 seconds, and returns the exit code. Batch mode with
// loopback pinentry keeps it from waiting for a prompt, and the environment holds only PATH. Its
// output goes to gpg.out and gpg.err in dir.
int run_gpg(const fs::path& home, std::vector<std::string> args, const fs::path& dir) {
  std::vector<std::string> full = {"--homedir", home.string(),  "--batch", "--pinentry-mode",
                                   "loopback",  "--passphrase", ""};
  // The common options go in front, as gpg wants its options before user ids and file names.
  full.insert(full.end(), args.begin(), args.end());
  ChildProcess gpg("/usr/bin/gpg", full, {"PATH=/usr/bin:/bin"}, dir / "gpg.out", dir / "gpg.err");
  return gpg.wait(std::chrono::seconds(120)).exit_code;
}

// Member order matters here. The server's setup callback fills manager, updater and hub and uses
// tmp, stub, clock and telemetry, so all of these are declared before the server. On destruction
// the server goes first, while what it works with is still alive.
class RoadRig {
 public:
  RoadRig()
      : server([this](dispatcher::MethodRouter& router, runtime::Runtime& rt) {
          // The manager needs the server runtime's executor, which is why it is created inside
          // this callback and not as a member initializer.
          manager = dd::DeviceManager::create(
              {.capacity = 64, .executor = rt.executor(), .clock = nullptr, .wall_clock_ms = {}});
          // One list goes to the client, the downloader and the updater. It holds both names in
          // use: updates.test for the base URL, cdn.updates.test for the file links in the offer
          // and the grant.
          const uo::UpdateHosts hosts{{"updates.test", "cdn.updates.test"}};
          auto client = uo::TeswickClient::create({.service_version = "3.1.4",
                                                   .base_url = stub.https("updates.test", ""),
                                                   .hosts = hosts,
                                                   .ca_file = stub.ca(),
                                                   .resolve = stub.resolve()});
          // EXPECT records a failure but lets setup go on, so the create call below must not
          // dereference a failed result; it passes nullptr instead.
          EXPECT_TRUE(client);
          auto downloader = std::make_shared<uo::HttpDownloader>(
              uo::HttpDownloaderOptions{.hosts = hosts, .ca_file = stub.ca(), .resolve = stub.resolve()});
          // The updater gets the manual clock, so the job's sleeps end only when the test advances
          // it. The pointer refers to a member of the rig.
          updater = uo::OfflineUpdater::create(client ? *client : nullptr, downloader,
                                               tmp.path() / "cache" / "drafting-offline", "desk",
                                               {.clock = &clock, .hosts = hosts});
          hub = OfflineUpdateHub::create(manager, updater, telemetry);
          dispatcher::register_offline_update(router, {hub});
        }) {
    // Version 1.0 set here is what the check later reports as from_version and what telemetry must
    // record as "from", even though the device runs 2.0 by then.
    device.configure([](SimDrafting::State& s) {
      s.offline.firmware_version = "1.0";
      s.offline.udid = "U-ROAD";
      s.offline.model = "wendal-gen1";
      s.offline.distribution = "trixie";
      s.offline.chain = scrivanta::testing::SimBytes{'t', 'e', 's', 't', '-', 'c', 'h', 'a', 'i', 'n'};
      s.offline.signature = scrivanta::testing::SimBytes(64, 7);
    });
  }

  // The device on a new link, as after plugging it in or after its restart.
  void plug() {
    // Every link gets a fresh channel but the same device handler, so the device's state carries
    // over from one link to the next.
    auto [near_end, far_end] =
        scrivanta::testing::SimKeyboardChannel::start(server.runtime().executor(), device.handler());
    // The far end is kept until the rig goes away, also after unplug(). The vector's size
    // therefore counts the links made.
    channels.push_back(std::move(far_end));
    auto actor = korrin::host::start_actor(server.runtime().executor(), std::move(near_end), {});
    auto session = drafting_driver::new_drafting_session(drafting_driver::DraftingSessionOptions{
        std::string(kWireId), dd::DeviceFamily::wendal, actor, "W-ROAD", nullptr, dd::Transport::Usb});
    // Set on the session before it is registered, and stored with the cached names as well, so the
    // bits agree in both places.
    constexpr std::uint64_t kOfflineUpdateBit = std::uint64_t{1} << 41;
    session->set_capability_bits(kOfflineUpdateBit);
    // The firmware names release notes among its abilities.
    session->capability_names_cache().set(
        dd::CachedCapabilityNames{kOfflineUpdateBit, {"offline-update", "offline-update-notes"}});
    auto snapshot = server.runtime().block_on(manager->register_session(session));
    // A failure here returns from plug() only; the test body carries on with device_id as it was.
    ASSERT_TRUE(snapshot);
    // Written again on the second link. The test builds its request parameters once, after the
    // first plug(), and compares all events with the latest value, so the id has to stay the same
    // across the restart.
    device_id = snapshot->device_id;
  }
  void unplug() { (void)server.runtime().block_on(manager->detach_session(std::string(kWireId))); }

  TempDir tmp;
  update_orchestrator::update_stub::Stub stub{std::string(kReleaseStub)};
  runtime::ManualClock clock;
  SimDrafting device;
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<dd::DeviceManager> manager;
  std::shared_ptr<uo::OfflineUpdater> updater;
  HubHandle hub;
  std::vector<std::unique_ptr<scrivanta::testing::SimKeyboardChannel>> channels;
  scrivanta::ipc_server::testing::ServerHarness server;
  std::string device_id;
};

// Collects what a subscribed connection receives until the job's final event.
class EventReader {
 public:
  // The thread reads from the client until the stream ends, so the client must outlive this
  // object, and nothing else may receive on it meanwhile.
  explicit EventReader(scrivanta::ipc_server::testing::UdsClient& client)
      : thread_([this, &client] {
          for (;;) {
            // Received before the lock is taken, so ended() and events() don't wait while the
            // connection is quiet.
            const json::Value message = parse(client.receive());
            std::lock_guard lock(mutex_);
            // Something other than a JSON object means no more events will come. The reader ends
            // without storing it.
            if (!message.is_object()) {
              ended_ = true;
              return;
            }
            // Stored before the phase is looked at and under the same lock, so once ended() is
            // true on a final phase, that event is already in events().
            events_.push_back(message);
            const json::Value phase = message["params"]["phase"];
            if (phase == json::Value("done") || phase == json::Value("failed") || phase == json::Value("cancelled")) {
              ended_ = true;
              return;
            }
          }
        }) {}
  // Blocks until the loop has returned; destroying a thread that is still joinable would terminate
  // the process.
  ~EventReader() { thread_.join(); }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::vector<json::Value> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<json::Value> events_;
  bool ended_ = false;
  // Declared last because the thread starts in the constructor and uses the mutex, the vector and
  // the flag at once.
  std::thread thread_;
};

TEST(OfflineUpdateRoad, FromTheOfferThroughTheInstallAndTheRestartToDone) {
  // Created before the rig, so it outlives the server and catches the job's closing log line.
  scrivanta::testing::LogCapture logs(platform::LogLevel::Info);
  RoadRig rig;
  const fs::path work = rig.tmp.path() / "work";
  fs::create_directories(work);

  // The index bundle: an InRelease clear-signed by a key made for this test.
  const fs::path home = work / "gnupg";
  fs::create_directory(home);
  // gpg complains about a home directory that others can access, so only the owner gets rights.
  fs::permissions(home, fs::perms::owner_all);
  ASSERT_EQ(run_gpg(home, {"--quick-gen-key", "Road Test <road@example.net>", "ed25519", "sign", "never"}, work), 0);
  write_file(work / "Release", "Origin: Scrivanta\nSuite: 2.0\n");
  // No key is named: the home directory holds just the one made above, and gpg signs with it.
  ASSERT_EQ(
      run_gpg(home, {"--output", (work / "InRelease").string(), "--clearsign", (work / "Release").string()}, work), 0);
  ASSERT_TRUE(uo::ustar::write_bundle(work / "index.tar",
                                      {{"scrivanta/dists/2.0/InRelease", file_text(work / "InRelease")},
                                       {"scrivanta/dists/2.0/main/Packages", std::string("Package: pen\n")}}));
  // Read back because the signature differs from run to run. The offer's size and digest must
  // describe exactly the bytes the stub serves.
  const std::string index = file_text(work / "index.tar");
  // 11 + 3000 = 3011 bytes. The grant and the device's plan state this size, and the bytes sent
  // must exceed it.
  const std::string package = "pen driver " + std::string(3000, 'p');
  const auto files_url = [&](const std::string& name) { return rig.stub.https("cdn.updates.test", "/files/" + name); };
  const std::string offer = R"({"upgrade_available":true,"firmware_version_next":"2.0","index":{"url":")" +
                            files_url("index.tar") + R"(","size":)" + std::to_string(index.size()) + R"(,"sha256":")" +
                            hex_sha256(index) + R"("},"release_notes":{"en":"Smoother ink"}})";
  const std::string grant = R"({"files":[{"origin":"debian","path":"pool/pen.deb","url":")" + files_url("pen.deb") +
                            R"(","size":)" + std::to_string(package.size()) + R"(,"sha256":")" + hex_sha256(package) +
                            R"("}]})";
  // The bodies under /files/ are the same strings that the sizes and digests were computed from,
  // and the paths match those files_url builds.
  update_stub::write_script(rig.stub, {{"/fota/v1/offline/nonce/", {{200, "", {}, true}}},
                                       {"/fota/v1/offline/offer/", {{200, offer}}},
                                       {"/fota/v1/offline/archives/", {{200, grant}}},
                                       {"/files/index.tar", {{200, index}}},
                                       {"/files/pen.deb", {{200, package}}}});
  const auto digest = uo::sha256_digest(std::string_view(package));
  rig.device.configure([&](SimDrafting::State& s) {
    // The device asks for the archive with the path, size and digest that the grant gives, here as
    // raw bytes and there as hex. Changing one means changing the other.
    s.offline.plan = {{3, "pool/pen.deb", package.size(), scrivanta::testing::SimBytes(digest.begin(), digest.end())}};
  });
  rig.plug();

  // Two connections, so that replies to calls never mix with the event stream, which the reader
  // thread takes from the follower.
  scrivanta::ipc_server::testing::UdsClient calls(rig.server.socket_path());
  scrivanta::ipc_server::testing::UdsClient follower(rig.server.socket_path());
  const std::string hello = R"({"client_version":"1.0.1","client_kind":"plexoctl"})";
  ASSERT_TRUE(parse(calls.call(1, "system.handshake", hello))["result"].is_object());
  ASSERT_TRUE(parse(follower.call(1, "system.handshake", hello))["result"].is_object());
  const std::string device = R"({"device_id":")" + rig.device_id + R"("})";

  const json::Value checked = parse(calls.call(2, "device.offlineUpdate.check", device));
  // Compares the serialized text, so the order of the fields counts and null fields must be
  // present. The download size is the index alone, without the 3011 bytes of the archive.
  EXPECT_EQ(json::to_text(checked["result"]),
            R"({"download_bytes":)" + std::to_string(index.size()) +
                R"(,"from_version":"1.0","mandatory":null,"reason":null,"to_version":"2.0","upgrade_available":true})");

  // Subscribed before the start, so the first phase is not missed. The reader begins only after
  // this reply is read, as both take from the same connection.
  const json::Value subscribed = parse(follower.call(2, "device.offlineUpdate.subscribe", device));
  ASSERT_TRUE(subscribed["result"]["subscription_id"].is_string()) << json::to_text(subscribed);
  EventReader reader(follower);

  EXPECT_EQ(json::to_text(parse(calls.call(3, "device.offlineUpdate.start", device))["result"]), R"({"started":true})");
  // The job can't have finished yet: it needs the device steps and clock advances made in the loop
  // below.
  EXPECT_EQ(json::to_text(parse(calls.call(4, "device.offlineUpdate.start", device))["result"]),
            R"({"started":false})");

  // The device's side: each time the job sleeps between its status reads, the device moves one
  // step on; after the install it restarts (its link goes, then a new one comes up on 2.0).
  unsigned confirm_polls = 0, install_polls = 0;
  bool gone = false;
  // Filled only at moments when the job sleeps. Phases it passes through without sleeping,
  // downloading and sending, are therefore absent from the expected list, though the events show
  // them.
  std::vector<std::string> status_phases;
  for (int tick = 0; tick < 200 && !reader.ended(); ++tick) {
    // Waits in real time for the job to reach its sleep on the manual clock, or to finish, so the
    // status and the device change fall between two of its reads.
    ASSERT_TRUE(eventually([&] { return rig.clock.sleepers() != 0 || reader.ended(); }, 60s)) << "tick " << tick;
    if (reader.ended()) break;
    // While its link is down between the restart and the new link, the device is not known.
    const json::Value status = parse(calls.call(10 + tick, "device.offlineUpdate.status", device));
    const json::Value active = status["result"]["active"];
    if (active.is_object()) {
      EXPECT_EQ(status["result"]["running"], json::Value(true)) << json::to_text(status);
      const std::string phase(*active["phase"].as_string());
      if (status_phases.empty() || status_phases.back() != phase) status_phases.push_back(phase);
    }
    // The callback only sets this flag; the link is changed after configure() has returned.
    bool restart = false;
    rig.device.configure([&](SimDrafting::State& s) {
      auto& o = s.offline;
      // The chain takes at most one step per tick, so the job can see each state before the next.
      // State 2 occurs twice, and job_kind tells the index's verification from that of the
      // archives.
      if (o.state == 2 && o.job_kind == 1) {  // the index verified: the device wants its archives
        o.state = 3;
        o.target_version = "2.0";
      } else if (o.state == 2 && o.job_kind == 2) {  // the archives verified: ask the user
        o.state = 4;
      } else if (o.state == 4) {
        // Counts ticks in state 4. The first changes nothing, the second sets the reason, the
        // third leaves staging visible, and the fourth moves to state 5. Staging is thus still
        // state 4, told apart by its reason alone.
        ++confirm_polls;
        if (confirm_polls == 2) o.reason = 28;  // confirmed: staging
        if (confirm_polls == 4) {
          o.state = 5;
          o.reason = 0;
        }
      } else if (o.state == 5) {
        // State 6 then lasts two ticks, as install_polls rises only in that state and the restart
        // comes at 2.
        o.state = 6;
      } else if (o.state == 6 && ++install_polls == 2) {
        // Installed: the device comes back idle on 2.0 with a record of the install.
        restart = true;
        // Back in state 0 no branch of this chain applies, so the restart happens once.
        o.state = 0;
        o.reason = 0;
        o.job = 0;
        o.job_kind = 0;
        o.received = o.expected = 0;
        o.target_version.clear();
        o.firmware_version = "2.0";
        o.install_version = "2.0";
        o.install_outcome = 1;
      }
    });
    // The link goes on one tick and the new one comes up on the next.
    if (restart) {
      // The else below keeps plug() out of this tick, so the job goes through at least one sleep
      // with its device gone.
      rig.unplug();
      gone = true;
    } else if (gone) {
      rig.plug();
      gone = false;
    }
    // Last in the tick, so the job wakes to the new device state and link.
    rig.clock.advance(1s);
  }
  // The loop also ends after 200 ticks, so this makes sure the job really reached its end.
  ASSERT_TRUE(eventually([&] { return reader.ended(); }, 60s));

  // Every event, with runs of the same phase taken as one.
  std::vector<std::string> phases;
  std::uint64_t last_sent = 0, sent_total = 0;
  for (const auto& event : reader.events()) {
    EXPECT_EQ(event["method"], json::Value("device.offlineUpdate.event"));
    EXPECT_EQ(event["params"]["device_id"], json::Value(rig.device_id));
    const std::string phase(*event["params"]["phase"].as_string());
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == "sending") {
      const auto done = *event["params"]["bytes_done"].as_u64();
      // Progress may repeat a value but must not fall back between events.
      EXPECT_GE(done, last_sent);
      last_sent = done;
      sent_total = *event["params"]["bytes_total"].as_u64();
    }
  }
  // The lost link must add no phase of its own: the job stays in installing until the device is
  // back.
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "downloading", "sending", "verifying",
                                              "awaiting_confirmation", "staging", "installing", "done"}));
  EXPECT_EQ(last_sent, sent_total);
  EXPECT_GT(sent_total, package.size());
  EXPECT_EQ(reader.events().back()["params"]["to_version"], json::Value("2.0"));

  // The status agreed with the events as the job went, and agrees once it is done.
  EXPECT_EQ(status_phases,
            (std::vector<std::string>{"preparing", "verifying", "awaiting_confirmation", "staging", "installing"}));
  const json::Value after = parse(calls.call(999, "device.offlineUpdate.status", device));
  EXPECT_EQ(after["result"]["running"], json::Value(false)) << json::to_text(after);
  EXPECT_EQ(after["result"]["active"]["phase"], json::Value("done")) << json::to_text(after);
  // What the status read from the device over its new link: idle again, on the new version.
  EXPECT_EQ(after["result"]["from_version"], json::Value("2.0")) << json::to_text(after);
  EXPECT_EQ(after["result"]["device_state"], json::Value("idle")) << json::to_text(after);
  // One link from the start and one after the restart.
  EXPECT_EQ(rig.channels.size(), 2u);

  // The device kept the notes.
  const SimDrafting::State device_state = rig.device.state();
  EXPECT_NE(device_state.offline.notes.find("Smoother ink"), std::string::npos) << device_state.offline.notes;
  const auto finished = logs.with_message("offline update finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].field("outcome"), "done");
  const auto recorded = rig.telemetry->recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].second.at("outcome"), "done");
  // The version from before the install, not the one the device reports now.
  EXPECT_EQ(recorded[0].second.at("from"), "1.0");
  EXPECT_EQ(recorded[0].second.at("to"), "2.0");
  EXPECT_TRUE(rig.telemetry->reported().empty());
}

}  // namespace
}  // namespace scrivanta::ipc_server::offline_update::test
