// The firmware.* methods through the real dispatcher, over a device manager holding fake
// keyboards, identity documents in a temporary folder, a scripted channel manifest source and
// bundle download, and manual clocks for the typing, manifest and download bounds: the refusals
// of firmware.update in the order it checks them, the channel methods, the update check, the
// pre-flight status, the latest install event and the critical-update list.

#include "scrivanta/ipc_server/firmware/firmware_methods.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "firmware_fixtures.hpp"
#include "open_denial.hpp"
#include "scrivanta/api/firmware_results.hpp"
#include "scrivanta/ipc_server/lifecycle.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/device_identity.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/update_orchestrator/download.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::firmware::test {
namespace {

namespace dd = device_driver;
namespace ds = platform::device_storage;
namespace json = protocol::json;
namespace steps = scrivanta::testing::steps;
namespace download = uo::download;
using protocol::DeviceFamily;
using protocol::UpdateChannel;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using ::testing::HasSubstr;

// Answers are compared as one string, the code followed by the message. The escaped bytes are a
// UTF-8 dash and have to match the service's text byte for byte.
const std::string kTyping =
    "-32010 firmware.update refused: you're actively typing \xE2\x80\x94 retry when idle, or re-issue with "
    "allow_active to install now";
const std::string kNoKey =
    "-32005 firmware updates are disabled: no trusted firmware-signing key is configured (bundle signature cannot be "
    "verified host-side yet)";

std::string b64(std::string_view text) {
  return protocol::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// A bundle file as far as the version peek reads it; the install's own check is not reached.
std::string bundle_of(std::string_view version) {
  // Carries a readable version but an empty image and no signature. That is enough for the checks
  // made before an install starts, while a started install ends in a verification failure.
  return R"({"manifest":{"format":1,"version":")" + std::string(version) + R"("},"primary_image_b64":""})";
}

// What a fake keyboard reports. The defaults pass the pre-flight checks: version 1.0.0, 90%
// battery and USB. A test changes just the member it is about.
struct Device {
  std::string serial = "S1";
  std::optional<std::string> firmware = "1.0.0";
  std::optional<std::uint16_t> battery = 90;
  dd::Transport transport = dd::Transport::Usb;
  std::vector<std::string> capability_names = {};
  bool reports_serial = true;
};

// One service's worth of firmware methods over fakes the test sets.
class Rig {
 public:
  // With placeholder_keyring set, the key is value-initialised instead of coming from the signers,
  // which is the state that firmware.update answers with kNoKey.
  explicit Rig(bool placeholder_keyring = false) {
    // firmware.update requires FirmwareUpdate and firmware.channel.set requires DeviceWrite, as
    // the registration test pins. Without these grants the calls would not get as far as the
    // checks under test.
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::FirmwareUpdate, dispatcher::Capability::DeviceWrite,
                                          dispatcher::Capability::Lifecycle});
    FirmwareMethods m;
    m.data_root = tmp.path() / "config";
    m.device_manager = manager;
    m.keyring = placeholder_keyring ? keyring_of({}) : keyring_of(signers.minisign_key());
    m.manifest_source = manifests;
    // Looks up bundle_fetch at call time, so a test can replace it after the methods are
    // registered. Capturing this ties the source to the rig's lifetime.
    m.bundle_source =
        std::make_shared<const download::WholeBodyFetcher>([this](std::string_view url) { return bundle_fetch(url); });
    m.service_version = "1.0.1";
    m.coordinator = coordinator;
    m.cache_dir = tmp.path() / "cache" / "firmware-cache";
    m.update_domain = "updates.test";
    // Typing runs on its own clock. Advancing it past the typing window does not move the clock
    // that bounds manifest and download waits, and the other way round.
    m.typing = typing;
    m.clock = &clock;
    register_firmware(*h.router, std::move(m));
  }

  // Registers a fake keyboard and returns the id the manager gave it, such as korrin:S1 for serial
  // S1, or a marker if registration failed. The snapshot is scripted before register_session so
  // that the manager finds the version and battery in place.
  std::string attach(const Device& d) {
    auto config = FakeSessionConfig::keyboard("WIRE-" + d.serial,
                                              d.reports_serial ? std::optional(d.serial) : std::nullopt, d.transport);
    config.capability_names = d.capability_names;
    auto fake = FakeSession::create(config);
    fakes.push_back(fake);
    devices.push_back(d);
    report(fakes.size() - 1);
    auto snapshot = h.runtime.block_on(manager->register_session(fake));
    return snapshot ? snapshot->device_id : "<not registered>";
  }

  // What the device's next snapshots report, from devices[index].
  void report(std::size_t index) {
    // Sets the default step of the snapshot script, so the values hold for later snapshots until
    // the next call. fakes and devices share their indexes.
    const Device& d = devices[index];
    dd::DeviceInfo info;
    if (d.reports_serial) info.serial = d.serial;
    info.firmware_version = d.firmware;
    info.battery.percent = d.battery;
    fakes[index]->snapshot_script.set_default(steps::value(info));
  }
  // Acts on the first attached device, so at least one must be attached. Both the record and the
  // script are updated, and later reports keep the new value.
  void battery(std::uint16_t percent) {
    devices.front().battery = percent;
    report(0);
  }

  // "<code> <message>" of an error answer, or the result's text.
  std::string answer(std::string_view method, std::string_view params) {
    // An object with a numeric "code" is taken for an error. Everything else is returned as JSON
    // text, so one string comparison covers success and refusal.
    json::Value got = h.result(method, params);
    if (!got.is_object() || !got["code"].is_number()) return json::to_text(got);
    return std::to_string(*got["code"].as_i64()) + " " + *got["message"].as_string();
  }

  // Signs with the same signers whose key the default keyring trusts, so what is published this
  // way passes the signature check.
  void publish(UpdateManifest m) {
    std::string text = signed_manifest(signers, std::move(m));
    manifests->answer = ManifestBytes{std::move(text)};
  }
  // The key is the storage folder, not the device id: korrin:S1 keeps its document under S1.
  void store_identity(std::string_view key, std::string_view text) {
    scrivanta::testing::write_file(tmp.path() / "config" / "devices" / key / "identity.json", text);
  }
  std::string identity_text(std::string_view key) {
    return scrivanta::testing::file_text(tmp.path() / "config" / "devices" / key / "identity.json");
  }

  // The order of the members matters. The harness comes first because the manager and the
  // coordinator take its executor, the folder precedes the signers that write into it, and
  // typing_clock precedes the activity clock built on it.
  scrivanta::ipc_server::testing::RouterHarness h;
  scrivanta::testing::TempDir tmp;
  uo::testing::Signers signers{tmp.path() / "keys"};
  runtime::ManualClock clock;
  runtime::ManualClock typing_clock;
  std::shared_ptr<input_activity::InputActivityClock> typing =
      std::make_shared<input_activity::InputActivityClock>(typing_clock);
  std::shared_ptr<dd::DeviceManager> manager = [this] {
    dd::ManagerOptions options;
    options.executor = h.runtime.executor();
    return dd::DeviceManager::create(std::move(options));
  }();
  std::shared_ptr<FirmwareUpdateCoordinator> coordinator = FirmwareUpdateCoordinator::create(h.runtime.executor());
  std::shared_ptr<ScriptedManifestSource> manifests = std::make_shared<ScriptedManifestSource>();
  // Fails by default, so a test that reaches a download without scripting one gets a clear error.
  std::function<std::expected<std::string, download::DownloadError>(std::string_view)> bundle_fetch =
      [](std::string_view) { return std::unexpected(download::DownloadError::fetch("no bundle scripted")); };
  std::vector<std::shared_ptr<FakeSession>> fakes;
  std::vector<Device> devices;
  // Stands for another holder of the device. The claim lasts until this is reset or the rig is
  // destroyed.
  std::optional<dd::ExclusiveClaim> held;
};

TEST(FirmwareRegistration, TheSevenMethodsWithTheirAccessAndBounds) {
  Rig rig;
  using dispatcher::Access;
  using dispatcher::Capability;
  // An empty bound means the route must declare none, which is checked as strictly as a set one.
  struct Row {
    std::string_view name;
    Access access;
    std::optional<std::chrono::milliseconds> bound;
  };
  // The 165 seconds of firmware.update leave room for the 120 seconds it waits for a download. A
  // shorter bound could end the call before the download's own message is given.
  const Row rows[] = {
      {"firmware.checkForUpdate", Access::Public, std::chrono::milliseconds(35000)},
      {"firmware.preflightStatus", Access::Public, std::chrono::milliseconds(35000)},
      {"firmware.update", Access::Requires(Capability::FirmwareUpdate), std::chrono::milliseconds(165000)},
      {"firmware.activeInstall", Access::Public, std::nullopt},
      {"firmware.criticalUpdate.subscribe", Access::Public, std::nullopt},
      {"firmware.channel.get", Access::Public, std::nullopt},
      {"firmware.channel.set", Access::Requires(Capability::DeviceWrite), std::nullopt},
  };
  for (const Row& row : rows) {
    const auto* route = rig.h.router->find(row.name);
    ASSERT_NE(route, nullptr) << row.name;
    EXPECT_TRUE(route->access() == row.access) << row.name;
    if (row.bound) {
      EXPECT_EQ(route->declared_bound(), std::chrono::duration_cast<dispatcher::Duration>(*row.bound)) << row.name;
    } else {
      EXPECT_FALSE(route->declared_bound()) << row.name;
    }
  }
  // Comparing the whole list, in order, also catches a firmware method added without a row above.
  auto names = rig.h.router->method_names()->snapshot();
  std::vector<std::string> firmware;
  for (const auto& n : names)
    if (n.starts_with("firmware.")) firmware.push_back(n);
  EXPECT_EQ(firmware,
            (std::vector<std::string>{"firmware.checkForUpdate", "firmware.preflightStatus", "firmware.update",
                                      "firmware.activeInstall", "firmware.criticalUpdate.subscribe",
                                      "firmware.channel.get", "firmware.channel.set"}));
}

// Every refusal of firmware.update, in the order the method checks: each row is set up so that
// everything before its step passes. A refused call leaves no claim, no record and no
// notification behind.
TEST(FirmwareUpdate, RefusesInStepOrder) {
  const std::string id = "korrin:S1";
  // prepare runs after the device is attached and may be empty. prefix is for messages whose tail
  // is not pinned, and placeholder selects the keyring that is refused.
  struct Case {
    std::string what;
    std::string params;
    std::function<void(Rig&)> prepare;
    std::string error;  // "<code> <message>", or its start when `prefix`
    bool prefix = false;
    bool placeholder = false;
    // Needs the kernel to refuse an open of a file (see OpenDenial); "{cache}" in `error` is the
    // rig's bundle cache folder.
    bool denies_open = false;
  };
  // extra is pasted in before the closing brace, so it has to start with its own comma, as in
  // ,"force":true.
  auto inline_params = [&](std::string_view version, std::string_view extra = "") {
    return R"({"device_id":")" + id + R"(","bundle_base64":")" + b64(bundle_of(version)) + "\"" + std::string(extra) +
           "}";
  };
  // Builds a prepare step that publishes a manifest and serves a matching download. The digest is
  // computed from the bundle actually served, so a bundle of version 1.9.0 under a 2.0.0 manifest
  // passes the digest check and is stopped by the version comparison.
  auto on_channel = [](std::string version, std::optional<std::string> min_plexo, std::string bundle_version) {
    // Copies its arguments, because the step runs later, when the parameters of on_channel are
    // gone.
    return [=](Rig& rig) {
      const std::string bundle = bundle_of(bundle_version);
      auto m = manifest_of(DeviceFamily::korrin, UpdateChannel::release, version, download::sha256_hex(bundle));
      m.bundle_url = "https://updates.test/b/korrin.fwbundle";
      m.min_compatible_plexo_version = min_plexo;
      rig.publish(m);
      rig.bundle_fetch = [bundle](std::string_view) { return bundle; };
    };
  };
  // The rows follow the method's order: parameters, device id, keyring, typing, the bundle's
  // source and bytes, versions, the claim, pre-flight, and last the coordinator. A new check
  // belongs at the place where the method makes it, with a row whose setup passes all that come
  // earlier.
  const std::vector<Case> cases = {
      {"params of another type",
       R"("x")",
       {},
       R"(-32602 firmware.update params: invalid type: string "x", expected struct FirmwareUpdateRequest)"},
      {"no device id", "{}", {}, "-32602 firmware.update params: missing field `device_id`"},
      {"a bundle that is null",
       R"({"device_id":"korrin:S1","bundle_base64":null})",
       {},
       "-32602 firmware.update params: invalid type: unit value, expected a string",
       true},
      {"a force that is not a boolean",
       R"({"device_id":"korrin:S1","force":"yes"})",
       {},
       "-32602 firmware.update params: invalid type: string \"yes\", expected a boolean",
       true},
      {"an empty device id", R"({"device_id":""})", {}, "-32602 firmware.update: device_id must not be empty"},
      {"a placeholder keyring, even with force and allow_active",
       inline_params("9.0.0", R"(,"force":true,"allow_active":true)"),
       {},
       kNoKey,
       false,
       true},
      {"a keystroke 299999 ms ago", inline_params("9.0.0"),
       [](Rig& rig) {
         // One millisecond short of the window: 299999 ms after the keystroke still counts as
         // typing.
         rig.typing->mark_activity();
         rig.typing_clock.advance(std::chrono::milliseconds(299999));
       },
       kTyping},
      {"a keystroke 300000 ms ago passes on to the base64", R"({"device_id":"korrin:S1","bundle_base64":"abc"})",
       [](Rig& rig) {
         // At exactly 300000 ms the user counts as idle. The bad base64 then gives a different
         // error, which proves that the typing check was passed.
         rig.typing->mark_activity();
         rig.typing_clock.advance(std::chrono::milliseconds(300000));
       },
       "-32602 firmware.update: bundle base64 decode: invalid input length"},
      {"typing with allow_active passes on", R"({"device_id":"korrin:S1","bundle_base64":"ab=c","allow_active":true})",
       [](Rig& rig) { rig.typing->mark_activity(); }, "-32602 firmware.update: bundle base64 decode: ", true},
      {"the channel path for an unknown device",
       R"({"device_id":"korrin:NOPE"})",
       {},
       "-32602 device `korrin:NOPE` not registered"},
      {"an empty bundle text takes the channel path", R"({"device_id":"korrin:S1","bundle_base64":""})",
       [](Rig& rig) { rig.store_identity("S1", R"({"update_channel":"beta"})"); },
       "-32005 firmware.update: no firmware has been published on the beta channel"},
      {"a channel manifest that cannot be loaded", R"({"device_id":"korrin:S1"})",
       [](Rig& rig) { rig.manifests->answer = ManifestFailed{"GET x: boom"}; }, "-32603 manifest load: GET x: boom"},
      {"a channel manifest for another family", R"({"device_id":"korrin:S1"})",
       [](Rig& rig) { rig.publish(manifest_of(DeviceFamily::velsto, UpdateChannel::release, "2.0.0")); },
       "-32010 manifest device_family Velsto does not match requested Korrin"},
      {"a download that fails", R"({"device_id":"korrin:S1"})",
       [](Rig& rig) {
         // manifest_of fills the digest with 64 letters a. That does not matter here, because the
         // download fails before there are bytes to compare.
         rig.publish(manifest_of(DeviceFamily::korrin, UpdateChannel::release, "2.0.0"));
         rig.bundle_fetch = [](std::string_view) { return std::unexpected(download::DownloadError::http(503)); };
       },
       "-32005 firmware.update: bundle download/verify: fetch failed: HTTP 503"},
      {"a download worker that fails", R"({"device_id":"korrin:S1"})",
       [](Rig& rig) {
         rig.publish(manifest_of(DeviceFamily::korrin, UpdateChannel::release, "2.0.0"));
         // A thrown exception is a fault of the worker and gives -32603, while a DownloadError
         // returned as a value gives -32005.
         rig.bundle_fetch = [](std::string_view) -> std::expected<std::string, download::DownloadError> {
           throw std::runtime_error("worker broke");
         };
       },
       "-32603 firmware.update: download task: worker broke"},
      {"a download whose digest is not the manifest's", R"({"device_id":"korrin:S1"})",
       [](Rig& rig) {
         // The served bytes are a proper bundle, but their digest is not the 64 letters a of the
         // manifest, so the mismatch alone stops the call.
         rig.publish(manifest_of(DeviceFamily::korrin, UpdateChannel::release, "2.0.0"));
         rig.bundle_fetch = [](std::string_view) { return std::string(bundle_of("2.0.0")); };
       },
       "-32005 firmware.update: bundle download/verify: bundle sha256 mismatch: ", true},
      {"a cached bundle that cannot be read", R"({"device_id":"korrin:S1"})",
       [on_channel](Rig& rig) {
         // Sets up a channel install that would otherwise get past the download, then wraps its
         // fetch below.
         on_channel("2.0.0", std::nullopt, "2.0.0")(rig);
         // The download has made the cache folder when it fetches; from then on the file it
         // leaves there cannot be opened.
         const fs::path cached = rig.tmp.path() / "cache" / "firmware-cache" / "korrin-firmware-bundle-2.0.0.fwbundle";
         // The outer shared pointer makes the lambda copyable, as std::function requires, although
         // the denial itself is move-only. It also lets a const call operator fill the holder, and
         // keeps the denial in force after the fetch has returned, when the file is opened.
         auto denial = std::make_shared<std::unique_ptr<OpenDenial>>();
         // The capture copies the previous fetch before the assignment replaces it, so the wrapper
         // calls the old function and not itself.
         rig.bundle_fetch = [fetch = rig.bundle_fetch, denial, cached](std::string_view url) {
           *denial = OpenDenial::of(cached);
           EXPECT_TRUE(*denial);
           return fetch(url);
         };
       },
       "-32603 firmware.update: read bundle {cache}/korrin-firmware-bundle-2.0.0.fwbundle: Operation not permitted",
       false, false, true},
      {"a channel bundle of another version", R"({"device_id":"korrin:S1"})",
       on_channel("2.0.0", std::nullopt, "1.9.0"),
       "-32010 firmware.update: fetched bundle version 1.9.0 does not match channel manifest version 2.0.0"},
      {"an inline bundle that is not newer",
       inline_params("1.0.0"),
       {},
       "-32010 firmware.update refused: bundle version 1.0.0 is not newer than the installed firmware 1.0.0; pass "
       "force to re-flash/downgrade"},
      {"a channel bundle that is older", R"({"device_id":"korrin:S1"})", on_channel("0.9.0", std::nullopt, "0.9.0"),
       "-32010 firmware.update refused: bundle version 0.9.0 is not newer than the installed firmware 1.0.0; pass "
       "force to re-flash/downgrade"},
      {"a device busy with another install", inline_params("9.0.0"),
       [](Rig& rig) { rig.held = rig.manager->try_claim_exclusive("korrin:S1"); },
       "-32011 device `korrin:S1` is busy (another install in progress)"},
      {"force skips only the version, not the claim", inline_params("1.0.0", R"(,"force":true)"),
       [](Rig& rig) { rig.held = rig.manager->try_claim_exclusive("korrin:S1"); },
       "-32011 device `korrin:S1` is busy (another install in progress)"},
      {"Bluetooth without motor routing", inline_params("9.0.0"),
       [](Rig& rig) { rig.fakes.front()->set_transport(dd::Transport::Ble, 1); },
       "-32005 firmware.update refused: This firmware version can't update over Bluetooth. Plug in USB to update."},
      {"a battery below half", inline_params("9.0.0"), [](Rig& rig) { rig.battery(20); },
       "-32005 firmware.update refused: pre-flight failed [battery_over_50: Battery is at 20%. Charge to at least 50% "
       "before updating.]"},
      {"two failed checks", R"({"device_id":"korrin:S1"})",
       [&](Rig& rig) {
         // Both checks fail at once: the battery is at 20%, and the manifest asks for 9.0.0 while
         // the rig's service is 1.0.1. The answer has to list the two reasons, joined by a
         // semicolon.
         on_channel("2.0.0", "9.0.0", "2.0.0")(rig);
         rig.battery(20);
       },
       "-32005 firmware.update refused: pre-flight failed [battery_over_50: Battery is at 20%. Charge to at least 50% "
       "before updating.; version_compatible: This firmware needs Plexo 9.0.0 or newer. You're on 1.0.1; please "
       "update Plexo first.]"},
      {"a lifecycle preparation that closed the coordinator", inline_params("9.0.0"),
       [](Rig& rig) { EXPECT_EQ(rig.h.runtime.block_on(rig.coordinator->count_active_and_close_if_idle()), 0u); },
       "-32005 firmware.update refused: Plexo is preparing to restart or update"},
  };
  // Asked once for the whole table. Where the kernel can't refuse an open, the row is reported as
  // skipped instead of failing.
  const bool can_deny_opens = OpenDenial::available();
  for (const Case& c : cases) {
    if (c.denies_open && !can_deny_opens) {
      std::cout << "[   SKIP   ] " << c.what << ": this kernel does not let the test refuse an open\n";
      continue;
    }
    // A fresh rig for each row keeps claims, clocks and stored channels from leaking into the
    // next. The device is attached before prepare, since several steps use the first fake.
    Rig rig(c.placeholder);
    rig.attach(Device{});
    if (c.prepare) c.prepare(rig);
    const std::string got = rig.answer("firmware.update", c.params);
    std::string error = c.error;
    // The cache folder is known only once the rig exists, so its path is filled in here. The 7 is
    // the length of the {cache} marker.
    if (auto at = error.find("{cache}"); at != std::string::npos)
      error.replace(at, 7, platform::path_text(rig.tmp.path() / "cache" / "firmware-cache"));
    if (c.prefix) {
      EXPECT_THAT(got, ::testing::StartsWith(error)) << c.what;
    } else {
      EXPECT_EQ(got, error) << c.what;
    }
    // Drops the claim the row itself took, so that a claim still found on the next line must have
    // been left by the refused call.
    rig.held.reset();
    EXPECT_FALSE(rig.manager->is_claimed_exclusive(id)) << c.what;
    EXPECT_EQ(rig.coordinator->active(), 0u) << c.what;
    {
      // The records are guarded by their own mutex and may be touched from the runtime's threads,
      // so even a read takes the lock.
      std::lock_guard lock(rig.coordinator->records.mutex);
      EXPECT_TRUE(rig.coordinator->records.events.empty()) << c.what;
    }
    EXPECT_FALSE(rig.h.try_notification()) << c.what;
  }
}

// No version is newer than one the device does not report, so without force every bundle is
// refused; force skips only that comparison and goes on to the pre-flight checks.
TEST(FirmwareUpdate, ADeviceWithoutAVersionNeedsForce) {
  Rig rig;
  Device d;
  d.firmware = std::nullopt;
  // Set below 50% so that the forced call has somewhere to stop: reaching the battery refusal
  // shows that the version comparison was skipped.
  d.battery = 10;
  rig.attach(d);
  const std::string bundle = b64(bundle_of("9.0.0"));
  EXPECT_EQ(rig.answer("firmware.update", R"({"device_id":"korrin:S1","bundle_base64":")" + bundle + "\"}"),
            "-32010 firmware.update refused: bundle version 9.0.0 is not newer than the installed firmware (unknown); "
            "pass force to re-flash/downgrade");
  // Uses the positional form of the parameters: device id, bundle, then force.
  EXPECT_THAT(rig.answer("firmware.update", R"(["korrin:S1",")" + bundle + R"(",true])"),
              HasSubstr("pre-flight failed [battery_over_50: Battery is at 10%."));
}

// One character beyond the 128 MiB text cap is refused before it is decoded. The call goes to the
// handler directly: no transport takes a message of this size.
TEST(FirmwareUpdate, ABundleTextBeyondTheCapIsRefusedUnread) {
  Rig rig;
  rig.attach(Device{});
  json::Value params = json::Value::object({{"device_id", json::Value("korrin:S1")}});
  // The cap is 128 * 1024 * 1024 = 134217728 characters, and one more makes the 134217729 in the
  // message. A run of the letter A is valid base64 alphabet, so the size is the thing refused.
  params.as_object()->set("bundle_base64", json::Value(std::string(kMaxBundleBase64 + 1, 'A')));
  const auto* route = rig.h.router->find("firmware.update");
  ASSERT_NE(route, nullptr);
  auto done = rig.h.runtime.block_on(route->handler()->call(std::move(params), rig.h.info));
  // Two layers: the outer result says that the runtime finished the call, the inner one is the
  // method's own answer, which has to be an error.
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().code, -32602);
  EXPECT_EQ(done->error().message, "firmware.update: bundle_base64 is 134217729 bytes; exceeds the 134217728-byte cap");
}

// The download runs on a blocking worker; after 120 s the call answers and stops waiting for it.
TEST(FirmwareUpdate, ADownloadThatDoesNotFinishEndsAtItsBound) {
  // Declared before the rig: the download's worker still reads them after the call has answered,
  // until the rig's runtime has joined it.
  std::promise<void> entered;
  auto entered_future = entered.get_future();
  std::atomic<bool> release{false};
  Rig rig;
  rig.attach(Device{});
  rig.publish(manifest_of(DeviceFamily::korrin, UpdateChannel::release, "2.0.0"));
  // Captures by reference, which is sound only because the objects outlive the rig. A promise can
  // be fulfilled once, so a second fetch would throw here.
  rig.bundle_fetch = [&](std::string_view) -> std::expected<std::string, download::DownloadError> {
    entered.set_value();
    while (!release.load()) std::this_thread::yield();
    return std::unexpected(download::DownloadError::fetch("late"));
  };
  // The call blocks its thread until it is answered, so it runs on another one while this thread
  // moves the clock.
  auto call =
      std::async(std::launch::async, [&] { return rig.answer("firmware.update", R"({"device_id":"korrin:S1"})"); });
  // Waits until the worker is inside the fetch, so the timeout is tested against a download that
  // has really begun.
  ASSERT_EQ(entered_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The bound's timer must be asleep before the clock moves. Advancing earlier would start the 120
  // seconds from the later time, and the call would not end below.
  rig.h.runtime.block_on(rig.clock.wait_for_sleepers(1));
  // 119 seconds is one short of the bound, so the call must still be pending. The further second
  // brings it to 120 exactly.
  rig.clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  rig.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(call.get(), "-32005 firmware.update: the bundle download didn't finish within 120s");
  // Lets the worker's loop end. Without it, the rig's runtime would wait for ever when it joins
  // the worker.
  release = true;
  EXPECT_FALSE(rig.manager->is_claimed_exclusive("korrin:S1"));
}

TEST(FirmwareChannel, GetAndSetKeepTheIdentityDocument) {
  Rig rig;
  rig.attach(Device{});
  Device no_serial;
  no_serial.serial = "S2";
  rig.attach(no_serial);

  // No document: release. Setting beta creates it with the device key.
  EXPECT_EQ(rig.answer("firmware.channel.get", R"({"device_id":"korrin:S1"})"),
            R"({"channel":"release","device_id":"korrin:S1"})");
  EXPECT_EQ(rig.answer("firmware.channel.set", R"({"device_id":"korrin:S1","channel":"beta"})"),
            R"({"channel":"beta","device_id":"korrin:S1"})");
  // The stored device_id is the device key S1, not the id korrin:S1 used on the wire. The file is
  // compared as text, so its indentation and the order of its members are checked too.
  EXPECT_EQ(rig.identity_text("S1"),
            "{\n  \"device_id\": \"S1\",\n  \"schema_version\": 1,\n  \"update_channel\": \"beta\"\n}")
      << "as the identity writer lays it out";
  EXPECT_EQ(rig.answer("firmware.channel.get", R"(["korrin:S1"])"), R"({"channel":"beta","device_id":"korrin:S1"})");

  // Other members stay; an existing device_id is not replaced; the one-member object form reads.
  rig.store_identity("S2", R"({"device_id":"mine","keycap_profile":"mac","update_channel":"beta"})");
  // An enum value may also be written as an object with one member whose value is null, and
  // {"alpha":null} is read as alpha.
  EXPECT_EQ(rig.answer("firmware.channel.set", R"({"device_id":"korrin:S2","channel":{"alpha":null}})"),
            R"({"channel":"alpha","device_id":"korrin:S2"})");
  auto stored = platform::device_storage::read_identity(rig.tmp.path() / "config" / "devices" / "S2" / "identity.json");
  // Two conditions: the read succeeded, and there was a document to read.
  ASSERT_TRUE(stored && *stored);
  // The stored device_id and keycap_profile survive, the channel changes from beta to alpha, and
  // schema_version is added since the document had none.
  EXPECT_EQ(json::to_text(json::Value(json::to_value(**stored))),
            R"({"device_id":"mine","keycap_profile":"mac","schema_version":1,"update_channel":"alpha"})");

  struct Case {
    std::string what;
    std::string method;
    std::string params;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"set: unknown channel", "firmware.channel.set", R"({"device_id":"korrin:S1","channel":"nightly"})",
       "-32602 firmware.channel.set params: unknown variant `nightly`, expected one of `alpha`, `beta`, `release`"},
      {"set: empty id fails in the lookup", "firmware.channel.set", R"({"device_id":"","channel":"beta"})",
       "-32602 device `` not registered"},
      {"get: empty id fails in the lookup", "firmware.channel.get", R"({"device_id":""})",
       "-32602 device `` not registered"},
      {"get: params unreadable", "firmware.channel.get", "[]",
       "-32602 firmware.channel.get params: invalid length 0, expected struct FirmwareChannelGetRequest with 1 "
       "element"},
      {"get: unknown device", "firmware.channel.get", R"({"device_id":"korrin:NOPE"})",
       "-32602 device `korrin:NOPE` not registered"},
  };
  // An unknown channel is refused while the parameters are read. An empty id is well-formed at
  // that point and fails in the device lookup, which is why its message names an empty device.
  for (const Case& c : cases) EXPECT_EQ(rig.answer(c.method, c.params), c.answer) << c.what;
}

// The device key is the serial when the device reports one, else the folder name of its id; an
// unchanged channel queues no save and is still reported.
TEST(FirmwareChannel, TheDeviceKeyAndAnUnchangedChannel) {
  Rig rig;
  Device bare;
  // The colon matters: without a reported serial the key is derived from the id through
  // device_dir_name, and the test compares against that result instead of spelling out the folder.
  bare.serial = "X:9";
  bare.reports_serial = false;
  const std::string id = rig.attach(bare);
  ASSERT_NE(id, "<not registered>");
  const std::string folder = ds::device_dir_name(id);
  EXPECT_EQ(rig.answer("firmware.channel.set", R"({"device_id":")" + id + R"(","channel":"alpha"})"),
            R"({"channel":"alpha","device_id":")" + id + R"("})");
  EXPECT_THAT(rig.identity_text(folder), HasSubstr(R"("device_id": ")" + folder + R"(")"));

  rig.attach(Device{});
  // Already holds the channel that is about to be set, so the call has nothing to change.
  rig.store_identity("S1", R"({"device_id":"S1","schema_version":1,"update_channel":"beta"})");
  const auto before = std::filesystem::last_write_time(rig.tmp.path() / "config" / "devices" / "S1" / "identity.json");
  // Started after the setup, so the count below covers just the second call.
  scrivanta::testing::LogCapture logs;
  EXPECT_EQ(rig.answer("firmware.channel.set", R"({"device_id":"korrin:S1","channel":"beta"})"),
            R"({"channel":"beta","device_id":"korrin:S1"})");
  auto logged = logs.with_message("firmware channel updated");
  ASSERT_EQ(logged.size(), 1u);
  // The log writes the channel as Beta, while the answer and the document use beta.
  EXPECT_EQ(logged[0].field("channel"), "Beta");
  EXPECT_EQ(logged[0].field("device_id"), "korrin:S1");
  // Generation 0 shows that no save was queued, and the unchanged write time below shows that the
  // file was not touched. The time alone could miss a save that is still waiting.
  EXPECT_EQ(ds::identity_document(rig.tmp.path() / "config" / "devices" / "S1" / "identity.json")->generation(), 0u)
      << "nothing queued";
  EXPECT_EQ(std::filesystem::last_write_time(rig.tmp.path() / "config" / "devices" / "S1" / "identity.json"), before);
}

// The peek skips members it does not know and accepts the array form, yet still reads to the end
// of the text, since trailing characters are an error. It looks at the version alone and checks no
// signature.
TEST(FirmwarePeek, ReadsOnlyTheManifestVersion) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"x":[1,{"y":2}],"manifest":{"format":1,"version":"2.1.0","other":{}},"primary_image_b64":"AAAA"})",
       "ok 2.1.0"},
      {R"(  {"manifest":{"version":"1.0.0"}}  )", "ok 1.0.0"},
      {R"([{"version":"3.0.0"}])", "ok 3.0.0"},
      {R"({"manifest":{"format":1}})", "missing field `version`"},
      {R"({"primary":1})", "missing field `manifest`"},
      {R"({"manifest":{"version":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"manifest":{"version":"1.0.0"}} trailing)", "trailing characters"},
      {"", "EOF while parsing"},
  };
  for (const auto& [bundle, outcome] : cases) {
    auto peeked = peek_bundle_version(bundle);
    // Success gets an "ok " prefix so that one column can hold versions and errors. The comparison
    // is by prefix, as error texts may go on after the part given here.
    const std::string got = peeked ? "ok " + *peeked : peeked.error();
    EXPECT_THAT(got, ::testing::StartsWith(outcome)) << bundle;
  }
}

// Stored channels are matched exactly, so Beta with a capital is not beta. Even a file that is not
// JSON reads as release here, whereas firmware.checkForUpdate fails on the same file.
TEST(FirmwareChannel, AnyOtherStoredValueReadsAsRelease) {
  const std::vector<std::pair<std::string, std::string>> stored = {
      {R"({"update_channel":"Beta"})", "release"},
      {R"({"update_channel":7})", "release"},
      {R"({"update_channel":"alpha"})", "alpha"},
      {R"({"other":1})", "release"},
      {"not json", "release"},
  };
  for (const auto& [text, channel] : stored) {
    Rig rig;
    rig.attach(Device{});
    rig.store_identity("S1", text);
    EXPECT_EQ(rig.answer("firmware.channel.get", R"({"device_id":"korrin:S1"})"),
              R"({"channel":")" + channel + R"(","device_id":"korrin:S1"})")
        << text;
  }
}

TEST(FirmwareCheckForUpdate, ComparesTheChannelManifestWithTheInstalledVersion) {
  struct Case {
    std::string what;
    std::function<void(Rig&)> prepare;
    std::string params;
    std::string answer;
    bool prefix = false;
  };
  const std::string s1 = R"({"device_id":"korrin:S1"})";
  // The empty id has its own message because this method checks it before the lookup, unlike the
  // channel methods. Nothing published is a normal answer that names the channel, while a manifest
  // that can't be loaded is an error.
  const std::vector<Case> cases = {
      {"an empty id before any lookup",
       {},
       R"({"device_id":""})",
       "-32602 firmware.checkForUpdate: device_id must not be empty"},
      {"unknown device", {}, R"({"device_id":"korrin:X"})", "-32602 device `korrin:X` not registered"},
      {"nothing published on alpha", [](Rig& rig) { rig.store_identity("S1", R"({"update_channel":"alpha"})"); }, s1,
       R"({"manifest":null,"nothing_published_on":"alpha","update_available":false})"},
      {"a newer version",
       [](Rig& rig) { rig.publish(manifest_of(DeviceFamily::korrin, UpdateChannel::release, "1.1.0")); }, s1,
       R"({"manifest":{"bundle_sha256":")" + std::string(64, 'a') +
           R"(","channel":"release","device_family":"korrin","latest_version":"1.1.0","min_compatible_plexo_version":null,"min_required":false,"release_notes":"Fixes."},"update_available":true})"},
      {"the same version",
       [](Rig& rig) { rig.publish(manifest_of(DeviceFamily::korrin, UpdateChannel::release, "1.0.0")); }, s1,
       R"({"manifest":{"bundle_sha256":)", true},
      {"a failed load is the method's failure", [](Rig& rig) { rig.manifests->answer = ManifestFailed{"GET u: down"}; },
       s1, "-32603 manifest load: GET u: down"},
      {"an unreadable channel", [](Rig& rig) { rig.store_identity("S1", "not json"); }, s1,
       "-32603 load channel: ", true},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.attach(Device{});
    if (c.prepare) c.prepare(rig);
    const std::string got = rig.answer("firmware.checkForUpdate", c.params);
    if (c.prefix) {
      EXPECT_THAT(got, ::testing::StartsWith(c.answer)) << c.what;
    } else {
      EXPECT_EQ(got, c.answer) << c.what;
    }
    // That row compares only the start of the answer, which does not reach the flag, so the flag
    // is checked separately.
    if (c.what == "the same version") {
      EXPECT_THAT(got, HasSubstr(R"("update_available":false)"));
    }
  }

  // A device without a firmware version has no update available even when one is published.
  Rig rig;
  Device d;
  d.firmware = std::nullopt;
  rig.attach(d);
  rig.publish(manifest_of(DeviceFamily::korrin, UpdateChannel::release, "9.0.0"));
  EXPECT_THAT(rig.answer("firmware.checkForUpdate", s1), HasSubstr(R"("update_available":false)"));
  // The manifest was still fetched, once, with family and channel taken from the device. The
  // missing version affects the comparison, not the lookup.
  EXPECT_EQ(rig.manifests->asked, std::vector<std::string>{"korrin/release"});
}

TEST(FirmwarePreflightStatus, ListsEveryCheckAndNeverTakesTheDevice) {
  Rig rig;
  rig.attach(Device{});
  const std::string s1 = R"({"device_id":"korrin:S1"})";
  rig.publish(manifest_of(DeviceFamily::korrin, UpdateChannel::release, "2.0.0"));
  json::Value ok = rig.h.result("firmware.preflightStatus", s1);
  EXPECT_EQ(ok["all_ok"].as_bool(), true) << json::to_text(ok);
  std::vector<std::string> names;
  for (const auto& check : *ok["checks"].as_array()) {
    names.push_back(*check["name"].as_string());
    EXPECT_EQ(json::to_text(check["status"]), R"({"kind":"ok"})");
  }
  // The order is part of the answer, and the lock check below is picked out by its index, 2.
  EXPECT_EQ(names, (std::vector<std::string>{"usb_connected", "battery_over_50", "exclusive_lock", "free_space",
                                             "version_compatible"}));
  EXPECT_EQ(*ok["manifest"]["latest_version"].as_string(), "2.0.0");
  EXPECT_FALSE(rig.manager->is_claimed_exclusive("korrin:S1"));

  // Held by another tool: the check fails, twice in a row the same, and the holder keeps it.
  rig.held = rig.manager->try_claim_exclusive("korrin:S1");
  for (int i = 0; i < 2; ++i) {
    json::Value held = rig.h.result("firmware.preflightStatus", s1);
    EXPECT_EQ(held["all_ok"].as_bool(), false);
    EXPECT_EQ(
        json::to_text((*held["checks"].as_array())[2]),
        R"({"name":"exclusive_lock","status":{"kind":"failed","reason":"Another tool is using this keyboard. Close it and try again."}})");
  }
  // The claim has to go before the next part, which expects all_ok to be true again.
  rig.held.reset();

  // A manifest that cannot be had is logged with its code and leaves the device checks.
  for (const auto& [answer, code] : std::vector<std::pair<ManifestFetch, std::string>>{
           {ManifestFailed{"GET u: down"}, "-32603"}, {ManifestBytes{"{}"}, "-32010"}}) {
    scrivanta::testing::LogCapture logs;
    rig.manifests->answer = answer;
    json::Value degraded = rig.h.result("firmware.preflightStatus", s1);
    EXPECT_TRUE(degraded["manifest"].is_null());
    // All five checks are still listed without a manifest, and version_compatible does not fail
    // for want of one, or all_ok would be false.
    EXPECT_EQ(degraded["checks"].as_array()->size(), 5u);
    EXPECT_EQ(degraded["all_ok"].as_bool(), true);
    auto warned = logs.with_message("manifest fetch/verify failed during preflight; surfacing device-only checks");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, platform::LogLevel::Warn);
    EXPECT_EQ(warned[0].field("device_id"), "korrin:S1");
    EXPECT_EQ(warned[0].field("error_code"), code);
  }

  // No separate test for an empty id here: it falls through to the device lookup, so the wording
  // differs from firmware.checkForUpdate.
  EXPECT_EQ(rig.answer("firmware.preflightStatus", R"({"device_id":""})"), "-32602 device `` not registered");
  EXPECT_EQ(rig.answer("firmware.preflightStatus", "7"),
            "-32602 firmware.preflightStatus params: invalid type: number, expected struct "
            "FirmwarePreflightStatusRequest");
}

TEST(FirmwareActiveInstall, AnswersTheLatestRecordWithoutAskingTheDevice) {
  Rig rig;
  // The empty id is refused first. The absent field on the next call is a parameter error, and an
  // id without a record is a normal answer with a null event.
  EXPECT_EQ(rig.answer("firmware.activeInstall", R"({"device_id":""})"),
            "-32602 firmware.activeInstall: device_id must not be empty");
  EXPECT_EQ(rig.answer("firmware.activeInstall", R"({})"),
            "-32602 firmware.activeInstall params: missing field `device_id`");
  EXPECT_EQ(rig.answer("firmware.activeInstall", R"({"device_id":"korrin:S1"})"), R"({"event":null})");
  {
    // Written straight into the coordinator's map, under its mutex, in place of a running install.
    // The lock is released at the end of the block, before the method is called and reads the map.
    std::lock_guard lock(rig.coordinator->records.mutex);
    rig.coordinator->records.events["korrin:S1"] =
        api::FirmwareProgress{"sub-1", "korrin:S1", api::FirmwareStep::writing, "primary", 51, std::nullopt};
  }
  // The device is not even attached: the record is all the answer needs. Its members go out in
  // the order firmware.event writes them.
  EXPECT_EQ(rig.h.call("firmware.activeInstall", R"({"device_id":"korrin:S1"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"event":{"subscription_id":"sub-1","device_id":"korrin:S1",)"
            R"("step":"writing","mcu":"primary","progress_percent":51,"message":null}}})");
  // Ids are compared exactly: korrin:s1 does not find the record of korrin:S1.
  EXPECT_EQ(rig.answer("firmware.activeInstall", R"({"device_id":"korrin:s1"})"), R"({"event":null})");
}

TEST(FirmwareCriticalUpdate, SubscribersAreKeptUntilALaterSubscriptionFindsThemGone) {
  Rig rig;
  auto list = std::make_shared<CriticalUpdateList>();
  // The rig registered its own list; read it through a second registration sharing this one.
  FirmwareMethods m;
  m.coordinator = rig.coordinator;
  m.critical_updates = list;
  dispatcher::MethodRouter& router = *rig.h.router;
  // Registering again makes the later calls use this list. The coordinator is set as well, so the
  // methods keep sharing the rig's.
  register_firmware(router, std::move(m));

  // A second connection with a queue of its own. Its receiver sits in a unique_ptr so that the
  // test can destroy it at a chosen moment and so play a client that went away.
  auto [tx, rx] = runtime::make_queue<Notification>(8);
  dispatcher::ConnectionInfo other;
  other.notifications = dispatcher::NotificationSink(std::move(tx));
  auto other_rx = std::make_unique<runtime::Receiver<Notification>>(std::move(rx));

  // The parameters are not read: an array, none at all and null are all accepted, and each
  // subscription gets its own id.
  json::Value first = rig.h.result("firmware.criticalUpdate.subscribe", "[1,2,3]");
  json::Value second = rig.h.result("firmware.criticalUpdate.subscribe");
  EXPECT_EQ(first["ok"].as_bool(), true);
  EXPECT_EQ(first["subscription_id"].as_string()->size(), 36u);
  EXPECT_NE(*first["subscription_id"].as_string(), *second["subscription_id"].as_string());
  (void)rig.h.call("firmware.criticalUpdate.subscribe", "null", &other);
  EXPECT_EQ(list->entries.size(), 3u);

  // Destroying the receiver does not shorten the list by itself. The next subscription removes the
  // dead entry and adds its own, so 3 - 1 + 1 leaves 3 again.
  other_rx.reset();  // that connection is gone
  (void)rig.h.call("firmware.criticalUpdate.subscribe");
  ASSERT_EQ(list->entries.size(), 3u);
  // The survivors keep their places, so the entry that went was the other connection's and not
  // simply the oldest.
  EXPECT_EQ(list->entries[0].subscription_id, *first["subscription_id"].as_string());
  EXPECT_EQ(list->entries[1].subscription_id, *second["subscription_id"].as_string());
  EXPECT_FALSE(rig.h.try_notification()) << "nothing is ever sent on this topic";
}

// The coordinator as the lifecycle preparation sees it: an idle one closes, a busy one stays
// open, reopening accepts again; a released claim leaves the count.
TEST(FirmwareCoordinator, ClosesOnlyWhenIdleAndReleasesClaims) {
  Rig rig;
  rig.attach(Device{});
  auto& rt = rig.h.runtime;
  auto c = rig.coordinator;
  {
    // Takes the coordinator as a parameter and not as a capture, so the coroutine's frame owns it
    // across suspension. The claim is added under the lock, and publish_count is what makes
    // active() see it.
    auto insert = [](std::shared_ptr<FirmwareUpdateCoordinator> c) -> boost::asio::awaitable<void> {
      auto locked = co_await c->lock_claims();
      locked.claims().emplace("korrin:S1", runtime::Task<void>());
      locked.publish_count();
    };
    rt.block_on(insert(c));
  }
  // Counting and closing are one step. With one claim it returns 1 and stays open; with none it
  // returns 0 and closes, so no install can slip in between.
  EXPECT_EQ(rt.block_on(c->count_active_and_close_if_idle()), 1u);
  EXPECT_TRUE(c->is_accepting());
  // This release must have no effect, because the id differs in case. The one after it frees the
  // claim.
  release_install_claim(c, "korrin:s1");  // ids compare exactly
  release_install_claim(c, "korrin:S1");
  // release_install_claim gives nothing to wait on, so the count is polled.
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return c->active() == 0; }));
  EXPECT_EQ(rt.block_on(c->count_active_and_close_if_idle()), 0u);
  EXPECT_FALSE(c->is_accepting());
  EXPECT_EQ(
      rig.answer("firmware.update", R"({"device_id":"korrin:S1","bundle_base64":")" + b64(bundle_of("9.0.0")) + "\"}"),
      "-32005 firmware.update refused: Plexo is preparing to restart or update");
  // The other methods keep answering.
  EXPECT_EQ(rig.answer("firmware.activeInstall", R"({"device_id":"korrin:S1"})"), R"({"event":null})");
  // Undoes the closing. The second argument is null because this test has no other coordinator to
  // reopen.
  rt.block_on(lifecycle::reopen_update_coordinators(c, nullptr));
  EXPECT_TRUE(c->is_accepting());
}

// A preparation refused because one keyboard installs leaves the coordinator open: another
// keyboard's install is accepted (and ends on its own: its bundle does not verify), and the
// claim of each install is released once it has ended.
TEST(FirmwareLifecycle, ARefusedPreparationKeepsAcceptingInstalls) {
  Rig rig;
  rig.attach(Device{});
  Device second;
  second.serial = "S2";
  rig.attach(second);
  auto [stop_tx, stop_rx] = runtime::make_queue<lifecycle::StopRequest>(1);
  // The stop queue is needed to build the context. This test checks only the answers and whether
  // the coordinator is still accepting.
  dispatcher::register_lifecycle(*rig.h.router, dispatcher::LifecycleContext{rig.coordinator, stop_tx, nullptr});

  auto busy = [](std::shared_ptr<FirmwareUpdateCoordinator> c) -> boost::asio::awaitable<void> {
    auto locked = co_await c->lock_claims();
    locked.claims().emplace("korrin:S1", runtime::Task<void>());
    locked.publish_count();
  };
  // Plays an install on S1 that does not end by itself, so the preparation finds exactly one
  // active until the claim is released below.
  rig.h.runtime.block_on(busy(rig.coordinator));
  // Refusal is a normal answer that carries the count, not an error.
  EXPECT_EQ(rig.answer("system.prepareForLifecycle", R"({"operation":"update"})"),
            R"({"accepted":false,"activeFirmwareInstalls":1,"activeOfflineUpdates":0})");
  EXPECT_TRUE(rig.coordinator->is_accepting());

  // Version 9.0.0 is newer than 1.0.0 and the device passes pre-flight, so the install is accepted
  // and a subscription id returned. The missing signature comes to light only afterwards, in the
  // install itself.
  json::Value started = rig.h.result(
      "firmware.update", R"({"device_id":"korrin:S2","bundle_base64":")" + b64(bundle_of("9.0.0")) + R"("})");
  const auto* subscription = started["subscription_id"].as_string();
  ASSERT_TRUE(subscription) << json::to_text(started);
  // Its events reach the calling connection, and its last one stays as the record.
  std::vector<std::string> seen;
  // Reads until an end step, since nothing is sent after it. Each event must belong to the
  // subscription just returned.
  for (;;) {
    auto n = rig.h.next_notification();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->method, "firmware.event");
    EXPECT_EQ(n->subscription, *subscription);
    seen.push_back(*n->params["step"].as_string());
    if (seen.back() == "failed" || seen.back() == "done") break;
  }
  // The install stops before erasing, so a bundle that does not verify never touches the
  // keyboard's firmware.
  EXPECT_EQ(seen, (std::vector<std::string>{"verifying", "failed"}));
  EXPECT_THAT(rig.answer("firmware.activeInstall", R"({"device_id":"korrin:S2"})"),
              HasSubstr(R"("message":"bundle verification failed: )"));
  // One and not zero: S2's claim is gone while S1's is still held. It is polled because the
  // release may come after the last event.
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return rig.coordinator->active() == 1; }))
      << "only the other keyboard's claim is left";
  EXPECT_FALSE(rig.manager->is_claimed_exclusive("korrin:S2"));
  release_install_claim(rig.coordinator, "korrin:S1");
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return rig.coordinator->active() == 0; }));
  // The same request as before is now accepted, since both counts are zero, and accepting it
  // closes the coordinator to new installs.
  EXPECT_EQ(rig.answer("system.prepareForLifecycle", R"({"operation":"update"})"),
            R"({"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0})");
  EXPECT_FALSE(rig.coordinator->is_accepting());
}

}  // namespace
}  // namespace scrivanta::ipc_server::firmware::test
