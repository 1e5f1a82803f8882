// A slot's OS profile through the real service with a keyboard simulated below libusb by
// umockdev: device.slots.setProfile writes slot-profiles.json, sends device.slots.event, reaches
// the keyboard as OsProfileSet for that slot, and rewrites the keymap only when the fallbacks of
// its writer-action keys change for the new system (macos to ios changes none).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "scrivanta/ipc_server/slot_profiles_store.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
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

// Runs one scenario against a live service: a simulated keyboard is plugged in, one of its keys
// gets a writer action, and slot 2 is then given two OS profiles in turn. One RPC client makes the
// calls while a second, subscribed before the first change, receives the events. Each round takes
// frame counts before the call and compares them afterwards, then checks the stored file, the
// event, the keyboard and the keymap. The rounds build on each other, so their order matters. The
// preload helper is called from a namespace-scope initialiser, which puts it ahead of the test
// body.
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace json = scrivanta::protocol::json;
namespace kw = korrin::wire;
using scrivanta::protocol::Keymap;
using scrivanta::testing::Announce;
using scrivanta::testing::listed_device_id;
using scrivanta::testing::RpcClient;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::TempDir;
using scrivanta::testing::UsbServiceSession;

// Assigned as the keyboard's whole capability mask, not added to a default. The ones are 64 bits
// wide because shifting a plain int by 60 would be undefined.
constexpr std::uint64_t kKeymapBits =
    (std::uint64_t{1} << 16) | (std::uint64_t{1} << 17) | (std::uint64_t{1} << 18) | (std::uint64_t{1} << 60);

// The static null lets a missing or short array be read like a present one: with four slots, index
// 4 gives null and text_of turns that into "?". Otherwise the reference points into the array
// passed in and lives no longer than it does.
const json::Value& at(const json::Value& array, std::size_t i) {
  static const json::Value kNull;
  const json::Array* items = array.as_array();
  return items && i < items->size() ? (*items)[i] : kNull;
}

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }

// Counts over all the frames received() returns, so a single result says little; the test compares
// a count from before a call with one from after it. Frames with the same endpoint id but another
// destination node are left out.
std::size_t frames_to(const SimKeyboard& keyboard, kw::PrimaryEndpoint endpoint) {
  std::size_t n = 0;
  for (const auto& frame : keyboard.received()) {
    if (frame.dst == kw::kPrimaryNode && frame.endpoint == kw::wire_id(endpoint)) ++n;
  }
  return n;
}

// A keystroke's text in the form bold_fallback gives.
std::string keys(std::string_view text) {
  // Expected text takes the same parse and JSON path as the keymap's own fallback, so the
  // comparison does not depend on how a keystroke is spelled. A failed parse is reported here, and
  // "?" then fails the caller's comparison too.
  auto parsed = scrivanta::protocol::Keystroke::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? json::to_text(json::to_value(*parsed)) : std::string("?");
}

// Returns the first writer.bold found in layer order, looking at primary actions only. The three
// failures stay apart in the test output: an unreadable keymap, no such key, and "-" for a key
// without a fallback.
std::string bold_fallback(const json::Value& keymap_value) {
  auto keymap = Keymap::from_value(keymap_value);
  if (!keymap) return "unreadable keymap";
  for (const auto& layer : keymap->layers) {
    for (const auto& binding : layer.bindings) {
      if (!binding.chain.primary) continue;
      if (const auto* w = binding.chain.primary->get_if<scrivanta::protocol::Action::WriterAction>()) {
        if (w->id == "writer.bold") return w->fallback ? json::to_text(json::to_value(*w->fallback)) : "-";
      }
    }
  }
  return "no writer.bold key";
}

TEST(SlotsOverTheService, SetProfileReachesTheRecordTheSubscribersTheKeyboardAndChangedFallbacks) {
  UsbServiceSession road("slotroad");
  auto& home = road.home;
  TempDir catalog;
  // The three systems get different keystrokes, so the fallback shows which one was used. There is
  // no ios entry: the ios round expects the macos keystroke.
  scrivanta::testing::write_file(catalog.path() / "_default.toml", R"([meta]
name = "Default"
[actions]
"writer.bold" = { linux = "ctrl+b", macos = "cmd+b", windows = "ctrl+shift+b" }
)");
  home.set("SCRIVANTA_CATALOG_DIR", catalog.path().string());
  auto& keyboard = road.keyboard;
  keyboard.configure([](SimKeyboard::State& s) {
    s.firmware_capabilities = kKeymapBits;
    s.hold_keymap(4);
  });
  ASSERT_TRUE(road.start());
  keyboard.plug({.serial = "KB-0042"}, Announce::Yes);

  RpcClient client(home.socket(), 90s);
  ASSERT_TRUE(client.handshake());
  std::string id;
  // The lambda assigns id on each poll, and an empty string means the keyboard is not listed yet.
  // The id kept here goes into the later requests.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return !(id = listed_device_id(client, "KB-0042")).empty(); }, 60s))
      << home.log_text();
  const std::string id_params = R"({"device_id":")" + id + R"("})";

  // A writer-action key: keymap.set fills its fallback for this computer's system (linux).
  json::Value got = client.call("keymap.get", id_params);
  ASSERT_TRUE(got["result"]["keymap"].is_object()) << json::to_text(got) << home.log_text();
  auto read = Keymap::from_value(got["result"]["keymap"]);
  ASSERT_TRUE(read);
  Keymap changed = *read;
  // The fallback is left empty on purpose, so the ctrl+b expected after keymap.set can only have
  // been filled in by the service. The indexes need a keymap with at least two layers and 21
  // bindings in the second.
  changed.layers[1].bindings[20].chain.primary = scrivanta::protocol::Action::WriterAction{"writer.bold", std::nullopt};
  json::Value set =
      client.call("keymap.set", R"({"device_id":")" + id + R"(","keymap":)" + json::to_text(changed.to_value()) +
                                    R"(,"expected_version":)" + std::to_string(read->version) + "}");
  ASSERT_TRUE(set["result"].is_object()) << json::to_text(set) << home.log_text();
  EXPECT_EQ(bold_fallback(set["result"]["keymap"]), keys("ctrl+b"));

  // Subscribing on a separate connection before the loop means the event of the first profile
  // change cannot be missed.
  RpcClient watcher(home.socket(), 90s);
  ASSERT_TRUE(watcher.handshake());
  json::Value subscribed = watcher.call("device.slots.subscribe", id_params);
  ASSERT_TRUE(subscribed["result"]["subscription_id"].as_string()) << json::to_text(subscribed);

  struct Step {
    const char* os;
    kw::OsKind wire;
    bool rewrites;
    const char* fallback;
  };
  // macos comes first because the key holds the linux keystroke then: ctrl+b becomes cmd+b and a
  // write is due. For ios the key already holds cmd+b, so nothing is left to rewrite. Swapping the
  // rows would break both expectations.
  const Step steps[] = {
      {"macos", kw::OsKind::Macos, true, "cmd+b"},
      {"ios", kw::OsKind::Ios, false, "cmd+b"},  // the same system: no rewrite
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.os);
    const std::size_t writes_before = frames_to(keyboard, kw::PrimaryEndpoint::KeymapSet);
    const std::size_t pushes_before = frames_to(keyboard, kw::PrimaryEndpoint::OsProfileSet);
    json::Value answer = client.call(
        "device.slots.setProfile", R"({"device_id":")" + id + R"(","slot_index":2,"os_profile":")" + step.os + R"("})");
    ASSERT_TRUE(answer["result"].is_object()) << json::to_text(answer) << home.log_text();
    EXPECT_EQ(text_of(answer["result"]["os_profile"]), step.os);
    EXPECT_EQ(answer["result"]["slot_index"].as_u64(), 2u);

    // slot-profiles.json, as its reader reads it.
    auto path = scrivanta::ipc_server::slots::SlotProfilesStore(home.config()).document_path(id);
    ASSERT_TRUE(path);
    auto stored = scrivanta::ipc_server::slots::read_slot_profiles_file(*path);
    // Both layers of the result are tested before the double dereference below.
    ASSERT_TRUE(stored && *stored) << scrivanta::testing::file_text(*path);
    ASSERT_EQ((*stored)->slots.size(), 4u);
    EXPECT_EQ(scrivanta::protocol::name_of((*stored)->slots[2].os_profile), step.os);
    // The mask keeps the nine permission bits, and equality then demands exactly owner read and
    // write, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The event.
    auto event = watcher.next_notification_where(
        [&](const json::Value& n) {
          // Matching the new profile as well as the method skips events that still carry an older
          // one, such as macos during the ios round.
          return text_of(n["method"]) == "device.slots.event" &&
                 text_of(at(n["params"]["slots"], 2)["os_profile"]) == step.os;
        },
        60s);
    ASSERT_TRUE(event) << watcher.seen();
    EXPECT_EQ(text_of((*event)["params"]["device_id"]), id);
    // Slot 0 is the connected one, so the profile being changed belongs to a slot that is not in
    // use.
    EXPECT_EQ(text_of(at((*event)["params"]["slots"], 0)["state"]), "connected");

    // The keyboard: OsProfileSet for transport index 2, and a keymap write only when the
    // fallbacks changed.
    EXPECT_EQ(frames_to(keyboard, kw::PrimaryEndpoint::OsProfileSet), pushes_before + 1);
    const auto profiles = keyboard.state().os_profiles;
    ASSERT_TRUE(profiles.contains(2));
    EXPECT_EQ(profiles.at(2), step.wire);
    // Only growth is compared, so the check does not depend on how many KeymapSet frames one write
    // takes, whereas the profile push must be exactly one frame.
    EXPECT_EQ(frames_to(keyboard, kw::PrimaryEndpoint::KeymapSet) > writes_before, step.rewrites);
    json::Value now = client.call("keymap.get", id_params);
    EXPECT_EQ(bold_fallback(now["result"]["keymap"]), keys(step.fallback)) << json::to_text(now);
  }
}

}  // namespace
