// The settings sync between two computers on one account: two real services (two homes, a real
// keyring each) signed in to the cloud stand-in, which announces every write on the account's
// notification sockets.

#define SCRIVANTA_PARCELON_TESTS SCRIVANTA_TEST_SOURCE_DIR "/../../../ipc-server/families/parcelon/tests"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "../../../ipc-server/families/parcelon/tests/sign_in_fixture.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace {

namespace json = scrivanta::protocol::json;
namespace testing_support = scrivanta::ipc_server::parcelon::testing_support;
using namespace std::chrono_literals;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using testing_support::parse_json;

// No test creates this profile: a service started in an empty home is expected to have it already.
constexpr std::string_view kProfile = "default-quick-sprint";

// Members are destroyed from the last to the first: the connection, the service, its home folder,
// then the keyring. Keep this order, so that nothing goes away while something declared after it
// still uses it.
struct Computer {
  explicit Computer(std::string name) : home(std::move(name)) {}
  std::unique_ptr<scrivanta::testing::PrivateKeyring> keyring;
  ServiceHome home;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<RpcClient> client;

  // The next parcelon.sync.event whose status ended a pass (syncing false and a finished time or
  // an error); its status.
  std::optional<json::Value> next_pass_end(std::chrono::milliseconds limit = 60s) {
    // Notifications that do not match are passed over, so reports from the middle of a pass do not
    // end the wait.
    auto event = client->next_notification_where(
        [](const json::Value& n) {
          if (n["method"] != json::Value("parcelon.sync.event")) return false;
          const json::Value& status = n["params"]["status"];
          // An idle status alone is not enough, since it could also describe a service that has
          // not run a pass yet. A recorded conflict counts as an end too, beside the finished time
          // and the error.
          return status["syncing"] == json::Value(false) &&
                 (status["last_synced_at"].is_string() || status["last_error"].is_string() ||
                  !status["conflicts"].as_array()->empty());
        },
        limit);
    if (!event) return std::nullopt;
    return (*event)["params"]["status"];
  }
  std::string profile_name() {
    json::Value got = client->call("focus.get", R"({"id":")" + std::string(kProfile) + R"("})");
    const std::string* name = got["result"]["profile"]["name"].as_string();
    // The placeholder equals none of the names the tests wait for, so a poll that meets a missing
    // name simply tries again.
    return name ? *name : "<none>";
  }
  // Reads the whole profile, changes the name and writes everything back, so the other fields stay
  // as they were. A failed ASSERT leaves only this helper; the calling test goes on with the
  // failure recorded.
  void rename_profile(const std::string& name) {
    json::Value got = client->call("focus.get", R"({"id":")" + std::string(kProfile) + R"("})");
    json::Value profile = got["result"]["profile"];
    ASSERT_TRUE(profile.is_object()) << json::to_text(got);
    profile.set("name", name);
    json::Value params = json::Value::object({{"id", kProfile}, {"profile", profile}});
    json::Value updated = client->call("focus.update", json::to_text(params));
    ASSERT_TRUE(updated["result"].is_object()) << json::to_text(updated);
  }
};

class SettingsSyncService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    stub = scrivanta::testing::CloudStub::start(&why);
    ASSERT_TRUE(stub) << why;
    // The state is in place before either service starts, so neither can meet the cloud without
    // these capabilities.
    ASSERT_TRUE(stub->set_state(R"({"browser_answer": "approve", "capabilities": ["auth.authorization_code",)"
                                R"( "user_settings.get", "user_settings.patch", "notifications.ws"]})"));
    // Each computer has its own keyring and home but the same cloud address, which is what makes
    // them two machines on one account.
    for (Computer* c : {&a, &b}) {
      c->keyring = scrivanta::testing::PrivateKeyring::start(&why);
      ASSERT_TRUE(c->keyring) << why;
      // All home.set calls must come before the ServiceProcess is made, because the process takes
      // its environment from the home when it starts.
      c->home.set("DBUS_SESSION_BUS_ADDRESS", c->keyring->bus_address());
      c->home.set("SCRIVANTA_PARCELON_API_BASE", stub->http_base());
      c->home.set("SCRIVANTA_PARCELON_WORKER_BASE", stub->http_base());
      c->service = std::make_unique<ServiceProcess>(c->home, std::vector<std::string>{});
      ASSERT_TRUE(c->service->wait_until_up()) << c->service->err();
      c->client = std::make_unique<RpcClient>(c->home.socket(), 60s);
      ASSERT_TRUE(c->client->handshake());
      // Subscribed before any sign-in, so the event that ends the first pass cannot be missed.
      ASSERT_TRUE(c->client->call("parcelon.sync.subscribe")["result"]["subscription_id"].is_string());
    }
  }

  // The browser sign-in of one computer, and the pass that follows it.
  void sign_in(Computer& c) {
    json::Value started = c.client->call("parcelon.auth.signIn", R"({"mode":"browser"})");
    ASSERT_TRUE(started["result"].is_object()) << json::to_text(started);
    // Plays the browser's part by opening the authorization address; the "approve" set in the
    // cloud's state lets it through without a user.
    const testing_support::BrowserAnswer page =
        testing_support::browse(*started["result"]["authorization_url"].as_string());
    ASSERT_EQ(page.status, 200);
    auto status = c.next_pass_end();
    ASSERT_TRUE(status) << c.client->seen() << c.home.log_text();
    // next_pass_end also returns for a pass that failed, so success has to be checked separately.
    EXPECT_TRUE((*status)["last_error"].is_null()) << json::to_text(*status);
  }

  // Declared before the computers and so destroyed after them: the cloud is still there while the
  // services go down.
  std::unique_ptr<scrivanta::testing::CloudStub> stub;
  Computer a{"synca"};
  Computer b{"syncb"};
};

TEST_F(SettingsSyncService, FocusProfilesTravelConflictAndResolve) {
  sign_in(a);
  sign_in(b);

  // Changed on A: pushed by A's pass, announced, and adopted by B's pass 2 s later.
  a.rename_profile("Sprint from A");
  // Only A is told to sync. B gets no request, so the new name can reach it only through the
  // account's notice.
  ASSERT_TRUE(a.client->call("parcelon.sync.now")["result"].is_object());
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return b.profile_name() == "Sprint from A"; }, 60s))
      << b.client->seen() << b.home.log_text();

  // Changed on both: B's notified pass records a conflict with both values.
  b.rename_profile("Sprint on B");
  // B was renamed first on purpose. Had A's new value reached B before that, B would have adopted
  // it as in the step above and no conflict would have arisen.
  a.rename_profile("Sprint on A");
  ASSERT_TRUE(a.client->call("parcelon.sync.now")["result"].is_object());
  std::optional<json::Value> conflicted;
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        json::Value status = b.client->call("parcelon.sync.status")["result"];
        if (!status["conflicts"].is_array() || status["conflicts"].as_array()->empty()) return false;
        // Keeps the very status that ended the wait; the references taken from it below stay valid
        // because this copy lives to the end of the test.
        conflicted = status;
        return true;
      },
      60s))
      << b.home.log_text();
  const json::Value& conflict = (*(*conflicted)["conflicts"].as_array())[0];
  EXPECT_EQ(conflict["scope"], json::Value("user"));
  const json::Value& item = (*conflict["items"].as_array())[0];
  EXPECT_EQ(item["key"], json::Value("focus_profiles"));
  // Both sides are carried as JSON text of the whole section, so the names are searched for inside
  // it.
  EXPECT_NE(item["local_json"].as_string()->find("Sprint on B"), std::string::npos);
  EXPECT_NE(item["remote_json"].as_string()->find("Sprint on A"), std::string::npos);

  // Resolved "local" on B: the account takes B's value and A adopts it after the notice.
  const std::string params = R"({"conflict_id": ")" + *conflict["id"].as_string() +
                             R"(", "choices": [{"key": "focus_profiles", "pick": "local"}]})";
  // The answer is compared whole: nothing left pending and no new conflict from a change made in
  // the meantime.
  json::Value resolved = b.client->call("parcelon.sync.resolve", params);
  EXPECT_EQ(json::to_text(resolved["result"]), R"({"ok":true,"pending":false,"reconflicted":false})")
      << json::to_text(resolved);
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return a.profile_name() == "Sprint on B"; }, 60s))
      << a.home.log_text();
}

}  // namespace

namespace {

class KeyboardScopeService : public SettingsSyncService {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which starts the service and fixes its environment. Only A gets
    // the device.
    a.home.set("SCRIVANTA_FAKE_DEVICE", "1");
    SettingsSyncService::SetUp();
    // A failed ASSERT in the base returns from the base alone. Without this check the next line
    // could use a stub that was never started.
    if (HasFatalFailure()) return;
    // The list is written out in full with the two device capabilities added, and before any test
    // signs in.
    ASSERT_TRUE(
        stub->set_state(R"({"capabilities": ["auth.authorization_code", "user_settings.get",)"
                        R"( "user_settings.patch", "notifications.ws", "devices.claim", "devices.settings.patch"]})"));
  }
};

TEST_F(KeyboardScopeService, ClaimAdoptAndBackUp) {
  // The keyboard's folder, as its first stored setting leaves it.
  const std::filesystem::path folder = a.home.config() / "devices" / "KO-DEV-0001";
  // Made before the sign-in, because the pass that follows it is the one expected to claim the
  // keyboard.
  std::filesystem::create_directories(folder);
  sign_in(a);

  // The claim names the family and the folder; the first sync wrote the local keymap.
  json::Value model = parse_json(stub->state());
  EXPECT_EQ(json::to_text(model["claims"]), R"([{"family":"korrin","serial":"KO-DEV-0001"}])");
  // The uploaded sections serve as the base for the edit, so everything but the one changed value
  // stays as the service wrote it.
  std::string account_keymap = json::to_text(model["devices"]["dev-1"]["settings"]["keymap"]);
  const std::size_t at = account_keymap.find("\"writer.escape\"");
  ASSERT_NE(at, std::string::npos) << account_keymap;

  std::string account_slots = json::to_text(model["devices"]["dev-1"]["settings"]["slot_profiles"]);
  const std::size_t unset = account_slots.find(R"("os_profile":"unset")");
  ASSERT_NE(unset, std::string::npos) << account_slots;

  // Changed in the account together: the keymap adopted through a keymap transaction with the
  // replaced keymap kept, and slot 0's profile stored and shown by the slots family.
  account_keymap.replace(at, 15, "\"writer.reload\"");
  // The lengths include the quotes: "writer.escape" is 13 characters plus 2, so 15, and the
  // os_profile pair with its colon is 20. Both offsets still hold, as each text is unchanged since
  // its search.
  account_slots.replace(unset, 20, R"("os_profile":"macos")");
  // Both sections go in with one write, as raw JSON without further quoting. The quotes inside the
  // etag are part of its value.
  ASSERT_TRUE(stub->set_state(R"({"devices": {"dev-1": {"family": "korrin", "serial": "KO-DEV-0001", "etag": "\"7\"",)"
                              R"( "settings": {"keymap": )" +
                              account_keymap + R"(, "slot_profiles": )" + account_slots + "}}}}"));
  // The reply only shows that the request was taken; the waits below watch for what the pass does.
  ASSERT_TRUE(a.client->call("parcelon.sync.now")["result"].is_object());
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        const std::string got = json::to_text(a.client->call("keymap.get", R"({"device_id":"korrin:KO-DEV-0001"})"));
        // The old action must be gone as well as the new one present, so a merge of the two
        // keymaps would not pass.
        return got.find("writer.escape") == std::string::npos && got.find("writer.reload") != std::string::npos;
      },
      60s))
      << a.home.log_text();
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        const std::string got =
            json::to_text(a.client->call("device.slots.list", R"({"device_id":"korrin:KO-DEV-0001"})"));
        return got.find(R"("os_profile":"macos")") != std::string::npos;
      },
      60s))
      << json::to_text(a.client->call("device.slots.list", R"({"device_id":"korrin:KO-DEV-0001"})"))
      << a.home.log_text();
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        return a.home.log_text().find(R"(adopted remote section locally","key":"slot_profiles")") != std::string::npos;
      },
      60s))
      << a.home.log_text();

  // Exactly one backup is expected: adopting the same keymap a second time would leave another.
  std::vector<std::filesystem::path> backups;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "history")) {
    if (entry.path().filename().string().starts_with("pre-sync-keymap-")) backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  // The mask leaves the nine permission bits, which must be read and write for the owner alone.
  EXPECT_EQ(std::filesystem::status(backups[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(scrivanta::testing::file_text(backups[0]).find("writer.escape"), std::string::npos);
}

// A keyboard registered to another account is named in the pass's error, next to the account
// scope's own failure.
TEST_F(KeyboardScopeService, FailingScopesAreJoinedAndAForeignClaimIsNamed) {
  std::filesystem::create_directories(a.home.config() / "devices" / "KO-DEV-0001");
  ASSERT_TRUE(stub->set_state(R"({"foreign_serials": ["KO-DEV-0001"]})"));
  ASSERT_TRUE(stub->script("GET", "/api/v1/user-settings", R"([{"status": 503, "body": "down"}])"));

  // The sign_in helper cannot be used here, as it expects a pass without an error.
  json::Value started = a.client->call("parcelon.auth.signIn", R"({"mode":"browser"})");
  ASSERT_TRUE(started["result"].is_object()) << json::to_text(started);
  ASSERT_EQ(testing_support::browse(*started["result"]["authorization_url"].as_string()).status, 200);
  auto status = a.next_pass_end();
  ASSERT_TRUE(status) << a.client->seen() << a.home.log_text();
  // The account scope's failure does not keep the device scope from running: both texts appear,
  // each led by its scope and joined by a semicolon.
  EXPECT_EQ((*status)["last_error"],
            json::Value("user settings: HTTP 503: down; device KO-DEV-0001: serial is registered to a different "
                        "Parcelon account \xE2\x80\x94 settings for it are not synced"))
      << json::to_text(*status);
  EXPECT_TRUE((*status)["last_synced_at"].is_null()) << json::to_text(*status);
  // The cloud lists the claim although it was refused, which shows that the service did try it.
  EXPECT_EQ(json::to_text(parse_json(stub->state())["claims"]), R"([{"family":"korrin","serial":"KO-DEV-0001"}])");
}

// A keyboard's stored layer rules that cannot be read fail the pass, and its last error names the
// file. The owner (its Unix socket and the discovery token) reads that text whole; a plugin's
// token, which may read the status too, is shown the same text with the user's folders left out
// of the file's path, in the status it asks for and in the event it subscribed to, and nothing
// else of the status differs from the owner's.
TEST_F(KeyboardScopeService, ALastErrorNamingAStoredFileReachesAClientTokenWithoutItsFolders) {
  const std::filesystem::path folder = a.home.config() / "devices" / "KO-DEV-0001";
  std::filesystem::create_directories(folder);
  const std::filesystem::path rules = folder / "layer-rules.json";
  {
    // The block closes the stream, so the broken text is on disk before the service comes to read
    // it.
    std::ofstream out(rules);
    out << "{ not json";
  }
  const json::Value discovery = parse_json(scrivanta::testing::file_text(a.home.discovery()));
  const std::string url = *discovery["ws_url"].as_string();  // ws://127.0.0.1:<port>/
  // Takes what follows the last colon; stoi stops at the closing slash, so "4100/" gives 4100.
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  const std::string owner_token = *discovery["token"].as_string();
  const json::Value issued = a.client->call("system.clientTokens.issue", R"(["nordelle","Writer"])");
  ASSERT_TRUE(issued["result"]["token"].as_string()) << json::to_text(issued);
  RpcClient by_discovery(scrivanta::testing::WsEndpoint{port, owner_token}, 60s);
  RpcClient plugin(scrivanta::testing::WsEndpoint{port, *issued["result"]["token"].as_string()}, 60s);
  // Both connections subscribe before the sign-in, so each gets its own event for the pass.
  for (RpcClient* client : {&by_discovery, &plugin}) {
    ASSERT_TRUE(client->call("parcelon.sync.subscribe")["result"]["subscription_id"].is_string());
  }

  json::Value started = a.client->call("parcelon.auth.signIn", R"({"mode":"browser"})");
  ASSERT_TRUE(started["result"].is_object()) << json::to_text(started);
  ASSERT_EQ(testing_support::browse(*started["result"]["authorization_url"].as_string()).status, 200);
  auto status = a.next_pass_end();
  ASSERT_TRUE(status) << a.client->seen() << a.home.log_text();
  const std::string* whole = (*status)["last_error"].as_string();
  ASSERT_TRUE(whole) << json::to_text(*status);
  const std::size_t named = whole->find(rules.string());
  ASSERT_NE(named, std::string::npos) << *whole;
  std::string shortened = *whole;
  // The expected plugin text is made from the owner's: the full path shrinks to
  // ".../layer-rules.json" and the words around it stay.
  shortened.replace(named, rules.string().size(), ".../layer-rules.json");

  const json::Value owners = a.client->call("parcelon.sync.status")["result"];
  ASSERT_EQ(json::to_text(owners), json::to_text(*status));
  // A copy with one member replaced, so a difference anywhere else in the plugin's status fails
  // the comparison.
  json::Value expected_for_plugin = owners;
  expected_for_plugin.set("last_error", shortened);
  const auto pass_end_of = [](RpcClient& client) -> json::Value {
    auto event = client.next_notification_where(
        [](const json::Value& n) {
          return n["method"] == json::Value("parcelon.sync.event") && n["params"]["status"]["last_error"].is_string();
        },
        60s);
    // When no event comes in time this gives a null value, which then shows up as a mismatch in
    // the comparison.
    return event ? (*event)["params"]["status"] : json::Value();
  };
  struct Reader {
    const char* name;
    RpcClient& client;
    const json::Value& expected;
  };
  // Each reader is checked on both ways to the status, the event and the direct call, against the
  // same expected value.
  for (const Reader& r :
       {Reader{"the discovery token", by_discovery, owners}, Reader{"a plugin token", plugin, expected_for_plugin}}) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(json::to_text(pass_end_of(r.client)), json::to_text(r.expected)) << r.client.seen();
    EXPECT_EQ(json::to_text(r.client.call("parcelon.sync.status")["result"]), json::to_text(r.expected));
  }
}

}  // namespace
