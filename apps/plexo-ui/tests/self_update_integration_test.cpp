// The application's self-update against a loopback HTTPS release server with a test CA, releases
// signed by Debian's minisign with a key the test makes, and a temporary file as the AppImage.

#include "scrivanta/plexo_ui/self_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "minisign_signer.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/plexo_ui/commands.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/temp_home.hpp"
#include "update_stub.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
namespace settings = scrivanta::update_orchestrator::settings;
namespace minisign = scrivanta::update_orchestrator::minisign;
using namespace scrivanta::plexo_ui;
using scrivanta::testing::file_text;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::TempHome;
using scrivanta::testing::write_file;
using scrivanta::update_orchestrator::minisign_signer::KeyPair;
using scrivanta::update_orchestrator::update_stub::Stub;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kRunning = "1.0.1";
// What the AppImage holds before an update. Finding exactly this text afterwards is how the
// failure tests show that the installed file was not touched.
const std::string kOldAppImage = "the running AppImage, 1.0.1";

// Views the string's storage as unsigned bytes, because the encoder takes a byte span. The length
// comes from size(), so embedded zero bytes would be encoded too.
std::string b64(const std::string& text) {
  return scrivanta::protocol::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Byte i is (31 * i + seed) % 251, so the same size and seed give the same file again. With seed 3
// the bytes start 3, 34, 65, and byte 8 wraps to 0 because 248 + 3 = 251. Zero bytes therefore
// occur, and the result has to be handled as binary data with a length.
std::string release_bytes(std::size_t size, int seed) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
  return out;
}

// One progress payload, copied out so that it can be examined after the call. An empty total
// stands for a JSON null in totalBytes, which is distinct from a size of 0.
struct Event {
  std::string phase;
  std::uint64_t downloaded;
  std::optional<std::uint64_t> total;
};

// Member order matters here: the paths are initialised from home and stub, and the key pairs from
// keys, so those three must stay declared before their users. The callbacks built by environment()
// write into the counters and lists below, which start fresh for each test.
class SelfUpdateRoad : public ::testing::Test {
 public:
  TempHome home;
  Stub stub{"app_release_stub.py"};
  TempDir keys;
  KeyPair key{keys.path(), "release"};
  // A valid key pair whose public half is never given to the updater. Its signatures are well
  // formed, so a refusal must come from the key and not from the format.
  KeyPair stranger{keys.path(), "stranger"};
  fs::path www = stub.dir() / "www";
  fs::path appimage = home.root() / "Applications" / "Scrivanta_Plexo.AppImage";
  fs::path settings_root = home.home() / ".config" / "scrivantaplexo";

  // Guards events while the emit callback appends and phases() reads. Tests that read events
  // directly do so only after install() or rollback() has returned.
  std::mutex events_mutex;
  std::vector<Event> events;
  std::vector<std::pair<std::string, std::optional<std::string>>> statuses;
  int prepares = 0;
  // A default-constructed expected<void, ...> means success, so a test only assigns this to make
  // the service refuse. The callback reads it at the time of the call, so a change made after
  // environment() still counts.
  std::expected<void, std::string> prepare_answer;
  int restarts = 0;
  std::expected<void, std::string> restart_answer;
  std::mutex supervision;
  // One entry per restart, so comparing the list with ElementsAre(true) proves both that there was
  // a single restart and that the lock was held during it.
  std::vector<bool> lock_held_at_restart;

  // The mode 0751 is set explicitly and is an uncommon one, so the install test can tell a mode
  // carried over from the old file from one that a newly created file happened to get.
  void SetUp() override {
    write_file(appimage, kOldAppImage);
    ::chmod(appimage.c_str(), 0751);
  }

  // Returns a fresh value each time, so a test can change its copy before building a SelfUpdate.
  // The callbacks capture this and the lock is passed by address, so an environment must not
  // outlive the fixture.
  SelfUpdateEnvironment environment() {
    SelfUpdateEnvironment env;
    env.running_version = kRunning;
    env.update_base = stub.https("updates.test", "");
    auto public_key = minisign::PublicKey::from_base64_file(key.public_base64_file());
    // EXPECT is used because the fatal ASSERT macros return without a value and so cannot be used
    // in a function that returns one.
    EXPECT_TRUE(public_key) << public_key.error();
    env.updater.public_key = *public_key;
    env.updater.ca_file = stub.ca();
    // The .test names are reserved and not served by public DNS, so the stub has to supply the
    // resolution for updates.test.
    env.updater.resolve = stub.resolve();
    env.updater.install_target = appimage;
    env.emit = [this](const json::Value& payload) {
      std::lock_guard lock(events_mutex);
      // An unknown size arrives as a totalBytes member holding null, not as a missing member. The
      // null becomes nullopt below.
      const auto* total = payload.as_object()->find("totalBytes");
      events.push_back({*payload["phase"].as_string(), *payload["downloadedBytes"].as_u64(),
                        total->is_null() ? std::nullopt : total->as_u64()});
    };
    env.prepare_daemon = [this]() {
      ++prepares;
      return prepare_answer;
    };
    env.record_status = [this](std::string_view phase, std::optional<std::string> detail) {
      statuses.emplace_back(std::string(phase), std::move(detail));
    };
    env.restart_unit = [this]() {
      ++restarts;
      // Another thread tries the supervision lock: it must be taken by the work that restarts.
      bool held = false;
      // Calling try_lock on a std::mutex from the thread that already owns it is undefined, and
      // the restart may run on the owner, so a separate thread asks. The join makes held readable
      // here without a race.
      std::thread([&] {
        held = !supervision.try_lock();
        // If the attempt succeeded, the lock was free. It is released on the thread that took it,
        // as std::mutex requires, so the failed expectation does not also block later work.
        if (!held) supervision.unlock();
      }).join();
      lock_held_at_restart.push_back(held);
      return restart_answer;
    };
    env.supervision_lock = &supervision;
    return env;
  }

  // A signed release file served at /releases/<name>, answered with its manifest entry.
  std::string publish_release(const std::string& name, const std::string& bytes, const KeyPair& signer) {
    // The file must be written before it is signed, because the signer works from the path. The
    // signature stays tied to these bytes: a test that later overwrites the file gets a mismatch.
    const fs::path file = www / "releases" / name;
    write_file(file, bytes);
    return b64(signer.sign(file, "timestamp:1700000000\tfile:" + name));
  }

  // Writing to the same path again replaces the manifest, which lets a test change the server's
  // answer between two checks on one SelfUpdate.
  void publish_manifest(const std::string& path, const json::Value& manifest) {
    write_file(www / path, json::to_text(manifest));
  }

  // critical is a JSON value and not a bool so that cases can send the wrong type. Passing nullopt
  // for critical or notes leaves the member out entirely instead of writing null.
  json::Value manifest(const std::string& version, const std::string& url, const std::string& signature,
                       std::optional<json::Value> critical = std::nullopt,
                       std::optional<std::string> notes = "Faster pairing.") {
    json::Value m = json::Value::object(
        {{"version", version},
         {"pub_date", "2026-12-01T00:00:00Z"},
         {"platforms",
          json::Value::object({{"linux-x86_64", json::Value::object({{"url", url}, {"signature", signature}})}})}});
    if (notes) m.set("notes", *notes);
    if (critical) m.set("critical", *critical);
    return m;
  }

  // A 1.2.0 release on the release channel, ready to be found.
  std::string offer_release(std::size_t size = 20000) {
    const std::string bytes = release_bytes(size, 3);
    const std::string sig = publish_release("Plexo-1.2.0.AppImage", bytes, key);
    publish_manifest("plexo/release/manifest.json",
                     manifest("1.2.0", stub.https("updates.test", "/releases/Plexo-1.2.0.AppImage"), sig));
    return bytes;
  }

  // Folds neighbouring repeats, so the number of download chunks does not matter: downloading,
  // downloading, verifying becomes two entries. A phase that came back later would appear a second
  // time, so a wrong order still shows.
  std::vector<std::string> phases() {
    std::lock_guard lock(events_mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (out.empty() || out.back() != e.phase) out.push_back(e.phase);
    return out;
  }
};

// The expected texts are compared character by character, so they are written without spaces and
// with their keys in alphabetical order.
std::string text_of(const json::Value& v) { return json::to_text(v); }

// ---- check ----

TEST_F(SelfUpdateRoad, CheckAnswersFromTheChannelManifest) {
  const std::string sig = publish_release("Plexo-1.2.0.AppImage", release_bytes(100, 1), key);
  const std::string url = stub.https("updates.test", "/releases/Plexo-1.2.0.AppImage");
  struct Case {
    const char* name;
    std::optional<json::Value> manifest;  // none: the file is missing
    std::string raw;                      // used when manifest is none and raw is set
    std::string answer;                   // the answer's JSON text, or "error:<part>"
  };
  // Only a JSON true marks a release as critical; the text "true" and the number 1 give false, not
  // an error. A leading v is dropped, so v1.3.0 is answered as 1.3.0. By version precedence
  // 1.0.1-beta.1 comes before 1.0.1, so it counts as current. Some raw cases put url and signature
  // at the top level instead of under platforms.
  const Case cases[] = {
      {"newer release", manifest("1.2.0", url, sig, true), "",
       R"({"critical":true,"kind":"available","notes":"Faster pairing.","version":"1.2.0"})"},
      {"critical as text", manifest("1.2.0", url, sig, json::Value("true")), "",
       R"({"critical":false,"kind":"available","notes":"Faster pairing.","version":"1.2.0"})"},
      {"critical as number", manifest("1.2.0", url, sig, json::Value(1)), "",
       R"({"critical":false,"kind":"available","notes":"Faster pairing.","version":"1.2.0"})"},
      {"without notes", manifest("v1.3.0", url, sig, std::nullopt, std::nullopt), "",
       R"({"critical":false,"kind":"available","notes":null,"version":"1.3.0"})"},
      {"the running version", manifest("1.0.1", url, sig), "", R"({"kind":"current"})"},
      {"an older version", manifest("1.0.0", url, sig), "", R"({"kind":"current"})"},
      {"a pre-release of the running version", manifest("1.0.1-beta.1", url, sig), "", R"({"kind":"current"})"},
      {"not JSON", std::nullopt, "{\"version\": ", "error:not valid JSON"},
      {"not an object", std::nullopt, "[1, 2]", "error:not a JSON object"},
      {"no version", std::nullopt, R"({"url": "x", "signature": "y"})", "error:no `version`"},
      {"bad version", manifest("one.two", url, sig), "", "error:not a valid version"},
      {"notes not text", std::nullopt, R"({"version": "1.2.0", "notes": 5, "url": "u", "signature": "s"})",
       "error:`notes` is not text"},
      {"no release for this platform", std::nullopt,
       R"({"version": "1.2.0", "platforms": {"darwin-aarch64": {"url": "u", "signature": "s"}}})",
       "error:no release for linux-x86_64"},
      {"no signature", std::nullopt, R"({"version": "1.2.0", "url": "https://updates.test/x"})",
       "error:no release `signature`"},
      {"missing manifest", std::nullopt, "", "error:HTTP 404"},
  };
  const fs::path manifest_file = www / "plexo" / "release" / "manifest.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. The last case writes nothing afterwards, and only then
    // does the server answer 404.
    fs::remove(manifest_file);
    if (c.manifest) {
      write_file(manifest_file, json::to_text(*c.manifest));
    } else if (!c.raw.empty()) {
      write_file(manifest_file, c.raw);
    }
    // A new object per case starts with no kept update, so the check on pending() below reflects
    // this case alone.
    SelfUpdate updates(environment(), nullptr);
    auto answer = updates.check();
    if (std::string_view(c.answer).starts_with("error:")) {
      ASSERT_FALSE(answer) << text_of(*answer);
      // The prefix "error:" is six characters long, so "error:HTTP 404" is searched for as "HTTP
      // 404".
      EXPECT_THAT(answer.error(), HasSubstr(c.answer.substr(6)));
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(text_of(*answer), c.answer);
      // An available answer must leave an update for install(), and a current one must not.
      // Searching the expected text for "available" gives the wanted value for both kinds.
      EXPECT_EQ(holds_pending(updates.pending()), c.answer.find("available") != std::string::npos);
    }
  }
  EXPECT_TRUE(events.empty());  // a check sends no progress
}

// A pre-release is offered here because 2.0.0-beta.1 still ranks above 1.0.1. The request counts
// prove that the saved channel chose the address and that the release channel was not consulted as
// well.
TEST_F(SelfUpdateRoad, CheckFollowsTheSavedChannelAndAnEmptyAnswer) {
  ASSERT_TRUE(settings::save(settings::UpdateSettings{.channel = settings::UpdateChannel::Beta}));
  const std::string sig = publish_release("Plexo-2.0.0-beta.1.AppImage", release_bytes(10, 2), key);
  publish_manifest("plexo/beta/manifest.json",
                   manifest("2.0.0-beta.1", stub.https("updates.test", "/releases/Plexo-2.0.0-beta.1.AppImage"), sig));
  SelfUpdate updates(environment(), nullptr);
  auto answer = updates.check();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*(*answer)["version"].as_string(), "2.0.0-beta.1");
  EXPECT_EQ(stub.requests_to("/plexo/beta/manifest.json"), 1u);
  EXPECT_EQ(stub.requests_to("/plexo/release/"), 0u);

  // Garbled settings end the check with the settings' text, and the kept update stays.
  write_file(settings_root / "update-settings.json", "{\"channel\": 3}");
  // The same object is used again: the settings are read at each check, so the garbled file takes
  // effect at once. A check that fails differs from one that answers "current", which empties the
  // slot.
  auto garbled = updates.check();
  ASSERT_FALSE(garbled);
  EXPECT_THAT(garbled.error(), StartsWith("json: "));
  EXPECT_TRUE(holds_pending(updates.pending()));
}

TEST_F(SelfUpdateRoad, CurrentAnswerDropsTheKeptUpdate) {
  offer_release();
  SelfUpdate updates(environment(), nullptr);
  ASSERT_TRUE(updates.check());
  // The placeholder address and signature are enough, since a release equal to the running version
  // is not kept and so never downloaded.
  publish_manifest("plexo/release/manifest.json", manifest(kRunning, "https://updates.test/x", "s"));
  auto answer = updates.check();
  ASSERT_TRUE(answer);
  EXPECT_EQ(text_of(*answer), R"({"kind":"current"})");
  auto install = updates.install(false);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "no pending update to install");
}

// ---- install ----

TEST_F(SelfUpdateRoad, InstallReplacesTheAppImageWithTheSignedBytes) {
  const std::string bytes = offer_release(200000);
  SelfUpdate updates(environment(), nullptr);
  ASSERT_TRUE(updates.check());
  auto installed = updates.install(false);
  ASSERT_TRUE(installed) << installed.error();

  EXPECT_EQ(file_text(appimage), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  // The mask 07777 removes the file type bits and keeps the permission and special bits. The
  // replacement must carry the mode SetUp gave the old file, or an update could leave an AppImage
  // that does not start.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(appimage.parent_path()), fs::directory_iterator()), 1);

  EXPECT_THAT(phases(), ElementsAre("downloading", "verifying", "preparing", "installing"));
  const std::uint64_t n = bytes.size();
  // Six is one opening event, at least two download chunks and the three later phases. Asserting
  // it first also keeps front() and the size() - 3 below within range.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front().downloaded, 0u);
  EXPECT_EQ(events.front().total, std::nullopt);
  std::uint64_t last = 0;
  // Walks the chunk events between the opening one and the last three. Writing i + 3 < size()
  // avoids an unsigned subtraction. Each count must be strictly larger than the one before, and
  // the last must reach the full 200000 bytes.
  for (std::size_t i = 1; i + 3 < events.size(); ++i) {
    EXPECT_EQ(events[i].phase, "downloading");
    EXPECT_GT(events[i].downloaded, last);
    EXPECT_EQ(events[i].total, n);
    last = events[i].downloaded;
  }
  EXPECT_EQ(last, n);
  // The three phases after the download repeat the full byte count instead of falling back to
  // zero, so a progress display stays at its end.
  for (std::size_t i = events.size() - 3; i < events.size(); ++i) {
    EXPECT_EQ(events[i].downloaded, n);
    EXPECT_EQ(events[i].total, n);
  }

  // The record survives a successful install, because rollback() needs it until the new version is
  // confirmed. The file is compared byte for byte, including its indentation and member order,
  // which differ from the compact text of recovery_state().
  EXPECT_EQ(file_text(settings_root / "app-update-recovery.json"),
            "{\n  \"fromVersion\": \"1.0.1\",\n  \"toVersion\": \"1.2.0\",\n  \"attempted\": false\n}");
  EXPECT_EQ(prepares, 1);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].first, "installed-awaiting-relaunch");
  EXPECT_EQ(statuses[0].second, std::nullopt);
  // The service is not left stopped: the installer task restarted it under the lock.
  EXPECT_EQ(restarts, 1);
  EXPECT_THAT(lock_held_at_restart, ElementsAre(true));
  // The update is used up by the install, so installing again would need another check.
  EXPECT_FALSE(holds_pending(updates.pending()));
}

TEST_F(SelfUpdateRoad, FirmwareInFlightRefusesWithoutTouchingTheKeptUpdate) {
  const std::string bytes = offer_release();
  SelfUpdate updates(environment(), nullptr);
  ASSERT_TRUE(updates.check());
  // The argument says that firmware is being written. The refusal comes before the kept update is
  // taken and before any progress is sent, so the same object can install later without a new
  // check.
  auto refused = updates.install(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A firmware update is in progress. Wait for it to finish before updating Plexo.");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(holds_pending(updates.pending()));
  ASSERT_TRUE(updates.install(false));
  EXPECT_EQ(file_text(appimage), bytes);
}

TEST_F(SelfUpdateRoad, DownloadFailuresKeepTheUpdateAndTheAppImage) {
  const std::string bytes = release_bytes(30000, 4);
  const std::string good_sig = publish_release("Plexo-1.2.0.AppImage", bytes, key);
  const std::string stranger_sig = publish_release("stranger.AppImage", bytes, stranger);
  std::string tampered = bytes;
  // Flips one bit and keeps the length, so the size cannot give the change away. By the formula
  // byte 100 is (3100 + 4) % 251 = 92, and it becomes 93.
  tampered[100] ^= 1;
  write_file(www / "releases" / "tampered.AppImage", tampered);
  struct Case {
    const char* name;
    std::string path;
    std::string signature;
    std::string part;
  };
  // The stranger's file holds the same bytes as the good one, so only the signing key differs. In
  // the truncated case the path names 40000 for a file of 30000 bytes; its empty part matches any
  // text, so only the common prefix is checked there. The empty path selects the plain http
  // address below.
  const Case cases[] = {
      {"not found", "/releases/missing.AppImage", good_sig, "HTTP 404"},
      {"server error", "/status/500", good_sig, "HTTP 500"},
      {"tampered file", "/releases/tampered.AppImage", good_sig, "does not match the file"},
      {"other key", "/releases/stranger.AppImage", stranger_sig, "not with the trusted key"},
      {"malformed signature", "/releases/Plexo-1.2.0.AppImage", "bm90IGEgc2lnbmF0dXJl", "malformed"},
      {"truncated", "/sized/40000/releases/Plexo-1.2.0.AppImage", good_sig, ""},
      {"plain http", "", good_sig, "not an https address"},
      {"redirect to plain http", "/to?url=http%3A%2F%2Fupdates.test%2Fx", good_sig, "only lead to https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    const std::string url = c.path.empty() ? stub.http("updates.test", "/releases/Plexo-1.2.0.AppImage")
                                           : stub.https("updates.test", c.path);
    publish_manifest("plexo/release/manifest.json", manifest("1.2.0", url, c.signature));
    SelfUpdate updates(environment(), nullptr);
    ASSERT_TRUE(updates.check());
    // The first attempt must put the update back. Had it not, the second would fail with "no
    // pending update to install" and miss the expected prefix.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto failed = updates.install(false);
      ASSERT_FALSE(failed);
      EXPECT_THAT(failed.error(), StartsWith("couldn't download the Plexo update: "));
      EXPECT_THAT(failed.error(), HasSubstr(c.part));
      // Put back: the second attempt downloads again instead of finding the slot empty.
      EXPECT_TRUE(holds_pending(updates.pending()));
    }
    // Signature failures end in this phase too: "verifying" is not announced for a download that
    // was refused, even when the whole file arrived.
    for (const auto& phase : phases()) EXPECT_EQ(phase, "downloading");
    EXPECT_EQ(file_text(appimage), kOldAppImage);
    EXPECT_FALSE(fs::exists(settings_root / "app-update-recovery.json"));
  }
  // The counters run across all the cases, so zero here means that none of these failures stopped
  // or restarted the service.
  EXPECT_EQ(prepares, 0);
  EXPECT_EQ(restarts, 0);
}

TEST_F(SelfUpdateRoad, UnsizedDownloadReportsNoTotal) {
  const std::string bytes = release_bytes(50000, 5);
  const std::string sig = publish_release("Plexo-1.2.0.AppImage", bytes, key);
  publish_manifest("plexo/release/manifest.json",
                   manifest("1.2.0", stub.https("updates.test", "/unsized/releases/Plexo-1.2.0.AppImage"), sig));
  SelfUpdate updates(environment(), nullptr);
  ASSERT_TRUE(updates.check());
  ASSERT_TRUE(updates.install(false));
  EXPECT_EQ(file_text(appimage), bytes);
  std::size_t chunks = 0;
  // Starts after the opening event and stops at the first other phase, so only chunk events are
  // held to having no total.
  for (std::size_t i = 1; i < events.size() && events[i].phase == "downloading"; ++i) {
    ++chunks;
    EXPECT_EQ(events[i].total, std::nullopt);
  }
  // Without at least one chunk the loop above would check nothing and still pass.
  EXPECT_GE(chunks, 1u);
}

// A release over the cap fails before memory fills: an announced length beyond it is refused
// before any byte is taken, an unannounced one as soon as the cap is passed.
TEST_F(SelfUpdateRoad, ReleaseOverTheCapIsRefusedBeforeItFillsMemory) {
  const std::string bytes = release_bytes(300000, 6);
  const std::string sig = publish_release("Plexo-1.2.0.AppImage", bytes, key);
  // The 300000-byte file is well over the 65536 cap set below. It is served once with its length
  // announced and once without, since the two are stopped at different points.
  for (const std::string path : {"/releases/Plexo-1.2.0.AppImage", "/unsized/releases/Plexo-1.2.0.AppImage"}) {
    SCOPED_TRACE(path);
    events.clear();
    publish_manifest("plexo/release/manifest.json", manifest("1.2.0", stub.https("updates.test", path), sig));
    auto env = environment();
    env.updater.max_release_bytes = 65536;
    SelfUpdate updates(env, nullptr);
    ASSERT_TRUE(updates.check());
    auto failed = updates.install(false);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith("couldn't download the Plexo update: the release is "));
    EXPECT_THAT(failed.error(), HasSubstr("65536 bytes an update may have"));
    // The chunk that would pass the cap must not be reported, so progress never shows more than an
    // update may have.
    for (const auto& e : events) EXPECT_LE(e.downloaded, 65536u);
    if (path.starts_with("/releases")) {
      EXPECT_EQ(events.size(), 1u);  // only the opening event
    }
    EXPECT_EQ(file_text(appimage), kOldAppImage);
  }
}

// A refusal by the service differs from a failed download: the kept update is gone afterwards, so
// trying again takes a new check. The recovery record has to go as well, because nothing was
// installed that could be rolled back.
TEST_F(SelfUpdateRoad, RefusedPreparationRemovesTheRecordAndTheUpdate) {
  offer_release();
  prepare_answer = std::unexpected(
      std::string("A firmware update is in progress on 1 device(s). Wait for it to finish before continuing."));
  SelfUpdate updates(environment(), nullptr);
  ASSERT_TRUE(updates.check());
  auto refused = updates.install(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "A firmware update is in progress on 1 device(s). Wait for it to finish before continuing.");
  EXPECT_THAT(phases(), ElementsAre("downloading", "verifying", "preparing"));
  EXPECT_FALSE(fs::exists(settings_root / "app-update-recovery.json"));
  EXPECT_FALSE(holds_pending(updates.pending()));
  EXPECT_EQ(file_text(appimage), kOldAppImage);
  EXPECT_EQ(restarts, 0);  // the service did not stop
}

TEST_F(SelfUpdateRoad, UnwritableSettingsRootRefusesBeforeTheServiceIsAsked) {
  offer_release();
  SelfUpdate updates(environment(), nullptr);
  ASSERT_TRUE(updates.check());
  // Done after the check, which reads its settings from this folder. A plain file in its place
  // makes writing the record fail for any user, whereas permission bits would not stop root.
  fs::remove_all(settings_root);
  write_file(settings_root, "a file where the settings folder belongs");
  auto refused = updates.install(false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("scrivantaplexo"));
  EXPECT_THAT(phases(), ElementsAre("downloading", "verifying", "preparing"));
  // Together with the refusal test this fixes the order: the record is written first and the
  // service asked second, so a record that cannot be saved never leaves the service stopped.
  EXPECT_EQ(prepares, 0);
  EXPECT_FALSE(holds_pending(updates.pending()));
  EXPECT_EQ(file_text(appimage), kOldAppImage);
}

TEST_F(SelfUpdateRoad, FailedInstallerRestartsTheServiceAndRemovesTheRecord) {
  offer_release();
  auto env = environment();
  // The folder does not exist, so the download, the checks and the preparation all succeed and the
  // failure falls in the installer itself, when the service has already been prepared.
  env.updater.install_target = home.root() / "gone" / "Scrivanta_Plexo.AppImage";
  // The restart fails as well. That second error may only be logged: the caller must still get the
  // installer's error, as must the recorded status.
  restart_answer = std::unexpected(std::string("systemctl failed"));
  LogCapture logs;
  SelfUpdate updates(env, nullptr);
  ASSERT_TRUE(updates.check());
  auto failed = updates.install(false);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("couldn't examine " + env.updater.install_target.string()));
  EXPECT_EQ(restarts, 1);
  EXPECT_THAT(lock_held_at_restart, ElementsAre(true));
  auto warned = logs.with_message("failed to restart daemon after a failed update install");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "plexo_ui_lib::updates");
  EXPECT_EQ(warned[0].field("error"), "systemctl failed");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].first, "install-failed");
  EXPECT_EQ(statuses[0].second, failed.error());
  EXPECT_FALSE(fs::exists(settings_root / "app-update-recovery.json"));
  EXPECT_FALSE(holds_pending(updates.pending()));
  EXPECT_THAT(phases(), ElementsAre("downloading", "verifying", "preparing", "installing"));
}

TEST_F(SelfUpdateRoad, InstallerTaskThatDoesNotFinishRestartsTheService) {
  offer_release();
  auto env = environment();
  // Stands in for a worker that ends without ever calling the task. The installer task normally
  // does the restart, so here install() has to do it itself, still under the lock, or the service
  // would stay stopped.
  env.run_blocking = [](std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the worker was cancelled"));
  };
  SelfUpdate updates(env, nullptr);
  ASSERT_TRUE(updates.check());
  auto failed = updates.install(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "couldn't run the Plexo installer: the worker was cancelled");
  EXPECT_EQ(restarts, 1);
  EXPECT_THAT(lock_held_at_restart, ElementsAre(true));
  EXPECT_FALSE(fs::exists(settings_root / "app-update-recovery.json"));
  EXPECT_EQ(file_text(appimage), kOldAppImage);
}

// An exception leaving the function of a std::thread would end the process, so run_on_worker has
// to turn it into an error carrying its what() text.
TEST(SelfUpdateWorker, ThrowingTaskIsAFailureWithItsText) {
  auto ok = run_on_worker([] {});
  EXPECT_TRUE(ok);
  auto thrown = run_on_worker([] { throw std::runtime_error("installer panicked"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "installer panicked");
}

// ---- rollback ----

class SelfUpdateRollback : public SelfUpdateRoad {
 public:
  // Differs in size and content from the running AppImage, so finding it there proves that the
  // rollback replaced the file.
  std::string previous = release_bytes(40000, 9);

  // An ASSERT here leaves only this helper, not the test that called it, though the failure is
  // still counted.
  void record(const std::string& from, const std::string& to, bool attempted) {
    ASSERT_TRUE(write_recovery_state({from, to, attempted}));
  }
  // The address always names 1.0.0 while the version inside can differ. Passing 1.0.2 serves a
  // manifest that contradicts the version asked for.
  void offer_previous(const std::string& manifest_version = "1.0.0") {
    const std::string sig = publish_release("Plexo-1.0.0.AppImage", previous, key);
    publish_manifest("plexo/release/versions/1.0.0/manifest.json",
                     manifest(manifest_version, stub.https("updates.test", "/releases/Plexo-1.0.0.AppImage"), sig));
  }
};

TEST_F(SelfUpdateRollback, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* text;
  };
  // The fourth record breaks two rules at once and must get the version answer, which proves that
  // the match is checked before the attempted flag. A record that is garbled or lacks a member
  // counts as no record. No manifest is published, so a refusal that came only after a request
  // would give another text.
  const Case cases[] = {
      {"no record", std::nullopt, "no app update to roll back"},
      {"garbled record", "{\"fromVersion\": \"1.0.0\", \"toVersion\": ", "no app update to roll back"},
      {"record missing a member", R"({"fromVersion": "1.0.0", "toVersion": "1.0.1"})", "no app update to roll back"},
      {"other version, already attempted", R"({"fromVersion": "1.0.0", "toVersion": "1.0.5", "attempted": true})",
       "rollback state does not match this Plexo version"},
      {"attempted", R"({"fromVersion": "1.0.0", "toVersion": "1.0.1", "attempted": true})",
       "automatic rollback was already attempted; reinstall Plexo from the signed download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_root / "app-update-recovery.json");
    if (c.file) write_file(settings_root / "app-update-recovery.json", *c.file);
    SelfUpdate updates(environment(), nullptr);
    auto refused = updates.rollback();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.text);
    EXPECT_EQ(prepares, 0);
  }
  // No case may record a status: a refused rollback must not be reported as triggered.
  EXPECT_TRUE(statuses.empty());
}

TEST_F(SelfUpdateRollback, RollbackInstallsTheSignedPreviousRelease) {
  record("1.0.0", kRunning, false);
  offer_previous();
  SelfUpdate updates(environment(), nullptr);
  ASSERT_TRUE(updates.rollback());
  EXPECT_EQ(file_text(appimage), previous);
  // The record is kept and marked as attempted, not removed, so an automatic rollback cannot run a
  // second time for the same update.
  EXPECT_EQ(read_recovery_state(), (AppUpdateRecoveryState{"1.0.0", kRunning, true}));
  // Unlike install(), a rollback announces neither "verifying" nor "preparing", although the
  // release is signed and the service is prepared once.
  EXPECT_THAT(phases(), ElementsAre("downloading", "installing"));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0].first, "app-rollback-triggered");
  EXPECT_EQ(statuses[0].second, "reverting 1.0.1 -> 1.0.0 (no compatible daemon handshake within the recovery fuse)");
  EXPECT_EQ(prepares, 1);
  EXPECT_EQ(restarts, 1);
  EXPECT_THAT(lock_held_at_restart, ElementsAre(true));
  EXPECT_EQ(stub.requests_to("/plexo/release/versions/1.0.0/manifest.json"), 1u);
  // For the version it installed the record is not current.
  SelfUpdateEnvironment as_previous = environment();
  // The record says 1.0.0 -> 1.0.1. Seen from the restored 1.0.0, its toVersion is not the running
  // version, so it reads as null.
  as_previous.running_version = "1.0.0";
  EXPECT_TRUE(SelfUpdate(as_previous, nullptr).recovery_state().is_null());
}

TEST_F(SelfUpdateRollback, FailuresBeforeTheRecordIsMarked) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument because the table is built once, while each arrangement
    // must run only after its case has been reset.
    std::function<void(SelfUpdateRollback&)> arrange;
    std::string text;
  };
  // The last case has a good download and then a refusing service, and the record is still
  // unmarked. The mark is therefore set after the service agrees and before the installer runs, as
  // the next test shows from the other side.
  const Case cases[] = {
      {"release of another version", [](SelfUpdateRollback& t) { t.offer_previous("1.0.2"); },
       "the signed rollback release is unavailable"},
      {"no release manifest", [](SelfUpdateRollback&) {},
       "couldn't check the signed rollback manifest: the update server answered HTTP 404 for the manifest"},
      {"tampered release",
       [](SelfUpdateRollback& t) {
         t.offer_previous();
         write_file(t.www / "releases" / "Plexo-1.0.0.AppImage", "not what was signed");
       },
       "couldn't download the signed rollback release: the release signature does not verify: the signature does "
       "not match the file"},
      {"service refuses",
       [](SelfUpdateRollback& t) {
         t.offer_previous();
         t.prepare_answer = std::unexpected(std::string("refused by the service"));
       },
       "refused by the service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the manifest of the case before, on which the 404 case depends. The answer and the
    // record are reset for the same reason.
    fs::remove_all(www / "plexo");
    prepare_answer = {};
    record("1.0.0", kRunning, false);
    c.arrange(*this);
    SelfUpdate updates(environment(), nullptr);
    auto failed = updates.rollback();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.text);
    // Not marked: the fuse may try again.
    EXPECT_EQ(read_recovery_state(), (AppUpdateRecoveryState{"1.0.0", kRunning, false}));
    EXPECT_EQ(file_text(appimage), kOldAppImage);
  }
  EXPECT_EQ(restarts, 0);
}

TEST_F(SelfUpdateRollback, FailedRollbackInstallerRestartsAndBlocksASecondRollback) {
  record("1.0.0", kRunning, false);
  offer_previous();
  auto env = environment();
  // The missing folder makes the installer fail after the record was marked, the point from which
  // a rollback cannot be repeated.
  env.updater.install_target = home.root() / "gone" / "Scrivanta_Plexo.AppImage";
  SelfUpdate updates(env, nullptr);
  auto failed = updates.rollback();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("couldn't install the signed rollback release: couldn't examine "));
  // The mark stays although nothing was installed. This prevents an endless loop of failing
  // rollbacks, and the second call below is refused on that ground.
  EXPECT_EQ(read_recovery_state(), (AppUpdateRecoveryState{"1.0.0", kRunning, true}));
  EXPECT_EQ(restarts, 1);
  EXPECT_THAT(lock_held_at_restart, ElementsAre(true));
  auto again = updates.rollback();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "automatic rollback was already attempted; reinstall Plexo from the signed download");
}

// ---- the record and the commands ----

TEST_F(SelfUpdateRoad, RecoveryRecordIsCurrentOnlyForTheVersionItInstalled) {
  struct Case {
    std::string from, to;
    bool current;
  };
  // A record is current when toVersion is the running version and fromVersion is another one. The
  // two are not ranked: 1.0.2 -> 1.0.1 counts, while 1.0.1 -> 1.0.1 does not, as it leaves nothing
  // to go back to.
  const Case cases[] = {
      {"1.0.0", kRunning, true}, {kRunning, kRunning, false}, {"1.0.0", "1.0.2", false}, {"1.0.2", kRunning, true}};
  SelfUpdate updates(environment(), nullptr);
  EXPECT_TRUE(updates.recovery_state().is_null());
  write_file(settings_root / "app-update-recovery.json", "garbled");
  EXPECT_TRUE(updates.recovery_state().is_null());
  for (const auto& c : cases) {
    ASSERT_TRUE(write_recovery_state({c.from, c.to, false}));
    const auto state = updates.recovery_state();
    EXPECT_EQ(!state.is_null(), c.current) << c.from << " -> " << c.to;
    EXPECT_EQ(current_recovery_state(kRunning), state);
    if (c.current) {
      EXPECT_EQ(text_of(state), R"({"attempted":false,"fromVersion":")" + c.from + R"(","toVersion":"1.0.1"})");
    }
  }
  // Member order and unknown members do not matter, but the types do, and a repeated key is
  // refused even when both values agree.
  EXPECT_EQ(parse_recovery_state(R"({"attempted": true, "x": [1], "toVersion": "b", "fromVersion": "a"})"),
            (AppUpdateRecoveryState{"a", "b", true}));
  EXPECT_EQ(parse_recovery_state(R"({"fromVersion": "a", "toVersion": "b", "attempted": "yes"})"), std::nullopt);
  EXPECT_EQ(parse_recovery_state(R"({"fromVersion": "a", "fromVersion": "a", "toVersion": "b", "attempted": true})"),
            std::nullopt);
}

TEST_F(SelfUpdateRoad, CommandsThroughTheDispatchTable) {
  offer_release();
  auto context = std::make_shared<CommandContext>();
  context->spawn = [](std::function<void()> task) { task(); };  // the body runs to its end here
  CommandHandler handler(context);
  // The slot for the kept update is passed in here, where the other tests pass nullptr and let
  // SelfUpdate work without a shared one.
  auto updates = std::make_shared<SelfUpdate>(environment(), std::make_shared<PendingAppUpdate>());
  register_self_update_commands(handler, updates);
  // The answer is captured by reference, so it must arrive before dispatch returns; the spawn
  // above ensures that by running the task in place. An absent answer becomes an error value, so
  // the caller's assertions still have something to examine.
  const auto call = [&](std::string_view name, const char* args) {
    std::optional<CommandAnswer> answer;
    handler.dispatch(name, *json::parse(args), [&](CommandAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(std::unexpected(std::string("no answer")));
  };
  auto missing = call("install_app_update", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `firmwareUpdateInFlight` for command `install_app_update`: command install_app_update "
            "missing required key firmwareUpdateInFlight");
  auto checked = call("check_app_update", "{}");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*(*checked)["kind"].as_string(), "available");
  auto installed = call("install_app_update", R"({"firmwareUpdateInFlight": false})");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->is_null());
  EXPECT_TRUE(fs::exists(settings_root / "app-update-recovery.json"));
  // The record reads 1.0.1 -> 1.2.0 while this object still runs as 1.0.1. Confirming removes it
  // all the same, without asking whether it is current.
  auto confirmed = call("confirm_app_update_healthy", "{}");
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(confirmed->is_null());
  EXPECT_FALSE(fs::exists(settings_root / "app-update-recovery.json"));
  auto again = call("confirm_app_update_healthy", "{}");  // without a record: still null
  ASSERT_TRUE(again);
  // With the record confirmed away there is nothing to return to, so a rollback can no longer undo
  // a version found healthy.
  auto rollback = call("rollback_app_update", "{}");
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error(), "no app update to roll back");
}

TEST(AppImageTarget, RunningAppImageNeedsAnAbsoluteRegularFile) {
  TempHome home;
  const fs::path file = home.root() / "Plexo.AppImage";
  write_file(file, "x");
  struct Case {
    std::optional<std::string> value;
    const char* part;  // empty: accepted
  };
  // An empty variable is treated like an unset one. The folder is absolute and exists, which shows
  // that existence alone is not enough.
  const Case cases[] = {
      {std::nullopt, "isn't running from an AppImage"},
      {"", "isn't running from an AppImage"},
      {"Plexo.AppImage", "is not absolute"},
      {home.root().string(), "is not a regular file"},
      {(home.root() / "missing").string(), "is not a regular file"},
      {file.string(), ""},
  };
  for (const auto& c : cases) {
    home.set_env("APPIMAGE", c.value);
    auto found = updater::running_appimage();
    // An empty part marks the accepted case, whose result must be the path unchanged.
    if (*c.part == '\0') {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, file);
    } else {
      ASSERT_FALSE(found);
      EXPECT_THAT(found.error(), HasSubstr(c.part));
    }
  }
}

TEST(ManifestAddresses, ChannelAndReleaseForms) {
  EXPECT_EQ(channel_manifest_address("https://u.test", settings::UpdateChannel::Alpha),
            "https://u.test/plexo/alpha/manifest.json");
  // The version folder goes in before the final manifest.json, which keeps the channel. An address
  // with another ending, such as latest.json, is refused instead of guessed at.
  EXPECT_EQ(release_manifest_address("https://u.test/plexo/beta/manifest.json", "1.0.0"),
            "https://u.test/plexo/beta/versions/1.0.0/manifest.json");
  auto bad = release_manifest_address("https://u.test/plexo/beta/latest.json", "1.0.0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid configured update manifest URL");
  EXPECT_EQ(text_of(progress_payload("downloading", 0, std::nullopt)),
            R"({"downloadedBytes":0,"phase":"downloading","totalBytes":null})");
  // The largest 64-bit value must come out digit for digit. Passing through a double would round
  // it up to 18446744073709551616.
  EXPECT_EQ(text_of(progress_payload("installing", 18446744073709551615ull, 18446744073709551615ull)),
            R"({"downloadedBytes":18446744073709551615,"phase":"installing","totalBytes":18446744073709551615})");
}

}  // namespace
