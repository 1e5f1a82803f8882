// Error texts, handshake answers, the token in the URL, the loopback rule, method bounds and the
// discovery file checks.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "client_fixture.hpp"
#include "scrivanta/api/method_manifest.hpp"
#include "scrivanta/ipc_client/method_bounds.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/discovery.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::ipc_client {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// A daemon error shows its code and message, and its data stays out of the text: the first case
// carries "hidden" and expects just "-32004 x". The io case shows that the given message is
// printed, not the text of the error code. The incompatible case takes the client version first,
// then the two ends of the supported range.
TEST(ClientErrorTest, DisplayTexts) {
  struct Case {
    ClientError error;
    std::string text;
  } cases[] = {
      {ClientError::daemon({-32004, "x", json::Value("hidden")}), "daemon returned error: -32004 x"},
      {ClientError::daemon({-32601, "method not found", std::nullopt}),
       "daemon returned error: -32601 method not found"},
      {ClientError::incompatible("1.0.1", "?", "?"),
       "client version 1.0.1 is incompatible with daemon (supports ?..=?); restart Plexo to apply update"},
      {ClientError::unexpected("call timed out"), "unexpected: call timed out"},
      {ClientError::json("missing field `max`"), "json: missing field `max`"},
      {ClientError::io(std::make_error_code(std::errc::invalid_argument), "missing Content-Length"),
       "io: missing Content-Length"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// Pins which members of the answer are required and which may be left out. `build_id` and
// `channel` may be absent or null, both read as no value, and the unknown member `x` is ignored. A
// channel outside the known names fails the whole read instead of being dropped, and a missing
// required member is named in the error.
TEST(HandshakeResponseTest, ReadsTheAnswerMembers) {
  // Spliced into the cases that need a complete range; the last case writes its own range so that
  // it can leave out `max`.
  const std::string range = R"("supported_client_range":{"min":"1.0.0","max":"1.9.9"})";
  struct Case {
    std::string json;
    bool ok;
    std::optional<std::string> build_id;
    std::optional<UpdateChannel> channel;
    std::string error_contains;
  } cases[] = {
      {R"({"daemon_version":"1.2.0",)" + range + R"(,"session_token":"s","build_id":"b7","channel":"release","x":1})",
       true, "b7", UpdateChannel::release, ""},
      {R"({"daemon_version":"1.2.0",)" + range + R"(,"session_token":"s"})", true, std::nullopt, std::nullopt, ""},
      {R"({"daemon_version":"1.2.0",)" + range + R"(,"session_token":"s","build_id":null,"channel":null})", true,
       std::nullopt, std::nullopt, ""},
      {R"({"daemon_version":"1.2.0",)" + range + R"(,"session_token":"s","channel":"beta"})", true, std::nullopt,
       UpdateChannel::beta, ""},
      {R"({"daemon_version":"1.2.0",)" + range + R"(,"session_token":"s","channel":"nightly"})",
       false,
       {},
       {},
       "unknown variant `nightly`"},
      {R"({"daemon_version":"1.2.0",)" + range + R"(})", false, {}, {}, "missing field `session_token`"},
      {R"({"daemon_version":"1.2.0","supported_client_range":{"min":"1"},"session_token":"s"})",
       false,
       {},
       {},
       "missing field `max`"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto read = json::from_value<HandshakeResponse>(*value);
    // Fatal on a mismatch, because the lines below use the value or the error according to `c.ok`.
    ASSERT_EQ(read.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(read->daemon_version, "1.2.0");
      EXPECT_EQ(read->supported_client_range, (VersionRange{"1.0.0", "1.9.9"}));
      EXPECT_EQ(read->build_id, c.build_id);
      EXPECT_EQ(read->channel, c.channel);
    } else {
      EXPECT_NE(read.error().text().find(c.error_contains), std::string::npos) << read.error().text();
    }
  }
}

TEST(JsonRpcErrorReadTest, CodeMustFitThirtyTwoBitsAndDataIsOptional) {
  auto ok = json::from_value<protocol::JsonRpcError>(*json::parse(R"({"code":-32601,"message":"m"})"));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->data);
  // 4294967295 would fit an unsigned 32-bit integer but is above the signed maximum of 2147483647,
  // so the read must fail rather than wrap to -1.
  EXPECT_FALSE(json::from_value<protocol::JsonRpcError>(*json::parse(R"({"code":4294967295,"message":"m"})")));
}

// Letters, digits and "-._~" pass unchanged, and every other byte in these cases becomes %XX. A
// space is %20, not "+", and the two UTF-8 bytes C3 A9 become %C3%A9. A URL that already has a
// query gets "&token=" instead of "?token=", and without a token the URL comes back as it was.
TEST(WebsocketUrlTest, TokenIsPercentEncodedByteByByte) {
  struct Case {
    std::string url;
    std::optional<std::string> token;
    std::string expected;
  } cases[] = {
      {"ws://127.0.0.1:9/", std::nullopt, "ws://127.0.0.1:9/"},
      {"ws://127.0.0.1:9/", "a b+c/d\xC3\xA9", "ws://127.0.0.1:9/?token=a%20b%2Bc%2Fd%C3%A9"},
      {"ws://127.0.0.1:9/", "AZaz09-._~", "ws://127.0.0.1:9/?token=AZaz09-._~"},
      {"ws://127.0.0.1:9/?v=1", "t", "ws://127.0.0.1:9/?v=1&token=t"},
      {"ws://127.0.0.1:9/", "", "ws://127.0.0.1:9/?token="},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_url_with_token(c.url, c.token), c.expected);
}

// The wait is the declared bound plus the margin, but at least 120 s. For `device.drafts.put`
// 140150 + 8000 gives 148150 ms, while `keymap.set` reaches only 103000 ms and so waits 120 s. A
// method without a bound also waits 120 s. Names must match in full: `device.drafts.lis` finds
// nothing although `device.drafts.list` has a bound.
TEST(MethodBoundsTest, EmbeddedManifestBoundsPlusMargin) {
  // These figures come from the embedded manifest, so a change to its bounds or margin has to be
  // matched here and in the cases below.
  EXPECT_EQ(method_bounds().size(), 40u);
  EXPECT_EQ(method_bounds().margin(), 8000ms);
  struct Case {
    std::string method;
    std::optional<std::chrono::milliseconds> bound;
    std::chrono::milliseconds wait;
  } cases[] = {
      {"system.handshake", std::nullopt, 120s},
      {"preferences.set", std::nullopt, 120s},
      {"system.prepareForLifecycle", std::nullopt, 120s},
      {"keymap.set", 95000ms, 120s},
      {"device.drafts.put", 140150ms, 148150ms},
      {"firmware.update", 165000ms, 173s},
      {"device.drafts.list", 367000ms, 375s},
      {"factory.target.identify", 20000ms, 120s},
      {"device.drafts.lis", std::nullopt, 120s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(method_bound(c.method), c.bound) << c.method;
    EXPECT_EQ(call_timeout(c.method), c.wait) << c.method;
  }
}

// The copy the client carries is the manifest of the whole method table, byte for byte.
TEST(MethodBoundsTest, EmbeddedManifestIsTheMethodTable) {
  EXPECT_EQ(embedded_method_manifest(), api::MethodManifest::from_table().to_pretty_json());
  auto parsed = json::parse(embedded_method_manifest());
  ASSERT_TRUE(parsed);
  // The next check dereferences this pointer, so a `methods` member that is not an array has to
  // stop the test here.
  ASSERT_NE((*parsed)["methods"].as_array(), nullptr);
  EXPECT_EQ((*parsed)["methods"].as_array()->size(), api::kMethodTable.size());
}

TEST(MethodBoundsTest, ManifestReadingRules) {
  // Created before the first manifest is read, so that the warnings of every read below are
  // captured.
  LogCapture logs;
  // The second entry for "a" has no bound and must not clear the 130000 ms of the first. With this
  // manifest's own margin of 10 the wait is 130010 ms, above the 120 s minimum. A null bound reads
  // as no bound.
  auto twice = MethodBounds::from_manifest_text(
      R"({"margin_ms":10,"methods":[{"name":"a","bound_ms":130000},{"name":"a"},{"name":"b","bound_ms":null}]})");
  EXPECT_EQ(twice.bound("a"), 130000ms);
  EXPECT_EQ(twice.call_timeout("a"), 130010ms);
  EXPECT_EQ(twice.bound("b"), std::nullopt);
  EXPECT_TRUE(logs.with_message("ipc: method manifest unreadable; no declared bounds").empty());

  // The three texts lack the margin, give it twice, and carry text after the document. Each is
  // rejected as a whole: the 500000 ms bound of "a" is not kept, the table stays empty and the
  // wait falls back to 120 s.
  for (const char* bad :
       {R"({"methods":[{"name":"a","bound_ms":500000}]})", R"({"margin_ms":1,"margin_ms":2,"methods":[]})",
        R"({"margin_ms":1,"methods":[{"name":"a","bound_ms":500000}]} x)"}) {
    auto table = MethodBounds::from_manifest_text(bad);
    EXPECT_EQ(table.size(), 0u) << bad;
    EXPECT_EQ(table.call_timeout("a"), 120s) << bad;
  }
  auto warnings = logs.with_message("ipc: method manifest unreadable; no declared bounds");
  // One warning for each bad text, in loop order, so the first is the one about the missing
  // margin. Fatal on a mismatch because the entries are indexed below.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(warnings[0].target, "scrivanta_ipc_client");
  EXPECT_NE(warnings[0].field("error").find("missing field `margin_ms`"), std::string::npos);
}

// The tests vary the owner, mode or content of a file one at a time, since each refusal has its
// own message.
class DiscoveryFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write_file(const std::string& name) {
    platform::logs::DiscoveryFile doc;
    doc.ws_url = "ws://127.0.0.1:4711/";
    doc.uds_path = "/run/user/1000/plexo.sock";
    doc.token = "0f8d5f7e-2b1c-4b6a-9a55-5b1e1f2c3d4e";
    const auto path = dir.path() / "data" / name;
    EXPECT_TRUE(platform::logs::write_discovery_file(path, doc));
    return path;
  }
  // GoogleTest builds a new fixture for each test, so files and changed modes do not carry over.
  scrivanta::testing::TempDir dir;
};

TEST_F(DiscoveryFileTest, ReadsAPrivateFileOfThisUser) {
  auto endpoints = endpoints_from_discovery_file(write_file("ipc-discovery.json"));
  ASSERT_TRUE(endpoints) << endpoints.error().display();
  EXPECT_EQ(endpoints->ws_url, "ws://127.0.0.1:4711/");
  EXPECT_EQ(endpoints->uds_path, "/run/user/1000/plexo.sock");
  EXPECT_EQ(endpoints->token, "0f8d5f7e-2b1c-4b6a-9a55-5b1e1f2c3d4e");
  // `write_file` sets no pipe name, and the absent member must read as no value.
  EXPECT_EQ(endpoints->pipe_name, std::nullopt);
}

TEST_F(DiscoveryFileTest, RefusesAFileOthersMayWrite) {
  const auto path = write_file("ipc-discovery.json");
  // Write permission for the group alone, for others alone, and for both: any one of them is
  // enough for a refusal.
  for (mode_t mode : {0620, 0602, 0666}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto endpoints = endpoints_from_discovery_file(path);
    ASSERT_FALSE(endpoints) << std::oct << mode;
    EXPECT_EQ(endpoints.error().display(),
              "unexpected: refusing discovery file " + path.string() + ": it is writable by other users");
  }
}

TEST_F(DiscoveryFileTest, RefusesAFileOfAnotherUser) {
  std::filesystem::path path;
  // Giving a file away needs root, so only that branch can make its own foreign file. An ordinary
  // user borrows a system file owned by root instead.
  if (::geteuid() == 0) {
    path = write_file("ipc-discovery.json");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  } else {
    path = "/etc/passwd";  // owned by root, not writable by others
  }
  auto endpoints = endpoints_from_discovery_file(path);
  ASSERT_FALSE(endpoints);
  // /etc/passwd is no discovery file either, yet the ownership message is expected, so the owner
  // has to be checked before the content is parsed.
  EXPECT_EQ(endpoints.error().display(),
            "unexpected: refusing discovery file " + path.string() + ": it is not owned by the current user");
}

TEST_F(DiscoveryFileTest, RefusesWhatIsNotADiscoveryFile) {
  EXPECT_FALSE(endpoints_from_discovery_file(dir.path()));
  EXPECT_FALSE(endpoints_from_discovery_file(dir.path() / "missing.json"));
  const auto path = dir.path() / "garbage.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // read. The mode is then set explicitly, because a loose umask could leave the file writable by
  // the group and bring the permission refusal instead of the content error.
  std::ofstream(path) << "[1,2]";
  ::chmod(path.c_str(), 0600);
  auto endpoints = endpoints_from_discovery_file(path);
  ASSERT_FALSE(endpoints);
  EXPECT_EQ(endpoints.error().display(),
            "unexpected: discovery file " + path.string() + " does not read as a discovery file");
}

TEST(DiscoverEndpointsTest, FindsTheServiceFileUnderTheHome) {
  // Has to exist before the path is looked up, so that the test works under a temporary home and
  // not the real one. The first lookup then fails because no file has been written yet.
  scrivanta::testing::TempHome home;
  EXPECT_FALSE(discover_endpoints());
  platform::logs::DiscoveryFile doc;
  doc.ws_url = "ws://127.0.0.1:5/";
  doc.token = "t";
  const auto path = platform::discovery_file_path();
  ASSERT_TRUE(path);
  ASSERT_TRUE(platform::logs::write_discovery_file(*path, doc));
  auto endpoints = discover_endpoints();
  ASSERT_TRUE(endpoints) << endpoints.error().display();
  EXPECT_EQ(endpoints->ws_url, "ws://127.0.0.1:5/");
  EXPECT_EQ(endpoints->uds_path, std::nullopt);

  // The same file, once others may write it, hands out nothing.
  ASSERT_EQ(::chmod(path->c_str(), 0606), 0);
  // The earlier success must not be reused: each call has to check the file's mode again.
  auto refused = discover_endpoints();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unexpected: refusing discovery file " + path->string() + ": it is writable by other users");
}

}  // namespace
}  // namespace scrivanta::ipc_client
