// Every reader names the record it expected, as clients see it in "<method> params: <error>".

#include <gtest/gtest.h>

#include "case_table.hpp"
#include "scrivanta/api/catalog_overrides.hpp"
#include "scrivanta/api/cloud_records.hpp"
#include "scrivanta/api/device_params.hpp"
#include "scrivanta/api/device_settings.hpp"
#include "scrivanta/api/drum.hpp"
#include "scrivanta/api/focus_profile.hpp"
#include "scrivanta/api/preferences.hpp"

namespace {

using namespace scrivanta::api;

// Hands T's reader the JSON string "x" and returns the text of the refusal. The error is taken
// without a check, so T has to be a type whose reader refuses a string; one that accepted it would
// have no error to show.
template <class T>
std::string wrong_value_text() {
  return json::from_value<T>(json::Value("x")).error().text();
}
// Works like the helper above, but with an empty array. It suits records that can also be read
// from an array by position: with nothing in it the reader reports length 0 and how many elements
// it wanted, so the text pins the member count as well as the name.
template <class T>
std::string too_short_text() {
  return json::from_value<T>(json::Value(json::Array{})).error().text();
}

// The expected name is the one the reader reports, which can differ from the C++ type:
// DeviceListEnvelope answers as "Envelope". A new member in a record probed with the empty array
// changes its count here, and a count of one takes the singular "1 element".
TEST(RecordNames, ReadersNameTheirRecords) {
  const struct {
    // Held by value because the helpers return temporaries; a pointer into one would dangle once
    // the table is built.
    std::string shown;
    const char* expected;
  } table[] = {
      {wrong_value_text<DrumDisplayRequest>(), "invalid type: string \"x\", expected struct DrumDisplayRequest"},
      {too_short_text<DrumColorsSetRequest>(),
       "invalid length 0, expected struct DrumColorsSetRequest with 3 elements"},
      {too_short_text<DrumHsv>(), "invalid length 0, expected struct DrumHsv with 3 elements"},
      {wrong_value_text<DrumDisplayCommand>(),
       "invalid type: string \"x\", expected internally tagged enum DrumDisplayCommand"},
      {too_short_text<PowerConfigSetRequest>(),
       "invalid length 0, expected struct PowerConfigSetRequest with 2 elements"},
      {too_short_text<PowerConfig>(), "invalid length 0, expected struct PowerConfig with 2 elements"},
      {too_short_text<DraftPutRequest>(), "invalid length 0, expected struct DraftPutRequest with 2 elements"},
      {too_short_text<DraftPut>(), "invalid length 0, expected struct DraftPut with 3 elements"},
      {too_short_text<DeviceSettingsGetRequest>(),
       "invalid length 0, expected struct DeviceSettingsGetRequest with 1 element"},
      {too_short_text<DeviceSettingsSetRequest>(),
       "invalid length 0, expected struct DeviceSettingsSetRequest with 2 elements"},
      {too_short_text<DeviceSettings>(), "invalid length 0, expected struct DeviceSettings with 4 elements"},
      {too_short_text<ParcelonSyncResolveRequest>(),
       "invalid length 0, expected struct ParcelonSyncResolveRequest with 2 elements"},
      {too_short_text<ParcelonSyncChoice>(), "invalid length 0, expected struct ParcelonSyncChoice with 2 elements"},
      {too_short_text<ParcelonHttpHeader>(), "invalid length 0, expected struct ParcelonHttpHeader with 2 elements"},
      {too_short_text<FocusProfileWire>(), "invalid length 0, expected struct FocusProfileWire with 4 elements"},
      {too_short_text<StoredSlot>(), "invalid length 0, expected struct StoredSlot with 3 elements"},
      {too_short_text<StoredSlotProfiles>(), "invalid length 0, expected struct StoredSlotProfiles with 1 element"},
      {too_short_text<TypingTestResult>(), "invalid length 0, expected struct TypingTestResult with 8 elements"},
      {too_short_text<TypingTestSettings>(), "invalid length 0, expected struct TypingTestSettings with 3 elements"},
      {too_short_text<ManifestPeek>(), "invalid length 0, expected struct ManifestPeek with 1 element"},
      {too_short_text<VersionPeek>(), "invalid length 0, expected struct VersionPeek with 1 element"},
      {wrong_value_text<TypingSpeedSettings>(), "invalid type: string \"x\", expected struct TypingSpeedSettings"},
      {wrong_value_text<TelemetryConsent>(), "invalid type: string \"x\", expected struct TelemetryConsent"},
      {wrong_value_text<PreferencesPatch>(), "invalid type: string \"x\", expected struct PreferencesPatch"},
      {wrong_value_text<DeviceEntry>(), "invalid type: string \"x\", expected struct DeviceEntry"},
      {wrong_value_text<OverrideFile>(), "invalid type: string \"x\", expected struct OverrideFile"},
      {wrong_value_text<DeviceListEnvelope>(), "invalid type: string \"x\", expected struct Envelope"},
      {wrong_value_text<DeviceSummary>(), "invalid type: string \"x\", expected struct DeviceSummary"},
      {too_short_text<SyncStateFile>(), "invalid length 0, expected struct SyncStateFile with 3 elements"},
  };
  // One side is a std::string, so the contents are compared and not the pointers. EXPECT lets the
  // later rows run after a mismatch, and the printed texts tell which record failed.
  for (const auto& row : table) EXPECT_EQ(row.shown, row.expected);
  // A stored preferences file of the wrong kind.
  auto file = json::from_text<PreferencesFile>(R"("x")");
  // The raw literal is the three characters "x" with its quotes, so it is well-formed JSON of the
  // wrong kind, not a syntax error. ASSERT ends the test here if it was accepted, before error()
  // is used.
  ASSERT_FALSE(file);
  // Searching backwards from position 0 can only match at the very start, so 0 means the text
  // begins with this prefix. What follows the record's name is left open.
  EXPECT_EQ(file.error().text().rfind("invalid type: string \"x\", expected struct PreferencesFile", 0), 0u);
}

}  // namespace
