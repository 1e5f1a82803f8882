// The keyboard methods end to end through the real dispatcher: every method's road on the
// simulated keyboard, the answers for an id that is not registered, the sessions without the
// surface a method needs, every form of unreadable params, and who may call what.

#include <variant>

#include "keyboard_fixture.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::devices::test {
namespace {

using scrivanta::testing::LogCapture;
using E = kw::PrimaryEndpoint;

// Gives these tests a suite name of their own and names the type that a RoadCase check receives.
class KeyboardMethods : public KeyboardMethodsFixture {};

// Replaces "{id}" by the device id.
std::string with_id(std::string_view text, std::string_view id) {
  std::string out(text);
  // The search goes on behind the inserted id, so an id that itself held the placeholder could not
  // make the loop endless. `["{id}",1]` with korrin:nobody becomes `["korrin:nobody",1]`; the 4 is
  // the length of the placeholder.
  for (auto at = out.find("{id}"); at != std::string::npos; at = out.find("{id}", at + id.size()))
    out.replace(at, 4, id);
  return out;
}

// One call on the simulated keyboard: what the keyboard is scripted to answer, the params, the
// exact answer, and a check of the request the keyboard received.
struct RoadCase {
  // Shown by SCOPED_TRACE, so that a failure in the shared loop tells which case it came from.
  std::string name;
  std::string method;
  std::string params;  // "{id}" is the keyboard's id
  // Scripted on the primary node before the call; when empty, the simulator answers from its own
  // defaults or state.
  std::vector<std::pair<E, SimKeyboard::Step>> answers;
  // Left empty, it means that the keyboard refuses the request, and the loop then expects the LED
  // refusal text instead of a result.
  std::string expected;  // the result's compact text, "{id}" replaced
  // Optional; it runs after the answer has been compared, when the request has already reached the
  // keyboard.
  std::function<void(const KeyboardMethods&)> check = {};
};

// Returns the newest LED command. The road cases share one keyboard whose received frames pile up,
// so a search from the front would find the command of an earlier case.
kw::LedCommand led_command_sent(const KeyboardMethods& t) {
  auto frames = t.keyboard.received();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    // Node and endpoint are compared together, because requests for other nodes are in the same
    // list.
    if (it->dst != kw::kPrimaryNode || it->endpoint != kw::wire_id(E::Led)) continue;
    auto request = kw::decode<kw::LedRequest>(it->payload);
    EXPECT_TRUE(request);
    // A frame that cannot be decoded has already failed the check above, and the search then goes
    // on to older frames.
    if (request) return request->command;
  }
  ADD_FAILURE() << "no LED request";
  return {};
}

std::vector<RoadCase> road_cases() {
  // Shared by the get case and the set case. The set case asks for [1,2,3] on count-up and still
  // expects countup with h 60, because the result carries what the keyboard answers and is no echo
  // of the request.
  const std::string colours =
      R"({"countdown":{"h":240,"s":255,"v":255},"countup":{"h":60,"s":255,"v":255},"device_id":"{id}",)"
      R"("pomodoro_break":{"h":120,"s":255,"v":255},"pomodoro_work":{"h":0,"s":255,"v":255},)"
      R"("tallyglass":{"h":300,"s":255,"v":255}})";
  kw::BleRadioStatusResponse radio{};
  // The flag and the signal strength are independent: the second slot has no reading and becomes
  // null, while the third is not connected and still reports -90.
  radio.slots = {{{true, -61}, {false, std::nullopt}, {false, -90}}};
  // Expected in the answer as "slow", just as address type 1 below is expected as "random-static".
  radio.advertising = 2;
  radio.tx_power_dbm = -4;
  // The answer prints these bytes last to first, so 11 22 33 44 55 06 is expected as
  // 06:55:44:33:22:11.
  radio.address = {0x11, 0x22, 0x33, 0x44, 0x55, 0x06};
  radio.address_type = 1;
  kw::BleRadioStatusResponse unreported = radio;
  // Neither 3 here nor 7 below has a name in the answer, so both members are expected as null
  // while the rest of the status stays as in radio.
  unreported.advertising = 3;
  unreported.address_type = 7;
  // The order matters, because one keyboard serves the whole list and keeps its state: the power
  // config get expects 30 and 600 and has to come before the set that stores 0 and 65535. Where a
  // set has a scripted answer, that answer wins over the request: [5,10] is sent, the keyboard
  // answers 7 and 600, and the result shows 7 and 600.
  return {
      {"limits",
       "device.limits",
       R"({"device_id":"{id}"})",
       {},
       R"({"limits":{"keymap_getall_page":16,"keymap_overrides_per_layer":64,"layer_count":8,"macro_max_steps":4}})"},
      {"led set passes the widest hue on",
       "device.led.set",
       R"({"device_id":"{id}","row":2,"col":3,"h":65535,"s":200,"v":100})",
       {},
       R"({"success":true})",
       [](const KeyboardMethods& t) {
         // The check reads the decoded request because the success answer says nothing about the
         // values that were sent.
         auto command = led_command_sent(t);
         const auto* set = std::get_if<kw::LedCommand::SetLedColor>(&command.v);
         // ASSERT_NE returns from this lambda alone, which keeps the null pointer from being read
         // below and lets the remaining cases run.
         ASSERT_NE(set, nullptr);
         EXPECT_EQ(set->row, 2);
         EXPECT_EQ(set->col, 3);
         // 65535 is the largest hue a 16-bit field holds; it has to arrive without being wrapped
         // or scaled.
         EXPECT_EQ(set->color, (kw::HSV{65535, 200, 100}));
       }},
      {"led setAll in array form",
       "device.led.setAll",
       R"(["{id}",400,1,2])",
       {},
       R"({"success":true})",
       [](const KeyboardMethods& t) {
         auto command = led_command_sent(t);
         const auto* all = std::get_if<kw::LedCommand::SetAllLedColors>(&command.v);
         ASSERT_NE(all, nullptr);
         // In array form the members go by position, so 400, 1 and 2 become h, s and v. The hue
         // stays 400 and is not reduced to a 360-degree circle.
         EXPECT_EQ(all->color, (kw::HSV{400, 1, 2}));
       }},
      {"led set the keyboard refuses",
       "device.led.set",
       R"(["{id}",0,0,0,0,0])",
       {{E::Led, raw_answer(kw::LedResponse{false})}},
       ""},
      {"power",
       "device.power",
       R"({"device_id":"{id}"})",
       {{E::UsbPd, raw_answer(kw::UsbPdResponse{kw::UsbPdResponse::Status{{true, false, 9000, 8900, 3000, 1200}}})}},
       R"({"status":{"connected":false,"contract_exists":true,"operating_current_ma":1200,)"
       R"("pdo_max_current_ma":3000,"pdo_voltage_mv":8900,"vbus_mv":9000}})"},
      {"power config get",
       "device.powerConfig.get",
       R"(["{id}"])",
       {},
       R"({"config":{"dim_secs":30,"sleep_secs":600},"device_id":"{id}"})"},
      {"power config set reaches the keyboard unchanged",
       "device.powerConfig.set",
       R"({"device_id":"{id}","config":{"dim_secs":0,"sleep_secs":65535}})",
       {},
       R"({"config":{"dim_secs":0,"sleep_secs":65535},"device_id":"{id}"})",
       [](const KeyboardMethods& t) {
         // Reads the keyboard's stored state as well as the answer, so that both ends of the
         // 16-bit range are shown to have arrived without clamping.
         EXPECT_EQ(t.keyboard.state().power_config, (kw::PowerConfigWire{0, 65535}));
       }},
      {"power config set answers what the keyboard settled on",
       "device.powerConfig.set",
       R"(["{id}",[5,10]])",
       {{E::PowerConfig, raw_answer(kw::PowerConfigResponse{{7, 600}})}},
       R"({"config":{"dim_secs":7,"sleep_secs":600},"device_id":"{id}"})"},
      {"drum colours get", "device.drumColors.get", R"({"device_id":"{id}"})", {}, colours},
      {"drum colours set from the one-member form",
       "device.drumColors.set",
       R"({"device_id":"{id}","state":{"count-up":null},"color":[1,2,3]})",
       {},
       colours},
      {"drum led on the word-count drum",
       "device.drumLed.setAll",
       R"({"device_id":"{id}","drum":"tallyglass","h":400,"s":1,"v":2})",
       {},
       R"({"success":true})"},
      {"motor health",
       "device.drumMotor.health",
       R"({"device_id":"{id}"})",
       {},
       R"({"deep_idle":false,"tallyglass_moving":true,"tallyglass_pending_ticks":6,"tallyglass_stalls":1,)"
       R"("timer_adopted":true,"timer_displaying":120,"timer_moving":false,"timer_stalls":2})"},
      {"encoder", "device.drumMotor.encoder", R"(["{id}"])", {}, R"({"sector":3})"},
      {"jog backwards in array form",
       "device.drumMotor.jog",
       R"(["{id}","timer",-120])",
       {},
       R"({"achieved_ticks":0,"stalled":false})"},
      {"display a value",
       "device.drumMotor.display",
       R"({"device_id":"{id}","command":{"kind":"set-value","value":7}})",
       {},
       R"({"displaying":105,"status":"ok"})"},
      {"halt", "device.drumMotor.halt", R"({"device_id":"{id}"})", {}, R"({"sent":true})"},
      {"storage stats",
       "device.storageStats",
       R"({"device_id":"{id}"})",
       {{E::StorageStats, raw_answer(kw::StorageStatsResponse{3, 1, 86400})}},
       R"({"stats":{"bootloader_state_erases":1,"device_storage_erases":3,"uptime_seconds":86400}})"},
      {"radio status",
       "device.bleRadioStatus",
       R"({"device_id":"{id}"})",
       {{E::BleRadioStatus, raw_answer(radio)}},
       R"({"status":{"address":"06:55:44:33:22:11","address_type":"random-static","advertising":"slow",)"
       R"("slots":[{"connected":true,"rssi_dbm":-61},{"connected":false,"rssi_dbm":null},)"
       R"({"connected":false,"rssi_dbm":-90}],"tx_power_dbm":-4}})"},
      {"radio status with modes not reported",
       "device.bleRadioStatus",
       R"({"device_id":"{id}"})",
       {{E::BleRadioStatus, raw_answer(unreported)}},
       R"({"status":{"address":"06:55:44:33:22:11","address_type":null,"advertising":null,)"
       R"("slots":[{"connected":true,"rssi_dbm":-61},{"connected":false,"rssi_dbm":null},)"
       R"({"connected":false,"rssi_dbm":-90}],"tx_power_dbm":-4}})"},
  };
}

// Walks the whole list on one attached keyboard: script the answers, call, compare, then run the
// case's own check. Both bits have to be advertised, since without them the limits and radio cases
// would answer null.
TEST_F(KeyboardMethods, EachMethodsRoadOnTheSimulatedKeyboard) {
  // get-limits and ble-radio-status advertised.
  const std::string id = attach_keyboard(bit(18) | bit(55));
  for (const auto& c : road_cases()) {
    SCOPED_TRACE(c.name);
    // Has to happen before the call, which blocks until the keyboard has answered.
    for (const auto& [endpoint, step] : c.answers) script(endpoint, {step});
    // Called as writer, because the list mixes methods that read with methods that need
    // DeviceWrite.
    Answer answer = call(c.method, with_id(c.params, id));
    if (c.expected.empty()) {
      // A refusal by the keyboard: the frame's context and the driver's text, as a plain failure.
      EXPECT_EQ(answer.code, dispatcher::kInternalError) << describe(answer);
      // The text has the method, then the id, then the driver's reason, as in "device.led.set for
      // ID: firmware rejected led set".
      EXPECT_EQ(answer.message, fmt::format("{} for {}: firmware rejected led set", c.method, id));
    } else {
      EXPECT_EQ(describe(answer), "result " + with_id(c.expected, id));
    }
    // An empty std::function tests as false, and calling one would throw std::bad_function_call.
    if (c.check) c.check(*this);
  }
}

// Uses one registered and one unknown id. Because the warning has to appear for both, it cannot
// depend on the device being found.
TEST_F(KeyboardMethods, HaltIsLoggedAsAnEmergencyStopBeforeTheLookup) {
  const std::string id = attach_keyboard(0);
  for (const std::string& device : {id, std::string("korrin:nobody")}) {
    SCOPED_TRACE(device);
    // Made anew in each pass, so that the single line expected below belongs to this call and not
    // to the one before.
    LogCapture logs;
    Answer answer = call("device.drumMotor.halt", fmt::format(R"(["{}"])", device));
    auto lines = logs.with_message("device.drumMotor.halt \u2014 EMERGENCY STOP requested");
    // Has to be an ASSERT, since lines[0] is read next and would be out of range in an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, platform::LogLevel::Warn);
    EXPECT_EQ(lines[0].target, "scrivanta_ipc_server::devices");
    // The field carries the id as the caller gave it, even when no device has it.
    EXPECT_EQ(lines[0].field("device_id"), device);
    // The log line is the same for both ids, but the answers differ: the stop is sent to the
    // registered device, while the unknown id gets the lookup error.
    if (device == id)
      EXPECT_EQ(describe(answer), R"(result {"sent":true})");
    else
      EXPECT_EQ(answer.message, "device.drumMotor.halt: device korrin:nobody not registered");
  }
  // Params that cannot be read are no stop request.
  LogCapture logs;
  // The empty object lacks device_id, so reading the params fails; with the zero count below, this
  // shows that the params are read before the warning is logged.
  EXPECT_EQ(call("device.drumMotor.halt", "{}").code, dispatcher::kInvalidParams);
  EXPECT_EQ(logs.count("device.drumMotor.halt \u2014 EMERGENCY STOP requested"), 0u);
}

// Null here means that the firmware did not advertise the ability. It is a result and not an
// error, so a client can show the device without that part.
TEST_F(KeyboardMethods, LimitsAndRadioOfFirmwareWithoutTheCapabilityAreNullAndUnasked) {
  const std::string id = attach_keyboard(0);
  EXPECT_EQ(describe(call("device.limits", fmt::format(R"(["{}"])", id))), R"(result {"limits":null})");
  EXPECT_EQ(describe(call("device.bleRadioStatus", fmt::format(R"(["{}"])", id))), R"(result {"status":null})");
  // Shows that the null was decided from the bits of the hello: no request went out on either
  // endpoint, so it is not the outcome of a refusal by the keyboard.
  EXPECT_TRUE(requests_on(E::GetLimits).empty());
  EXPECT_TRUE(requests_on(E::BleRadioStatus).empty());
  // A keyboard class that keeps no limits (the developer keyboard's kind) reports none either.
  const std::string plain = attach_fake(FakeSessionConfig::keyboard("DEV-1", "D1"));
  EXPECT_EQ(describe(call("device.limits", fmt::format(R"(["{}"])", plain))), R"(result {"limits":null})");
}

// Every method for an id no device holds: the null report, success false, or the method's error.
TEST_F(KeyboardMethods, AnIdThatIsNotRegistered) {
  // A real keyboard with both bits is attached, although its id is not used, so that a call sent
  // to the wrong device would show up as a received frame.
  attach_keyboard(bit(18) | bit(55));
  // Taken after the attach, so that the frames of the hello are not counted against the calls
  // below.
  const std::size_t frames_before = keyboard.received_count();
  const std::string nobody = "korrin:nobody";
  // The params are all readable, so the unknown id alone decides the answer. Limits, power,
  // storage and radio report null; the three LED methods answer success false; power config and
  // drum colours give -32602; the drumMotor methods give -32603 with the method's name in front.
  const struct {
    std::string method;
    std::string params;
    std::string expected;
  } cases[] = {
      {"device.limits", R"(["{id}"])", R"(result {"limits":null})"},
      {"device.led.set", R"(["{id}",1,2,3,4,5])", R"(result {"success":false})"},
      {"device.led.setAll", R"(["{id}",3,4,5])", R"(result {"success":false})"},
      {"device.power", R"(["{id}"])", R"(result {"status":null})"},
      {"device.powerConfig.get", R"(["{id}"])", "error -32602 no such device: {id}"},
      {"device.powerConfig.set", R"(["{id}",[1,2]])", "error -32602 no such device: {id}"},
      {"device.drumMotor.jog", R"(["{id}","timer",1])",
       "error -32603 device.drumMotor.jog: device {id} not registered"},
      {"device.drumMotor.halt", R"(["{id}"])", "error -32603 device.drumMotor.halt: device {id} not registered"},
      {"device.drumMotor.display", R"(["{id}",{"kind":"home"}])",
       "error -32603 device.drumMotor.display: device {id} not registered"},
      {"device.drumMotor.health", R"(["{id}"])", "error -32603 device.drumMotor.health: device {id} not registered"},
      {"device.drumMotor.encoder", R"(["{id}"])", "error -32603 device.drumMotor.encoder: device {id} not registered"},
      {"device.drumColors.get", R"(["{id}"])", "error -32602 no such device: {id}"},
      {"device.drumColors.set", R"(["{id}","tallyglass",[1,2,3]])", "error -32602 no such device: {id}"},
      {"device.drumLed.setAll", R"(["{id}","timer",1,2,3])", R"(result {"success":false})"},
      {"device.storageStats", R"(["{id}"])", R"(result {"stats":null})"},
      {"device.bleRadioStatus", R"(["{id}"])", R"(result {"status":null})"},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    covered.insert(c.method);
    // The placeholder is replaced on both sides, so the id named in an error has to be the one
    // that was asked for.
    EXPECT_EQ(describe(call(c.method, with_id(c.params, nobody))), with_id(c.expected, nobody));
  }
  // Ties the table to the registered handlers: a method added without a case here, or a case for a
  // method that is gone, makes the sets differ.
  EXPECT_EQ(covered, std::set<std::string>(names.begin(), names.end()));
  // None of the calls may have reached the keyboard that is attached.
  EXPECT_EQ(keyboard.received_count(), frames_before);
}

// A drafting device has neither surface; a keyboard session without the family surface (the
// developer keyboard's kind) has only the keyboard class.
TEST_F(KeyboardMethods, SessionsWithoutTheNeededSurface) {
  // Stands for a device that offers neither surface, so every method in the table has to refuse
  // it.
  const std::string drafting = attach_fake(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "SN-1", "S1"));
  FakeSessionConfig plain = FakeSessionConfig::keyboard("DEV-1", "D1");
  // Takes away the family surface alone; the keyboard class stays, which is why the two sessions
  // give different results below.
  plain.family_surface = false;
  const std::string keyboard_only = attach_fake(plain);
  const std::string keyboard_class = "this device has no keyboard-class surface";
  const std::string korrin_family = "this device has no Korrin family surface";
  const struct {
    std::string method;
    std::string params;
    // True for the limits and the two device.led methods, which need the keyboard class; the
    // others need the family surface. It chooses the expected reason and whether the second
    // session is tried.
    bool keyboard_class_method;
  } cases[] = {
      {"device.limits", R"(["{id}"])", true},
      {"device.led.set", R"(["{id}",1,2,3,4,5])", true},
      {"device.led.setAll", R"(["{id}",3,4,5])", true},
      {"device.power", R"(["{id}"])", false},
      {"device.powerConfig.get", R"(["{id}"])", false},
      {"device.powerConfig.set", R"(["{id}",[1,2]])", false},
      {"device.drumMotor.jog", R"(["{id}","timer",1])", false},
      {"device.drumMotor.halt", R"(["{id}"])", false},
      {"device.drumMotor.display", R"(["{id}",{"kind":"adopt","value":3}])", false},
      {"device.drumMotor.health", R"(["{id}"])", false},
      {"device.drumMotor.encoder", R"(["{id}"])", false},
      {"device.drumColors.get", R"(["{id}"])", false},
      {"device.drumColors.set", R"(["{id}","tallyglass",[1,2,3]])", false},
      {"device.drumLed.setAll", R"(["{id}","timer",1,2,3])", false},
      {"device.storageStats", R"(["{id}"])", false},
      {"device.bleRadioStatus", R"(["{id}"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The id is registered, so the answer is an error about the missing surface and not the null
    // or success false that an unknown id gets from some of these methods.
    Answer on_drafting = call(c.method, with_id(c.params, drafting));
    EXPECT_EQ(on_drafting.code, dispatcher::kUnsupported) << describe(on_drafting);
    EXPECT_EQ(on_drafting.message, fmt::format("{} for {}: {}", c.method, drafting,
                                               c.keyboard_class_method ? keyboard_class : korrin_family));
    // The keyboard-class methods are left out, because this session has the surface they need.
    if (!c.keyboard_class_method) {
      Answer on_keyboard = call(c.method, with_id(c.params, keyboard_only));
      // Comparing the whole text pins the number -32032 along with the message.
      EXPECT_EQ(describe(on_keyboard),
                fmt::format("error -32032 {} for {}: {}", c.method, keyboard_only, korrin_family));
    }
  }
}

// Motor work over Bluetooth LE needs the firmware's ble-motor-routing; jog and drum lighting do not.
TEST_F(KeyboardMethods, MotorWorkOverBluetoothWithoutRouting) {
  // With no bits set, the hello does not advertise the routing that motor work needs over this
  // transport.
  const std::string id = attach_keyboard(0, dd::Transport::Ble);
  for (std::string method :
       {"device.drumMotor.health", "device.drumMotor.encoder", "device.drumMotor.halt", "device.drumMotor.display"}) {
    SCOPED_TRACE(method);
    // The display method needs a command beside the id; without it the call would end as a params
    // error before the transport mattered.
    const std::string params = method == "device.drumMotor.display" ? fmt::format(R"(["{}",{{"kind":"home"}}])", id)
                                                                    : fmt::format(R"(["{}"])", id);
    Answer answer = call(method, params);
    EXPECT_EQ(answer.code, dispatcher::kUnsupported) << describe(answer);
    // Only the start is compared, so the wording of the reason after the colon is left open.
    EXPECT_TRUE(answer.message.starts_with(method + " for " + id + ": ")) << answer.message;
  }
  // On the same session a drum LED call still succeeds, so the refusals above concern the motor
  // work and not the whole link.
  EXPECT_EQ(describe(call("device.drumLed.setAll", fmt::format(R"(["{}","timer",1,2,3])", id))),
            R"(result {"success":true})");
}

// Unreadable params of every kind, with the reader's exact texts after the method's prefix.
TEST_F(KeyboardMethods, ParamsErrors) {
  // No device is attached, and ids such as "k" are registered nowhere. The answers are params
  // errors all the same, so reading the params has to come before the device lookup.
  const struct {
    std::string method;
    // nullopt sends a request with no params member, which the reader reports as a unit value.
    std::optional<std::string> params;
    // The text behind the "params: " prefix. Several cases sit just past a range: row 256 and
    // dim_secs 65536 are one above the largest 8-bit and 16-bit values, and 2147483648 ticks is
    // one above the largest signed 32-bit value. Arrays that are too short name the struct and its
    // element count, while arrays that are too long ask for fewer elements.
    std::string reason;
  } cases[] = {
      {"device.limits", std::nullopt, "invalid type: unit value, expected struct DeviceLimitsRequest"},
      {"device.limits", "[]", "invalid length 0, expected struct DeviceLimitsRequest with 1 element"},
      {"device.limits", R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"device.limits", R"({"device_id":7})", "invalid type: number, expected a string"},
      {"device.led.set", R"({"device_id":"k","row":256,"col":0,"h":0,"s":0,"v":0})", "invalid number"},
      {"device.led.set", R"(["k",1,2,3])", "invalid length 4, expected struct LedSetParams with 6 elements"},
      {"device.led.set", R"({"device_id":"k","row":1,"col":2,"h":3,"s":4})", "missing field `v`"},
      {"device.led.setAll", R"(["k",1,2])", "invalid length 3, expected struct LedSetAllParams with 4 elements"},
      {"device.led.setAll", R"({"device_id":"k","h":70000,"s":0,"v":0})", "invalid number"},
      {"device.power", "\"k\"", "invalid type: string \"k\", expected struct PowerStatusRequest"},
      {"device.powerConfig.get", "[]", "invalid length 0, expected struct PowerConfigGetRequest with 1 element"},
      {"device.powerConfig.set", R"({"device_id":"k","config":{"dim_secs":1}})", "missing field `sleep_secs`"},
      {"device.powerConfig.set", R"({"device_id":"k","config":{"dim_secs":65536,"sleep_secs":1}})", "invalid number"},
      {"device.powerConfig.set", R"(["k",[1]])", "invalid length 1, expected struct PowerConfig with 2 elements"},
      {"device.drumMotor.jog", R"(["k","timer"])", "invalid length 2, expected struct DrumJogRequest with 3 elements"},
      {"device.drumMotor.jog", R"(["k","timer",1,2])", "invalid length 4, expected fewer elements in array"},
      {"device.drumMotor.jog", R"({"device_id":"k","ticks":1})", "missing field `drum`"},
      {"device.drumMotor.jog", R"(["k","x",1])", "unknown variant `x`, expected `timer` or `tallyglass`"},
      {"device.drumMotor.jog", R"(["k",{"timer":1},1])", "invalid type: number, expected unit"},
      {"device.drumMotor.jog", R"(["k",{"dial":null},1])", "unknown variant `dial`, expected `timer` or `tallyglass`"},
      {"device.drumMotor.jog", R"(["k","timer",2147483648])", "invalid number"},
      {"device.drumMotor.halt", "{}", "missing field `device_id`"},
      {"device.drumMotor.display", R"(["k",{"value":1}])", "missing field `kind`"},
      {"device.drumMotor.display", R"(["k",{"kind":"spin"}])",
       "unknown variant `spin`, expected one of `adopt`, `set-value`, `home`"},
      {"device.drumMotor.display", R"(["k"])", "invalid length 1, expected struct DrumDisplayRequest with 2 elements"},
      {"device.drumMotor.health", "true", "invalid type: boolean `true`, expected struct DrumMotorHealthRequest"},
      {"device.drumMotor.encoder", "[]", "invalid length 0, expected struct DrumMotorEncoderRequest with 1 element"},
      {"device.drumColors.get", "1", "invalid type: number, expected struct DrumColorsGetRequest"},
      {"device.drumColors.set", R"(["k","count-down"])",
       "invalid length 2, expected struct DrumColorsSetRequest with 3 elements"},
      {"device.drumColors.set", R"(["k","countdown",[1,2,3]])",
       "unknown variant `countdown`, expected one of `pomodoro-work`, `pomodoro-break`, `count-down`, `count-up`, "
       "`tallyglass`"},
      {"device.drumColors.set", R"(["k","tallyglass",{"h":1,"s":256,"v":0}])", "invalid number"},
      {"device.drumLed.setAll", R"(["k","timer",70000,0,0])", "invalid number"},
      {"device.drumLed.setAll", R"(["k","timer",1,256,0])", "invalid number"},
      {"device.drumLed.setAll", R"(["k","timer",1,2])",
       "invalid length 4, expected struct DrumLedSetAllParams with 5 elements"},
      {"device.storageStats", "[]", "invalid length 0, expected struct StorageStatsRequest with 1 element"},
      {"device.bleRadioStatus", "[]", "invalid length 0, expected struct BleRadioStatusRequest with 1 element"},
  };
  for (const auto& c : cases) {
    // value_or prints a stand-alone word for the absent params, so that this case can be told from
    // one with empty text.
    SCOPED_TRACE(c.method + " " + c.params.value_or("(none)"));
    Answer answer = call(c.method, c.params);
    // For halt with an empty object this gives "error -32602 device.drumMotor.halt params: missing
    // field `device_id`".
    EXPECT_EQ(describe(answer), fmt::format("error -32602 {} params: {}", c.method, c.reason));
  }
}

// The two unit enumerations read from the string or the one-member object, on the keyboard.
TEST_F(KeyboardMethods, DrumAndColourSlotForms) {
  const std::string id = attach_keyboard(0);
  // In the object form the one member names the drum and its value has to be null; ParamsErrors
  // covers `{"timer":1}`, which is refused. The raw text goes into the params without added
  // quotes, so each form brings its own.
  for (std::string drum : {R"("timer")", R"({"timer":null})", R"("tallyglass")", R"({"tallyglass":null})"}) {
    SCOPED_TRACE(drum);
    EXPECT_EQ(describe(call("device.drumLed.setAll", fmt::format(R"(["{}",{},1,2,3])", id, drum))),
              R"(result {"success":true})");
  }
  // The colour is sent as an object here, where the road case uses the array form, so both shapes
  // are read by the same method.
  for (std::string slot : {R"("pomodoro-work")", R"({"pomodoro-break":null})", R"("count-down")", R"("tallyglass")"}) {
    SCOPED_TRACE(slot);
    Answer answer = call("device.drumColors.set", fmt::format(R"(["{}",{},{{"h":1,"s":2,"v":3}}])", id, slot));
    // Asks only for a result, because this test is about reading the slot name and not about the
    // colours that come back.
    EXPECT_TRUE(answer.result) << describe(answer);
  }
}

// A connection without DeviceWrite reads but changes nothing.
TEST_F(KeyboardMethods, OnlyDeviceWriteChangesTheKeyboard) {
  // A device is attached, but its id is not used: the params sent below are null and cannot name
  // one.
  const std::string id = attach_keyboard(bit(18));
  // The methods that the reader connection, which was granted nothing, may still reach; any other
  // registered method has to be refused.
  const std::set<std::string> readers = {"device.limits",
                                         "device.power",
                                         "device.powerConfig.get",
                                         "device.drumMotor.health",
                                         "device.drumMotor.encoder",
                                         "device.drumColors.get",
                                         "device.storageStats",
                                         "device.bleRadioStatus"};
  // Goes through the registered names and not a list of its own, so a new method is tried here
  // without further work and counts as one that changes the keyboard until it is added to readers.
  for (const auto& method : names) {
    SCOPED_TRACE(method);
    // Null params are unreadable for these methods, which makes the two outcomes easy to tell
    // apart: a call let through fails while its params are read, and a refused one gets the
    // capability error first. Either way nothing is changed on the keyboard.
    Answer answer = call(method, "null", &reader);
    if (readers.contains(method)) {
      EXPECT_EQ(answer.code, dispatcher::kInvalidParams) << describe(answer);  // reached the handler
    } else {
      // Because the params are unreadable too, this answer shows that access is decided before the
      // handler reads them.
      EXPECT_EQ(describe(answer), fmt::format("error -32004 method `{}` requires capability DeviceWrite", method));
    }
  }
  // Eight readers and eight methods that need DeviceWrite. Without the count, the loop above would
  // also pass over an empty list of names.
  EXPECT_EQ(names.size(), 16u);
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::test
