// The drafting device's state, statistics, identity, configuration and backlight through the
// server, answered by the simulated device behind the real drafting driver.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"

namespace scrivanta::ipc_server::devices::testing {
namespace {

namespace proc = drafting_driver::proc;
using scrivanta::testing::SimStep;

// device-state, device-config, backlight, device-identity.
constexpr std::uint64_t kStatusBits = bit(3) | bit(30) | bit(33) | bit(36);
constexpr std::string_view kId = R"({"device_id":"wendal:W-1"})";

SimBytes text(std::string_view t) {
  SimBytes out;
  SimDrafting::put_text(out, t);
  return out;
}
SimBytes cat(std::initializer_list<SimBytes> parts) {
  SimBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A configuration answer of eleven fields, with the device's refusal text after them.
SimBytes config_body(std::string_view timezone, std::string_view refusal) {
  // The lone {2} is a one-byte piece that counts the layout names after it, so a third layout
  // needs it raised to 3. Of the six closing numbers, 3 comes back as plus_features, 0 as
  // stay_awake_connected, 5 and 30 as the two timeouts. The answer's power_policy_supported is
  // true without a number of its own in the body.
  return cat({text("us"),
              {2},
              text("us"),
              text("de"),
              SimDrafting::u32_body({2}),
              text(timezone),
              text("/Drafts"),
              SimDrafting::u32_body({1, 1, 3, 0, 5, 30}),
              text(refusal)});
}
// The answer to config_body with timezone UTC and an empty refusal. It is compared as text, so the
// keys must stand in alphabetical order, without spaces.
constexpr std::string_view kConfigAnswer =
    R"({"config":{"active_keyboard_layout":"us","font":2,"keyboard_layouts":["us","de"],"lock_can_enable":true,)"
    R"("lock_enabled":true,"plus_features":3,"power_policy_supported":true,"refusal":null,"stay_awake_connected":false,)"
    R"("sync_folder":"/Drafts","timeout_connected_min":5,"timeout_disconnected_min":30,"timezone":"UTC"}})";

class DraftingStatus : public DraftingMethodsTest {};

TEST_F(DraftingStatus, ReadsAnswerWhatTheDeviceReports) {
  attach_sim(kStatusBits);
  // In the first row the eleventh number is the mask: 0x63 has bits 0, 1, 5 and 6 set, so awake
  // (1), locked (0), battery_soc (80) and battery_mv (3900) are known and the other five values
  // become null, even where the device sent a 1. The second row stops after nine numbers; with no
  // mask a 0 means false, not unknown.
  const struct {
    const char* name;
    std::function<void(SimDrafting::State&)> device;
    std::string_view method;
    std::string expected;
  } cases[] = {
      {"state with a mask: the unknown values are null",
       [](SimDrafting::State& s) { s.state_fields = {1, 0, 1, 1, 0, 80, 3900, 0, 1, 0, 0x63}; }, "device.state.get",
       R"({"state":{"awake":true,"battery_mv":3900,"battery_soc":80,"charging":null,"drive_mode":null,"locked":false,)"
       R"("lockscreen_enabled":null,"signed_in":null,"wire_unlocked":null}})"},
      {"state without a mask: every value known",
       [](SimDrafting::State& s) { s.state_fields = {0, 1, 1, 0, 1, 7, 3500, 1, 0}; }, "device.state.get",
       R"({"state":{"awake":false,"battery_mv":3500,"battery_soc":7,"charging":true,"drive_mode":false,"locked":true,)"
       R"("lockscreen_enabled":true,"signed_in":false,"wire_unlocked":true}})"},
      {"statistics whose mask leaves out the session time",
       [](SimDrafting::State& s) {
         // The fifth number is the mask. 2 sets bit 1 and leaves bit 0 clear, so the 60 seconds in
         // first place are answered as null. Bits 2 and 3 are clear as well, yet the overruns and
         // the scan lag keep their values.
         s.stats_body = SimDrafting::u32_body({60, 400, 1, 2, 2});
       },
       "device.stats.get",
       R"({"stats":{"draft_word_count":400,"kb_sampler_overruns":1,"kb_worst_scan_lag_ms":2,"session_seconds":null}})"},
      {"statistics without a mask",
       [](SimDrafting::State& s) {
         s.stats_body = SimDrafting::u32_body({60, 400, 0, 9});
       },
       "device.stats.get",
       R"({"stats":{"draft_word_count":400,"kb_sampler_overruns":0,"kb_worst_scan_lag_ms":9,"session_seconds":60}})"},
      {"an identity that is not disclosed keeps the address back",
       [](SimDrafting::State& s) {
         // The body does hold the address, so the empty email in the answer shows that it is
         // dropped on the way from the device to the client.
         s.identity_body = cat({SimDrafting::u32_body({1, 0}), text("kim@example.org")});
       },
       "device.identity.get", R"({"disclosed":false,"email":"","signed_in":true})"},
      {"a disclosed identity",
       [](SimDrafting::State& s) {
         s.identity_body = cat({SimDrafting::u32_body({1, 1}), text("kim@example.org")});
       },
       "device.identity.get", R"({"disclosed":true,"email":"kim@example.org","signed_in":true})"},
      {"the configuration, an empty refusal being none",
       [](SimDrafting::State& s) { s.config_body = config_body("UTC", ""); }, "device.config.get",
       std::string(kConfigAnswer)},
      {"the backlight with the keyboard's",
       [](SimDrafting::State& s) {
         // Backlight on at 40; the third number says that there is a keyboard backlight, here off
         // at 9.
         const std::uint32_t settings[5] = {1, 40, 1, 0, 9};
         std::copy(std::begin(settings), std::end(settings), s.settings);
       },
       "device.settings.get",
       R"({"settings":{"backlight_brightness":40,"backlight_enabled":true,"kbd_backlight_brightness":9,)"
       R"("kbd_backlight_enabled":false}})"},
      {"the backlight of a device without a keyboard backlight",
       [](SimDrafting::State& s) {
         // With 0 in third place the 1 and the 9 after it are ignored, and both keyboard values
         // are null.
         const std::uint32_t settings[5] = {0, 3, 0, 1, 9};
         std::copy(std::begin(settings), std::end(settings), s.settings);
       },
       "device.settings.get",
       R"({"settings":{"backlight_brightness":3,"backlight_enabled":false,"kbd_backlight_brightness":null,)"
       R"("kbd_backlight_enabled":null}})"},
  };
  // One device serves the whole table and keeps what earlier rows configured, so each row has to
  // set the field that its own call reads.
  for (const auto& c : cases) {
    device.configure(c.device);
    EXPECT_EQ(client().result(c.method, kId), c.expected) << c.name;
  }
}

// The key and the text reach the device unchanged, whatever the key's value means; the answer
// is what the device reports afterwards.
TEST_F(DraftingStatus, ConfigSetSendsTheKeyAndTheTextAndAnswersTheDevice) {
  attach_sim(kStatusBits);
  device.configure([](SimDrafting::State& s) { s.config_body = config_body("UTC", "locked on the device"); });
  // Three shapes of the request: an object, an array by position, and an object with its members
  // in another order, an unknown member and the field given as an object with one null member. The
  // text 07 has to keep its leading zero, which a trip through a number would lose.
  const struct {
    const char* params;
    std::uint8_t key;
    const char* value;
  } cases[] = {
      {R"({"device_id":"wendal:W-1","field":"timezone","value":"Europe/Vienna"})", 2, "Europe/Vienna"},
      {R"(["wendal:W-1","lock-enabled","true"])", 4, "true"},
      {R"({"value":"07","field":{"timeout-connected-min":null},"device_id":"wendal:W-1","x":1})", 6, "07"},
  };
  std::string refused(kConfigAnswer);
  // 14 is the length of the replaced text: 9 for the quoted name, 1 for the colon and 4 for null.
  refused.replace(refused.find(R"("refusal":null)"), 14, R"("refusal":"locked on the device")");
  for (const auto& c : cases) {
    EXPECT_EQ(client().result("device.config.set", c.params), refused) << c.params;
    SimBytes sent{0x01, c.key};
    SimDrafting::put_text(sent, c.value);
    // back() is the latest payload, so this also requires the write to be the last request of the
    // call on this channel.
    EXPECT_EQ(device.received_on(proc::kConfig).back().payload, SimDrafting::with_crc(sent)) << c.params;
  }
}

TEST_F(DraftingStatus, SettingsSetAnswersWhatTheDeviceSettledOn) {
  attach_sim(kStatusBits);
  // No keyboard backlight: the keyboard pair of the answer is null.
  device.configure([](SimDrafting::State& s) { s.settings[2] = 0; });
  EXPECT_EQ(
      client().result("device.settings.set",
                      R"({"device_id":"wendal:W-1","settings":{"backlight_enabled":true,"backlight_brightness":12}})"),
      R"({"settings":{"backlight_brightness":12,"backlight_enabled":true,"kbd_backlight_brightness":null,)"
      R"("kbd_backlight_enabled":null}})");
  // 0x01, then 1 for enabled and 0x0C for brightness 12. The keyboard pair that the request leaves
  // out adds no bytes.
  EXPECT_EQ(device.received_on(proc::kSettings).back().payload, SimDrafting::with_crc({0x01, 0x01, 0x0C}));

  // A device that keeps 30 whatever it is asked: its value is the answer, not the request.
  device.script(proc::kSettings, {}, SimDrafting::body_step(SimDrafting::u32_body({1, 30, 0})));
  // The array form gives null in the keyboard's place. 31 is asked for and 30 comes back; the 0
  // that ends the scripted body makes the keyboard pair null.
  EXPECT_EQ(client().result("device.settings.set", R"(["wendal:W-1",[true,31,null]])"),
            R"({"settings":{"backlight_brightness":30,"backlight_enabled":true,"kbd_backlight_brightness":null,)"
            R"("kbd_backlight_enabled":null}})");
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::testing
