// The channel manifest source against the loopback HTTPS update server, and its checked fetch:
// the URL form, nothing published, failing, flooding, redirecting and stalling servers, and
// manifests that do not verify or are not the one asked for.

#include "scrivanta/ipc_server/firmware/manifest_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware_fixtures.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::firmware::test {
namespace {

using protocol::DeviceFamily;
using protocol::UpdateChannel;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the manifest fetch end to end in one process: a test signs manifests and writes them under
// the stub server's folder, builds a client source for a base URL, and compares the outcome,
// flattened to one string. Files have to be published before the fetch that reads them. The tests
// share the fixture's keyring, stub and hand-moved clock, so time passes for a fetch only when a
// test advances that clock. The last test skips the string helper and spawns the fetch, because it
// has to move time while the fetch is pending.
class ManifestSourceTest : public ::testing::Test {
 protected:
  // The stub supplies both the CA file and the name resolution, so made-up host names such as
  // updates.test reach it over HTTPS. The update domain stays the same for every base, which lets
  // a case choose through its URL whether a redirect stays inside it.
  std::shared_ptr<HttpManifestSource> source(const std::string& base) {
    HttpManifestSourceOptions options;
    options.update_domain = "updates.test";
    options.client.ca_file = stub.ca();
    options.client.resolve = stub.resolve();
    auto made = HttpManifestSource::create(base, std::move(options));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return *made;
  }
  // The family and channel here are only folder names and are not compared with the text, so a
  // test can place a manifest under a path that its own fields contradict.
  void publish(std::string_view family, std::string_view channel, const std::string& text) {
    scrivanta::testing::write_file(stub.dir() / "files" / family / channel / "manifest.json", text);
  }
  // "ok <version>", "none", or "<code> <message>".
  std::string fetch(const std::shared_ptr<ManifestSource>& from, DeviceFamily family, UpdateChannel channel,
                    std::shared_ptr<const uo::signing::Keyring> trusted = nullptr) {
    // The answer has three layers, peeled in order: whether the runtime ran the fetch, whether the
    // fetch failed, and whether a manifest was published. A null keyring argument means the
    // fixture's own.
    auto answer = runtime.block_on(fetch_channel_manifest(from, trusted ? trusted : keyring, family, channel, clock));
    if (!answer) return "<runtime>";
    if (!*answer) return std::to_string(answer->error().code) + " " + answer->error().message;
    if (!**answer) return "none";
    return "ok " + (**answer)->latest_version;
  }

  // Declared ahead of both signers, whose key folders are built from its path during member
  // initialization.
  scrivanta::testing::TempDir dir;
  uo::testing::Signers signers{dir.path() / "keys"};
  uo::testing::Signers other_signers{dir.path() / "other-keys"};
  // Holds the key of the first signers only, so whatever the other signers sign has no match in
  // it.
  std::shared_ptr<const uo::signing::Keyring> keyring = keyring_of(signers.minisign_key());
  uo::update_stub::Stub stub{std::string(kStubScript)};
  runtime::ManualClock clock;
  // Declared last and therefore destroyed first, while the clock, stub and keyring its tasks may
  // use still exist.
  runtime::Runtime runtime{{.worker_threads = 2}};
};

TEST_F(ManifestSourceTest, TheUrlIsTheBaseWithoutTrailingSlashesThenFamilyChannelAndFileName) {
  for (const std::string base : {"https://u.test", "https://u.test/", "https://u.test///"}) {
    EXPECT_EQ(source(base)->url_for("dorvik", "beta"), "https://u.test/dorvik/beta/manifest.json") << base;
  }
  // The numeric pad is the row where the enumerator and the path differ: dorvik_pad maps to
  // "dorvik".
  const std::pair<DeviceFamily, std::string_view> paths[] = {
      {DeviceFamily::korrin, "korrin"},     {DeviceFamily::velsto, "velsto"},     {DeviceFamily::tamsel, "tamsel"},
      {DeviceFamily::dorvik_pad, "dorvik"}, {DeviceFamily::sarnetor, "sarnetor"}, {DeviceFamily::wendal, "wendal"},
      {DeviceFamily::ostrel, "ostrel"},
  };
  for (const auto& [family, path] : paths) EXPECT_EQ(family_path_text(family), path);
}

TEST_F(ManifestSourceTest, EachServerAnswerGivesItsOutcome) {
  publish("korrin", "beta", signed_manifest(signers, manifest_of(DeviceFamily::korrin, UpdateChannel::beta, "2.1.0")));
  publish("dorvik", "alpha",
          signed_manifest(signers, manifest_of(DeviceFamily::dorvik_pad, UpdateChannel::alpha, "0.9.0")));
  // A validly signed Velsto manifest in Korrin's folder with the right channel, so the family is
  // the only mismatch.
  publish("korrin", "release",
          signed_manifest(signers, manifest_of(DeviceFamily::velsto, UpdateChannel::release, "2.1.0")));
  // The reverse: the family fits the folder, but the manifest says beta where release is
  // requested.
  publish("velsto", "release",
          signed_manifest(signers, manifest_of(DeviceFamily::velsto, UpdateChannel::beta, "2.1.0")));
  // Family and channel are both right here, which leaves the signature as the only reason to
  // refuse it.
  publish("tamsel", "release",
          signed_manifest(other_signers, manifest_of(DeviceFamily::tamsel, UpdateChannel::release, "2.1.0")));
  publish("wendal", "release", "not json at all");

  const std::string files = stub.https("updates.test", "/files");
  const std::string port = stub.https("updates.test", "").substr(std::string("https://updates.test").size());
  struct Case {
    std::string what;
    std::string base;
    DeviceFamily family;
    UpdateChannel channel;
    std::string outcome;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  // Loading failures carry -32603, while content that was received but refused carries -32010. A
  // 404 is no error and gives "none". In the flood case 5000000 bytes are requested but 65537
  // reported, one more than the 65536 allowed.
  const std::vector<Case> cases = {
      {"a published manifest", files, DeviceFamily::korrin, UpdateChannel::beta, "ok 2.1.0"},
      {"a base with trailing slashes", files + "//", DeviceFamily::korrin, UpdateChannel::beta, "ok 2.1.0"},
      {"the numeric pad under its path text", files, DeviceFamily::dorvik_pad, UpdateChannel::alpha, "ok 0.9.0"},
      {"nothing published (404)", files, DeviceFamily::korrin, UpdateChannel::alpha, "none"},
      {"a redirect inside the update domain", stub.https("updates.test", "/via/cdn.updates.test/files"),
       DeviceFamily::korrin, UpdateChannel::beta, "ok 2.1.0"},
      {"a server error", stub.https("updates.test", "/status/500"), DeviceFamily::korrin, UpdateChannel::release,
       "-32603 manifest load: GET https://updates.test" + port +
           "/status/500/korrin/release/manifest.json: HTTP status 500"},
      {"a redirect out of the update domain", stub.https("updates.test", "/via/evil.test/files"), DeviceFamily::korrin,
       UpdateChannel::beta,
       "-32603 manifest load: GET https://updates.test" + port + "/via/evil.test/files/korrin/beta/manifest.json: ",
       true},
      {"a flood beyond the manifest limit", stub.https("updates.test", "/bytes/5000000"), DeviceFamily::korrin,
       UpdateChannel::release, "-32010 manifest verify: manifest too large: 65537 bytes (max 65536)"},
      {"a body that is not JSON", files, DeviceFamily::wendal, UpdateChannel::release,
       "-32010 manifest verify: manifest JSON parse failed: ", true},
      {"a key the keyring does not hold", files, DeviceFamily::tamsel, UpdateChannel::release,
       "-32010 manifest verify: manifest signature verification failed: no trusted key matches signature"},
      {"another family's manifest", files, DeviceFamily::korrin, UpdateChannel::release,
       "-32010 manifest device_family Velsto does not match requested Korrin"},
      {"another channel's manifest", files, DeviceFamily::velsto, UpdateChannel::release,
       "-32010 manifest channel Beta does not match requested Release"},
  };
  for (const Case& c : cases) {
    const std::string got = fetch(source(c.base), c.family, c.channel);
    if (c.prefix) {
      EXPECT_THAT(got, StartsWith(c.outcome)) << c.what;
    } else {
      EXPECT_EQ(got, c.outcome) << c.what;
    }
  }
  // The table checks this message only up to the URL; here the reason for the refusal is checked
  // too.
  EXPECT_THAT(
      fetch(source(stub.https("updates.test", "/via/evil.test/files")), DeviceFamily::korrin, UpdateChannel::beta),
      HasSubstr("redirect to a host outside the update domain"));
  EXPECT_EQ(stub.requests_at("evil.test", true, "/files"), 0u) << "the refused hop is never requested";
}

// A placeholder keyring trusts nothing, so even a well-formed manifest does not verify.
TEST_F(ManifestSourceTest, APlaceholderKeyringVerifiesNoManifest) {
  publish("korrin", "beta", signed_manifest(signers, manifest_of(DeviceFamily::korrin, UpdateChannel::beta, "2.1.0")));
  // An empty keyring is still a non-null pointer, so the helper does not fall back to the
  // fixture's keyring, which would accept this manifest.
  EXPECT_THAT(
      fetch(source(stub.https("updates.test", "/files")), DeviceFamily::korrin, UpdateChannel::beta, keyring_of({})),
      StartsWith("-32010 manifest verify: "));
}

// A server that sends part of a body and stalls, and a source that never answers, end at the
// 20-second bound of the fetch, not at the client's own limits.
TEST_F(ManifestSourceTest, AStallingServerEndsAtTheTwentySecondBound) {
  auto scripted = std::make_shared<ScriptedManifestSource>();
  scripted->hang = &clock;
  const std::vector<std::pair<std::string, std::shared_ptr<ManifestSource>>> sources = {
      {"stalling server", source(stub.https("updates.test", "/stall/100"))}, {"silent source", scripted}};
  for (const auto& [what, from] : sources) {
    // Spawned rather than blocked on, since this thread has to advance the clock while the fetch
    // waits.
    auto task = runtime::spawn(
        runtime.executor(), fetch_channel_manifest(from, keyring, DeviceFamily::korrin, UpdateChannel::release, clock));
    // The fetch must already be sleeping on the clock before time moves; a bound set after the
    // first advance would end later than the steps below expect.
    runtime.block_on(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(19));
    EXPECT_FALSE(task.is_finished()) << what;
    // Completes exactly 20 seconds since the fetch began to wait. The clock is not reset between
    // rounds, so the first runs from 0 to 20 and the second from 20 to 40.
    clock.advance(std::chrono::seconds(1));
    auto answer = runtime.block_on(task.join());
    ASSERT_TRUE(answer && *answer) << what;
    ASSERT_FALSE(**answer) << what;
    EXPECT_EQ((*answer)->error().code, -32603) << what;
    EXPECT_EQ((*answer)->error().message, "manifest load: no answer within 20s") << what;
  }
  // A single entry shows that the silent source was asked once, with no retry before the bound.
  EXPECT_EQ(scripted->asked, std::vector<std::string>{"korrin/release"});
}

}  // namespace
}  // namespace scrivanta::ipc_server::firmware::test
