/*
 * Checks how the focus requests are read: creating, updating, acting on one profile by id, and
 * toggling by profile name. cases::read_value gives the written-back request or the error as text,
 * and cases::text_message gives the message for input handled as raw text, used here for duplicate
 * members. The requests build on the profile and effects types, so errors inside a nested profile
 * surface unchanged in the request's result.
 */
#include "scrivanta/api/focus_requests.hpp"

#include <gtest/gtest.h>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using cases::Case;

// Both members are required, and errors from the nested effects come through without a prefix
// naming the request.
TEST(FocusCreateRequest, ReadsNameAndEffectsByNameOrPosition) {
  // The name is kept exactly as sent: "  x " comes back with its spaces. Unknown members such as
  // "other" are dropped. In the positional row the null timer is skipped and [true, 3] becomes a
  // tallyglass with reset true and target 3. Expected texts list effects before name because keys
  // are written sorted.
  const Case table[] = {
      {R"({"name": "Sprint", "effects": {"dnd": "toggle"}})", R"(ok {"effects":{"dnd":"toggle"},"name":"Sprint"})"},
      {R"({"name": "  x ", "effects": {"dnd": "toggle", "timer": {"duration_secs": 60}}, "other": 1})",
       R"(ok {"effects":{"dnd":"toggle","timer":{"duration_secs":60}},"name":"  x "})"},
      {R"(["S", ["toggle", null, [true, 3], [{"target": "a"}]]])",
       R"(ok {"effects":{"app_launches":[{"target":"a"}],"dnd":"toggle","tallyglass":{"reset":true,"target":3}},)"
       R"("name":"S"})"},
      {R"({"name": "S", "effects": {}})", "err missing field `dnd`"},
      {R"({"name": "S"})", "err missing field `effects`"},
      {R"({"effects": {"dnd": "toggle"}})", "err missing field `name`"},
      {R"({"name": 3, "effects": {"dnd": "toggle"}})", "err invalid type: number, expected a string"},
      {R"({"name": "S", "effects": {"dnd": "on"}})", "err unknown variant `on`, expected `toggle`"},
      {R"(["S"])", "err invalid length 1, expected struct FocusCreateRequest with 2 elements"},
      {R"(["S", {"dnd": "toggle"}, 3])", "err invalid length 3, expected fewer elements in array"},
      {R"(null)", "err invalid type: unit value, expected struct FocusCreateRequest"},
  };
  for (const auto& c : table) EXPECT_EQ(cases::read_value<FocusCreateRequest>(c.input), c.expected) << c.input;
  // Both values are valid strings, so the repetition alone causes the refusal.
  EXPECT_EQ(cases::text_message<FocusCreateRequest>(R"({"name": "a", "name": "b", "effects": {"dnd": "toggle"}})"),
            "err duplicate field `name`");
}

// The profile inside an update is read in full, not as a partial change: leaving out its
// schema_version fails the request.
TEST(FocusUpdateRequest, NeedsTheIdAndAWholeProfile) {
  // Reading does not compare the outer id with the profile's own id: "p1" with a profile called
  // "other" is accepted and both are kept. In the last row both members are wrong, and the error
  // for id is the one returned.
  const Case table[] = {
      {R"({"id": "p1", "profile": {"id": "other", "name": "", "schema_version": 7, "effects": {"dnd": "toggle"}}})",
       R"(ok {"id":"p1","profile":{"effects":{"dnd":"toggle"},"id":"other","name":"","schema_version":7}})"},
      {R"(["p1", ["q", "N", 2, ["toggle"]]])",
       R"(ok {"id":"p1","profile":{"effects":{"dnd":"toggle"},"id":"q","name":"N","schema_version":2}})"},
      {R"({"id": "p1", "profile": {"id": "q", "name": "N", "effects": {"dnd": "toggle"}}})",
       "err missing field `schema_version`"},
      {R"({"id": "p1", "profile": {"id": "q", "name": "N", "schema_version": -1, "effects": {"dnd": "toggle"}}})",
       "err invalid number"},
      {R"({"profile": {"id": "q", "name": "N", "schema_version": 2, "effects": {"dnd": "toggle"}}})",
       "err missing field `id`"},
      {R"({"id": "p1"})", "err missing field `profile`"},
      {R"({"id": null, "profile": 1})", "err invalid type: unit value, expected a string"},
  };
  for (const auto& c : table) EXPECT_EQ(cases::read_value<FocusUpdateRequest>(c.input), c.expected) << c.input;
  // The profile is missing here too, but the repeated id is reported first.
  EXPECT_EQ(cases::text_message<FocusUpdateRequest>(R"({"id": "a", "id": "b"})"), "err duplicate field `id`");
}

// The four requests that carry one profile id read alike; each names itself in a short array.
template <class T>
void expect_id_request(std::string_view name) {
  // Adds the type name to any failure below, since the same lines run for several types and would
  // otherwise look alike in the log.
  SCOPED_TRACE(std::string(name));
  // The unknown member "x" is ignored whatever its value, here an array.
  EXPECT_EQ(cases::read_value<T>(R"({"id": "default-deep-work", "x": [1]})"), R"(ok {"id":"default-deep-work"})");
  EXPECT_EQ(cases::read_value<T>(R"(["a"])"), R"(ok {"id":"a"})");
  EXPECT_EQ(cases::read_value<T>(R"({})"), "err missing field `id`");
  EXPECT_EQ(cases::read_value<T>(R"({"id": 5})"), "err invalid type: number, expected a string");
  // Too short an array and a null are the two errors that contain the type's name, so the name
  // passed in must match the struct name used in the messages.
  EXPECT_EQ(cases::read_value<T>(R"([])"),
            "err invalid length 0, expected struct " + std::string(name) + " with 1 element");
  EXPECT_EQ(cases::read_value<T>(R"(null)"), "err invalid type: unit value, expected struct " + std::string(name));
  // Repeating the same value is still a duplicate; equal contents do not excuse it.
  EXPECT_EQ(cases::text_message<T>(R"({"id": "a", "id": "a"})"), "err duplicate field `id`");
}

// The type and its name are passed separately, so a new request of this shape needs both written
// here.
TEST(FocusIdRequests, ReadOneId) {
  expect_id_request<FocusGetRequest>("FocusGetRequest");
  expect_id_request<FocusDuplicateRequest>("FocusDuplicateRequest");
  expect_id_request<FocusDeleteRequest>("FocusDeleteRequest");
  expect_id_request<FocusActivateRequest>("FocusActivateRequest");
}

// The profile member is optional, unlike the ids above: {}, [] and an explicit "" give the same
// request with an empty profile.
TEST(FocusToggleProfileParams, AnEmptyOrMissingProfileNamesNone) {
  // Missing is allowed but null is not, so a sender without a profile must omit the member or send
  // "". A bare string is refused as well; the name has to sit in an object or a one-element array.
  const Case table[] = {
      {R"({"profile": "deep work"})", R"(ok {"profile":"deep work"})"},
      {R"({})", R"(ok {"profile":""})"},
      {R"({"profile": ""})", R"(ok {"profile":""})"},
      {R"([])", R"(ok {"profile":""})"},
      {R"(["Pomodoro"])", R"(ok {"profile":"Pomodoro"})"},
      {R"({"profile": null})", "err invalid type: unit value, expected a string"},
      {R"({"profile": 3})", "err invalid type: number, expected a string"},
      {R"(["a", "b"])", "err invalid length 2, expected fewer elements in array"},
      {R"("Deep Work")", "err invalid type: string \"Deep Work\", expected struct FocusToggleProfileParams"},
  };
  for (const auto& c : table) EXPECT_EQ(cases::read_value<FocusToggleProfileParams>(c.input), c.expected) << c.input;
}

}  // namespace
