/*
 * Drives the JSON request reader with a type description chosen at run time and pins down both the
 * values it accepts and the exact text of its errors. Each table row goes through
 * `read_request_json` to a decoded value, which `read_back` renders as JSON again, so that success
 * and failure can be compared as one string. Later tests look at typed C++ values, at encoded
 * bytes set against those of a request built in code, and at which endpoints have a reader. The
 * last one feeds nesting deep enough to exhaust the stack of a recursive skip.
 */
#include <gtest/gtest.h>

#include <string>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/json_request.hpp"
#include "scrivanta/korrin_wire/json_response.hpp"
#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace korrin::wire {
namespace {

namespace json = scrivanta::protocol::json;

// What the reader makes of the text: the value shown back in its JSON form, or the error text.
std::string read_back(const TypeDesc& type, std::string_view text) {
  // Works from the description alone, with no C++ type named, which is what lets one function
  // serve the whole table. `value` has to stay in scope until `to_json` is done, because it holds
  // the object that `get()` gives access to.
  auto value = read_request_json(type, text);
  // The prefix keeps the two outcomes apart: a rendered request in the table starts with `{` or a
  // quotation mark, so it cannot be mistaken for an error.
  if (!value) return "error: " + value.error().text();
  auto shown = to_json(type, value->get());
  // A separate prefix shows that the text was read and that it was the way back to JSON that
  // failed, which points at the writer and not at the reader.
  if (!shown) return "unrenderable: " + shown.error().message();
  // The rendered form is compact and has its keys in alphabetical order, whatever order the input
  // used. `{"End": [7, "Committed"]}` therefore comes back with `outcome` before `session`. An
  // optional member that was left out is written as null, so `{}` for `PowerConfigRequest` becomes
  // `{"set":null}`. New rows have to follow this form.
  return json::to_text(*shown);
}

// One request type, one text and the single string that `read_back` must return for them. The
// texts are C strings and end at the first NUL, so a row cannot carry a NUL byte inside its JSON.
struct ReadCase {
  const TypeDesc* type;
  // A struct may be an object or an array of its members in fixed order. In an object the order is
  // free, escapes in a key are decoded before it is matched, and unknown members are skipped,
  // though their syntax is still checked: `nul` is refused even under an unknown key. A repeated
  // known member is an error, a repeated unknown one is not. An optional member may be left out of
  // an object, but an array must hold a place for it, so `PowerConfigRequest` accepts `{}` and
  // refuses `[]`.
  const char* text;
  const char* expected;
};

template <class T>
const TypeDesc* t() {
  // Just the address goes into the table, so the description must live at least as long as the
  // table and the tests made from it. Pointers let a single array mix unrelated request types.
  return &describe_type<T>();
}

// The type in a row matters as much as its text, because the reader knows how many members are
// still due. After `[2,` a one-member struct is complete, so the comma counts as trailing
// characters; after `[1,` the two-member `KeymapGetAllRequest` still wants a value and reports the
// end of the text. In the same way `[2 3]` is trailing characters for the first, while `[1 2]`
// asks for a comma or bracket for the second. Do not swap the type of a row without working out
// its message again.
const ReadCase kCases[] = {
    // The whole text.
    {t<BleEnterPairingRequest>(), "", "error: EOF while parsing a value at line 1 column 0"},
    {t<BleEnterPairingRequest>(), "  \n ", "error: EOF while parsing a value at line 2 column 1"},
    {t<BleEnterPairingRequest>(), "\f{}", "error: expected value at line 1 column 1"},
    {t<BleEnterPairingRequest>(), " \t\r\n{\"slot_index\": 2}\n", R"({"slot_index":2})"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 2} x)", "error: trailing characters at line 1 column 19"},
    // A struct with fields: object form.
    {t<BleEnterPairingRequest>(), R"({"slot_index": 2})", R"({"slot_index":2})"},
    {t<BleEnterPairingRequest>(), "{}", "error: missing field `slot_index` at line 1 column 2"},
    {t<BleEnterPairingRequest>(), R"({"Slot_Index": 2})", "error: missing field `slot_index` at line 1 column 17"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 2, "note": [1, {"x": null}]})", R"({"slot_index":2})"},
    {t<BleEnterPairingRequest>(), R"({"note": {"a": [[], {}], "b": "\u00e9\n"}, "slot_index": 1})",
     R"({"slot_index":1})"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 2, "slot_index": 3})",
     "error: duplicate field `slot_index` at line 1 column 30"},
    {t<BleEnterPairingRequest>(), R"({"slot_\u0069ndex": 4})", R"({"slot_index":4})"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 256})",
     "error: invalid value: integer `256`, expected u8 at line 1 column 18"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": -1})",
     "error: invalid value: integer `-1`, expected u8 at line 1 column 17"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": "2"})",
     "error: invalid type: string \"2\", expected u8 at line 1 column 18"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 2.5})",
     "error: invalid type: floating point `2.5`, expected u8 at line 1 column 18"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 1e999})", "error: number out of range at line 1 column 20"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": null})",
     "error: invalid type: unit value, expected u8 at line 1 column 19"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": [2]})",
     "error: invalid type: sequence, expected u8 at line 1 column 15"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 01})", "error: invalid number at line 1 column 17"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 2,})", "error: trailing comma at line 1 column 18"},
    {t<BleEnterPairingRequest>(), R"({"slot_index" 2})", "error: expected `:` at line 1 column 15"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 2)", "error: EOF while parsing an object at line 1 column 16"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 2 3})", "error: expected `,` or `}` at line 1 column 18"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 2,)", "error: EOF while parsing a value at line 1 column 17"},
    {t<BleEnterPairingRequest>(), R"({2: 1})", "error: key must be a string at line 1 column 2"},
    {t<BleEnterPairingRequest>(), R"({,})", "error: key must be a string at line 1 column 2"},
    {t<BleEnterPairingRequest>(), R"({"slot_index": 2, 3})", "error: key must be a string at line 1 column 19"},
    {t<BleEnterPairingRequest>(), "{", "error: EOF while parsing an object at line 1 column 1"},
    {t<BleEnterPairingRequest>(), R"({"slot)", "error: EOF while parsing a string at line 1 column 6"},
    {t<BleEnterPairingRequest>(), R"({"s\q": 1})", "error: invalid escape at line 1 column 5"},
    {t<BleEnterPairingRequest>(), R"({"s\ud800\u0041": 1})",
     "error: lone leading surrogate in hex escape at line 1 column 15"},
    {t<BleEnterPairingRequest>(), R"({"s\ud800": 1})", "error: unexpected end of hex escape at line 1 column 10"},
    {t<BleEnterPairingRequest>(), R"({"s\u12)", "error: EOF while parsing a string at line 1 column 7"},
    {t<BleEnterPairingRequest>(), "{\"s\x01\": 1}",
     "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
    {t<BleEnterPairingRequest>(), R"({"x": nul, "slot_index": 1})", "error: expected ident at line 1 column 10"},
    {t<BleEnterPairingRequest>(), "{\n  \"slot_index\": 300\n}",
     "error: invalid value: integer `300`, expected u8 at line 2 column 19"},
    // A struct with fields: array form.
    {t<BleEnterPairingRequest>(), "[2]", R"({"slot_index":2})"},
    {t<BleEnterPairingRequest>(), "[]",
     "error: invalid length 0, expected struct BleEnterPairingRequest with 1 element at line 1 column 2"},
    {t<BleEnterPairingRequest>(), "[2, 3]", "error: trailing characters at line 1 column 5"},
    {t<BleEnterPairingRequest>(), "[2 3]", "error: trailing characters at line 1 column 4"},
    {t<BleEnterPairingRequest>(), "[2,]", "error: trailing comma at line 1 column 4"},
    {t<BleEnterPairingRequest>(), "[2,", "error: trailing characters at line 1 column 3"},
    {t<BleEnterPairingRequest>(), "[2", "error: EOF while parsing a list at line 1 column 2"},
    {t<BleEnterPairingRequest>(), "[", "error: EOF while parsing a list at line 1 column 1"},
    {t<KeymapGetAllRequest>(), "[1, 2]", R"({"layer":1,"start":2})"},
    {t<KeymapGetAllRequest>(), "[1]",
     "error: invalid length 1, expected struct KeymapGetAllRequest with 2 elements at line 1 column 3"},
    {t<KeymapGetAllRequest>(), "[1 2]", "error: expected `,` or `]` at line 1 column 4"},
    {t<KeymapGetAllRequest>(), "[1,]", "error: trailing comma at line 1 column 4"},
    {t<KeymapGetAllRequest>(), "[1,", "error: EOF while parsing a value at line 1 column 3"},
    {t<KeymapGetAllRequest>(), "[,1]", "error: expected value at line 1 column 2"},
    // Anything else where a struct is due.
    {t<BleEnterPairingRequest>(), "5",
     "error: invalid type: integer `5`, expected struct BleEnterPairingRequest at line 1 column 1"},
    {t<BleEnterPairingRequest>(), R"("x")",
     "error: invalid type: string \"x\", expected struct BleEnterPairingRequest at line 1 column 3"},
    {t<BleEnterPairingRequest>(), "true",
     "error: invalid type: boolean `true`, expected struct BleEnterPairingRequest at line 1 column 4"},
    {t<BleEnterPairingRequest>(), "x", "error: expected value at line 1 column 1"},
    {t<CapabilityNamesRequest>(), "-3",
     "error: invalid type: integer `-3`, expected struct CapabilityNamesRequest at line 1 column 2"},
    {t<CapabilityNamesRequest>(), R"({"offset": 65535})", R"({"offset":65535})"},
    {t<CapabilityNamesRequest>(), R"({"offset": 65536})",
     "error: invalid value: integer `65536`, expected u16 at line 1 column 16"},
    // Structs without fields, for either wire.
    {t<WireInfoRequest>(), "{}", "{}"},
    {t<WireInfoRequest>(), "[]", "{}"},
    {t<WireInfoRequest>(), "[ ]", "{}"},
    {t<WireInfoRequest>(), R"({"anything": 1, "anything": 2})", "{}"},
    {t<WireInfoRequest>(), "[1]", "error: trailing characters at line 1 column 2"},
    {t<WireInfoRequest>(), "[,]", "error: trailing comma at line 1 column 3"},
    {t<WireInfoRequest>(), "[,1]", "error: trailing characters at line 1 column 3"},
    {t<WireInfoRequest>(), "[", "error: EOF while parsing a list at line 1 column 1"},
    {t<WireInfoRequest>(), "5", "error: invalid type: integer `5`, expected struct WireInfoRequest at line 1 column 1"},
    {t<WireInfoRequest>(), R"({"a": [1,})", "error: expected value at line 1 column 10"},
    {t<WireInfoRequest>(), R"({1: 2})", "error: key must be a string at line 1 column 2"},
    {t<GetLimitsRequest>(), "null",
     "error: invalid type: unit value, expected struct GetLimitsRequest at line 1 column 4"},
    // Enums at the top.
    {t<KeyboardMatrixRequest>(), R"("Enter")", R"("Enter")"},
    {t<KeyboardMatrixRequest>(), R"({"Exit": null})", R"("Exit")"},
    {t<KeyboardMatrixRequest>(), R"( { "Exit" : null } )", R"("Exit")"},
    {t<KeyboardMatrixRequest>(), R"("enter")",
     "error: unknown variant `enter`, expected `Enter` or `Exit` at line 1 column 7"},
    {t<KeyboardMatrixRequest>(), R"({"Exitt": null})",
     "error: unknown variant `Exitt`, expected `Enter` or `Exit` at line 1 column 8"},
    {t<KeyboardMatrixRequest>(), R"({"Exitt" : null})",
     "error: unknown variant `Exitt`, expected `Enter` or `Exit` at line 1 column 8"},
    {t<KeyboardMatrixRequest>(), R"({"Exit": 1})",
     "error: invalid type: integer `1`, expected unit at line 1 column 10"},
    {t<KeyboardMatrixRequest>(), "{}", "error: expected value at line 1 column 2"},
    {t<KeyboardMatrixRequest>(), "{ }", "error: expected value at line 1 column 3"},
    {t<KeyboardMatrixRequest>(), R"(["Enter"])", "error: expected value at line 1 column 1"},
    {t<KeyboardMatrixRequest>(), "[]", "error: expected value at line 1 column 1"},
    {t<KeyboardMatrixRequest>(), " [ ", "error: expected value at line 1 column 2"},
    {t<KeyboardMatrixRequest>(), "true", "error: expected value at line 1 column 1"},
    {t<KeyboardMatrixRequest>(), " null", "error: expected value at line 1 column 2"},
    {t<KeyboardMatrixRequest>(), "120", "error: expected value at line 1 column 1"},
    {t<KeyboardMatrixRequest>(), "-0", "error: expected value at line 1 column 1"},
    {t<KeyboardMatrixRequest>(), "1.5e3", "error: expected value at line 1 column 1"},
    {t<KeyboardMatrixRequest>(), "x", "error: expected value at line 1 column 1"},
    {t<KeyboardMatrixRequest>(), "{", "error: EOF while parsing an object at line 1 column 1"},
    {t<KeyboardMatrixRequest>(), "{1: null}", "error: key must be a string at line 1 column 2"},
    {t<KeyboardMatrixRequest>(), R"({"Exit" null})", "error: expected `:` at line 1 column 9"},
    {t<KeyboardMatrixRequest>(), R"({"Exit": null)", "error: EOF while parsing an object at line 1 column 13"},
    {t<KeyboardMatrixRequest>(), R"({"Exit": null, "Enter": null})", "error: expected value at line 1 column 14"},
    {t<KeyboardMatrixRequest>(), R"({"Exit": null x})", "error: expected value at line 1 column 15"},
    {t<KeyboardMatrixRequest>(), R"({"Exit": null : 1})", "error: expected value at line 1 column 15"},
    {t<KeyboardMatrixRequest>(), R"({"Exit": null ::)", "error: expected value at line 1 column 15"},
    {t<KeyboardMatrixRequest>(), "{\"Exit\": null\n  ,}", "error: expected value at line 2 column 3"},
    {t<KeyboardMatrixRequest>(), R"("Exit" "Enter")", "error: trailing characters at line 1 column 8"},
    {t<BleOobPairingRequest>(), R"("Begin")",
     "error: invalid type: unit variant, expected struct variant at line 1 column 7"},
    {t<BleOobPairingRequest>(), R"({"End": [7, "Committed"]})", R"({"End":{"outcome":"Committed","session":7}})"},
    {t<BleOobPairingRequest>(), R"({"End": {"outcome": {"Abandoned": null}, "session": 4294967295}})",
     R"({"End":{"outcome":"Abandoned","session":4294967295}})"},
    {t<BleOobPairingRequest>(), R"({"Status": {}})", "error: missing field `host` at line 1 column 13"},
    {t<BleOobPairingRequest>(), R"("Nope")",
     "error: unknown variant `Nope`, expected one of `Status`, `Begin`, `End` at line 1 column 6"},
    {t<BleOobPairingRequest>(),
     R"({"Begin": {"host": {"addr": [1, 2, 3, 4, 5, 6], "kind": "RandomStatic"}, "replace": true}})",
     R"({"Begin":{"host":{"addr":[1,2,3,4,5,6],"kind":"RandomStatic"},"replace":true}})"},
    {t<BleOobPairingRequest>(), R"({"Status": [[[1, 2, 3, 4, 5], "Public"]]})",
     "error: invalid length 5, expected an array of length 6 at line 1 column 28"},
    {t<BleOobPairingRequest>(), R"({"Status": [[[1, 2, 3, 4, 5, 6, 7], "Public"]]})",
     "error: trailing characters at line 1 column 33"},
    {t<BleOobPairingRequest>(), R"({"Status": [{"addr": {}, "kind": "Public"}]})",
     "error: invalid type: map, expected an array of length 6 at line 1 column 21"},
    {t<BleOobPairingRequest>(), R"({"Status": [[[1, 2, 3, 4, 5, 256], "Public"]]})",
     "error: invalid value: integer `256`, expected u8 at line 1 column 32"},
    {t<BleOobPairingRequest>(), R"({"Begin": 5})",
     "error: invalid type: integer `5`, expected struct variant BleOobPairingRequest::Begin at line 1 column 11"},
    {t<BleOobPairingRequest>(), R"({"Begin": []})",
     "error: invalid length 0, expected struct variant BleOobPairingRequest::Begin with 2 elements at line 1 column "
     "12"},
    {t<BleOobPairingRequest>(), R"({"End": [1, "Maybe"]})",
     "error: unknown variant `Maybe`, expected `Committed` or `Abandoned` at line 1 column 19"},
    // Optional members.
    {t<PowerConfigRequest>(), "{}", R"({"set":null})"},
    {t<PowerConfigRequest>(), R"({"set": null})", R"({"set":null})"},
    {t<PowerConfigRequest>(), "[null]", R"({"set":null})"},
    {t<PowerConfigRequest>(), "[]",
     "error: invalid length 0, expected struct PowerConfigRequest with 1 element at line 1 column 2"},
    {t<PowerConfigRequest>(), R"({"set": {"dim_secs": 30, "sleep_secs": 600}})",
     R"({"set":{"dim_secs":30,"sleep_secs":600}})"},
    {t<PowerConfigRequest>(), R"({"set": [30]})",
     "error: invalid length 1, expected struct PowerConfigWire with 2 elements at line 1 column 12"},
    {t<UsbPdRequest>(), R"({"command": {"SelectPdo": {"index": 1}}})",
     R"({"command":{"SelectPdo":{"current_ma":null,"index":1}}})"},
    {t<UsbPdRequest>(), R"({"command": {"SelectPdo": [1]}})",
     "error: invalid length 1, expected struct variant UsbPdCommand::SelectPdo with 2 elements at line 1 column 29"},
    {t<UsbPdRequest>(), R"({"command": {"SelectPdo": [1, 900]}})",
     R"({"command":{"SelectPdo":{"current_ma":900,"index":1}}})"},
    // Enums in members.
    {t<motor::BenchRequest>(), R"({"command": "Stop"})", R"({"command":"Stop"})"},
    {t<motor::BenchRequest>(), R"({"command": {"Stop": null}})", R"({"command":"Stop"})"},
    {t<motor::BenchRequest>(), R"({"command": "Drive"})",
     "error: invalid type: unit variant, expected struct variant at line 1 column 19"},
    {t<motor::BenchRequest>(), R"({"command": {"SetPwmFreq": {}}})", "error: missing field `hz` at line 1 column 29"},
    {t<motor::BenchRequest>(), R"({"command": {"Drive": {"motor": "Timer", "duty": -100, "decay": "Slow"}}})",
     R"({"command":{"Drive":{"decay":"Slow","duty":-100,"motor":"Timer"}}})"},
    {t<motor::BenchRequest>(), R"({"command": {"Drive": {"motor": "Timer", "duty": 200, "decay": "Slow"}}})",
     "error: invalid value: integer `200`, expected i8 at line 1 column 52"},
    {t<motor::BenchRequest>(), R"({"command": {"Drive": ["Timer", -129 , "Slow"]}})",
     "error: invalid value: integer `-129`, expected i8 at line 1 column 36"},
    {t<motor::BenchRequest>(), R"({"command": {"Drive": ["Timer", 1.5, "Slow"]}})",
     "error: invalid type: floating point `1.5`, expected i8 at line 1 column 35"},
    {t<motor::BenchRequest>(), R"({"command": {"Drive": ["Timer", 99999999999999999999, "Slow"]}})",
     "error: invalid type: floating point `100000000000000000000.0`, expected i8 at line 1 column 52"},
    {t<motor::BenchRequest>(), R"({"command": {"Drive": ["Timer", "1", "Slow"]}})",
     "error: invalid type: string \"1\", expected i8 at line 1 column 35"},
    {t<motor::BenchRequest>(), R"({"command": {"DriveSpeed": ["Timer", 100, "Fast"]}})",
     "error: invalid length 3, expected struct variant BenchCommand::DriveSpeed with 4 elements at line 1 column 49"},
    {t<motor::BenchRequest>(), R"({"command": {"DriveSpeed": ["Timer", 100, "Fast", "Pulsed"]}})",
     R"({"command":{"DriveSpeed":{"decay":"Fast","method":"Pulsed","motor":"Timer","ticks_per_sec":100}}})"},
    {t<motor::BenchRequest>(), R"({"command": {"Jog": null}})",
     "error: unknown variant `Jog`, expected one of `Drive`, `Stop`, `SetTuning`, `SetHomingTuning`, `SetPwmFreq`, "
     "`DriveSpeed` at line 1 column 18"},
    {t<motor::BenchRequest>(),
     R"({"command": {"SetTuning": {"motor": "Tallyglass", "tuning": [10, -10, -5, 100, 3, 50]}}})",
     R"({"command":{"SetTuning":{"motor":"Tallyglass","tuning":{"approach_duty":-10,"approach_ticks":-5,)"
     R"("cruise_duty":10,"duty_floor":3,"ramp_ms":50,"tick_timeout_ms":100}}}})"},
    {t<motor::BenchRequest>(), R"({"command": {"SetHomingTuning": {"tuning": [1, 2, 3, 4, 5]}}})",
     "error: invalid length 5, expected struct HomingTuning with 6 elements at line 1 column 58"},
    {t<motor::BenchRequest>(), R"({"command": {"SetTuning": {"motor": "Timer", "tuning": 1}}})",
     "error: invalid type: integer `1`, expected struct BenchTuning at line 1 column 56"},
    // Bindings and keys.
    {t<KeymapSetRequest>(), R"({"layer": 0, "key": {"Matrix": {"row": 2, "col": 4}}, "binding": "None"})",
     R"({"binding":"None","key":{"Matrix":{"col":4,"row":2}},"layer":0})"},
    {t<KeymapSetRequest>(), R"([1, "TimerToggle", "Disabled"])",
     R"({"binding":"Disabled","key":"TimerToggle","layer":1})"},
    {t<KeymapSetRequest>(), R"([1, {"Matrix": [0, 1]}, {"Keycode": [2, 4]}])",
     R"({"binding":{"Keycode":{"key":4,"modifiers":2}},"key":{"Matrix":{"col":1,"row":0}},"layer":1})"},
    {t<KeymapSetRequest>(), R"([0, {"JoystickDirection": "Left"}, {"LayerMod": {"layer": 2, "mode": "Toggle"}}])",
     R"({"binding":{"LayerMod":{"layer":2,"mode":"Toggle"}},"key":{"JoystickDirection":"Left"},"layer":0})"},
    {t<KeymapSetRequest>(), R"([0, {"JoystickDirection": {"Up": null}}, {"Consumer": {"usage_id": 233}}])",
     R"({"binding":{"Consumer":{"usage_id":233}},"key":{"JoystickDirection":"Up"},"layer":0})"},
    {t<KeymapSetRequest>(), R"([0, "Matrix", "None"])",
     "error: invalid type: unit variant, expected struct variant at line 1 column 12"},
    {t<KeymapSetRequest>(), R"([0, "JoystickDirection", "None"])",
     "error: invalid type: unit variant, expected newtype variant at line 1 column 23"},
    {t<KeymapSetRequest>(),
     R"({"layer": 0, "key": "JoystickClick", "binding": {"Macro": {"len": 2, "steps": [[1, 4, 20], [0, 5, 0], [0, 0, 0]]}}})",
     "error: invalid length 3, expected an array of length 4 at line 1 column 112"},
    {t<KeymapSetRequest>(),
     R"({"layer": 0, "key": "JoystickClick", "binding": {"Macro": {"len": 1, "steps": {"0": [1, 4, 20]}}}})",
     "error: invalid type: map, expected an array of length 4 at line 1 column 78"},
    {t<KeymapSetRequest>(),
     R"({"layer": 0, "key": "JoystickClick", "binding": {"Macro": {"len": 1, "steps": [[1, 4, 20], [], [], []]}}})",
     "error: invalid length 0, expected struct MacroStep with 3 elements at line 1 column 93"},
    {t<KeymapSetRequest>(),
     R"({"layer": 0, "key": "JoystickClick", "binding": {"Macro": {"len": 1, "steps": [[1, 4, 20], [1, 4, 20], [1, 4, 20], [1, 4, 20]]}}})",
     R"({"binding":{"Macro":{"len":1,"steps":[{"delay_ms":20,"key":4,"modifiers":1},{"delay_ms":20,"key":4,"modifiers":1},)"
     R"({"delay_ms":20,"key":4,"modifiers":1},{"delay_ms":20,"key":4,"modifiers":1}]}},"key":"JoystickClick","layer":0})"},
    {t<KeymapSetRequest>(), R"({"layer": 0, "key": "JoystickClick", "binding": "Keycode"})",
     "error: invalid type: unit variant, expected struct variant at line 1 column 57"},
    {t<KeymapSetRequest>(), R"({"layer": 0, "key": "JoystickClick", "binding": "Shift"})",
     "error: unknown variant `Shift`, expected one of `None`, `Keycode`, `WriterAction`, `Macro`, `LayerMod`, "
     "`Consumer`, `Disabled` at line 1 column 55"},
    {t<KeymapGetRequest>(), R"({"layer": 3, "key": "TallyglassToggle"})", R"({"key":"TallyglassToggle","layer":3})"},
    // Commands of the other request types.
    {t<TimerPrimaryRequest>(), R"({"command": {"AdjustValue": -3}})", R"({"command":{"AdjustValue":-3}})"},
    {t<TimerPrimaryRequest>(), R"({"command": {"AdjustValue": 128}})",
     "error: invalid value: integer `128`, expected i8 at line 1 column 31"},
    {t<TimerPrimaryRequest>(), R"({"command": "AdjustValue"})",
     "error: invalid type: unit variant, expected newtype variant at line 1 column 25"},
    {t<TimerPrimaryRequest>(),
     R"({"command": {"Configure": {"mode": {"Pomodoro": "Work"}, "work_minutes": 25, "break_minutes": 5, "countdown_minutes": 10}}})",
     R"({"command":{"Configure":{"break_minutes":5,"countdown_minutes":10,"mode":{"Pomodoro":"Work"},"work_minutes":25}}})"},
    {t<TimerPrimaryRequest>(), R"({"command": {"Configure": ["CountDown", 1, 2]}})",
     "error: invalid length 3, expected struct TimerConfig with 4 elements at line 1 column 45"},
    {t<TimerPrimaryRequest>(), R"({"command": "Rehome"})", R"({"command":"Rehome"})"},
    {t<TimerPrimaryRequest>(), R"({"command": "start"})",
     "error: unknown variant `start`, expected one of `Start`, `Stop`, `Toggle`, `Reset`, `Configure`, `GetState`, "
     "`EnterConfigMode`, `ExitConfigMode`, `NextTimerMode`, `PrevTimerMode`, `NextTimerPhase`, `PrevTimerPhase`, "
     "`AdjustValue`, `Rehome` at line 1 column 19"},
    {t<KeymapDocHashRequest>(), R"({"command": "Get"})", R"({"command":"Get"})"},
    {t<KeymapDocHashRequest>(), R"({"command": {"Set": {"hash": [1,2,3]}}})",
     "error: invalid length 3, expected an array of length 32 at line 1 column 36"},
    {t<LedRequest>(), R"({"command": {"SetLedColor": [1, 2, {"h": 300, "s": 255, "v": 10}]}})",
     R"({"command":{"SetLedColor":{"col":2,"color":{"h":300,"s":255,"v":10},"row":1}}})"},
    {t<LedRequest>(), R"({"command": "SetAllLedColors"})",
     "error: invalid type: unit variant, expected struct variant at line 1 column 29"},
    {t<LedRequest>(), R"({"command": {"SetAllLedColors": {"color": [1, 2]}}})",
     "error: invalid length 2, expected struct HSV with 3 elements at line 1 column 48"},
    {t<TallyglassSetRequest>(), R"([{"SetEnabled": [true]}])", R"({"command":{"SetEnabled":{"enabled":true}}})"},
    {t<TallyglassSetRequest>(), R"([{"SetEnabled": ["yes"]}])",
     "error: invalid type: string \"yes\", expected a boolean at line 1 column 22"},
    {t<TallyglassSetRequest>(), "[]",
     "error: invalid length 0, expected struct TallyglassSetRequest with 1 element at line 1 column 2"},
    {t<ChargerRequest>(), R"({"command": {"SetCurrentLimit": 1500}})", R"({"command":{"SetCurrentLimit":1500}})"},
    {t<ChargerRequest>(), R"({"command": "GetCurrent"})", R"({"command":"GetCurrent"})"},
    {t<DrumColorsRequest>(), R"({"command": {"Set": {"state": "CountUp", "color": [1, 2, 3]}}})",
     R"({"command":{"Set":{"color":{"h":1,"s":2,"v":3},"state":"CountUp"}}})"},
    {t<OsProfileSetRequest>(), R"({"transport_index": 1, "os": "Ios"})", R"({"os":"Ios","transport_index":1})"},
    {t<HostKindSetRequest>(), R"({"kind": "Scrivanta"})", R"({"kind":"Scrivanta"})"},
    {t<NrfPowerRequest>(), R"({"profile": "LowPower"})", R"({"profile":"LowPower"})"},
    {t<AuxButtonSubscribeRequest>(), R"({"enable": 1})",
     "error: invalid type: integer `1`, expected a boolean at line 1 column 12"},
    {t<motor::DisplayRequest>(), R"({"op": 9, "arm": 2, "command": {"Adopt": {"value": 4294967295}}})",
     R"({"arm":2,"command":{"Adopt":{"value":4294967295}},"op":9})"},
    {t<motor::DisplayRequest>(), R"({"op": 4294967296, "arm": 2, "command": "Home"})",
     "error: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
    {t<motor::DrumMotionRequest>(), R"(["Timer", true, false, 3])",
     R"({"drum":"Timer","lost_ticks":3,"moving":true,"ok":false})"},
    {t<motor::MotionOutcome>(),
     R"({"op": 1, "drum": "Tallyglass", "outcome": "Stalled", "moved": -2147483648, "position": {"Known": 77}})",
     R"({"drum":"Tallyglass","moved":-2147483648,"op":1,"outcome":"Stalled","position":{"Known":77}})"},
    {t<motor::MotionOutcome>(), R"([1, "Timer", "Done", 2147483648, "Unknown"])",
     "error: invalid value: integer `2147483648`, expected i32 at line 1 column 31"},
};

class RequestJson : public ::testing::TestWithParam<ReadCase> {};

// The enum rows rest on one distinction. A variant without content may be a bare string or an
// object holding null, so `"Stop"` and `{"Stop": null}` read alike. A variant with content must be
// an object with one member; named as a bare string it is refused, and the message tells a struct
// variant from a newtype variant. Struct content follows the struct rules, arrays included. A
// second member after the variant is refused at the comma, as in `{"Exit": null, "Enter": null}`
// at column 14.
TEST_P(RequestJson, ReadsOrRefusesWithTheExactText) {
  // The number rows sit at or just past the ends of the target width: a u16 takes 65535 and
  // refuses 65536, an i32 takes -2147483648 and refuses 2147483648. A whole number too large for
  // 64 bits is read as floating point, which is why 99999999999999999999 is shown as
  // `100000000000000000000.0` and reported as an invalid type, not as an invalid value.
  const ReadCase& c = GetParam();
  // The comparison covers the full message, so a change of wording, quoting or position in the
  // reader fails here. Type and text are added to the output because the row index in the test
  // name says little by itself.
  EXPECT_EQ(read_back(*c.type, c.text), c.expected) << c.type->name << " <- " << c.text;
}

// The prefix makes this suite `Cases/RequestJson`, apart from the plain `RequestJson` suite of the
// `TEST` cases below. GoogleTest does not allow one suite to mix two fixture classes, and those
// cases use the default fixture instead of the class above.
INSTANTIATE_TEST_SUITE_P(Cases, RequestJson, ::testing::ValuesIn(kCases), [](const auto& info) {
  // Names must be unique within the suite, and many rows share a type, so the row index is
  // appended. GoogleTest accepts letters, digits and underscores here, which means that a type's
  // `name` must be a plain identifier without `::`. Putting a row in the middle of the table
  // renumbers the rows after it, which matters to saved test filters.
  return std::string(info.param.type->name) + "_" + std::to_string(info.index);
});

TEST(RequestJson, TypedValuesComeOutAsWritten) {
  // Uses the typed entry point, so the members can be compared directly and a mistake shared by
  // the JSON reader and writer cannot hide. The array gives layer, key and binding in that order,
  // and inside `Keycode` the modifiers come before the key.
  auto binding = deserialize_request_json<KeymapSetRequest>(R"([1, "TimerReset", {"Keycode": [2, 4]}])");
  ASSERT_TRUE(binding) << binding.error().text();
  EXPECT_EQ(binding->binding, (Binding{Binding::Keycode{2, 4}}));
  EXPECT_EQ(binding->key, (KeyId{KeyId::TimerReset{}}));
  auto end = deserialize_request_json<BleOobPairingRequest>(R"({"End": [7, "Committed"]})");
  ASSERT_TRUE(end);
  // `std::get` throws if another alternative is held, so these two lines also check that `End` was
  // chosen. The session comes first in the array although the rendered JSON shows it last.
  EXPECT_EQ(std::get<BleOobPairingRequest::End>(end->v).session, 7u);
  EXPECT_EQ(std::get<BleOobPairingRequest::End>(end->v).outcome, OobOutcome::Committed);
  // `{}` is well-formed and would do for a request without members, so the refusal here depends on
  // the type and not on the text.
  auto empty = deserialize_empty_request_json<motor::MotorLogRequest>("{}");
  EXPECT_FALSE(empty);  // carries bytes, which JSON text cannot lend
  // White space around and inside the brackets does not make the array count as having an element.
  auto none = deserialize_empty_request_json<WireInfoRequest>(" [ ] ");
  EXPECT_TRUE(none);
}

TEST(RequestJson, AReadRequestEncodesLikeATypedOne) {
  // The description comes from the endpoint number here, not from a named C++ type, so this covers
  // the whole path from endpoint to JSON to payload bytes. The null check has to stop the test,
  // because `type` is dereferenced right after it.
  const TypeDesc* type = json_request_type(PrimaryEndpoint::KeymapSet);
  ASSERT_NE(type, nullptr);
  auto value = read_request_json(
      *type,
      R"({"layer": 2, "key": {"Matrix": {"row": 1, "col": 3}}, "binding": {"Keycode": {"modifiers": 2, "key": 4}}})");
  ASSERT_TRUE(value) << value.error().text();
  // Two buffers, so that the second encoding cannot overwrite the first before they are compared.
  std::uint8_t a[kPayloadBufferSize], b[kPayloadBufferSize];
  auto from_json = encode_described(*type, value->get(), a);
  // The braces are positional and must mirror the named members in the text above: layer 2, then
  // row 1 and column 3, then modifiers 2 and key 4. Swapping a pair would still compile but
  // describe a different request.
  auto typed = encode(KeymapSetRequest{2, KeyId{KeyId::Matrix{1, 3}}, Binding{Binding::Keycode{2, 4}}}, b);
  ASSERT_TRUE(from_json && typed);
  // The form of `std::equal` with both end iterators also compares the lengths, so an encoding
  // that is just the beginning of the other does not pass.
  EXPECT_TRUE(std::equal(from_json->begin(), from_json->end(), typed->begin(), typed->end()));
}

TEST(RequestJson, OnlyTheJsonReadEndpointsHaveAReader) {
  int primary = 0, motor = 0;
  // Walks the numeric values from 0 up to the named endpoint, that one included. An endpoint
  // numbered above it would not be counted, so the bound has to move whenever a higher one is
  // added; the motor loop below has the same condition.
  for (int i = 0; i <= static_cast<int>(PrimaryEndpoint::ComplianceRadioStop); ++i) {
    if (json_request_type(static_cast<PrimaryEndpoint>(i))) ++primary;
  }
  for (int i = 0; i <= static_cast<int>(MotorEndpoint::MotionOutcome); ++i) {
    if (json_request_type(static_cast<MotorEndpoint>(i))) ++motor;
  }
  // These totals change whenever an endpoint gains or loses a JSON reader. Update them together
  // with that change, so that a reader added or dropped by accident is noticed.
  EXPECT_EQ(primary, 43);
  EXPECT_EQ(motor, 5);
  EXPECT_EQ(json_request_type(PrimaryEndpoint::Echo), nullptr);
  EXPECT_EQ(json_request_type(MotorEndpoint::Power), nullptr);
  // Compares addresses, not contents: both endpoints must lead to the same description object, so
  // replacing one of them by an equal copy would fail here.
  EXPECT_EQ(json_request_type(MotorEndpoint::WireInfo), json_request_type(PrimaryEndpoint::WireInfo));
}

// A member the type does not have is passed over without recursion, however deep it nests, and
// without counting against the nesting budget of the members that are read.
TEST(RequestJson, DeeplyNestedUnknownMembersAreSkippedIteratively) {
  // One call per level would need 100000 nested stack frames, far beyond what ordinary rows reach.
  // The value also has to exceed whatever nesting limit applies to members that are read, or the
  // second promise above would go untested.
  constexpr std::size_t depth = 100000;
  // The known member stands before the nested one here and after it in the object case below.
  // Together they show that a value already read survives the skip and that reading resumes at the
  // right place afterwards.
  std::string arrays = R"({"slot_index": 5, "deep": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(read_back(describe_type<BleEnterPairingRequest>(), arrays), R"({"slot_index":5})");

  std::string objects = R"({"deep": )";
  // Each level adds a key and a colon as well as a brace, so the skip must also keep track of
  // object syntax. The `null` added next is the innermost value, and as many closing braces follow
  // it.
  for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
  objects += "null" + std::string(depth, '}') + R"(, "slot_index": 6})";
  EXPECT_EQ(read_back(describe_type<BleEnterPairingRequest>(), objects), R"({"slot_index":6})");

  std::string unclosed = R"({"deep": )" + std::string(depth, '[');
  // The text has no newline and the error comes at its very end, so the column equals its length:
  // 9 characters of `{"deep": ` plus 100000 brackets give 100009. The message speaks of a list
  // because the innermost thing still open is a `[`, even though the outermost is an object.
  EXPECT_EQ(read_back(describe_type<BleEnterPairingRequest>(), unclosed),
            "error: EOF while parsing a list at line 1 column " + std::to_string(unclosed.size()));

  // With no members in the type, every key is unknown, so this checks that reading a struct
  // without fields uses an equally depth-proof skip.
  std::string unknown_in_empty = "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(read_back(describe_type<WireInfoRequest>(), unknown_in_empty), "{}");
}

}  // namespace
}  // namespace korrin::wire
