/*
 * Checks how request parameters and stored files turn into typed records, from an already parsed
 * JSON value or straight from text. Each test feeds a table of inputs to a small lambda or a cases
 * helper, which flattens the outcome into one line: "ok " plus the record written out again, or
 * "err " plus the message. The exact wording of messages is therefore part of what is tested.
 * Records accept an object or an array in field order, and errors from the text readers also carry
 * a line and column unless message() is asked for.
 */
#include "scrivanta/api/device_params.hpp"

#include <gtest/gtest.h>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using cases::Case;

TEST(PowerConfig, ReadsSixteenBitTimingsAndAnswersWithTheDeviceId) {
  // Unknown members such as "other" are skipped, but an array must have exactly two elements, and
  // too few and too many give different messages. The written form of a number counts, not just
  // its value: 5.0 and 1e2 are whole yet refused, as are -1 and 70000, which lie outside the
  // sixteen-bit range of 0 to 65535.
  const Case table[] = {
      {R"({"dim_secs": 30, "sleep_secs": 10})", R"(ok {"dim_secs":30,"sleep_secs":10})"},
      {R"({"dim_secs": 5, "sleep_secs": 10, "other": [1]})", R"(ok {"dim_secs":5,"sleep_secs":10})"},
      {R"([5, 10])", R"(ok {"dim_secs":5,"sleep_secs":10})"},
      {R"([5])", "err invalid length 1, expected struct PowerConfig with 2 elements"},
      {R"([5, 10, 0])", "err invalid length 3, expected fewer elements in array"},
      {R"({"dim_secs": 5})", "err missing field `sleep_secs`"},
      {R"({"sleep_secs": 5})", "err missing field `dim_secs`"},
      {R"({"dim_secs": 70000, "sleep_secs": 10})", "err invalid number"},
      {R"({"dim_secs": -1, "sleep_secs": 10})", "err invalid number"},
      {R"({"dim_secs": 5.0, "sleep_secs": 10})", "err invalid number"},
      {R"({"dim_secs": 1e2, "sleep_secs": 10})", "err invalid number"},
      {R"({"dim_secs": true, "sleep_secs": 10})", "err invalid type: boolean `true`, expected u16"},
      {R"({"dim_secs": null, "sleep_secs": 10})", "err invalid type: unit value, expected u16"},
      {R"("short")", "err invalid type: string \"short\", expected struct PowerConfig"},
  };
  for (const auto& c : table) EXPECT_EQ(cases::read_value<PowerConfig>(c.input), c.expected) << c.input;
  // The repeated key goes through text_message, not the table's read_value, and the expected
  // message has no position.
  EXPECT_EQ(cases::text_message<PowerConfig>(R"({"dim_secs": 5, "dim_secs": 6, "sleep_secs": 10})"),
            "err duplicate field `dim_secs`");
  // The config is nested under its own key next to the device id, not merged with it.
  EXPECT_EQ(json::to_text(power_config_result_to_value("D1", {30, 10})),
            R"({"config":{"dim_secs":30,"sleep_secs":10},"device_id":"D1"})");
  EXPECT_EQ(json::from_value<PowerConfigSetRequest>(cases::parse(R"({"device_id": "D1"})")).error().text(),
            "missing field `config`");
}

TEST(DraftPut, ReadsOptionalSlugAndFolderAndARequiredBody) {
  // A missing slug and a null slug both read as null. In an array the places are fixed, so ["a",
  // "x"] does not treat "x" as the body: it fails for having two elements instead of three. An
  // empty body is accepted, an absent one is not.
  const Case table[] = {
      {R"({"body": ""})", R"(ok {"body":"","folder":null,"slug":null})"},
      {R"({"slug": null, "body": "x"})", R"(ok {"body":"x","folder":null,"slug":null})"},
      {R"(["a", null, "x"])", R"(ok {"body":"x","folder":null,"slug":"a"})"},
      {R"({"slug": "a"})", "err missing field `body`"},
      {R"(["a", "x"])", "err invalid length 2, expected struct DraftPut with 3 elements"},
      {R"({"body": 5})", "err invalid type: number, expected a string"},
  };
  for (const auto& c : table) EXPECT_EQ(cases::read_value<DraftPut>(c.input), c.expected) << c.input;
  EXPECT_EQ(json::from_value<DraftPutRequest>(cases::parse(R"("x")")).error().text(),
            "invalid type: string \"x\", expected struct DraftPutRequest");
}

TEST(StoredSlot, ReadsTheSlotList) {
  auto slots = [](std::string_view input) {
    return cases::outcome(StoredSlot::list_from_value(cases::parse(input)),
                          [](const std::vector<StoredSlot>& s) { return json::to_text(json::to_value(s)); });
  };
  // host_name may be left out of an object, where it becomes null, but not out of an array, where
  // all three places are needed. A profile may be plain text or a one-key object with null, so
  // {"linux": null} reads as linux. Variant names are case-sensitive. With several fields missing,
  // the first one is reported: [{}] names slot_index, not os_profile.
  const Case table[] = {
      {R"([{"slot_index": 1, "os_profile": "macos"}])",
       R"(ok [{"host_name":null,"os_profile":"macos","slot_index":1}])"},
      {R"([[2, {"linux": null}, "desk"]])", R"(ok [{"host_name":"desk","os_profile":"linux","slot_index":2}])"},
      {R"([[1, "macos"]])", "err invalid length 2, expected struct StoredSlot with 3 elements"},
      {R"({"slot_index": 1})", "err invalid type: map, expected a sequence"},
      {R"([{"slot_index": 256, "os_profile": "macos"}])", "err invalid number"},
      {R"([{"os_profile": "macos"}])", "err missing field `slot_index`"},
      {R"([{}])", "err missing field `slot_index`"},
      {R"([{"slot_index": 1}])", "err missing field `os_profile`"},
      {R"([{"slot_index": 1, "os_profile": "MacOS"}])",
       "err unknown variant `MacOS`, expected one of `macos`, `windows`, `linux`, `ios`, `android`, `unset`"},
  };
  for (const auto& c : table) EXPECT_EQ(slots(c.input), c.expected) << c.input;
  // Even a record with one field takes the array form, so [] is a length error here, not a type
  // error.
  EXPECT_EQ(json::from_value<StoredSlotProfiles>(cases::parse("[]")).error().text(),
            "invalid length 0, expected struct StoredSlotProfiles with 1 element");
}

TEST(ParcelonSyncChoice, ReadsTheChoiceList) {
  auto choices = [](std::string_view input) {
    return cases::outcome(ParcelonSyncChoice::list_from_value(cases::parse(input)),
                          [](const std::vector<ParcelonSyncChoice>& s) { return json::to_text(json::to_value(s)); });
  };
  // An inner array is one choice in field order, so the list form needs two levels of brackets.
  // Bare text is refused and not taken as a list of one.
  const Case table[] = {
      {R"([{"key": "keymap", "pick": "local"}])", R"(ok [{"key":"keymap","pick":"local"}])"},
      {R"([["keymap", "local"]])", R"(ok [{"key":"keymap","pick":"local"}])"},
      {R"([{"key": "keymap"}])", "err missing field `pick`"},
      {R"([{"key": "keymap", "pick": "both"}])", "err unknown variant `both`, expected `local` or `remote`"},
      {R"("keymap")", "err invalid type: string \"keymap\", expected a sequence"},
  };
  for (const auto& c : table) EXPECT_EQ(choices(c.input), c.expected) << c.input;
  EXPECT_EQ(json::from_value<ParcelonSyncResolveRequest>(cases::parse(R"(["c1"])")).error().text(),
            "invalid length 1, expected struct ParcelonSyncResolveRequest with 2 elements");
}

TEST(DeviceEntry, ReadsTheDevicesMapFromText) {
  // Writes each entry as key=device_id/base; with "-" for a part that is absent. An empty map
  // gives just "ok ", because the loop adds nothing.
  auto entries = [](std::string_view text) {
    return cases::outcome(DeviceEntry::map_from_text(text), [](const std::map<std::string, DeviceEntry>& m) {
      std::string out;
      for (const auto& [k, e] : m) {
        out += k + "=" + (e.device_id ? *e.device_id : "-") + "/" + (e.base ? json::to_text(*e.base) : "-") + ";";
      }
      return out;
    });
  };
  // Both fields are optional, so {}, [] and ["D1"] are all valid entries. A repeated map key is
  // allowed and the later entry replaces the earlier one whole, giving D2, while a repeated field
  // inside one entry is an error. base is kept as free JSON: 1.50 keeps its final zero and its
  // keys come out sorted. Columns count from 1, so in {"k": 5} the digit is at column 7.
  const Case table[] = {
      {R"({})", "ok "},
      {R"({"k": {}})", "ok k=-/-;"},
      {R"({"k": []})", "ok k=-/-;"},
      {R"({"k": ["D1"]})", "ok k=D1/-;"},
      {R"({"k": [null, {"b": 1.50, "a": [1]}]})", R"(ok k=-/{"a":[1],"b":1.50};)"},
      {R"({"k": {"device_id": "D1", "base": null}, "k": {"device_id": "D2"}})", "ok k=D2/-;"},
      {R"({"k": 5})", "err invalid type: integer `5`, expected struct DeviceEntry at line 1 column 7"},
      {R"({"k": ["D1", null, 3]})", "err trailing characters at line 1 column 20"},
      {R"({"k": {"base": 1, "base": 2}})", "err duplicate field `base` at line 1 column 24"},
  };
  for (const auto& c : table) EXPECT_EQ(entries(c.input), c.expected) << c.input;
  using Entries = std::map<std::string, DeviceEntry>;
  // An array can stand for a record but not for a map, hence a type error here and a length error
  // for SyncStateFile below.
  EXPECT_EQ(cases::text_message<Entries>("[]"), "err invalid type: sequence, expected a map");
  auto state =
      json::from_text<SyncStateFile>(R"({"schema_version": 1, "user": {"theme": "dark"}, "devices": {"k": {}}})");
  // Stops the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->devices.size(), 1u);
  EXPECT_EQ(json::from_text<SyncStateFile>("[]").error().message(),
            "invalid length 0, expected struct SyncStateFile with 3 elements");
}

TEST(ManifestPeek, ReadsTheVersionFromTheBundleText) {
  auto peek = [](std::string_view text) {
    return cases::outcome(ManifestPeek::from_text(text), [](const ManifestPeek& m) { return m.version; });
  };
  // Members other than version are skipped whatever their type. Read from text, a wrong number is
  // named with its value, as in integer `3`, where the value reader used for DraftPut says only
  // "number".
  const Case table[] = {
      {R"({"version": "1.2.3", "files": [1, 2]})", "ok 1.2.3"},
      {R"(["1.2.3"])", "ok 1.2.3"},
      {R"({})", "err missing field `version` at line 1 column 2"},
      {R"({"version": 3})", "err invalid type: integer `3`, expected a string at line 1 column 13"},
      {R"(true)", "err invalid type: boolean `true`, expected struct ManifestPeek at line 1 column 4"},
  };
  for (const auto& c : table) EXPECT_EQ(peek(c.input), c.expected) << c.input;
  // Unknown members are skipped at both levels, signature in the bundle and size in the manifest.
  auto bundle = json::from_text<VersionPeek>(R"({"signature": "x", "manifest": {"version": "2.0.0", "size": 9}})");
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->manifest.version, "2.0.0");
  EXPECT_EQ(json::from_text<VersionPeek>("{}").error().message(), "missing field `manifest`");
}

TEST(ActiveKeyboardChoiceError, ShowsItsTexts) {
  const ActiveKeyboardChoiceError empty{ActiveKeyboardChoiceError::EmptyDeviceId{}};
  // The variant carries the id that was refused, and method_message puts the method name in front
  // of the same display text.
  const ActiveKeyboardChoiceError not_korrin{ActiveKeyboardChoiceError::NotKorrin{"usb:S-1"}};
  EXPECT_EQ(empty.display(), "a device id can't be empty");
  EXPECT_EQ(not_korrin.display(), "usb:S-1 isn't a Korrin");
  EXPECT_EQ(not_korrin.method_message(), "devices.activeKeyboard.set: usb:S-1 isn't a Korrin");
}

}  // namespace
