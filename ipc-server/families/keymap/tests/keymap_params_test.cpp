// The params of keymap.get, keymap.set and keymap.reviewImport through the real dispatcher: the
// reader's texts for both params forms and for the keymap member in both its forms, the device-id
// check (which runs before any lock, cache or store), the keymap's own device id, validation with
// the model's limits, and the access class of keymap.set.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keymap_methods_fixture.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"

namespace scrivanta::ipc_server::keymap::test {
namespace {

using protocol::Action;
using protocol::KeyName;

// A keymap in its object form with the given members text spliced in.
std::string minimal_keymap(std::string_view extra = "") {
  // `extra` lands right after the `layers` array, so non-empty text has to begin with a comma. The
  // empty `device_id` keeps the check for another keyboard's keymap out of the way, leaving a case
  // to fail for its own reason.
  return fmt::format(R"({{"schema_version":1,"device_id":"","keycap_profile":"pc","layers":[]{}}})", extra);
}

// One refused request. `name` becomes the suffix of the test's name, so it has to be unique and
// valid as a gtest name; `message` is compared whole, prefix included.
struct ParamsCase {
  std::string name;
  std::string method;
  std::string params;
  std::string message;
};

// The fixture already derives from `::testing::Test`, so this adds just the parameter interface;
// `TestWithParam` would bring in a second `Test` base.
class KeymapParams : public KeymapMethodsFixture, public ::testing::WithParamInterface<ParamsCase> {};

TEST_P(KeymapParams, RefusedWithTheReadersText) {
  register_family();
  const ParamsCase& c = GetParam();
  // The lock table is not part of the fixture, so its size is compared with the size before the
  // call and not with zero: earlier tests in the same process may have left entries.
  const std::size_t locks_before = keymap_lock_table_size();
  Answer answer = call(c.method, c.params);
  EXPECT_FALSE(answer.result) << describe(answer);
  // -32602 is JSON-RPC's code for invalid params.
  EXPECT_EQ(answer.code, -32602) << describe(answer);
  EXPECT_EQ(answer.message, c.message);
  EXPECT_FALSE(answer.data) << describe(answer);
  // Nothing refused here reaches the lock table or the store.
  EXPECT_EQ(keymap_lock_table_size(), locks_before);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "devices"));
}

// The array form is positional: get and reviewImport take one element, set takes up to three and a
// keymap up to seven, with `layers` fifth, so `[1,0,"","pc"]` stops just short of it. 4294967296
// is 2^32, one more than a 32-bit version can hold. A `params:` prefix marks text that failed to
// read; messages without it come from the id checks that follow, where an empty id gives `no such
// device: ` with nothing after the colon.
INSTANTIATE_TEST_SUITE_P(
    Table, KeymapParams,
    ::testing::Values(
        ParamsCase{"GetWithoutDeviceId", "keymap.get", "{}", "keymap.get params: missing field `device_id`"},
        ParamsCase{"GetNullParams", "keymap.get", "null",
                   "keymap.get params: invalid type: unit value, expected struct KeymapGetRequest"},
        ParamsCase{"GetIdOfWrongType", "keymap.get", R"({"device_id":7})",
                   "keymap.get params: invalid type: number, expected a string"},
        ParamsCase{"GetArrayTooLong", "keymap.get", R"(["a","b"])",
                   "keymap.get params: invalid length 2, expected fewer elements in array"},
        ParamsCase{"SetWithoutKeymap", "keymap.set", R"({"device_id":"korrin:KB"})",
                   "keymap.set params: missing field `keymap`"},
        ParamsCase{"SetArrayOfFour", "keymap.set", "[\"korrin:KB\"," + minimal_keymap() + ",null,1]",
                   "keymap.set params: invalid length 4, expected fewer elements in array"},
        ParamsCase{"SetArrayOfOne", "keymap.set", R"(["korrin:KB"])",
                   "keymap.set params: invalid length 1, expected struct KeymapSetRequest with 3 elements"},
        ParamsCase{"SetVersionNotU32", "keymap.set",
                   R"({"device_id":"korrin:KB","expected_version":4294967296,"keymap":)" + minimal_keymap() + "}",
                   "keymap.set params: invalid number"},
        ParamsCase{"KeymapWithoutLayers", "keymap.set",
                   R"({"device_id":"korrin:KB","keymap":{"schema_version":1,"device_id":"","keycap_profile":"pc"}})",
                   "keymap.set params: missing field `layers`"},
        ParamsCase{"KeymapArrayEndsBeforeLayers", "keymap.set", R"({"device_id":"korrin:KB","keymap":[1,0,"","pc"]})",
                   "keymap.set params: invalid length 4, expected struct Keymap with 7 elements"},
        ParamsCase{"KeymapArrayOfEight", "keymap.set", R"({"device_id":"korrin:KB","keymap":[1,0,"","pc",[],[],0,0]})",
                   "keymap.set params: invalid length 8, expected fewer elements in array"},
        ParamsCase{
            "KeymapUnknownProfile", "keymap.set",
            R"({"device_id":"korrin:KB","keymap":{"schema_version":1,"device_id":"","keycap_profile":"iso","layers":[]}})",
            "keymap.set params: unknown variant `iso`, expected one of `mac`, `pc`, `blank`, `custom`"},
        ParamsCase{"ReviewWithoutKeymap", "keymap.reviewImport", "{}",
                   "keymap.reviewImport params: missing field `keymap`"},
        ParamsCase{"ReviewArrayOfTwo", "keymap.reviewImport", "[" + minimal_keymap() + ",1]",
                   "keymap.reviewImport params: invalid length 2, expected fewer elements in array"},
        // The device-id check: the one validator of the stores, before any lock or store.
        ParamsCase{"GetEmptyId", "keymap.get", R"({"device_id":""})", "no such device: "},
        ParamsCase{"SetEmptyIdEmptyKeymapId", "keymap.set", R"({"device_id":"","keymap":)" + minimal_keymap() + "}",
                   "no such device: "},
        ParamsCase{"GetDotDot", "keymap.get", R"({"device_id":"korrin:.."})",
                   "keymap.get: invalid device id: invalid device serial `korrin:..` — must be non-empty and may not "
                   "contain path separators"},
        ParamsCase{"GetSlash", "keymap.get", R"(["a/b"])",
                   "keymap.get: invalid device id: invalid device serial `a/b` — must be non-empty and may not contain "
                   "path separators"},
        ParamsCase{"SetDot", "keymap.set", R"({"device_id":"x:.","keymap":)" + minimal_keymap() + "}",
                   "keymap.set: invalid device id: invalid device serial `x:.` — must be non-empty and may not contain "
                   "path separators"},
        // The keymap names another keyboard.
        ParamsCase{
            "SetOtherKeyboardsKeymap", "keymap.set",
            R"({"device_id":"korrin:KB","keymap":{"schema_version":1,"device_id":"korrin:OTHER","keycap_profile":"pc","layers":[]}})",
            "keymap.set: the keymap is korrin:OTHER's, not korrin:KB's; read this keyboard's keymap first"}),
    [](const auto& info) { return info.param.name; });

// Validation with the model's limits runs before the transaction: nothing reaches the keyboard.
struct ValidationCase {
  std::string name;
  protocol::Keymap keymap;
  // The model's message without a method prefix, because set and reviewImport put different ones
  // before it.
  std::string refusal;
};

// Appends a `post` step carrying the delay to an otherwise ordinary binding. The limit is 300000
// ms, so 300001 is the smallest delay that is refused.
protocol::Keymap with_delay(std::uint32_t delay) {
  protocol::KeyBinding binding = bound(KeyName::TopEscape, Action::Keycode{"a", {}});
  binding.chain.post.push_back(protocol::ChainStep{Action::Keycode{"b", {}}, delay});
  return keymap_with({binding});
}

// `keymap_with` supplies one layer with index 0, and its copy gives the clash. `push_back` of a
// vector's own element is well defined even if the vector reallocates.
protocol::Keymap two_layers_same_index() {
  protocol::Keymap keymap = keymap_with({});
  keymap.layers.push_back(keymap.layers.front());
  return keymap;
}

// Indexes run from 0 to 64, so they are distinct and fit in `uint8_t`; the count of 65, one over
// the maximum, is the rule that breaks.
protocol::Keymap too_many_layers() {
  protocol::Keymap keymap;
  for (int i = 0; i < 65; ++i) keymap.layers.push_back(protocol::Layer{static_cast<std::uint8_t>(i), "L", {}});
  return keymap;
}

// Shared by the set and review tests, which expect the same refusal text apart from the prefix.
// `NeverLaunchableScheme` is looked up by that name in the review test, so renaming it here makes
// that test expect a refusal.
std::vector<ValidationCase> validation_cases() {
  return {
      {"DelayTooLong", with_delay(300001), "inter-step delay 300001ms exceeds the 300000ms maximum"},
      {"LayerModUnknownLayer", keymap_with({bound(KeyName::TopEscape, Action::LayerMod{5, protocol::LayerMode{}})}),
       "layer-mod targets layer 5 but the keymap defines only 1 layer(s)"},
      {"DuplicateLayerIndex", two_layers_same_index(), "two layers share index 0"},
      {"UnknownMacro", keymap_with({bound(KeyName::TopEscape, Action::Macro{"nope"})}),
       "binding references macro `nope` which is not defined"},
      {"FlagShapedLaunchTarget", keymap_with({bound(KeyName::TopEscape, Action::LauncherApp{"--evil"})}),
       "launch-app target `--evil` is empty or flag-shaped"},
      {"NeverLaunchableScheme", keymap_with({bound(KeyName::TopEscape, Action::LauncherUrl{"javascript:alert(1)"})}),
       "URL `javascript:alert(1)` uses a scheme that is never launchable (even when confirmed)"},
      {"TooManyLayers", too_many_layers(), "too many layers: 65 exceeds the maximum of 64"},
  };
}

TEST_F(KeymapMethodsFixture, SetRefusesWhatValidationRefusesBeforeAnyWrite) {
  register_family();
  // A registered keyboard gives the empty write list below its meaning: an unknown id would have
  // no keyboard to write to in the first place.
  const std::string id = attach_fake(FakeSessionConfig::keyboard("KB-1", "KB1"));
  for (const ValidationCase& c : validation_cases()) {
    SCOPED_TRACE(c.name);
    protocol::Keymap keymap = c.keymap;
    // The model's own refusal is what the answer carries.
    auto own = keymap.validate();
    // `own.error()` below needs a failed result, so a keymap that validates ends the test here.
    ASSERT_FALSE(own);
    Answer answer = call("keymap.set", fmt::format(R"({{"device_id":"{}","keymap":{}}})", id, text_of(keymap)));
    EXPECT_EQ(answer.code, -32602) << describe(answer);
    EXPECT_EQ(answer.message, "keymap.set rejected: " + c.refusal) << describe(answer);
    EXPECT_EQ(own.error().message(), c.refusal);
  }
  // Checked once after the loop, so it covers the whole table: one write in any case would show
  // here.
  EXPECT_TRUE(fakes.front()->written_keymaps().empty());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "devices"));
}

TEST_F(KeymapMethodsFixture, ReviewRefusesAllButTheSchemeRefusals) {
  register_family();
  for (const ValidationCase& c : validation_cases()) {
    SCOPED_TRACE(c.name);
    Answer answer = call("keymap.reviewImport", fmt::format(R"({{"keymap":{}}})", text_of(c.keymap)));
    // A refused scheme is the exception: the review has to report it as a flag, so the call must
    // succeed, whereas keymap.set rejects the same keymap.
    if (c.name == "NeverLaunchableScheme") {
      EXPECT_TRUE(answer.result) << describe(answer);
    } else {
      EXPECT_EQ(answer.code, -32602) << describe(answer);
      EXPECT_EQ(answer.message, "keymap.reviewImport rejected: " + c.refusal) << describe(answer);
    }
  }
}

TEST_F(KeymapMethodsFixture, SetNeedsDeviceWrite) {
  register_family();
  const std::string params = R"({"device_id":"korrin:KB","keymap":)" + minimal_keymap() + "}";
  // No keyboard is registered as `korrin:KB`, which past the access check would give -32602 and
  // `no such device`; -32004 shows that the missing capability is found first.
  Answer answer = call("keymap.set", params, &reader);
  EXPECT_EQ(answer.code, -32004) << describe(answer);
  // The two readers stay public.
  EXPECT_TRUE(call("keymap.reviewImport", R"({"keymap":)" + minimal_keymap() + "}", &reader).result);
  // The id check's message, and not an access refusal, shows that the reader got through to the
  // method itself.
  EXPECT_EQ(call("keymap.get", R"({"device_id":""})", &reader).message, "no such device: ");
}

TEST_F(KeymapMethodsFixture, RoutesCarryTheirAccessAndBounds) {
  register_family();
  struct Row {
    std::string name;
    std::optional<std::chrono::milliseconds> bound;
  };
  // These times go with the default `DeviceTimeLimits{}` that `register_family` passes, so a
  // change to those defaults can shift them. A row with no time expects a route that declares no
  // bound.
  const std::vector<Row> rows = {{"keymap.get", std::chrono::milliseconds(145000)},
                                 {"keymap.set", std::chrono::milliseconds(95000)},
                                 {"keymap.reviewImport", std::nullopt},
                                 {"keymap.subscribe", std::nullopt},
                                 {"keymap.unsubscribe", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto* route = router->find(row.name);
    ASSERT_NE(route, nullptr);
    if (row.bound) {
      ASSERT_TRUE(route->declared_bound());
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*route->declared_bound()), *row.bound);
    } else {
      EXPECT_FALSE(route->declared_bound());
    }
  }
  // No route in the table carries this bound, so it is asked for directly, again with defaults.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(slots::set_profile_bound({})),
            std::chrono::milliseconds(205000));
}

}  // namespace
}  // namespace scrivanta::ipc_server::keymap::test
