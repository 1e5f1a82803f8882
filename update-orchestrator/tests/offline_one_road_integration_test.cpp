// One whole road of the host side of an offline update against the loopback HTTPS release
// stub: the offer, the index downloaded into the cache under its digest (and reused without
// network), the index check, the device's plan, the grant, downloads with three busy answers and
// one 410 regrant, and the archives bundle read back by GNU tar, tarfile and sha256sum.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "offline_fakes.hpp"
#include "release_script.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/bundles.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/deliveries.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/granted_download.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"
#include "update_stub.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace asio = boost::asio;
using fakes::RecordingSink;
using fakes::ScriptedDevice;
using fakes::sha256_hex_of;
using fakes::sha256_of;
using scrivanta::testing::ChildProcess;
using scrivanta::testing::eventually;
using scrivanta::testing::file_text;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
using update_stub::Answer;
using update_stub::Stub;
using update_stub::write_script;
using namespace std::chrono_literals;

// Stands in for the waits on a device that drops out or has to be polled. The device in this test
// does neither, so both functions end the step at once, each with its own reason. If a change
// makes the archives step wait, the reason printed by the failing check tells which wait it
// entered.
class NoWaits final : public DeviceWaits {
 public:
  asio::awaitable<std::expected<void, RunStop>> await_device_back(OfflineFlow&, DeviceError, unsigned) override {
    co_return std::unexpected(RunStop{OfflineUpdateError::DeviceDisconnected});
  }
  asio::awaitable<std::expected<void, RunStop>> poll_status_until(OfflineFlow&, OfflineUpdateError) override {
    co_return std::unexpected(RunStop{OfflineUpdateError::Expired});
  }
};

// Runs the program named by argv[0], so argv must not be empty. The child gets PATH as its whole
// environment, which keeps the user's locale and tool settings from changing the output that is
// compared later. Both output files have fixed names in dir, so run one tool at a time there.
scrivanta::testing::Finished run_tool(const std::vector<std::string>& argv, const fs::path& dir) {
  ChildProcess child(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), {"PATH=/usr/bin:/bin"},
                     dir / "tool.out", dir / "tool.err");
  return child.wait(std::chrono::seconds(120));
}

// Counts the lines of the stub's request log that contain the path. The closing quote is part of
// the search text, so a longer path that begins the same way does not match. The space after the
// colon has to fit the way the stub writes its JSON; otherwise every count would be 0.
std::size_t requests_to(const Stub& stub, std::string_view path) {
  std::istringstream lines(file_text(stub.dir() / "requests.jsonl"));
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);)
    n += line.find("\"path\": \"" + std::string(path) + "\"") != std::string::npos;
  return n;
}

TEST(OfflineOneRoad, OfferIndexPlanGrantDownloadsAndBundle) {
  TempDir dir;
  Stub stub("release_stub.py");

  // The index bundle: an InRelease clear-signed by a key made for this test.
  const fs::path home = dir.path() / "gnupg";
  fs::create_directory(home);
  // Leaves access to the owner alone, since gpg complains about a home directory that others can
  // open.
  fs::permissions(home, fs::perms::owner_all);
  // The order matters: the first run makes the key, and the second signs with it, as it is the
  // only key in this home directory.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--quick-gen-key", "Road Test <road@example.net>", "ed25519", "sign", "never"},
        std::vector<std::string>{"--output", (dir.path() / "InRelease").string(), "--clearsign",
                                 (dir.path() / "Release").string()}}) {
    // Release has to exist before the signing run reads it, so it is written just ahead of that
    // run.
    if (args.front() == "--output") write_file(dir.path() / "Release", "Origin: Scrivanta\nSuite: trixie\n");
    // The options stand before the command, and batch mode with loopback pinentry keeps gpg from
    // stopping to ask for input, which nobody could answer in a test.
    std::vector<std::string> full = {"/usr/bin/gpg",    "--homedir", home.string(),  "--batch",
                                     "--pinentry-mode", "loopback",  "--passphrase", ""};
    full.insert(full.end(), args.begin(), args.end());
    ASSERT_EQ(run_tool(full, dir.path()).exit_code, 0);
  }
  const fs::path index_tar = dir.path() / "published" / "index.tar";
  ASSERT_TRUE(ustar::write_bundle(index_tar, {{"scrivanta/dists/trixie/InRelease", file_text(dir.path() / "InRelease")},
                                              {"scrivanta/dists/trixie/main/Packages", std::string("Package: a\n")}}));
  // The offer's size, its digest and the body the stub serves all come from this one string, so
  // they cannot drift apart.
  const std::string index = file_text(index_tar);

  // The sizes are 3005, 706 and 7 bytes. None is a multiple of the 512-byte tar block, so the
  // tools find the next header only if the bundle writer pads each member correctly.
  const std::map<std::string, std::string> packages = {
      {"a.deb", std::string(3000, 'a') + "alpha"}, {"b.deb", "bravo " + std::string(700, 'b')}, {"c.deb", "charlie"}};
  const auto files_url = [&](const std::string& name) { return stub.https("cdn.updates.test", "/files/" + name); };
  ScriptedDevice device("usb:ROAD");
  // The device's plan. Each entry has a different origin, which later shows as a different top
  // folder in the bundle. The entries are not in the order in which the bundle lists them.
  device.entries = {
      {"pool/main/a.deb", PlanOrigin::Debian, 0, packages.at("a.deb").size(), sha256_of(packages.at("a.deb"))},
      {"pool/b.deb", PlanOrigin::Scrivanta, 0, packages.at("b.deb").size(), sha256_of(packages.at("b.deb"))},
      {"pool/c.deb", PlanOrigin::DebianSecurity, 0, packages.at("c.deb").size(), sha256_of(packages.at("c.deb"))}};
  json::TextWriter grant;
  grant.begin_object();
  grant.key("files");
  grant.begin_array();
  // Building the grant from the plan entries keeps origin, path, size and digest equal on both
  // sides. Only the URL is made separately, from the file name: pool/main/a.deb is served as
  // /files/a.deb.
  for (const auto& e : device.entries) {
    const std::string name = fs::path(e.path).filename().string();
    grant.begin_object();
    grant.key("origin");
    grant.string(origin_text(e.origin.kind));
    grant.key("path");
    grant.string(e.path);
    grant.key("url");
    grant.string(files_url(name));
    grant.key("size");
    grant.unsigned_integer(e.size);
    grant.key("sha256");
    grant.string(protocol::hex_lower(e.digest));
    grant.end_object();
  }
  grant.end_array();
  grant.end_object();
  const std::string offer = R"({"upgrade_available":true,"firmware_version_next":"2.0.0","index":{"url":")" +
                            files_url("index.tar") + R"(","size":)" + std::to_string(index.size()) + R"(,"sha256":")" +
                            sha256_hex_of(index) + R"("},"release_notes":{"en":"Fixes"}})";
  // The answers of one path are used in turn, so a.deb gets three busy answers and then its body,
  // and b.deb gets 410 before its body. The archives path has one answer but is requested twice,
  // so a list's last answer also serves later requests.
  write_script(stub, {{"/fota/v1/offline/nonce/", {{200, "", {}, true}}},
                      {"/fota/v1/offline/offer/", {{200, offer, {}, false, true}}},
                      {"/fota/v1/offline/archives/", {{200, grant.text(), {}, false, true}}},
                      {"/files/index.tar", {{200, index}}},
                      {"/files/a.deb",
                       {{503, "", {{"Retry-After", "2"}}},
                        {429, ""},
                        {503, "", {{"Retry-After", "30"}}},
                        {200, packages.at("a.deb")}}},
                      {"/files/b.deb", {{410, ""}, {200, packages.at("b.deb")}}},
                      {"/files/c.deb", {{200, packages.at("c.deb")}}}});

  // Both names are needed: the service answers under the first, while the files in the offer and
  // the grant have URLs under the second.
  const UpdateHosts hosts{{"updates.test", "cdn.updates.test"}};
  auto client = TeswickClient::create({.service_version = "3.1.4",
                                       .base_url = stub.https("updates.test", ""),
                                       .hosts = hosts,
                                       .ca_file = stub.ca(),
                                       .resolve = stub.resolve()});
  ASSERT_TRUE(client);
  auto downloader = std::make_shared<HttpDownloader>(
      HttpDownloaderOptions{.hosts = hosts, .ca_file = stub.ca(), .resolve = stub.resolve()});
  // Time moves only when the test advances it, so busy waits that add up to 42 seconds pass
  // without delay.
  runtime::ManualClock clock;
  auto updater = OfflineUpdater::create(*client, downloader, dir.path() / "cache" / "drafting-offline", "desk",
                                        {.clock = &clock, .hosts = hosts});
  RecordingSink sink;
  OfflineFlow flow(updater, device, sink);
  NoWaits waits;
  const UpdateIdentity identity{"U-ROAD", "wendal-gen1", "1.0.0", "trixie", "arm64"};
  runtime::Runtime rt({.worker_threads = 2});

  // Each field stays empty until its step has run. When the body returns early, the first empty
  // field in the checks below shows how far it got.
  struct Road {
    std::optional<std::expected<Offer, TeswickError>> offer;
    std::optional<GrantedDownload> index, index_again;
    std::optional<std::expected<void, std::string>> index_check;
    // Three layers: empty if the step was not reached, a RunStop if it failed, and inside a
    // success an optional that may still hold no bundle.
    std::optional<std::expected<std::optional<PreparedBundle>, RunStop>> archives;
  } road;
  auto body = [&]() -> asio::awaitable<void> {
    // The requests for the offer and the archives have to carry proof from the device, and this
    // passes them on to it.
    DeviceAttestor attestor(device);
    road.offer.emplace(co_await updater->release_server->offer(identity, attestor));
    if (!*road.offer || !(*road.offer)->index) co_return;
    const FileRef ref = *(*road.offer)->index;
    // The same reference is downloaded twice in a row. The first call has to fill the cache, and
    // the second has to find the file there by its digest.
    road.index.emplace(co_await download_granted_file(flow, ref.url, ref.sha256, ref.size));
    road.index_again.emplace(co_await download_granted_file(flow, ref.url, ref.sha256, ref.size));
    // The result is a variant, and a null pointer here means that the download ended with
    // something other than a file. The pointer leads into road.index, which must not be assigned
    // again while it is in use.
    const auto* path = std::get_if<fs::path>(&*road.index);
    if (!path) co_return;
    // Nothing reaches the device steps unchecked: the index only after its digest matched.
    road.index_check.emplace(check_index_bundle(*path, "trixie"));
    if (!*road.index_check) co_return;
    // Covers the rest of the road in one call: the device's plan, the grant for it, the three
    // downloads and the bundle built from them.
    road.archives.emplace(co_await prepare_archives(flow, waits, "2.0.0", identity));
  };
  // Runs on its own thread because block_on does not return until the body has ended, while this
  // thread has to advance the clock for the body to get there.
  auto done = std::async(std::launch::async, [&] { return rt.block_on(body()).has_value(); });
  // Three busy answers for a.deb: 2 s, then 10 s without a hint, then 30 s.
  for (const auto wait : {2s, 10s, 30s}) {
    // The clock may move only after the download has begun to sleep. If it moved earlier, the
    // sleep would be measured from the later time, and nothing would wake it.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; })) << "no busy wait of " << wait.count() << " s";
    clock.advance(wait);
  }
  ASSERT_TRUE(done.get());

  ASSERT_TRUE(road.offer && *road.offer) << (*road.offer).error().display();
  ASSERT_TRUE(road.index);
  // The cache names a file by the lower-case hex of its SHA-256, so the expected path can be
  // worked out from the content alone.
  const fs::path cached_index = updater->cache_dir / sha256_hex_of(index);
  EXPECT_EQ(*road.index, GrantedDownload(cached_index));
  EXPECT_EQ(*road.index_again, GrantedDownload(cached_index));
  EXPECT_EQ(requests_to(stub, "/files/index.tar"), 1u);  // the second call used the cache
  ASSERT_TRUE(road.index_check && *road.index_check) << road.index_check->error();
  ASSERT_TRUE(road.archives);
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds a value.
  ASSERT_TRUE(*road.archives) << api_text(road.archives->error().reason);
  ASSERT_TRUE((*road.archives)->has_value());
  const PreparedBundle bundle = ***road.archives;
  EXPECT_EQ(requests_to(stub, "/fota/v1/offline/archives/"), 2u);  // the grant, and the regrant after 410
  // Three busy answers and the one that delivers make four requests. For b.deb it is the 410 and
  // the request with the renewed grant, and c.deb arrives at the first try.
  EXPECT_EQ(requests_to(stub, "/files/a.deb"), 4u);
  EXPECT_EQ(requests_to(stub, "/files/b.deb"), 2u);
  EXPECT_EQ(requests_to(stub, "/files/c.deb"), 1u);
  // The offer, the grant and the regrant each need their own attestation, so three is the least
  // that can be right.
  EXPECT_GE(device.attestations, 3);
  std::size_t busy = 0;
  // One event for each busy answer. The 410 for b.deb leads to a regrant and must not appear here
  // as a busy server.
  for (const auto& e : sink.events()) busy += e.reason == OfflineUpdateError::ServerBusy;
  EXPECT_EQ(busy, 3u);

  // GNU tar, tarfile and sha256sum read the bundle as written.
  const auto listed = run_tool({"/usr/bin/tar", "-tvf", bundle.path.string()}, dir.path());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> names;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // Fixed mode and numeric owner 0/0 keep the bundle independent of the user and the umask it
    // was built under.
    EXPECT_TRUE(line.starts_with("-rw-r--r-- 0/0")) << line;
    // Takes the text after the last space as the name, which works because no name in this bundle
    // contains a space.
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  // The members are sorted by full name. debian-security comes before debian because '-' sorts
  // before '/', and the manifest takes its place in the same order instead of standing first.
  EXPECT_EQ(names, (std::vector<std::string>{"debian-security/pool/c.deb", "debian/pool/main/a.deb", "manifest.json",
                                             "scrivanta/pool/b.deb"}));
  write_file(dir.path() / "list.py",
             "import sys, tarfile, hashlib\n"
             "with tarfile.open(sys.argv[1]) as t:\n"
             "    for m in t.getmembers():\n"
             "        print(m.name, m.isreg(), hashlib.sha256(t.extractfile(m).read()).hexdigest())\n");
  const auto py = run_tool({"/usr/bin/python3", (dir.path() / "list.py").string(), bundle.path.string()}, dir.path());
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // The manifest is compared through its digest, so each byte counts: keys in alphabetical order,
  // no spaces, and the sum of the package sizes, here 3005 + 706 + 7 = 3718.
  const std::string manifest =
      R"({"bytes":)" +
      std::to_string(packages.at("a.deb").size() + packages.at("b.deb").size() + packages.at("c.deb").size()) +
      R"(,"files":3,"kind":"archives","version":"2.0.0"})";
  EXPECT_EQ(py.out, "debian-security/pool/c.deb True " + sha256_hex_of(packages.at("c.deb")) + "\n" +
                        "debian/pool/main/a.deb True " + sha256_hex_of(packages.at("a.deb")) + "\n" +
                        "manifest.json True " + sha256_hex_of(manifest) + "\n" + "scrivanta/pool/b.deb True " +
                        sha256_hex_of(packages.at("b.deb")) + "\n");
  const auto sum = run_tool({"/usr/bin/sha256sum", bundle.path.string()}, dir.path());
  // sha256sum prints 64 hex digits, then the file name, so the first 64 characters are the digest
  // to compare with the one recorded while the bundle was made.
  EXPECT_EQ(sum.out.substr(0, 64), protocol::hex_lower(bundle.digest));
  EXPECT_EQ(bundle.size, fs::file_size(bundle.path));
  EXPECT_EQ(bundle.path.filename().string().substr(0, 9), "archives-");
}

// A whole run turn by turn against the same release stub: the offer and index over HTTPS, the
// index sent to a scripted device and verified, its plan granted and downloaded, the archives
// bundle sent, and the install reboot on a new link judged a success.
TEST(OfflineOneRoad, AWholeRunTurnByTurn) {
  TempDir dir;
  Stub stub("release_stub.py");
  // Has the outer form of a clear-signed file with made-up text as its signature, so this test
  // needs no gpg run. The suite and the folder in the bundle both say 2.0, the version that the
  // offer names.
  const std::string inrelease =
      "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nSuite: 2.0\n-----BEGIN PGP SIGNATURE-----\n\nAAAA\n"
      "-----END PGP SIGNATURE-----\n";
  const fs::path index_tar = dir.path() / "published" / "index.tar";
  ASSERT_TRUE(ustar::write_bundle(index_tar, {{"scrivanta/dists/2.0/InRelease", inrelease}}));
  const std::string index = file_text(index_tar);
  const std::string package = "package " + std::string(2000, 'p');
  const auto files_url = [&](const std::string& name) { return stub.https("cdn.updates.test", "/files/" + name); };
  const std::string offer = R"({"upgrade_available":true,"firmware_version_next":"2.0","index":{"url":")" +
                            files_url("index.tar") + R"(","size":)" + std::to_string(index.size()) + R"(,"sha256":")" +
                            sha256_hex_of(index) + R"("},"release_notes":{"en":"Fixes the pen"}})";
  const std::string grant = R"({"files":[{"origin":"debian","path":"pool/p.deb","url":")" + files_url("p.deb") +
                            R"(","size":)" + std::to_string(package.size()) + R"(,"sha256":")" +
                            sha256_hex_of(package) + R"("}]})";
  write_script(stub, {{"/fota/v1/offline/nonce/", {{200, "", {}, true}}},
                      {"/fota/v1/offline/offer/", {{200, offer, {}, false, true}}},
                      {"/fota/v1/offline/archives/", {{200, grant, {}, false, true}}},
                      {"/files/index.tar", {{200, index}}},
                      {"/files/p.deb", {{200, package}}}});
  const UpdateHosts hosts{{"updates.test", "cdn.updates.test"}};
  auto client = TeswickClient::create({.service_version = "3.1.4",
                                       .base_url = stub.https("updates.test", ""),
                                       .hosts = hosts,
                                       .ca_file = stub.ca(),
                                       .resolve = stub.resolve()});
  ASSERT_TRUE(client);
  auto downloader = std::make_shared<HttpDownloader>(
      HttpDownloaderOptions{.hosts = hosts, .ca_file = stub.ca(), .resolve = stub.resolve()});
  runtime::ManualClock clock;
  auto updater = OfflineUpdater::create(*client, downloader, dir.path() / "cache" / "drafting-offline", "desk",
                                        {.clock = &clock, .hosts = hosts});

  // A status in the middle of the run: the device still runs 1.0 and has no install record. The
  // job number and kind tell which transfer the state belongs to.
  const auto at = [](DeviceState state, std::string target, JobKind kind, std::uint32_t job) {
    return OfflineStatus{.running_version = "1.0",
                         .target_version = std::move(target),
                         .udid = "U-ROAD",
                         .model = "wendal-gen1",
                         .distribution = "trixie",
                         .arch = "arm64",
                         .job_id = job,
                         .job_kind = static_cast<std::uint8_t>(kind),
                         .device_state = static_cast<std::uint8_t>(state)};
  };
  // The status after the reboot. The first status had no record, so this Success is fresh; it
  // names the target 2.0, and the device no longer runs 1.0. All three are needed for the verdict
  // Installed.
  auto installed = at(DeviceState::Idle, "", JobKind::None, 0);
  installed.running_version = "2.0";
  installed.record_kind = static_cast<std::uint8_t>(RecordKind::Success);
  installed.record_version = "2.0";
  ScriptedDevice device("usb:ROAD", &clock);
  device.entries = {{"pool/p.deb", {PlanOrigin::Debian, 0}, package.size(), sha256_of(package)}};
  // Listed in the order the run asks for them: the start, two answers after the index was
  // committed, two after the archives, and the one after the reboot. A change that asks once more
  // or once less shifts all later answers.
  device.statuses = {at(DeviceState::Idle, "", JobKind::None, 0),
                     at(DeviceState::Verifying, "2.0", JobKind::Index, 1),
                     at(DeviceState::NeedArchives, "2.0", JobKind::Index, 1),
                     at(DeviceState::Verifying, "2.0", JobKind::Archives, 2),
                     at(DeviceState::Staged, "2.0", JobKind::Archives, 2),
                     installed};
  // One begin for each transfer. The job numbers 1 and 2 have to agree with those in the statuses
  // and commits.
  device.begins = {at(DeviceState::Receiving, "", JobKind::None, 1), at(DeviceState::Receiving, "", JobKind::None, 2)};
  device.passes = {{{ScriptedDevice::kAll}}};
  device.commits = {at(DeviceState::Verifying, "2.0", JobKind::Index, 1),
                    at(DeviceState::Verifying, "2.0", JobKind::Archives, 2)};
  device.notes = {NotesOutcome{NotesOutcome::Kind::Kept}};
  // The number changes from 1 to 7 between the two answers, which is how the restarted device
  // appears on a new link.
  device.presences = {{true, 1}, {true, 7}};

  // The device never shows its confirmation here; the job around the run is not needed.
  class NoConfirmation final : public ConfirmationWait {
   public:
    asio::awaitable<StepOutcome> wait(OfflineFlow&, OfflineStatus) override {
      co_return std::unexpected(RunStop::failed(OfflineUpdateError::HostInternal));
    }
  } confirmation;
  RecordingSink sink;
  OfflineFlow flow(updater, device, sink);
  runtime::Runtime rt({.worker_threads = 2});
  // The manual clock goes in together with the run, so this test needs no loop of its own to wake
  // the sleeping steps.
  const auto report = fakes::drive(rt, clock, run_offline_update(flow, confirmation));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->stop, RunStop::of(RunStop::Kind::Installed)) << report->stop.debug();
  // run_transfer appears once, although both the index and the archives are sent: the two
  // transfers belong to one step.
  EXPECT_EQ(report->steps, (std::vector<std::string>{"send_release_notes", "run_transfer", "await_install_result"}));
  EXPECT_EQ(requests_to(stub, "/fota/v1/offline/offer/"), 1u);
  EXPECT_EQ(requests_to(stub, "/fota/v1/offline/archives/"), 1u);
  EXPECT_EQ(requests_to(stub, "/files/index.tar"), 1u);
  EXPECT_EQ(requests_to(stub, "/files/p.deb"), 1u);
  ASSERT_TRUE(flow.archives_bundle);
  // The device's buffer holds the archives alone at the end, while bytes_sent adds up both
  // transfers. The bundle must still be in the flow and on disk after a successful run for this
  // comparison to work.
  EXPECT_EQ(device.received_bytes(), file_text(flow.archives_bundle->path));
  EXPECT_EQ(flow.bytes_sent, index.size() + flow.archives_bundle->size);
  ASSERT_EQ(device.notes_received().size(), 1u);
  EXPECT_NE(device.notes_received()[0].find("Fixes the pen"), std::string::npos);
  EXPECT_TRUE(sink.anomalies().empty());
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
