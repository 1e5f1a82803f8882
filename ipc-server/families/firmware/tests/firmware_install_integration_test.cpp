// A whole firmware install over the local API: a client on the server's real Unix socket calls
// firmware.update for the simulated keyboard on the in-process channel link, with the bundle
// inline or published on the device's channel by the loopback HTTPS update server; the
// keyboard takes the DFU chunks, restarts, comes back as a new session on the new image, and the
// client sees every progress event. A client that went away finds the end with
// firmware.activeInstall.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_fixtures.hpp"
#include "keyboard_rig.hpp"
#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/ipc_server/firmware/firmware_methods.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/server_harness.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "scrivanta/update_orchestrator/bundle.hpp"
#include "scrivanta/update_orchestrator/download.hpp"

namespace scrivanta::ipc_server::firmware::test {
namespace {

namespace dd = device_driver;
namespace json = protocol::json;
using scrivanta::ipc_server::firmware::test::SimKeyboardRig;
using scrivanta::testing::rpc_request;
using scrivanta::testing::ServerHarness;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::UdsConnection;

// Turns an absent or unreadable message into a marker string, so a failing expectation prints what
// happened instead of dereferencing an empty optional.
json::Value parse(const std::optional<std::string>& text) {
  if (!text) return json::Value("<no message>");
  auto v = json::parse(*text);
  return v ? std::move(*v) : json::Value("<unparsable>");
}

// Holds one server, one simulated keyboard and the update server stub. Tests call start first;
// client, installed_version and the rig depend on what it creates.
class FirmwareInstall : public ::testing::Test {
 protected:
  // The order matters: the keyboard's state is set before it attaches, the server callback creates
  // the manager, and the rig then needs both that manager and the server's executor.
  void start(dd::Transport transport) {
    keyboard.configure([&](SimKeyboard::State& s) {
      // Version 1.4.2 is older than the 2.0.0 bundle and the battery is at 90%, so neither the
      // version comparison nor the battery check stands in the way of the install.
      s.version = {1, 4, 2};
      s.battery = korrin::wire::BatteryResponse{korrin::wire::BatteryResponse::Status{90, 3900}};
      if (transport == dd::Transport::Ble) {
        // Names are announced only with the named-capabilities bit of the hello.
        s.firmware_capabilities = dd::kNamedCapsBit;
        s.capability_names = {"ble-motor-routing"};
      }
    });
    server = std::make_unique<ServerHarness>([&](dispatcher::MethodRouter& router, runtime::Runtime& rt) {
      dd::ManagerOptions options;
      options.executor = rt.executor();
      manager = dd::DeviceManager::create(std::move(options));
      coordinator = FirmwareUpdateCoordinator::create(rt.executor());
      HttpManifestSourceOptions source_options;
      // Requests for updates.test are resolved to the loopback stub and checked against the stub's
      // own CA, so the real HTTPS path runs without leaving the machine.
      source_options.update_domain = "updates.test";
      source_options.client.ca_file = stub.ca();
      source_options.client.resolve = stub.resolve();
      auto source = HttpManifestSource::create(stub.https("updates.test", "/files/manifests"), source_options);
      ASSERT_TRUE(source);
      auto fetcher = std::make_shared<uo::download::BundleFetcher>(stub.options());
      FirmwareMethods m;
      m.data_root = tmp.path() / "config";
      m.device_manager = manager;
      m.keyring = keyring_of(signers.minisign_key());
      m.manifest_source = *source;
      // The lambda holds a shared pointer, which keeps the fetcher alive for as long as the bundle
      // source is in use.
      m.bundle_source = std::make_shared<const uo::download::WholeBodyFetcher>(
          [fetcher](std::string_view url) { return fetcher->fetch(url); });
      m.service_version = "1.0.1";
      m.coordinator = coordinator;
      m.cache_dir = tmp.path() / "cache" / "firmware-cache";
      m.update_domain = "updates.test";
      register_firmware(router, std::move(m));
    });
    SimKeyboardRig::Options options;
    options.executor = server->runtime().executor();
    options.manager = manager;
    options.transport = transport;
    rig = std::make_unique<SimKeyboardRig>(keyboard, options);
    auto attached = server->runtime().block_on(rig->attach());
    ASSERT_TRUE(attached);
    device_id = *attached;
  }

  // A signed bundle whose 1000-byte primary image runs as 2.0.0.
  std::string bundle() {
    // The steps depend on each other: the digest is taken over the raw image, and the signature
    // covers the manifest's canonical bytes, so format, version and digest must be set before
    // signing. The base64 text of the image is not what gets hashed.
    const auto image = SimKeyboard::firmware_image({2, 0, 0}, 1000);
    uo::bundle::FwBundle b;
    b.manifest.format = 1;
    b.manifest.version = "2.0.0";
    b.manifest.primary_sha256 = uo::download::sha256_hex(image);
    b.signature_ed25519 = protocol::base64_encode(signers.minisign_sign(b.manifest.canonical_bytes(), "bundle"));
    b.primary_image_b64 = protocol::base64_encode(image);
    return json::to_text(b);
  }

  // Opens a new connection and completes the handshake on it before handing it out. The handshake
  // uses request id 1.
  std::unique_ptr<UdsConnection> client() {
    auto c = std::make_unique<UdsConnection>(server->socket_path());
    const json::Value shaken =
        parse(c->call(rpc_request(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")));
    EXPECT_TRUE(shaken["result"].is_object()) << json::to_text(shaken);
    return c;
  }

  // The firmware.event notifications of one install up to its last, as "step mcu percent".
  std::vector<std::string> events_until_end(UdsConnection& c, const std::string& subscription) {
    // Bounded twice: at most 64 messages are read, with up to 60 seconds for each. A message that
    // is not a notification is recorded in angle brackets and ends the loop, so it shows up in the
    // comparison with the expected list.
    std::vector<std::string> seen;
    for (int i = 0; i < 64; ++i) {
      const json::Value n = parse(c.next(std::chrono::seconds(60)));
      if (!n.is_object() || n["method"].as_string() == nullptr) {
        seen.push_back("<" + json::to_text(n) + ">");
        break;
      }
      // Notifications of other methods may arrive in between and are skipped, though each still
      // uses up one of the 64 turns.
      if (*n["method"].as_string() != "firmware.event") continue;
      EXPECT_EQ(*n["subscription"].as_string(), subscription);
      const json::Value& p = n["params"];
      // Null members become "-", so a line reads "verifying - -" or "writing primary 25". A
      // message is appended only when there is one, which makes an unexpected failure text visible
      // in the list.
      std::string line = *p["step"].as_string();
      line += " " + (p["mcu"].is_null() ? std::string("-") : *p["mcu"].as_string());
      line += " " + (p["progress_percent"].is_null() ? std::string("-") : json::to_text(p["progress_percent"]));
      if (!p["message"].is_null()) line += " " + *p["message"].as_string();
      seen.push_back(line);
      if (line.starts_with("done") || line.starts_with("failed")) break;
    }
    return seen;
  }

  // Asks the device manager, not the keyboard, so it shows what the service believes is installed.
  // The bracketed answers can't be mistaken for a version.
  std::string installed_version() {
    auto devices = server->runtime().block_on(manager->list_devices());
    if (!devices) return "<runtime>";
    for (const auto& d : *devices)
      if (d.device_id == device_id) return d.firmware_version.value_or("<none>");
    return "<not registered>";
  }

  // Declaration order is also lifetime order. The folder exists before the signers put keys in it,
  // and the rig is destroyed before the server whose executor it uses.
  scrivanta::testing::TempDir tmp;
  uo::testing::Signers signers{tmp.path() / "keys"};
  uo::update_stub::Stub stub{std::string(kStubScript)};
  SimKeyboard keyboard;
  std::shared_ptr<dd::DeviceManager> manager;
  std::shared_ptr<FirmwareUpdateCoordinator> coordinator;
  std::unique_ptr<ServerHarness> server;
  std::unique_ptr<SimKeyboardRig> rig;
  std::string device_id;
};

enum class Source { Inline, Channel };

// One way for a bundle to reach the keyboard: where it comes from, over which link, and the
// percentages its writing events should report.
struct Road {
  const char* name;
  Source source;
  dd::Transport transport;
  std::vector<int> percents;  // of the 1000-byte image's writing events
};

class FirmwareInstallRoad : public FirmwareInstall, public ::testing::WithParamInterface<Road> {
 protected:
  // Publishes the bundle on the beta channel and moves the device there.
  void publish_on_beta(UdsConnection& c, const std::string& text) {
    // The digest is taken over the bundle file's text, exactly as served. The manifest's URL is
    // replaced before signed_manifest runs, since the signature covers the canonical bytes.
    scrivanta::testing::write_file(stub.dir() / "files" / "bundles" / "korrin-2.0.0.fwbundle", text);
    auto m = manifest_of(protocol::DeviceFamily::korrin, protocol::UpdateChannel::beta, "2.0.0",
                         uo::download::sha256_hex(text));
    m.bundle_url = stub.https("updates.test", "/files/bundles/korrin-2.0.0.fwbundle");
    scrivanta::testing::write_file(stub.dir() / "files" / "manifests" / "korrin" / "beta" / "manifest.json",
                                   signed_manifest(signers, m));
    const json::Value set = parse(
        c.call(rpc_request(2, "firmware.channel.set", R"({"device_id":")" + device_id + R"(","channel":"beta"})")));
    ASSERT_TRUE(set["result"].is_object()) << json::to_text(set);
    // Confirms that the beta manifest is found and counts as newer than 1.4.2 before the install
    // relies on it.
    const json::Value check =
        parse(c.call(rpc_request(3, "firmware.checkForUpdate", R"({"device_id":")" + device_id + "\"}")));
    EXPECT_EQ(check["result"]["update_available"].as_bool(), true) << json::to_text(check);
  }
};

// Each bundle source on each transport: the events of installing the 1000-byte test image, and the
// keyboard back on a new session running the new image.
TEST_P(FirmwareInstallRoad, EndsDoneWithTheKeyboardOnTheNewImage) {
  const Road& road = GetParam();
  start(road.transport);
  // Pins the starting version, so that 2.0.0 at the end can only come from the install.
  ASSERT_EQ(installed_version(), "1.4.2");
  auto c = client();
  const std::string text = bundle();
  std::string params = R"({"device_id":")" + device_id + "\"";
  if (road.source == Source::Inline) {
    params += R"(,"bundle_base64":")" +
              protocol::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) +
              "\"";
  } else {
    publish_on_beta(*c, text);
  }
  params += "}";
  // Id 4 follows the handshake's 1 and the 2 and 3 that publish_on_beta uses on the same
  // connection.
  const json::Value answer = parse(c->call(rpc_request(4, "firmware.update", params)));
  const auto* subscription = answer["result"]["subscription_id"].as_string();
  ASSERT_TRUE(subscription) << json::to_text(answer);
  EXPECT_EQ(subscription->size(), 36u);

  // Verifying names neither an mcu nor a percentage. Erasing starts the primary at 0, the writing
  // lines come from the road, and the last two events both stand at 100.
  std::vector<std::string> expected = {"verifying - -", "erasing primary 0"};
  for (int p : road.percents) expected.push_back("writing primary " + std::to_string(p));
  expected.insert(expected.end(), {"activating primary 100", "done - 100"});
  EXPECT_EQ(events_until_end(*c, *subscription), expected);

  rig->wait_settled(1);
  // The manager learns of the new version through the new session, so this is polled instead of
  // read once.
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return installed_version() == "2.0.0"; })) << installed_version();
  EXPECT_EQ(keyboard.state().version, (korrin::wire::VersionResponse{2, 0, 0}));
  EXPECT_EQ(rig->links_opened(), 2u) << "a new session after the restart";
  // The claim count is polled as well, because the last event can reach the client before the
  // install has let go of its claim.
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return coordinator->active() == 0; }));
  EXPECT_FALSE(manager->is_claimed_exclusive(device_id));
}

// The percentages are what fixed steps through 1000 bytes give, rounded down. On USB, steps of 256
// bytes give 256, 512, 768 and 1000, hence 25, 51, 76 and 100. On Bluetooth, steps of 192 give 19,
// 38, 57, 76, 96 and 100. Another image size needs new lists.
INSTANTIATE_TEST_SUITE_P(
    Roads, FirmwareInstallRoad,
    ::testing::Values(Road{"inline_usb", Source::Inline, dd::Transport::Usb, {25, 51, 76, 100}},
                      Road{"channel_usb", Source::Channel, dd::Transport::Usb, {25, 51, 76, 100}},
                      Road{"inline_ble", Source::Inline, dd::Transport::Ble, {19, 38, 57, 76, 96, 100}},
                      Road{"channel_ble", Source::Channel, dd::Transport::Ble, {19, 38, 57, 76, 96, 100}}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// A client that leaves right after the answer: the install goes on, and another connection
// reads its end, with the event's members in the order firmware.event writes them.
TEST_F(FirmwareInstall, AClientThatLeftFindsTheEndWithActiveInstall) {
  start(dd::Transport::Usb);
  const std::string text = bundle();
  const std::string b64 =
      protocol::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const std::string ask = R"({"device_id":")" + device_id + "\"}";
  std::string subscription_id;
  {
    // The connection lives only in this block. Leaving it destroys the client while the install
    // may still be running.
    auto leaving = client();
    EXPECT_EQ(leaving->call(rpc_request(1, "firmware.activeInstall", ask)),
              R"({"jsonrpc":"2.0","id":1,"result":{"event":null}})")
        << "no install yet";
    const json::Value started = parse(leaving->call(
        rpc_request(2, "firmware.update", R"({"device_id":")" + device_id + R"(","bundle_base64":")" + b64 + "\"}")));
    ASSERT_TRUE(started["result"]["subscription_id"].as_string()) << json::to_text(started);
    // Copied out, because the parsed answer goes away with the block and the id is needed to
    // recognise the same install later.
    subscription_id = *started["result"]["subscription_id"].as_string();
  }
  auto later = client();
  std::string last;
  // Polls until the record says done. The last answer is kept outside the lambda so that a timeout
  // can print it.
  EXPECT_TRUE(scrivanta::testing::eventually(
      [&] {
        last = later->call(rpc_request(9, "firmware.activeInstall", ask));
        return last.find(R"("step":"done")") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << last;
  // Compared as text, not as parsed JSON, because the order of the members is part of what is
  // checked.
  EXPECT_EQ(last, R"({"jsonrpc":"2.0","id":9,"result":{"event":{"subscription_id":")" + subscription_id +
                      R"(","device_id":")" + device_id +
                      R"(","step":"done","mcu":null,"progress_percent":100,"message":null}}})");
  rig->wait_settled(1);
  EXPECT_EQ(keyboard.state().version, (korrin::wire::VersionResponse{2, 0, 0}));
}

}  // namespace
}  // namespace scrivanta::ipc_server::firmware::test
