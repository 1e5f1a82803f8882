// Every way a drafting-device method refuses, through the dispatcher: unreadable params in each
// form, an id nobody registered, a device without the drafting-class surface, firmware that
// lacks the capability, and the surface's own refusal.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"

namespace scrivanta::ipc_server::devices::testing {
namespace {

namespace proc = drafting_driver::proc;

// One request and the refusal it must get. The params go out as the JSON text written here, and
// the error is compared as text, so key order, spacing and escapes all count.
struct Case {
  std::string_view method;
  std::string params;
  std::string error;  // the answer's "error" object
};

// The message is pasted in without escaping, so a caller whose message holds a quote must pass it
// already escaped for JSON. The doubled braces are fmt's way of printing one brace: error(-32602,
// "x") gives {"code":-32602,"message":"x"}.
std::string error(int code, std::string_view message) {
  return fmt::format(R"({{"code":{},"message":"{}"}})", code, message);
}

// The methods that take a device id and nothing else.
constexpr std::string_view kIdOnly[] = {"device.state.get",  "device.stats.get",    "device.identity.get",
                                        "device.config.get", "device.settings.get", "device.pair.begin",
                                        "device.pair.poll",  "device.pair.cancel",  "device.bond.forget"};
// The request record each method of kIdOnly names in its messages, matched by index, so a method
// added there needs its record at the same place here. The three pairing methods share one record,
// which is why it stands three times, at indexes 5 to 7.
constexpr std::string_view kIdOnlyRecords[] = {
    "DeviceStateRequest",     "DeviceStatsRequest",       "DeviceIdentityRequest",
    "DeviceConfigGetRequest", "DeviceSettingsGetRequest", "DevicePairRequest",
    "DevicePairRequest",      "DevicePairRequest",        "DeviceBondForgetRequest"};

class DraftingErrors : public DraftingMethodsTest {
 protected:
  // Sends the cases in order over one connection. The "error " prefix is what Client::result puts
  // before an error object, so a call that succeeds by mistake fails the comparison too. EXPECT
  // lets the remaining cases run after a mismatch, and the method and params printed with it tell
  // which case it was.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(client().result(c.method, c.params), "error " + c.error) << c.method << " " << c.params;
    }
  }
};

// No device is attached here, yet the cases with a readable id such as wendal:W-1 are still
// answered with a params error rather than "no such device". That pins the order: params are read
// in full before the device is looked up.
TEST_F(DraftingErrors, UnreadableParams) {
  std::vector<Case> cases;
  for (std::size_t i = 0; i < std::size(kIdOnly); ++i) {
    const std::string_view m = kIdOnly[i];
    const std::string record(kIdOnlyRecords[i]);
    // Prefixes the reason with the method, as in "device.state.get params: missing field
    // `device_id`".
    auto params = [&](std::string_view reason) { return error(-32602, fmt::format("{} params: {}", m, reason)); };
    cases.push_back({m, "null", params("invalid type: unit value, expected struct " + record)});
    cases.push_back(
        {m, R"("wendal:W-1")", params("invalid type: string \\\"wendal:W-1\\\", expected struct " + record)});
    // Params may also come as an array in field order. Too short and too long are worded
    // differently: the first names the record and its length, the second only says the array has
    // too many elements.
    cases.push_back({m, "[]", params("invalid length 0, expected struct " + record + " with 1 element")});
    cases.push_back({m, R"(["a","b"])", params("invalid length 2, expected fewer elements in array")});
    // The unknown key "id" is not what gets reported; the answer names the required key that is
    // absent.
    cases.push_back({m, R"({"id":"wendal:W-1"})", params("missing field `device_id`")});
    cases.push_back({m, R"({"device_id":5})", params("invalid type: number, expected a string")});
  }
  // The names are part of the expected text, so their order and backticks must match the answer
  // exactly.
  const std::string keys =
      "expected one of `active-keyboard-layout`, `font`, `timezone`, `sync-folder`, `lock-enabled`, "
      "`stay-awake-connected`, `timeout-connected-min`, `timeout-disconnected-min`";
  // Cases for methods with more than an id. The config field is read as a variant, so 5 and {} get
  // different wording from a wrong value. 4294967296 is 2^32, one above the largest unsigned
  // 32-bit number. For host.account.set, [null,1] is refused for its length and not for the null,
  // while device.account.match refuses a null email. Keys are case-sensitive: "Email" leaves
  // `email` missing.
  const std::vector<Case> more = {
      {"device.config.set", R"({"device_id":"wendal:W-1","field":"colour","value":"x"})",
       error(-32602, "device.config.set params: unknown variant `colour`, " + keys)},
      {"device.config.set", R"({"device_id":"wendal:W-1","field":"lock-enabled","value":true})",
       error(-32602, "device.config.set params: invalid type: boolean `true`, expected a string")},
      {"device.config.set", R"({"device_id":"wendal:W-1","field":"font","value":2})",
       error(-32602, "device.config.set params: invalid type: number, expected a string")},
      {"device.config.set", R"({"device_id":"wendal:W-1","field":5,"value":"2"})",
       error(-32602, "device.config.set params: invalid type: number, expected string or map")},
      {"device.config.set", R"({"device_id":"wendal:W-1","field":{},"value":"2"})",
       error(-32602, "device.config.set params: invalid value: map, expected map with a single key")},
      {"device.config.set", R"(["wendal:W-1","font"])",
       error(-32602,
             "device.config.set params: invalid length 2, expected struct DeviceConfigSetRequest with 3 elements")},
      {"device.config.set", R"({"device_id":"wendal:W-1","field":"font"})",
       error(-32602, "device.config.set params: missing field `value`")},
      {"device.settings.set", R"({"device_id":"wendal:W-1","settings":{"backlight_enabled":true}})",
       error(-32602, "device.settings.set params: missing field `backlight_brightness`")},
      {"device.settings.set", R"({"device_id":"wendal:W-1","settings":[true]})",
       error(-32602, "device.settings.set params: invalid length 1, expected struct DeviceSettings with 4 elements")},
      {"device.settings.set", R"({"device_id":"wendal:W-1","settings":[true,1,true,1,5]})",
       error(-32602, "device.settings.set params: invalid length 5, expected fewer elements in array")},
      {"device.settings.set",
       R"({"device_id":"wendal:W-1","settings":{"backlight_enabled":true,"backlight_brightness":4294967296}})",
       error(-32602, "device.settings.set params: invalid number")},
      {"device.settings.set", R"({"device_id":"wendal:W-1"})",
       error(-32602, "device.settings.set params: missing field `settings`")},
      {"device.forget", "[]",
       error(-32602, "device.forget params: invalid length 0, expected struct DeviceForgetRequest with 1 element")},
      {"host.account.set", R"({"email":5})",
       error(-32602, "host.account.set params: invalid type: number, expected a string")},
      {"host.account.set", R"("kim@example.org")",
       error(-32602,
             "host.account.set params: invalid type: string \\\"kim@example.org\\\", expected struct "
             "HostAccountSetRequest")},
      {"host.account.set", R"([null,1])",
       error(-32602, "host.account.set params: invalid length 2, expected fewer elements in array")},
      {"device.account.match", R"(["wendal:W-1"])",
       error(-32602,
             "device.account.match params: invalid length 1, expected struct AccountMatchRequest with 2 elements")},
      {"device.account.match", R"(["wendal:W-1","a","b"])",
       error(-32602, "device.account.match params: invalid length 3, expected fewer elements in array")},
      {"device.account.match", R"({"device_id":"wendal:W-1","Email":"kim@example.org"})",
       error(-32602, "device.account.match params: missing field `email`")},
      {"device.account.match", R"({"device_id":"wendal:W-1","email":null})",
       error(-32602, "device.account.match params: invalid type: unit value, expected a string")},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  check(cases);
}

// The params are readable in all these cases, so the refusals come from the later stages: an
// unknown id gives -32602, while a device without the surface or the firmware capability gives
// -32032.
TEST_F(DraftingErrors, DevicesThatCannotAnswer) {
  attach_fake(FakeSessionConfig::keyboard("KB-1", "K-1"));
  // With no bits set, wendal:W-1 is registered and has the surface, so its calls get as far as the
  // capability check.
  attach_sim(0);  // firmware that advertises nothing
  std::vector<Case> cases;
  // An id nobody registered; a keyboard, which has no drafting-class surface.
  for (const auto m : kIdOnly) {
    cases.push_back({m, R"({"device_id":"wendal:nope"})", error(-32602, "no such device: wendal:nope")});
    cases.push_back({m, R"({"device_id":"korrin:K-1"})",
                     error(-32032, fmt::format("{} for korrin:K-1: this device has no drafting-class surface", m))});
  }
  for (const auto* m : {"device.config.set"}) {
    // In array form the values stand for device id, field and value, in that order.
    cases.push_back({m, R"(["wendal:nope","font","1"])", error(-32602, "no such device: wendal:nope")});
    cases.push_back({m, R"(["korrin:K-1","font","1"])",
                     error(-32032, "device.config.set for korrin:K-1: this device has no drafting-class surface")});
  }
  // Two settings are enough to be read: [true,1] gets past the params and reaches the device
  // lookup, so the last two of the four elements may be left out.
  cases.push_back({"device.settings.set", R"(["wendal:nope",[true,1]])", error(-32602, "no such device: wendal:nope")});
  cases.push_back({"device.settings.set", R"(["korrin:K-1",[true,1]])",
                   error(-32032, "device.settings.set for korrin:K-1: this device has no drafting-class surface")});
  cases.push_back({"device.account.match", R"(["wendal:nope","a@b.c"])", error(-32602, "no such device: wendal:nope")});
  cases.push_back({"device.account.match", R"(["korrin:K-1","a@b.c"])",
                   error(-32032, "device.account.match for korrin:K-1: this device has no drafting-class surface")});
  // Firmware without the capability: refused before anything is sent.
  const std::pair<std::string_view, std::string_view> gated[] = {
      {"device.state.get", "device-state"},   {"device.identity.get", "device-identity"},
      {"device.config.get", "device-config"}, {"device.settings.get", "backlight"},
      {"device.pair.begin", "pairing"},
  };
  // The message names the capability in words and not by bit, so device.pair.begin ends in "does
  // not advertise pairing".
  for (const auto& [m, capability] : gated) {
    cases.push_back(
        {m, R"({"device_id":"wendal:W-1"})",
         error(-32032, fmt::format("{} for wendal:W-1: device firmware does not advertise {}", m, capability))});
  }
  cases.push_back(
      {"device.config.set", R"(["wendal:W-1","font","1"])",
       error(-32032, "device.config.set for wendal:W-1: device firmware does not advertise device-config")});
  // Neither keyboard-backlight value is given, so the capability check is what answers. The
  // unpaired kbd_backlight_enabled case further down goes to the same device and gets -32603
  // instead, which shows that the pairing of the two values is checked before the capability.
  cases.push_back({"device.settings.set", R"(["wendal:W-1",[true,1]])",
                   error(-32032, "device.settings.set for wendal:W-1: device firmware does not advertise backlight")});
  cases.push_back(
      {"device.account.match", R"(["wendal:W-1","a@b.c"])",
       error(-32032, "device.account.match for wendal:W-1: device firmware does not advertise account-match")});
  // One keyboard-backlight value without the other: refused by the surface before it writes.
  cases.push_back(
      {"device.settings.set",
       R"({"device_id":"wendal:W-1","settings":{"backlight_enabled":true,"backlight_brightness":40,"kbd_backlight_enabled":true}})",
       error(-32603,
             "device.settings.set for wendal:W-1: kbd_backlight_enabled and kbd_backlight_brightness "
             "must be set together")});
  // Counted after attach_sim, so whatever attaching sent to the device is left out, and before
  // check, so that a single request from any case would change the count.
  const std::size_t before = device.received().size();
  check(cases);
  EXPECT_EQ(device.received().size(), before) << "a refused call reached the device";
}

// A device that stops answering: the operation's own error, with the method and the device.
TEST_F(DraftingErrors, FailedOperationsNameTheMethodAndTheDevice) {
  // The state call has to get past the capability check; with no bits set it would be refused with
  // -32032, as in the test above, and the scripted step would not be reached.
  attach_sim(bit(3) | bit(30));
  // Scripts are kept per procedure, so each of the two calls needs its own, set before the call is
  // made.
  device.script(proc::kDeviceState, {}, scrivanta::testing::SimStep(scrivanta::testing::SimAction::Raw, 0, {}));
  device.script(proc::kStats, {}, scrivanta::testing::SimStep(scrivanta::testing::SimAction::Raw, 0, {}));
  const std::string state = client().result("device.state.get", R"({"device_id":"wendal:W-1"})");
  const std::string stats = client().result("device.stats.get", R"({"device_id":"wendal:W-1"})");
  // Only the start is compared, which leaves the wording of the link failure open. The space after
  // the number matters: without it "proc 5" would also match "proc 51". The code is -32603, a
  // failed operation, as opposed to -32032 for one the device does not offer.
  EXPECT_TRUE(state.starts_with(R"(error {"code":-32603,"message":"device.state.get for wendal:W-1: proc 5 )"))
      << state;
  EXPECT_TRUE(stats.starts_with(R"(error {"code":-32603,"message":"device.stats.get for wendal:W-1: proc 81 )"))
      << stats;
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::testing
