// Keymap rollback through the real service with a keyboard simulated below libusb by umockdev and
// a backup history written beside it: device.rollback.list shows the snapshots newest first;
// device.rollback.restore with 5.9 puts the snapshot at 5 back on the keyboard, in this
// computer's keymap copy and in slot-profiles.json, after keeping the keyboard's settings as a
// "pre-restore" snapshot; a restore whose apply fails keeps its "pre-restore" snapshot too, which
// the list then shows first; timestamps no millisecond count holds are refused.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/keymap_doc.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/usb_service_session.hpp"

namespace {

// The comma operator runs the call while the globals are initialised, before main and the tests,
// and leaves the constant true. It has to be this early because a preloaded library takes effect
// only in a process that was started with it.
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace json = scrivanta::protocol::json;
namespace ds = scrivanta::platform::device_storage;
namespace history = scrivanta::platform::history;
using scrivanta::platform::FullDeviceSettings;
using scrivanta::protocol::Keymap;
using scrivanta::testing::Announce;
using scrivanta::testing::listed_device_id;
using scrivanta::testing::RpcClient;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::UsbServiceSession;

// Each 1 is 64 bits wide before it is shifted; a plain int could not be shifted by 60.
constexpr std::uint64_t kKeymapBits =
    (std::uint64_t{1} << 16) | (std::uint64_t{1} << 17) | (std::uint64_t{1} << 18) | (std::uint64_t{1} << 60);

constexpr char kSnapshotSlots[] =
    R"({"schema_version":1,"data":{"slots":[{"slot_index":0,"host_name":"desk","os_profile":"linux"}]}})";

// A value that is no string becomes "?", so a comparison fails with readable text instead of
// dereferencing null.
std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }

// A value that does not read as a keymap marks the test failed but does not stop it; the caller
// then gets an empty keymap.
Keymap keymap_of(const json::Value& v) {
  auto keymap = Keymap::from_value(v);
  EXPECT_TRUE(keymap) << json::to_text(v);
  return keymap ? std::move(*keymap) : Keymap{};
}

// Joins code and message, as in "-32602 no snapshot for ...", so one comparison checks both. An
// answer without an error comes back whole behind "no error: ", which shows what was answered
// instead.
std::string error_text(const json::Value& answer) {
  if (!answer["error"].is_object()) return "no error: " + json::to_text(answer);
  return std::to_string(*answer["error"]["code"].as_i64()) + " " + text_of(answer["error"]["message"]);
}

// One long sequence in which each step builds on the history file the last one left: three planted
// lines, a fourth from the restore that succeeds, a fifth from the one that fails, and still five
// after the refusals. A step added or moved changes the counts after it.
TEST(RollbackOverTheService, RestoresASnapshotAndKeepsItsPreRestoreSnapshotAlsoWhenApplyingFails) {
  UsbServiceSession road("rbroad");
  auto& home = road.home;
  auto& keyboard = road.keyboard;
  // Set before the service starts and the keyboard is plugged in, so the service's first read
  // already meets this state.
  keyboard.configure([](SimKeyboard::State& s) {
    s.firmware_capabilities = kKeymapBits;
    s.hold_keymap(4);
  });
  ASSERT_TRUE(road.start());
  keyboard.plug({.serial = "KB-0042"}, Announce::Yes);

  RpcClient client(home.socket(), 90s);
  ASSERT_TRUE(client.handshake());
  std::string id;
  // The id stays empty until the service lists the keyboard; the condition stores it as it polls,
  // and the later calls and paths are built from it.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return !(id = listed_device_id(client, "KB-0042")).empty(); }, 60s))
      << home.log_text();
  const std::string id_params = R"({"device_id":")" + id + R"("})";

  // What the keyboard holds now, and a snapshot that differs from it in one binding.
  json::Value got = client.call("keymap.get", id_params);
  ASSERT_TRUE(got["result"]["keymap"].is_object()) << json::to_text(got) << home.log_text();
  const Keymap live = keymap_of(got["result"]["keymap"]);
  Keymap snapshot = live;
  // Only the copy changes; live keeps what the keyboard held and is compared with the pre-restore
  // snapshot later.
  snapshot.layers[1].bindings[46].chain.primary = scrivanta::protocol::Action::Keycode{"b", {"ctrl"}};

  const ds::DeviceStorage storage(home.config());
  const auto file = ds::backup_history_path(storage, ds::device_dir_name(id));
  ASSERT_TRUE(file);
  ASSERT_TRUE(ds::append_line(
      *file, history::HistoryEntry{5, "manual", "the good one", FullDeviceSettings{id, snapshot, kSnapshotSlots, {}}}));
  // Newer than the snapshot at 5, yet absent from the list below because of its kind.
  ASSERT_TRUE(ds::append_line(
      *file, history::HistoryEntry{6, "keymap", "not a snapshot kind", FullDeviceSettings{id, {}, {}, {}}}));
  // Its slot profiles are stored as a plain string, so appending and listing it succeed; only the
  // restore trips over them.
  ASSERT_TRUE(ds::append_line(*file, history::HistoryEntry{7, "manual", "slot profiles that do not read",
                                                           FullDeviceSettings{id, {}, "not json", {}}}));

  json::Value listed = client.call("device.rollback.list", id_params);
  EXPECT_EQ(json::to_text(listed["result"]),
            R"({"device_id":")" + id +
                R"(","snapshots":[{"kind":"manual","summary":"slot profiles that do not read","timestamp_ms":7},)"
                R"({"kind":"manual","summary":"the good one","timestamp_ms":5}]})")
      << json::to_text(listed);

  // The good snapshot, asked for with a fraction.
  const std::uint64_t before_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The fraction is dropped, not rounded: 5.9 means 5, whereas 6 would name the entry that is no
  // snapshot.
  json::Value restored = client.call("device.rollback.restore", R"({"device_id":")" + id + R"(","timestamp_ms":5.9})");
  ASSERT_TRUE(restored["result"].is_object()) << json::to_text(restored) << home.log_text();
  EXPECT_EQ(text_of(restored["result"]["device_id"]), id);
  EXPECT_EQ(restored["result"]["restored_timestamp_ms"].as_u64(), 5u);
  const auto pre_restore_ms = restored["result"]["pre_restore_timestamp_ms"].as_u64();
  ASSERT_TRUE(pre_restore_ms);
  // Equality is allowed, since both times are whole milliseconds and may fall in the same one.
  EXPECT_GE(*pre_restore_ms, before_ms);

  // On the keyboard (read back through the service), in this computer's copy, in the slot profiles.
  json::Value after = client.call("keymap.get", id_params);
  EXPECT_EQ(keymap_of(after["result"]["keymap"]).layers, snapshot.layers) << json::to_text(after);
  const auto keymap_file = ds::keymap_path(home.config(), ds::device_dir_name(id));
  ASSERT_TRUE(keymap_file);
  auto copy = ds::read_keymap_file({.path = *keymap_file});
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->layers, snapshot.layers);
  const auto slots_file = ds::slot_profiles_path(home.config(), ds::device_dir_name(id));
  ASSERT_TRUE(slots_file);
  EXPECT_NE(scrivanta::testing::file_text(*slots_file).find("\"desk\""), std::string::npos);

  // The pre-restore snapshot holds what the keyboard had.
  auto lines = history::read_entries(*file);
  ASSERT_TRUE(lines) << lines.error().display();
  // The three planted lines and the pre-restore one, which is appended last.
  ASSERT_EQ(lines->size(), 4u);
  // Refers into lines, which is read anew after the failing restore, so it must not be used past
  // that point.
  const history::HistoryEntry& kept = lines->back();
  EXPECT_EQ(kept.kind, "pre-restore");
  EXPECT_EQ(kept.summary, "before restore to snapshot 5");
  EXPECT_EQ(kept.timestamp_ms, *pre_restore_ms);
  EXPECT_EQ(kept.payload.device_id, id);
  ASSERT_TRUE(kept.payload.keymap);
  EXPECT_EQ(kept.payload.keymap->layers, live.layers);
  ASSERT_TRUE(kept.payload.slot_profiles);
  // The test stored no slot profiles before the restore, yet the snapshot carries a readable
  // document with a slots array.
  auto kept_slots = json::parse(*kept.payload.slot_profiles);
  ASSERT_TRUE(kept_slots) << *kept.payload.slot_profiles;
  EXPECT_EQ((*kept_slots)["schema_version"].as_u64(), 1u);
  EXPECT_TRUE((*kept_slots)["data"]["slots"].is_array());

  // The snapshot whose slot profiles do not read: the apply fails, its pre-restore snapshot stays.
  json::Value failed = client.call("device.rollback.restore", R"([")" + id + R"(",7])");
  // The parameters go by position here, id then timestamp, where the other restores name them.
  const std::string failure = error_text(failed);
  EXPECT_TRUE(
      failure.starts_with("-32603 live.apply for " + id + ": file at " + slots_file->string() + " is malformed JSON"))
      << failure;
  EXPECT_NE(scrivanta::testing::file_text(*slots_file).find("\"desk\""), std::string::npos)
      << "the failed restore left the slot profiles alone";
  lines = history::read_entries(*file);
  ASSERT_TRUE(lines);
  // The pre-restore snapshot is written before the apply starts, so the failure cannot take it
  // back.
  ASSERT_EQ(lines->size(), 5u);
  EXPECT_EQ(lines->back().kind, "pre-restore");
  EXPECT_EQ(lines->back().summary, "before restore to snapshot 7");
  ASSERT_TRUE(lines->back().payload.keymap);
  EXPECT_EQ(lines->back().payload.keymap->layers, snapshot.layers) << "what the keyboard held after the first restore";
  listed = client.call("device.rollback.list", id_params);
  const json::Array* snapshots = listed["result"]["snapshots"].as_array();
  // Five lines in the file less the one of kind "keymap".
  ASSERT_TRUE(snapshots && snapshots->size() == 4u) << json::to_text(listed);
  EXPECT_EQ(text_of(snapshots->front()["summary"]), "before restore to snapshot 7");
  EXPECT_EQ(snapshots->front()["timestamp_ms"].as_u64(), lines->back().timestamp_ms);

  // Refused before anything is read or written.
  const std::string refusal = "-32602 timestamp_ms must be a non-negative millisecond value, got ";
  // Each pair is the number as sent and as the refusal shows it. 1e400 is too large for a double
  // and becomes inf; 18446744073709551616 is 2^64, one more than an unsigned 64-bit count holds,
  // and is shown in a double's shortest form.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"-1", "-1"}, {"1e400", "inf"}, {"-1e400", "-inf"}, {"18446744073709551616", "1.8446744073709552e+19"}};
  for (const auto& [number, shown] : refused) {
    EXPECT_EQ(error_text(client.call("device.rollback.restore",
                                     R"({"device_id":")" + id + R"(","timestamp_ms":)" + number + "}")),
              refusal + shown)
        << number;
  }
  // 8.5 passes the range check and is cut to 8, the number the error names; no entry stands at 8.
  EXPECT_EQ(error_text(client.call("device.rollback.restore", R"({"device_id":")" + id + R"(","timestamp_ms":8.5})")),
            "-32602 no snapshot for " + id + " at 8");
  lines = history::read_entries(*file);
  ASSERT_TRUE(lines);
  // Still five: neither the refused timestamps nor the missing snapshot left a pre-restore line.
  EXPECT_EQ(lines->size(), 5u);
}

}  // namespace
