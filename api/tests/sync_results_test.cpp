/*
 * Pins the JSON that sync and replica status produce, first through whole records and their
 * to_value, then through the single-field writers that add to an object or a pretty-printed
 * document. The cases separate three kinds of missing data: an absent optional member of a status
 * is left out, a NaN number becomes null, and an empty list or text is still written. Lists keep
 * the order they were given, while object members are sorted by name.
 */
#include "scrivanta/api/sync_results.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;

// JSON has no NaN, so a number member holding it is expected as null and its key stays in place.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a fresh conflict on each call, so a test can change its own without touching another. Its
// one item has a remote value and no local one. The value is itself JSON text kept as a string,
// which is why its quotes appear escaped in the output.
SyncConflict conflict() {
  SyncConflict c;
  c.id = "c1";
  c.scope = SyncConflictScope::device;
  c.label = "Keymap";
  c.items = {{"keymap", "Layers", std::nullopt, std::string(R"({"a":1})")}};
  return c;
}

TEST(SyncStatus, LeavesOutAbsentTextsAndKeepsConflictsInOrder) {
  SyncStatus fresh;
  // Filled by position: the third value is last_synced_at and the fourth last_error. Reordering
  // the struct's members would swap these two texts without a compile error.
  SyncStatus busy{true, true, std::string("2026-01-01T00:00:00.000Z"), std::string("offline"), {conflict()}};
  auto second = conflict();
  second.id = "c2";
  second.scope = SyncConflictScope::user;
  second.serial = "SER1";
  second.resolve_error = "refused";
  second.resolving = true;
  second.changed_again = true;
  // The mirror of the first item, with a local value and no remote one, so leaving out is checked
  // on both sides.
  second.items.push_back({"theme", "Theme", std::string("\"dark\""), std::nullopt});
  busy.conflicts.push_back(second);
  const struct {
    json::Value value;
    const char* expected;
  } table[] = {
      {fresh.to_value(), R"({"conflicts":[],"signed_in":false,"syncing":false})"},
      {busy.to_value(),
       R"({"conflicts":[{"changed_again":false,"id":"c1","items":[{"key":"keymap","label":"Layers",)"
       R"("remote_json":"{\"a\":1}"}],"label":"Keymap","resolving":false,"scope":"device"},)"
       R"({"changed_again":true,"id":"c2","items":[{"key":"keymap","label":"Layers","remote_json":"{\"a\":1}"},)"
       R"({"key":"theme","label":"Theme","local_json":"\"dark\""}],"label":"Keymap","resolve_error":"refused",)"
       R"("resolving":true,"scope":"user","serial":"SER1"}],"last_error":"offline",)"
       R"("last_synced_at":"2026-01-01T00:00:00.000Z","signed_in":true,"syncing":true})"},
  };
  for (const auto& row : table) EXPECT_EQ(json::to_text(row.value), row.expected);
}

TEST(SyncStatus, CloneIsDeepAndEqual) {
  SyncStatus s{true, false, std::nullopt, std::string("x"), {conflict()}};
  SyncStatus copy = s.clone();
  EXPECT_EQ(copy, s);
  // Changes a label two lists down, after equality has been checked. If the clone shared its
  // conflicts or their items, the original's "Layers" would change too.
  copy.conflicts[0].items[0].label = "changed";
  EXPECT_EQ(s.conflicts[0].items[0].label, "Layers");
}

TEST(ReplicaStatus, WritesEveryListAndLeavesOutAbsentMembers) {
  ReplicaStatus r;
  r.enabled = true;
  r.availability = ReplicaAvailability::signed_out;
  r.transport = ReplicaTransport::websocket;
  r.state = RegisterState::conflict;
  r.devices = {{"u1", "Desk", true, DevicePresence::live, "Live", "now"}};
  r.never_connected = {{"u2", "Travel"}};
  // The two scopes complement each other: the first lacks head_revision and has an age of 250, the
  // second has revision 7 and no age. The second's NaN cursor is written as null and not dropped.
  r.scopes = {{"user", 12.0, std::nullopt, 250.0, 3}, {"device:u1", kNaN, 7.0, std::nullopt, 0}};
  r.registers = {{"user", "theme", kNaN, "\"dark\"", "me", RegisterState::pending, "Theme", "", 99.5}};
  r.jobs = {{"u1", "Desk", "keymap", "apply", "done", 1.5, kNaN, std::nullopt}};
  // Counts are written as stored, not worked out from the lists: device_count stays 0 in the
  // expected text although one device is listed.
  r.pending_count = 1;
  EXPECT_EQ(json::to_text(r.to_value()),
            R"({"applied_count":0,"availability":"signed_out","conflict_count":0,"conflicts":[],"detail":"",)"
            R"("device_count":0,"devices":[{"applied":true,"label":"Live","last_connected_ago":"now","name":"Desk",)"
            R"("presence":"live","udid":"u1"}],"enabled":true,"jobs":[{"created_at":1.5,"device_name":"Desk",)"
            R"("job_type":"apply","key":"keymap","status":"done","udid":"u1","updated_at":null}],"label":"",)"
            R"("live":false,"never_connected":[{"name":"Travel","udid":"u2"}],"pending_count":1,)"
            R"("registers":[{"author":"me","detail":"","key":"theme","label":"Theme","pending_since_ms":99.5,)"
            R"("revision":null,"scope":"user","state":"pending","value_json":"\"dark\""}],)"
            R"("scopes":[{"cursor":12.0,"head_age_ms":250.0,"register_count":3,"scope":"user"},)"
            R"({"cursor":null,"head_revision":7.0,"register_count":0,"scope":"device:u1"}],)"
            R"("signed_in":false,"state":"conflict","transport":"websocket"})");
}

TEST(SyncFieldWriters, PutTheirMembers) {
  json::Value proxied = json::Value::empty_object();
  // The caller picks the key here, so the same kind of outcome can stand under "refresh" in one
  // answer and "outcome" in another.
  put_refresh_outcome_field(proxied, "refresh", RefreshOutcome::kept);
  json::Value token = json::Value::empty_object();
  put_refresh_outcome_field(token, "outcome", RefreshOutcome::rotated);
  put_op_state_field(token, RegisterState::rejected);
  put_conflicts_field(token, {});
  put_devices_field(token, {});
  put_never_connected_field(token, {});
  put_scopes_field(token, {});
  // The pending list is written under "registers", the same key the full status uses for its
  // register list.
  put_pending_field(token, {});
  // This job carries an error text, so the "error" member appears; the job in the status test has
  // none and leaves it out.
  put_jobs_field(token, {{"u", "n", "k", "t", "s", 1.0, 2.0, std::string("boom")}});
  EXPECT_EQ(json::to_text(proxied), R"({"refresh":"kept"})");
  EXPECT_EQ(json::to_text(token),
            R"({"conflicts":[],"devices":[],"jobs":[{"created_at":1.0,"device_name":"n","error":"boom","job_type":"t",)"
            R"("key":"k","status":"s","udid":"u","updated_at":2.0}],"never_connected":[],"outcome":"rotated",)"
            R"("registers":[],"scopes":[],"state":"rejected"})");
}

TEST(SyncFieldWriters, BaseFieldIsIndentedInsideTheDocument) {
  json::TextWriter w(json::TextWriter::Style::pretty);
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(1);
  // The nested value is indented from the depth of the open document, so its members start four
  // spaces in. "list" comes before "theme" because the value sorts its members, though the
  // document's own keys stay in call order.
  put_base_field_pretty(w, "user", json::Value::object({{"theme", "dark"}, {"list", json::Value::array({1, 2})}}));
  // An absent base is written as an explicit null, unlike the absent members of a status.
  put_base_field_pretty(w, "base", std::nullopt);
  w.end_object();
  EXPECT_EQ(w.take(),
            "{\n  \"schema_version\": 1,\n  \"user\": {\n    \"list\": [\n      1,\n      2\n    ],\n"
            "    \"theme\": \"dark\"\n  },\n  \"base\": null\n}");
}

}  // namespace
