// The readers of the keyboard's value types on worked examples: bindings, keys, macros, colours,
// timer and bench values in the compact encoding (each check byte was computed independently with
// CRC-8/SMBUS), the element readers' counting, and the JSON forms with their exact messages.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/element_readers.hpp"
#include "scrivanta/korrin_wire/json_request.hpp"
#include "scrivanta/korrin_wire/json_response.hpp"
#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "wire_test_util.hpp"

namespace korrin::wire {
namespace {

namespace json = scrivanta::protocol::json;
using testing::hex;
using testing::to_hex;

// The separator travels inside `part`: " 61" repeated 200 times gives text that can be appended
// straight to a hex literal such as "05 C8 01". Zero or negative `times` gives an empty string.
std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// The check byte is given as text and is not computed from `body`, so a mistake in the CRC code
// cannot hide in the expected bytes. Just the first byte of `crc` is used; an empty text makes
// `at(0)` throw, so a successful row that lacks its check byte cannot pass unnoticed.
std::vector<std::uint8_t> with_crc(std::string_view body, std::string_view crc) {
  auto bytes = hex(body);
  bytes.push_back(hex(crc).at(0));
  return bytes;
}

// ---- One binding as the next element of an enclosing value ----

Binding macro(std::uint8_t len, std::array<MacroStep, 4> steps) { return Binding{Binding::Macro{len, steps}}; }

// One row of the binding table. Rows are aggregate-initialised by position, so a new field in the
// middle shifts the meaning of the existing rows.
struct BindingCase {
  const char* name;
  const char* body;
  std::optional<Binding> value;  // none: the read fails with `error`
  // Failing rows that stop after `std::nullopt` get this default, for example IndexSeven. A `{}`
  // in a successful row does not pick the default but the enum's zero value; that is harmless
  // because the test looks at `error` after a failed read alone.
  WireError error = WireError::DeserializeCustom;
  // Stays empty in failing rows, where the payload is built from `body` without a check byte.
  const char* crc = "";       // the check byte after a successful read
  // Needed when the reader accepts a longer varint than the encoder writes: "80 00" is two groups
  // of seven zero bits, so it reads as index 0, and the encoder answers with the single byte "00".
  const char* shortest = "";  // the encoder's bytes when they differ from `body`
};

// Varints carry seven bits per byte, low group first: AC 02 is 44 + 2 * 128 = 300, and FF FF 03 is
// 127 + 16256 + 49152 = 65535. FF FF 04 would be 81919, over the 16-bit limit. An index of FF FF
// FF FF 0F still fits 32 bits, so it fails as an unknown variant; with 1F it already fails as a
// varint. A macro has four steps on the wire whatever `len` says, which is why three steps run out
// of bytes and a `len` of 9 reads back as 9.
const BindingCase kBindingCases[] = {
    {"None", "00", Binding{Binding::None{}}, {}, "00"},
    {"Disabled", "06", Binding{Binding::Disabled{}}, {}, "12"},
    {"IndexSeven", "07", std::nullopt},
    {"FiveByteIndexInRange", "FF FF FF FF 0F", std::nullopt},
    {"FiveByteIndexOverLimit", "FF FF FF FF 1F", std::nullopt, WireError::DeserializeBadVarint},
    {"Keycode", "01 02 04", Binding{Binding::Keycode{2, 4}}, {}, "5D"},
    {"KeycodeCut", "01 02", std::nullopt, WireError::DeserializeUnexpectedEnd},
    {"WriterAction", "02 AC 02 01 28", Binding{Binding::WriterAction{300, 1, 0x28}}, {}, "C8"},
    {"Consumer", "05 E9 01", Binding{Binding::Consumer{233}}, {}, "39"},
    {"ConsumerMax", "05 FF FF 03", Binding{Binding::Consumer{65535}}, {}, "BB"},
    {"ConsumerThirdByteOverLimit", "05 FF FF 04", std::nullopt, WireError::DeserializeBadVarint},
    {"ConsumerCut", "05 FF", std::nullopt, WireError::DeserializeUnexpectedEnd},
    {"LayerModOneShot", "04 01 02", Binding{Binding::LayerMod{1, LayerMode::OneShot}}, {}, "B0"},
    {"LayerModModeOutOfRange", "04 01 03", std::nullopt},
    {"MacroOneStep", "03 01 00 04 00 00 00 00 00 00 00 00 00 00", macro(1, {MacroStep{0, 4, 0}, {}, {}, {}}), {}, "C0"},
    {"MacroThreeSteps", "03 01 00 04 00 00 00 00 00 00 00", std::nullopt, WireError::DeserializeUnexpectedEnd},
    {"MacroLenNineAndDelays",
     "03 09 00 04 00 01 05 AC 02 02 06 00 03 07 7F",
     macro(9, {MacroStep{0, 4, 0}, {1, 5, 300}, {2, 6, 0}, {3, 7, 127}}),
     {},
     "88"},
    {"LongFormOfIndexZero", "80 00", Binding{Binding::None{}}, {}, "B6", "00"},
    {"Empty", "", std::nullopt, WireError::DeserializeUnexpectedEnd},
};

// Runs under the suite name Bytes/BindingElement, from the instantiation prefix. The plain TEST
// further down uses the bare name BindingElement, so the two do not collide although they share a
// fixture name in the source.
class BindingElement : public ::testing::TestWithParam<BindingCase> {};

// A successful row is checked in three ways: element reader, encoder, and decoder of a whole
// answer. A failing row is checked for its error kind and for the element count.
TEST_P(BindingElement, ReadsTheBytesOrFailsWithTheirKind) {
  const BindingCase& c = GetParam();
  // A failing row must end exactly where its body ends. With a check byte appended to "01 02", the
  // reader would take that byte as the missing key and the KeycodeCut row would no longer run out
  // of input.
  const auto payload = c.value ? with_crc(c.body, c.crc) : hex(c.body);
  WireReader reader(payload);
  // The count of elements still to read belongs to the caller and is passed by reference; the
  // reader counts it down.
  std::size_t remaining = 1;
  auto read = read_binding_element(reader, remaining);
  // Checked before the branch on purpose: the element is counted as taken even when its read
  // fails.
  EXPECT_EQ(remaining, 0u);
  if (!c.value) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    return;
  }
  // ASSERT is needed here and on the next line, because the comparison below dereferences both
  // layers of the result.
  ASSERT_TRUE(read) << name(read.error());
  // The outer layer tells whether the read failed, the inner one whether there was an element at
  // all. With `remaining` at 1 an empty inner layer would be wrong.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, *c.value);
  // Compares the next byte with the CRC gathered over the bytes read so far, and consumes it. It
  // therefore has to come after the value and before the check that nothing remains.
  EXPECT_TRUE(reader.check_crc()) << "check byte";
  EXPECT_EQ(reader.remaining(), 0u);

  // The longest row, MacroLenNineAndDelays, takes 15 bytes and a check byte, so 64 leaves ample
  // room.
  std::uint8_t buffer[64];
  auto encoded = encode(*c.value, buffer);
  ASSERT_TRUE(encoded);
  // An empty `shortest` means that the encoder must reproduce `body` byte for byte.
  const std::string shortest = *c.shortest ? c.shortest : c.body;
  // The last byte is dropped because it is the encoder's own check byte. For LongFormOfIndexZero
  // it cannot match the row's `crc`: B6 belongs to "80 00", while the encoder's check byte covers
  // the single byte "00".
  std::vector<std::uint8_t> value_bytes(encoded->begin(), encoded->end() - 1);
  EXPECT_EQ(to_hex(value_bytes), shortest);
  // The whole answer that carries the binding decodes the same way.
  auto answer = decode<KeymapGetResponse>(payload);
  // The same payload serves here because a struct adds no bytes around its field: the answer is
  // the binding followed by the check byte.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->binding, *c.value);
}

// The row names become test names, which googletest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bytes, BindingElement, ::testing::ValuesIn(kBindingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// This is how the reading loops find their end: a count of zero is a successful read without an
// element, not an error.
TEST(BindingElement, NoElementLeftReadsNothing) {
  const auto payload = hex("01 02 04");
  WireReader reader(payload);
  // The payload holds a complete Keycode binding, so it is the count and not a lack of bytes that
  // stops the read.
  std::size_t remaining = 0;
  auto read = read_binding_element(reader, remaining);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(remaining, 0u);
  // All three bytes are still there and the CRC is at its starting value 0, so the empty read
  // neither consumed nor hashed a byte.
  EXPECT_EQ(reader.remaining(), 3u);
  EXPECT_EQ(reader.crc(), 0u);
}

// ---- Colours ----

TEST(HsvElement, FiveColoursOfTheDrumAnswerThenTheCheckByte) {
  // The fields are hue as a varint, then saturation and value as one raw byte apiece. Hues 127 and
  // 128 sit on both sides of the varint's length change: 7F is one byte, 80 01 is two.
  const auto payload = with_crc("AC 02 FF 28 00 00 00 01 02 03 7F 10 20 80 01 30 40", "38");
  WireReader reader(payload);
  // The loop ends by this count. The payload is one byte longer than the five colours, and a loop
  // that ran until the input was empty would take the check byte for a hue.
  std::size_t remaining = 5;
  std::vector<HSV> colours;
  for (;;) {
    auto next = read_hsv_element(reader, remaining);
    // A failed read leaves the test here; otherwise the next line would dereference an error.
    ASSERT_TRUE(next);
    // Reached on the sixth call, when `remaining` is already 0 and the reader returns an empty
    // optional.
    if (!*next) break;
    colours.push_back(**next);
  }
  EXPECT_EQ(colours, (std::vector<HSV>{{300, 255, 40}, {0, 0, 0}, {1, 2, 3}, {127, 16, 32}, {128, 48, 64}}));
  // Holds just when the five reads consumed exactly the bytes of the colours, since the next byte
  // is compared with the CRC of what was read.
  EXPECT_TRUE(reader.check_crc());
  auto whole = decode<DrumColorsResponse>(payload);
  ASSERT_TRUE(whole);
  // `tallyglass` is the last colour in wire order, so a shift anywhere in the earlier fields would
  // show up here.
  EXPECT_EQ(whole->tallyglass, (HSV{128, 48, 64}));
}

// Covers the ways a colour can fail: a hue too large for 16 bits, input that ends after the hue,
// and no input at all.
TEST(HsvElement, RefusalsAndTheShortDrumAnswer) {
  struct Case {
    const char* bytes;
    WireError error;
  };
  // FF FF 04 decodes to 81919, above 65535, and is refused although saturation and value follow.
  // In AC 02 the hue 300 is complete and the saturation is missing.
  const Case cases[] = {
      {"FF FF 04 00 00", WireError::DeserializeBadVarint},
      {"AC 02", WireError::DeserializeUnexpectedEnd},
      {"", WireError::DeserializeUnexpectedEnd},
  };
  for (const Case& c : cases) {
    const auto payload = hex(c.bytes);
    WireReader reader(payload);
    std::size_t remaining = 1;
    auto read = read_hsv_element(reader, remaining);
    ASSERT_FALSE(read) << c.bytes;
    EXPECT_EQ(read.error(), c.error) << c.bytes;
  }
  // Four colours and a check byte: the fifth colour takes the check byte and then runs out.
  auto four = decode<DrumColorsResponse>(with_crc("AC 02 FF 28 00 00 00 01 02 03 7F 10 20", "00"));
  // The closing 00 is read as hue 0 of the fifth colour, and the saturation then finds no byte.
  // The value of the check byte plays no part, because the failure comes before it could be
  // compared.
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error(), WireError::DeserializeUnexpectedEnd);
}

// ---- Values of other types, each decoded from its bytes and encoded back to them ----

struct ValueCase {
  // Used as the googletest name of the row, so it must be unique and free of spaces and
  // punctuation.
  std::string name;
  // The value's bytes without the check byte, as hex text with single spaces; the results are
  // compared as text in that same form.
  std::string body;
  std::string crc;
  // Hides the row's type, so that values of many types can share one table. It decodes the
  // payload, compares the result with the row's value and returns the value encoded again, or the
  // decoder's error.
  std::function<std::expected<std::string, WireError>(std::span<const std::uint8_t>)> round_trip;
  // Encodes the row's original value without decoding first, so the encoder is also tested on its
  // own. The text includes the check byte.
  std::function<std::string()> encoded;
};

// googletest finds this by argument-dependent lookup. Without it, a parameter of this type would
// be printed as a dump of the object's bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

// Builds a row from a value and its expected bytes. The type T survives only inside the two
// lambdas, which keep their own copies of the value and of `enc` because they run long after this
// call has returned.
template <class T>
ValueCase value_case(std::string name, T value, std::string body, std::string crc) {
  // Shared by both lambdas, so both directions produce text in one format.
  auto enc = [](const T& v) {
    std::vector<std::uint8_t> buffer(kPayloadBufferSize);
    auto r = encode(v, buffer);
    // An encoding error becomes part of the text, so the comparison fails and shows the reason.
    // `wire::` is required because the parameter `name` hides the function of that name.
    return r ? to_hex(*r) : std::string("error: ") + std::string(wire::name(r.error()));
  };
  return ValueCase{std::move(name), std::move(body), std::move(crc),
                   [value, enc](std::span<const std::uint8_t> payload) -> std::expected<std::string, WireError> {
                     auto d = decode<T>(payload);
                     if (!d) return std::unexpected(d.error());
                     // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be
                     // used in a lambda that returns a result. Comparing inside EXPECT_TRUE needs
                     // nothing but `==` from T.
                     EXPECT_TRUE(*d == value);
                     // Encodes the decoded value and not the captured one, so a field lost in
                     // decoding also changes the bytes.
                     return enc(*d);
                   },
                   [value, enc] { return enc(value); }};
}

// Sample pairing data. The bytes differ between the address, `confirm` and `random`, so fields
// read in the wrong order would not compare equal.
LescOob oob() {
  LescOob o;
  o.address = LeAddress{{0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}, LeAddressKind::RandomStatic};
  o.confirm.fill(0x11);
  o.random.fill(0x22);
  return o;
}

// The wire form of `oob()`: six address bytes, the kind as 01, then 16 and 16 bytes, 39 in total.
// The arrays have a fixed length and therefore no count in front. A change to `oob()` must be
// repeated here.
std::string oob_bytes() {
  std::string out = "C0 11 22 33 44 55 01";
  for (int i = 0; i < 16; ++i) out += " 11";
  for (int i = 0; i < 16; ++i) out += " 22";
  return out;
}

// A function and not a constant array, because several rows are put together at run time from
// `hash_bytes` and `oob_bytes()`.
std::vector<ValueCase> value_cases() {
  using motor::TimerCommand;
  // Has no defined contents until the `fill` below, which must stay ahead of the rows that copy
  // it.
  std::array<std::uint8_t, 32> hash;
  hash.fill(0xAB);
  // 01 is the index of `Set`. The 32 hash bytes follow directly, without a count.
  std::string hash_bytes = "01";
  for (int i = 0; i < 32; ++i) hash_bytes += " AB";
  // A signed 8-bit field is one raw byte: a duty of -40 is D8, that is 256 - 40 = 216. Tick values
  // are zig-zag varints: -3 becomes 2 * 3 - 1 = 5, and 64 becomes 128, written 80 01. An optional
  // is 00, or 01 followed by its value, so the radio slot with -70 reads 01 01 BA. Text has its
  // length in front, 04 for "AB12". The check byte over an empty body is 00.
  return {
      value_case("KeyIdMatrix", KeyId{KeyId::Matrix{2, 1}}, "00 02 01", "2D"),
      value_case("KeyIdJoystickLeft", KeyId{KeyId::JoystickDirection{JoystickDirection::Left}}, "01 02", "1B"),
      value_case("KeyIdTallyglassToggle", KeyId{KeyId::TallyglassToggle{}}, "07", "15"),
      value_case("DocHashGet", KeymapDocHashCommand{KeymapDocHashCommand::Get{}}, "00", "00"),
      value_case("DocHashSet", KeymapDocHashCommand{KeymapDocHashCommand::Set{hash}}, hash_bytes, "68"),
      value_case("Hsv", HSV{300, 255, 40}, "AC 02 FF 28", "CE"),
      value_case("HsvHueMax", HSV{65535, 0, 0}, "FF FF 03 00 00", "55"),
      value_case("TimerStop", TimerPrimaryCommand{TimerPrimaryCommand::Stop{}}, "01", "07"),
      value_case("TimerConfigurePomodoroBreak",
                 TimerPrimaryCommand{TimerPrimaryCommand::Configure{
                     TimerConfig{TimerMode{TimerMode::Pomodoro{PomodoroPhase::Break}}, 25, 5, 300}}},
                 "04 00 01 19 05 AC 02", "FC"),
      value_case("TimerConfigureCountDown",
                 TimerPrimaryCommand{
                     TimerPrimaryCommand::Configure{TimerConfig{TimerMode{TimerMode::CountDown{}}, 25, 5, 10}}},
                 "04 02 19 05 0A", "4C"),
      value_case("TimerAdjustMinusOne", TimerPrimaryCommand{TimerPrimaryCommand::AdjustValue{-1}}, "0C FF", "0F"),
      value_case("MotorTickMinusThree", TimerCommand{TimerCommand::Tick{-3}}, "00 05", "1B"),
      value_case("MotorTick64", TimerCommand{TimerCommand::Tick{64}}, "00 80 01", "B1"),
      value_case("TimerStateCountUp", TimerState{TimerMode{TimerMode::CountUp{}}, true, 90, 25, 5, 10, false},
                 "01 01 5A 19 05 0A 00", "52"),
      value_case("BenchDriveSpeed",
                 motor::BenchCommand{motor::BenchCommand::DriveSpeed{
                     motor::BenchMotor::Timer, 300, motor::BenchDecay::Slow, motor::SpeedMethod::Pulsed}},
                 "05 01 AC 02 01 01", "3C"),
      value_case(
          "BenchDriveNegativeDuty",
          motor::BenchCommand{motor::BenchCommand::Drive{motor::BenchMotor::Tallyglass, -40, motor::BenchDecay::Slow}},
          "00 00 D8 01", "15"),
      value_case("BenchSetPwmFreq", motor::BenchCommand{motor::BenchCommand::SetPwmFreq{0xFFFFFFFF}},
                 "04 FF FF FF FF 0F", "9D"),
      value_case("LeAddressRandomStatic", LeAddress{{0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}, LeAddressKind::RandomStatic},
                 "C0 11 22 33 44 55 01", "2C"),
      value_case("OobArmed", BleOobPairingResponse{BleOobPairingResponse::Armed{300, 1, 120, oob()}},
                 "01 AC 02 01 78 " + oob_bytes(), "14"),
      value_case("OobArmedLongestWindow", BleOobPairingResponse{BleOobPairingResponse::Armed{300, 1, 65535, oob()}},
                 "01 AC 02 01 FF FF 03 " + oob_bytes(), "56"),
      value_case("OobStatusNoSlot",
                 BleOobPairingResponse{BleOobPairingResponse::Status{oob().address, std::nullopt, true}},
                 "00 C0 11 22 33 44 55 01 00 01", "55"),
      value_case("OobStatusSlot",
                 BleOobPairingResponse{BleOobPairingResponse::Status{oob().address, std::uint8_t{2}, false}},
                 "00 C0 11 22 33 44 55 01 01 02 00", "F8"),
      value_case("RadioStatus",
                 BleRadioStatusResponse{{BleSlotRadioStatus{true, std::int8_t{-70}}, BleSlotRadioStatus{false, {}},
                                         BleSlotRadioStatus{true, std::nullopt}},
                                        2,
                                        3,
                                        {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55},
                                        1},
                 "01 01 BA 00 00 01 00 02 03 C0 11 22 33 44 55 01", "E4"),
      value_case("BondStatus",
                 BleBondStatusResponse{{BleSlotBondStatus{true, true, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, false},
                                        BleSlotBondStatus{},
                                        BleSlotBondStatus{true, false, {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}, true}}},
                 "01 01 A1 A2 A3 A4 A5 A6 00 00 00 00 00 00 00 00 00 00 01 00 B1 B2 B3 B4 B5 B6 01", "28"),
      value_case("TelemetryConnected", BleTelemetryState{BleTelemetryState::Connected{3}}, "02 03", "23"),
      value_case("TelemetryAdvertisingFast", BleTelemetryState{BleTelemetryState::Advertising{true}}, "01 01", "12"),
      value_case("SerialAB12", SerialNumberResponse{SerialNumberResponse::Serial{{"AB12"}}}, "02 04 41 42 31 32", "72"),
      value_case("WireInfoRequestEmpty", WireInfoRequest{}, "", "00"),
      value_case("BenchSetTuning",
                 motor::BenchCommand{motor::BenchCommand::SetTuning{motor::BenchMotor::Timer,
                                                                    motor::BenchTuning{-1, 2, -2, 300, 255, 1}}},
                 "02 01 FF 02 03 AC 02 FF 01", "40"),
  };
}

// As with the bindings, the rows run as Table/ValueBytes, apart from the plain TEST that uses the
// bare name ValueBytes.
class ValueBytes : public ::testing::TestWithParam<ValueCase> {};

// Both directions are held against fixed bytes. A round trip alone would also pass if encoder and
// decoder swapped the same two fields.
TEST_P(ValueBytes, DecodeAndEncodeBack) {
  const ValueCase& c = GetParam();
  const auto payload = with_crc(c.body, c.crc);
  // Comes first and does not stop the test, so an encoder fault and a decoder fault can be
  // reported in one run.
  EXPECT_EQ(c.encoded(), to_hex(payload));
  // The comparison with the row's value happens inside this call; what returns is the re-encoded
  // text or the error.
  auto back = c.round_trip(payload);
  ASSERT_TRUE(back) << name(back.error());
  EXPECT_EQ(*back, to_hex(payload));
}

// `ValuesIn` copies the rows, so the temporary vector need not outlive the statement.
INSTANTIATE_TEST_SUITE_P(Table, ValueBytes, ::testing::ValuesIn(value_cases()),
                         [](const auto& info) { return info.param.name; });

// Each row states which check must refuse the payload, so a payload that is refused for another
// reason fails the test as well.
TEST(ValueBytes, RefusedPayloadsEndWithTheirKind) {
  struct Case {
    // Returns no value, just success or the error kind, which lets one signature cover the
    // different decoded types.
    std::function<std::expected<void, WireError>(std::span<const std::uint8_t>)> decode;
    std::string bytes;
    WireError error;
  };
  // Turns a type into a decoding function. The pointer argument exists for deducing T and is not
  // dereferenced, so a cast null pointer is enough; a lambda's template parameter could otherwise
  // be given only through the awkward `operator()` syntax.
  auto as = []<class T>(T*) {
    return [](std::span<const std::uint8_t> p) -> std::expected<void, WireError> {
      auto d = decode<T>(p);
      if (!d) return std::unexpected(d.error());
      return {};
    };
  };
  // Ten-byte counts: nine FF bytes give 63 bits and a final 01 adds the last, making a valid
  // 2^64-1 that exceeds the input; a final 02 would be bit 64 and breaks the varint itself. In 80
  // 80 80 80 10 the fifth byte sets bit 32, too wide for u32. C3 opens a two-byte UTF-8 sequence
  // that 28 cannot continue. Capacities are passed by one: 0B is 11 serial characters, 11 is 17
  // keymap entries, C9 01 is 201 bytes. A spare 00 at the end is not reached as a check byte.
  const Case cases[] = {
      {as((KeyId*)nullptr), "01 04 00", WireError::DeserializeCustom},
      {as((KeyId*)nullptr), "08 00", WireError::DeserializeCustom},
      {as((DfuResponse*)nullptr), "02 00", WireError::DeserializeBadBool},
      {as((LinkSlotResponse*)nullptr), "02 00", WireError::DeserializeBadOption},
      {as((EchoResponse*)nullptr), "", WireError::DeserializeUnexpectedEnd},
      {as((EchoResponse*)nullptr), "02 C3 28 00", WireError::DeserializeBadUtf8},
      // A count of 2^64-1 in ten bytes, with two bytes left.
      {as((EchoResponse*)nullptr), "FF FF FF FF FF FF FF FF FF 01 41 00", WireError::DeserializeUnexpectedEnd},
      {as((EchoResponse*)nullptr), "FF FF FF FF FF FF FF FF FF 02 41 00", WireError::DeserializeBadVarint},
      {as((UsbPdResponse*)nullptr), "00 08", WireError::DeserializeCustom},  // eight PDOs, room for seven
      {as((SerialNumberResponse*)nullptr), "02 0B 41 41 41 41 41 41 41 41 41 41 41 00", WireError::DeserializeCustom},
      {as((VersionResponse*)nullptr), "80 80 80 80 10 00 00 00", WireError::DeserializeBadVarint},
      {as((TimerPrimaryResponse*)nullptr), "03", WireError::DeserializeCustom},
      {as((LeAddress*)nullptr), "C0 11 22 33 44 55 02 00", WireError::DeserializeCustom},
      {as((BleOobPairingResponse*)nullptr), "08 00", WireError::DeserializeCustom},
      {as((BleOobPairingResponse*)nullptr), "01 AC 02 01 FF FF 04 " + oob_bytes() + " 00",
       WireError::DeserializeBadVarint},
      {as((BleOobPairingRequest*)nullptr), "02 80 80 80 80 10 00 00", WireError::DeserializeBadVarint},
      {as((BleOobPairingRequest*)nullptr), "03 00", WireError::DeserializeCustom},
      {as((BleOobPairingResponse*)nullptr), "00 C0 11 22 33 44 55 01 02 00 00", WireError::DeserializeBadOption},
      {as((BleTelemetryState*)nullptr), "03 00", WireError::DeserializeCustom},
      {as((BleRadioStatusResponse*)nullptr), "01 01 BA 00 00", WireError::DeserializeUnexpectedEnd},
      {as((BleBondStatusResponse*)nullptr), "02 00 00 00 00 00 00 00 00", WireError::DeserializeBadBool},
      {as((BleBondStatusResponse*)nullptr), "01 01 A1 A2 A3 A4 A5 A6 00 00 00", WireError::DeserializeUnexpectedEnd},
      // Capacities: a keymap page holds 16 entries, a capability names page 200 bytes.
      {as((KeymapGetAllResponse*)nullptr), "01 00 00 11 00", WireError::DeserializeCustom},
      {as((CapabilityNamesResponse*)nullptr), "05 C9 01" + repeated(" 61", 201) + " 00", WireError::DeserializeCustom},
  };
  for (const Case& c : cases) {
    // The payload is a temporary that ends with this statement. That is enough, because `r`
    // carries no more than an error kind.
    auto r = c.decode(hex(c.bytes));
    // The bytes are printed because the rows have no names of their own.
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error(), c.error) << c.bytes << ": " << name(r.error());
  }
  // Exactly at the capacity of the names page.
  const std::string names_body = "05 C8 01" + repeated(" 61", 200);
  // This body is too long for a hand-written check byte to be practical, so `crc8` computes it; it
  // passes through `to_hex` because `with_crc` takes text. The count C8 01 is 72 + 128 = 200.
  auto names =
      decode<CapabilityNamesResponse>(with_crc(names_body, to_hex(std::vector<std::uint8_t>{crc8(hex(names_body))})));
  ASSERT_TRUE(names);
  // Together with the refused row of 201 bytes this fixes the limit from both sides: 200 is
  // accepted, 201 is not.
  EXPECT_EQ(names->names.size(), 200u);
  // A struct without fields takes no byte: the empty reader gives it, the check byte follows.
  VersionRequest empty;
  WireReader none(std::span<const std::uint8_t>{});
  // Works from the type description and a plain pointer to the target, so the object must really
  // be of the described type. Success on an empty reader shows that no byte was asked for, not
  // even a check byte.
  EXPECT_TRUE(read_described(none, describe_type<VersionRequest>(), &empty));
  // Signed 16-bit values are zig-zag mapped.
  for (auto [bytes, value] : {std::pair{"03", -2}, std::pair{"04", 2}, std::pair{"FF FF 03", -32768}}) {
    // The reader is built on a span, so the bytes need a named vector that lives as long as the
    // reader.
    auto b = hex(bytes);
    WireReader r(b);
    // Undoes the mapping after reading the varint: odd numbers are negative, -(n + 1) / 2, and
    // even ones are n / 2. So 03 gives -2, 04 gives 2, and FF FF 03, which is 65535, gives -32768,
    // the lowest 16-bit value.
    auto v = r.zigzag_i16();
    ASSERT_TRUE(v) << bytes;
    EXPECT_EQ(*v, value) << bytes;
  }
}

// Reads the records one at a time from the same bytes that the BondStatus row decodes as a whole.
TEST(BondStatusElement, ThreeRecordsThenTheCheckByte) {
  const auto payload =
      with_crc("01 01 A1 A2 A3 A4 A5 A6 00 00 00 00 00 00 00 00 00 00 01 00 B1 B2 B3 B4 B5 B6 01", "28");
  WireReader reader(payload);
  // A record is nine bytes: two booleans, six address bytes and a boolean. Three records make 27
  // bytes, and the count keeps the loop from reading the check byte as a fourth.
  std::size_t remaining = 3;
  std::vector<BleSlotBondStatus> slots;
  for (;;) {
    auto next = read_bond_status_element(reader, remaining);
    ASSERT_TRUE(next);
    // The fourth call returns an empty optional and ends the loop with the check byte still
    // unread.
    if (!*next) break;
    slots.push_back(**next);
  }
  // Must be fatal, because the next lines index `slots[2]`.
  ASSERT_EQ(slots.size(), 3u);
  // The last record is the one to look at: its address starts at byte 20, behind two whole
  // records, so a wrong record length would move it.
  EXPECT_EQ(slots[2].peer_addr, (std::array<std::uint8_t, 6>{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}));
  EXPECT_TRUE(slots[2].likely_forgotten);
  EXPECT_TRUE(reader.check_crc());

  // Has the full nine bytes of a record, so the refusal comes from the second boolean being 02 and
  // not from a lack of input.
  const auto bad = hex("01 02 00 00 00 00 00 00 00");
  WireReader bad_reader(bad);
  std::size_t one = 1;
  auto refused = read_bond_status_element(bad_reader, one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WireError::DeserializeBadBool);
}

// The result has three layers: a read that can fail, an element that may not be there, and a
// 16-bit value that may itself be absent.
TEST(OptionalU16Element, TagsAndLimits) {
  struct Case {
    const char* bytes;
    // Empty both for an absent value and for a failing row; `error` tells the two apart.
    std::optional<std::uint16_t> value;
    // Set in failing rows, and then `value` is not looked at.
    std::optional<WireError> error;
  };
  // The tag is 00 for absent or 01 for present, and 02 is refused before a value is read. A lone
  // 01 promises a value that does not come, so it runs out of input just like an empty payload.
  const Case cases[] = {
      {"00", std::nullopt, std::nullopt},
      {"01 64", 100, std::nullopt},
      {"01 FF FF 03", 65535, std::nullopt},
      {"01 FF FF 04", std::nullopt, WireError::DeserializeBadVarint},
      {"02", std::nullopt, WireError::DeserializeBadOption},
      {"01", std::nullopt, WireError::DeserializeUnexpectedEnd},
      {"", std::nullopt, WireError::DeserializeUnexpectedEnd},
  };
  for (const Case& c : cases) {
    const auto bytes = hex(c.bytes);
    WireReader reader(bytes);
    std::size_t remaining = 1;
    auto read = read_optional_u16_element(reader, remaining);
    // Failing rows stop here; the checks further down dereference the result.
    if (c.error) {
      ASSERT_FALSE(read) << c.bytes;
      EXPECT_EQ(read.error(), *c.error) << c.bytes;
      continue;
    }
    ASSERT_TRUE(read) << c.bytes;
    // Also holds for the row "00": an absent value still counts as an element that was read.
    ASSERT_TRUE(read->has_value()) << c.bytes;
    // Two dereferences leave the innermost optional, so an absent value is compared as such and
    // not opened.
    EXPECT_EQ(**read, c.value) << c.bytes;
    EXPECT_EQ(reader.remaining(), 0u) << c.bytes;
  }
  // The count is zero while a complete element lies ready. Both bytes must remain, which shows
  // that not even the tag was read.
  std::size_t none = 0;
  const auto bytes = hex("01 64");
  WireReader reader(bytes);
  auto read = read_optional_u16_element(reader, none);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(reader.remaining(), 2u);
}

// Checks a variant that carries a byte sequence, and one without data, in wire order.
TEST(DfuBytes, ChunkAndDone) {
  const std::uint8_t data[] = {0x41, 0x42};
  std::uint8_t buffer[32];
  auto chunk = encode(DfuRequest{DfuRequest::Chunk{300, data}}, buffer);
  ASSERT_TRUE(chunk);
  // 00 is the index of `Chunk`, AC 02 the offset 300, the next 02 the number of data bytes, then
  // the data and the check byte 18.
  EXPECT_EQ(to_hex(*chunk), "00 AC 02 02 41 42 18");
  auto back = decode<DfuRequest>(*chunk);
  ASSERT_TRUE(back);
  // `std::get` throws if another alternative was decoded, which fails the test. The reference
  // points into `back`, so `back` has to stay alive while `c` is used.
  const auto& c = std::get<DfuRequest::Chunk>(back->v);
  EXPECT_EQ(c.offset, 300u);
  EXPECT_EQ(to_hex(c.data), "41 42");
  // Writes into the same buffer as the chunk, so the checks on the chunk's bytes stand before it.
  auto done = encode(DfuRequest{DfuRequest::Done{}}, buffer);
  ASSERT_TRUE(done);
  // A variant without fields is its index alone. The check byte 07 is the same as in the TimerStop
  // row, since both cover the single byte 01.
  EXPECT_EQ(to_hex(*done), "01 07");
}

// ---- JSON forms ----

struct JsonCase {
  // A pointer, because the table mixes types and the reader picks its rules from the description
  // at run time.
  const TypeDesc* type;
  // A struct may be written as an object or as an array in field order, so [2, 3, 1] is h 2, s 3,
  // v 1. A variant without data may be "None" or {"None": null}. Unknown object fields are
  // skipped, and a missing optional field reads as null, whereas the array form needs its full
  // length.
  const char* text;
  // Object keys come out in alphabetical order, whatever the order in the input. Columns start at
  // 1 and count bytes, not characters: the six two-byte letters in the serial number case make 12
  // bytes and put its closing quote at column 33.
  const char* expected;  // the value read, in its JSON form, or "error: " and the message
};

// Lets a row name its type briefly. The table keeps the address, so `describe_type` has to return
// a reference that outlives this call.
template <class T>
const TypeDesc* t() {
  return &describe_type<T>();
}

// Reduces the outcomes to one string, so a single comparison covers them. A value that is read but
// cannot be written gets the prefix "unrenderable: ", which no row expects, so such a value fails
// its row.
std::string read_back(const TypeDesc& type, std::string_view text) {
  auto value = read_request_json(type, text);
  if (!value) return "error: " + value.error().text();
  // Writes the value with the same description it was read with; the bytes behind `get()` have no
  // meaning without the matching type.
  auto shown = to_json(type, value->get());
  if (!shown) return "unrenderable: " + shown.error().message();
  return json::to_text(*shown);
}

// The column marks where reading stopped. In {"h": 1, "h": 2, ...} it is 12, the closing quote of
// the second key; for 65536 as a hue it is 11, the last digit; for a short array it is the closing
// bracket; for a long one, the first extra element. `LedRequest` and `motor::LedRequest` share
// variant names but not fields: one asks for `row` and `color`, the other for `index` and
// `colors`. Borrowed text has to lie unchanged in the input, so a message with the escape \n is
// refused.
const JsonCase kJsonCases[] = {
    // Colours.
    {t<HSV>(), R"({"v": 1, "h": 2, "s": 3, "x": [{"a": 1}]})", R"({"h":2,"s":3,"v":1})"},
    {t<HSV>(), "[2, 3, 1]", R"({"h":2,"s":3,"v":1})"},
    {t<HSV>(), "[2, 3]", "error: invalid length 2, expected struct HSV with 3 elements at line 1 column 6"},
    {t<HSV>(), "[2, 3, 1, 0]", "error: trailing characters at line 1 column 11"},
    {t<HSV>(), R"({"h": 1, "h": 2, "s": 3, "v": 4})", "error: duplicate field `h` at line 1 column 12"},
    {t<HSV>(), R"({"h": 1, "s": 2})", "error: missing field `v` at line 1 column 16"},
    {t<HSV>(), R"({"h": 65536, "s": 2, "v": 3})",
     "error: invalid value: integer `65536`, expected u16 at line 1 column 11"},
    {t<HSV>(), "5", "error: invalid type: integer `5`, expected struct HSV at line 1 column 1"},
    {t<LedRequest>(), R"({"command": {"SetAllLedColors": {"colors": {"h": 1, "s": 2, "v": 3}}}})",
     "error: missing field `color` at line 1 column 68"},
    {t<LedRequest>(), R"({"command": {"SetLedColor": {"index": 1, "color": [1, 2, 3]}}})",
     "error: missing field `row` at line 1 column 60"},
    {t<LedRequest>(), R"({"command": {"SetTallyglassLedColors": {"colors": []}}})",
     "error: unknown variant `SetTallyglassLedColors`, expected `SetLedColor` or `SetAllLedColors` at line 1 "
     "column 37"},
    {t<LedRequest>(), R"({"command": {"SetLedColor": [1, 2, [3, 4, 5]]}})",
     R"({"command":{"SetLedColor":{"col":2,"color":{"h":3,"s":4,"v":5},"row":1}}})"},
    {t<motor::LedRequest>(), R"({"command": {"SetLedColor": {"row": 1, "col": 2, "color": [1, 2, 3]}}})",
     "error: missing field `index` at line 1 column 68"},
    {t<motor::LedRequest>(), R"({"command": {"SetAllLedColors": {"color": [1, 2, 3]}}})",
     "error: missing field `colors` at line 1 column 52"},
    {t<motor::LedRequest>(),
     R"({"command": {"SetTimerLedColors": [[[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]]]}})",
     "error: invalid length 6, expected an array of length 7 at line 1 column 84"},
    {t<motor::LedRequest>(), R"({"command": {"SetTimerLedColors": [5]}})",
     "error: invalid type: integer `5`, expected an array of length 7 at line 1 column 36"},
    {t<DrumColorsCommand>(), R"("Get")", R"("Get")"},
    {t<DrumColorsCommand>(), R"("Set")",
     "error: invalid type: unit variant, expected struct variant at line 1 column 5"},
    {t<DrumColorsCommand>(), R"({"Set": {"state": "Countdown", "color": [1, 2, 3]}})",
     "error: unknown variant `Countdown`, expected one of `PomodoroWork`, `PomodoroBreak`, `CountDown`, `CountUp`, "
     "`Tallyglass` at line 1 column 29"},
    {t<DrumColorsCommand>(), R"({"Set": [{"Tallyglass": null}, [1, 2, 3]]})",
     R"({"Set":{"color":{"h":1,"s":2,"v":3},"state":"Tallyglass"}})"},
    // Keys, bindings, macros, the keymap hash.
    {t<Binding>(), R"("Disabled")", R"("Disabled")"},
    {t<Binding>(), R"({"None": null})", R"("None")"},
    {t<Binding>(), R"("Keycode")", "error: invalid type: unit variant, expected struct variant at line 1 column 9"},
    {t<Binding>(), R"({"Keycode": [2]})",
     "error: invalid length 1, expected struct variant Binding::Keycode with 2 elements at line 1 column 15"},
    {t<Binding>(), R"({"Keycode": {"modifiers": 256, "key": 4}})",
     "error: invalid value: integer `256`, expected u8 at line 1 column 29"},
    {t<Binding>(), R"({"Keycode": {"key": 4, "modifiers": 2}})", R"({"Keycode":{"key":4,"modifiers":2}})"},
    {t<Binding>(), R"({"LayerMod": {"layer": 1, "mode": "Toggle"}})", R"({"LayerMod":{"layer":1,"mode":"Toggle"}})"},
    {t<Binding>(), R"({"Consumer": 5})",
     "error: invalid type: integer `5`, expected struct variant Binding::Consumer at line 1 column 14"},
    {t<Binding>(), R"({"Macro": {"len": 9, "steps": [[0, 4, 0], [0, 5, 0], [0, 6, 0]]}})",
     "error: invalid length 3, expected an array of length 4 at line 1 column 63"},
    {t<Binding>(), R"({"Macro": {"len": 1, "steps": [[0, 4, 0], [0, 5, 0], [0, 6, 0], [0, 7, 0], [0, 8, 0]]}})",
     "error: trailing characters at line 1 column 76"},
    {t<Binding>(), R"({"Hold": null})",
     "error: unknown variant `Hold`, expected one of `None`, `Keycode`, `WriterAction`, `Macro`, `LayerMod`, "
     "`Consumer`, `Disabled` at line 1 column 7"},
    {t<MacroStep>(), R"({"modifiers": 1})", "error: missing field `key` at line 1 column 16"},
    {t<MacroStep>(), "[1, 2]", "error: invalid length 2, expected struct MacroStep with 3 elements at line 1 column 6"},
    {t<KeyId>(), R"("TimerToggle")", R"("TimerToggle")"},
    {t<KeyId>(), R"("Matrix")", "error: invalid type: unit variant, expected struct variant at line 1 column 8"},
    {t<KeyId>(), R"("JoystickDirection")",
     "error: invalid type: unit variant, expected newtype variant at line 1 column 19"},
    {t<KeyId>(), R"({"JoystickDirection": "Left"})", R"({"JoystickDirection":"Left"})"},
    {t<KeyId>(), R"({"Matrix": {"row": 2, "col": 1}})", R"({"Matrix":{"col":1,"row":2}})"},
    {t<KeyId>(), R"({"Matrix": [2]})",
     "error: invalid length 1, expected struct variant KeyId::Matrix with 2 elements at line 1 column 14"},
    {t<KeymapDocHashCommand>(), R"("Get")", R"("Get")"},
    {t<KeymapDocHashCommand>(), R"({"Set": {"hash": "abc"}})",
     "error: invalid type: string \"abc\", expected an array of length 32 at line 1 column 22"},
    {t<KeymapDocHashCommand>(), R"({"Set": {"hash": [1]}})",
     "error: invalid length 1, expected an array of length 32 at line 1 column 20"},
    // Timer.
    {t<TimerPrimaryCommand>(), R"("GetState")", R"("GetState")"},
    {t<TimerPrimaryCommand>(), R"({"GetState": null})", R"("GetState")"},
    {t<TimerPrimaryCommand>(), R"({"GetState": 1})",
     "error: invalid type: integer `1`, expected unit at line 1 column 14"},
    {t<TimerPrimaryCommand>(), R"("getState")",
     "error: unknown variant `getState`, expected one of `Start`, `Stop`, `Toggle`, `Reset`, `Configure`, "
     "`GetState`, `EnterConfigMode`, `ExitConfigMode`, `NextTimerMode`, `PrevTimerMode`, `NextTimerPhase`, "
     "`PrevTimerPhase`, `AdjustValue`, `Rehome` at line 1 column 10"},
    {t<TimerPrimaryCommand>(), R"("Configure")",
     "error: invalid type: unit variant, expected newtype variant at line 1 column 11"},
    {t<TimerPrimaryCommand>(), R"("AdjustValue")",
     "error: invalid type: unit variant, expected newtype variant at line 1 column 13"},
    {t<TimerPrimaryCommand>(), R"({"AdjustValue": -128})", R"({"AdjustValue":-128})"},
    {t<TimerPrimaryCommand>(), R"({"AdjustValue": 127})", R"({"AdjustValue":127})"},
    {t<TimerPrimaryCommand>(), R"({"AdjustValue": 128})",
     "error: invalid value: integer `128`, expected i8 at line 1 column 19"},
    {t<TimerPrimaryCommand>(), R"({"AdjustValue": -129})",
     "error: invalid value: integer `-129`, expected i8 at line 1 column 20"},
    {t<TimerPrimaryCommand>(), R"({"Configure": ["CountUp", 25, 5]})",
     "error: invalid length 3, expected struct TimerConfig with 4 elements at line 1 column 32"},
    {t<TimerPrimaryCommand>(), R"({"Configure": {"mode": "CountUp", "break_minutes": 5}})",
     "error: missing field `work_minutes` at line 1 column 53"},
    {t<TimerPrimaryCommand>(), R"({"Configure": [{"Pomodoro": "Break"}, 65535, 5, 10]})",
     R"({"Configure":{"break_minutes":5,"countdown_minutes":10,"mode":{"Pomodoro":"Break"},"work_minutes":65535}})"},
    {t<TimerPrimaryCommand>(), R"({"Configure": [{"Pomodoro": "Rest"}, 25, 5, 10]})",
     "error: unknown variant `Rest`, expected `Work` or `Break` at line 1 column 34"},
    {t<TimerPrimaryCommand>(), R"({"Configure": ["Pomodoro", 25, 5, 10]})",
     "error: invalid type: unit variant, expected newtype variant at line 1 column 25"},
    {t<TimerPrimaryCommand>(), R"({"Configure": ["CountUp", 65536, 5, 10]})",
     "error: invalid value: integer `65536`, expected u16 at line 1 column 31"},
    {t<motor::TimerCommand>(), R"("Tick")",
     "error: invalid type: unit variant, expected struct variant at line 1 column 6"},
    {t<motor::TimerCommand>(), R"({"Tick": []})",
     "error: invalid length 0, expected struct variant TimerCommand::Tick with 1 element at line 1 column 11"},
    {t<motor::TimerCommand>(), R"({"Tick": {"requested_ticks": -1}})", R"({"Tick":{"requested_ticks":-1}})"},
    {t<motor::TimerCommand>(), R"({"Tock": []})", "error: unknown variant `Tock`, expected `Tick` at line 1 column 7"},
    // Drums, positions, display, word-count drum, motor power.
    {t<motor::Drum>(), R"("Timer")", R"("Timer")"},
    {t<motor::Drum>(), R"("timer")",
     "error: unknown variant `timer`, expected `Tallyglass` or `Timer` at line 1 column 7"},
    {t<motor::Position>(), R"({"Known": 4294967295})", R"({"Known":4294967295})"},
    {t<motor::Position>(), R"({"Known": 4294967296})",
     "error: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
    {t<motor::Position>(), R"({"Known": -1})", "error: invalid value: integer `-1`, expected u32 at line 1 column 12"},
    {t<motor::Position>(), R"("Known")",
     "error: invalid type: unit variant, expected newtype variant at line 1 column 7"},
    {t<motor::Position>(), R"("Unknown")", R"("Unknown")"},
    {t<motor::PowerMode>(), R"({"Ping": {"stamp": 65535}})", R"({"Ping":{"stamp":65535}})"},
    {t<motor::PowerMode>(), R"({"Ping": {"stamp": 65536}})",
     "error: invalid value: integer `65536`, expected u16 at line 1 column 24"},
    {t<motor::PowerMode>(), R"("Ping")",
     "error: invalid type: unit variant, expected struct variant at line 1 column 6"},
    {t<motor::PowerMode>(), R"("Reset")", R"("Reset")"},
    {t<motor::TallyglassCommand>(), R"({"Jog": {"op": 3, "ticks": -1, "note": 1}})", R"({"Jog":{"op":3,"ticks":-1}})"},
    {t<motor::TallyglassCommand>(), R"({"Jog": {"op": -3, "ticks": 1}})",
     "error: invalid value: integer `-3`, expected u32 at line 1 column 17"},
    {t<motor::TallyglassCommand>(), R"({"Advance": [1]})",
     "error: invalid length 1, expected struct variant TallyglassCommand::Advance with 2 elements at line 1 column "
     "15"},
    {t<motor::TallyglassCommand>(), R"({"Jog": {}})", "error: missing field `op` at line 1 column 10"},
    {t<motor::DisplayCommand>(), R"({"SetValue": []})",
     "error: invalid length 0, expected struct variant DisplayCommand::SetValue with 1 element at line 1 column 15"},
    {t<motor::DisplayCommand>(), R"("Adopt")",
     "error: invalid type: unit variant, expected struct variant at line 1 column 7"},
    {t<motor::DisplayCommand>(), R"("Cancel")", R"("Cancel")"},
    // Bench.
    {t<motor::BenchCommand>(), R"({"Drive": {"motor": "Timer", "duty": -128, "decay": "Fast"}})",
     R"({"Drive":{"decay":"Fast","duty":-128,"motor":"Timer"}})"},
    {t<motor::BenchCommand>(), R"({"Drive": {"motor": "Timer", "duty": 128, "decay": "Fast"}})",
     "error: invalid value: integer `128`, expected i8 at line 1 column 40"},
    {t<motor::BenchCommand>(), R"({"Drive": ["Tallyglass", -40, "Slow"]})",
     R"({"Drive":{"decay":"Slow","duty":-40,"motor":"Tallyglass"}})"},
    {t<motor::BenchCommand>(), R"({"Stop": null})", R"("Stop")"},
    {t<motor::BenchCommand>(), R"("Stop")", R"("Stop")"},
    {t<motor::BenchCommand>(), R"("Drive")",
     "error: invalid type: unit variant, expected struct variant at line 1 column 7"},
    {t<motor::BenchCommand>(), R"({"Spin": null})",
     "error: unknown variant `Spin`, expected one of `Drive`, `Stop`, `SetTuning`, `SetHomingTuning`, `SetPwmFreq`, "
     "`DriveSpeed` at line 1 column 7"},
    {t<motor::BenchCommand>(), R"({"SetTuning": ["Timer", [1, 2, 3, 4, 5]]})",
     "error: invalid length 5, expected struct BenchTuning with 6 elements at line 1 column 39"},
    {t<motor::BenchCommand>(), R"({"SetTuning": ["Timer", 7]})",
     "error: invalid type: integer `7`, expected struct BenchTuning at line 1 column 25"},
    {t<motor::BenchCommand>(), R"({"DriveSpeed": ["Timer", 300, "Slow", "Stepped"]})",
     "error: unknown variant `Stepped`, expected `Continuous` or `Pulsed` at line 1 column 47"},
    // Power.
    {t<UsbPdRequest>(), R"({"command": {"SelectPdo": {"index": 2}}})",
     R"({"command":{"SelectPdo":{"current_ma":null,"index":2}}})"},
    {t<UsbPdRequest>(), R"({"command": {"SelectPdo": {"index": 2, "current_ma": null}}})",
     R"({"command":{"SelectPdo":{"current_ma":null,"index":2}}})"},
    {t<UsbPdRequest>(), R"({"command": {"SelectPdo": {"current_ma": 900}}})",
     "error: missing field `index` at line 1 column 45"},
    {t<UsbPdRequest>(), R"({"command": {"SelectPdo": {"index": 256}}})",
     "error: invalid value: integer `256`, expected u8 at line 1 column 39"},
    {t<UsbPdRequest>(), R"({"command": {"SelectPdo": [2]}})",
     "error: invalid length 1, expected struct variant UsbPdCommand::SelectPdo with 2 elements at line 1 column 29"},
    {t<UsbPdRequest>(), R"({"command": {"SelectPdo": [2, null]}})",
     R"({"command":{"SelectPdo":{"current_ma":null,"index":2}}})"},
    {t<UsbPdRequest>(), R"({"command": "SelectPdo"})",
     "error: invalid type: unit variant, expected struct variant at line 1 column 23"},
    {t<UsbPdRequest>(), R"({"command": {"SelectPdo": 3}})",
     "error: invalid type: integer `3`, expected struct variant UsbPdCommand::SelectPdo at line 1 column 27"},
    {t<UsbPdRequest>(), R"({"command": {"ListPdos": null}})", R"({"command":"ListPdos"})"},
    {t<ChargerRequest>(), R"({"command": {"SetCurrentLimit": 65535}})", R"({"command":{"SetCurrentLimit":65535}})"},
    {t<ChargerRequest>(), R"({"command": {"SetCurrentLimit": 65536}})",
     "error: invalid value: integer `65536`, expected u16 at line 1 column 37"},
    {t<ChargerRequest>(), R"({"command": {"SetCurrentLimit": -1}})",
     "error: invalid value: integer `-1`, expected u16 at line 1 column 34"},
    {t<ChargerRequest>(), R"({"command": "SetCurrentLimit"})",
     "error: invalid type: unit variant, expected newtype variant at line 1 column 29"},
    {t<ChargerRequest>(), R"({"command": "GetCurrent"})", R"({"command":"GetCurrent"})"},
    {t<NrfPowerRequest>(), R"({"profile": "LowPower"})", R"({"profile":"LowPower"})"},
    {t<PowerConfigRequest>(), R"({"set": null})", R"({"set":null})"},
    {t<PowerConfigRequest>(), R"({})", R"({"set":null})"},
    {t<PowerConfigRequest>(), R"({"set": [60, 300]})", R"({"set":{"dim_secs":60,"sleep_secs":300}})"},
    {t<PowerConfigRequest>(), R"({"set": {"dim_secs": 60}})", "error: missing field `sleep_secs` at line 1 column 24"},
    {t<PowerConfigRequest>(), R"({"set": {}})", "error: missing field `dim_secs` at line 1 column 10"},
    {t<PowerConfigRequest>(), R"({"set": [60]})",
     "error: invalid length 1, expected struct PowerConfigWire with 2 elements at line 1 column 12"},
    {t<PowerConfigRequest>(), R"({"set": nul})", "error: expected ident at line 1 column 12"},
    {t<PowerConfigRequest>(), R"({"set": true})",
     "error: invalid type: boolean `true`, expected struct PowerConfigWire at line 1 column 12"},
    // Bluetooth LE.
    {t<BleOobPairingRequest>(), R"({"Status": {"host": [[192, 17, 34, 51, 68, 85], "RandomStatic"]}})",
     R"({"Status":{"host":{"addr":[192,17,34,51,68,85],"kind":"RandomStatic"}}})"},
    {t<BleOobPairingRequest>(), R"({"Status": {"host": {"addr": [1, 2, 3, 4, 5], "kind": "Public"}}})",
     "error: invalid length 5, expected an array of length 6 at line 1 column 44"},
    {t<BleOobPairingRequest>(), R"({"Status": {"host": {"addr": [1, 2, 3, 4, 5, 6], "x": 1}}})",
     "error: missing field `kind` at line 1 column 56"},
    {t<BleOobPairingRequest>(), R"({"Status": {"host": {"addr": [1, 2, 3, 4, 5, 6, 7], "kind": "Public"}}})",
     "error: trailing characters at line 1 column 49"},
    {t<BleOobPairingRequest>(), R"({"Status": {"host": [[1, 2, 3, 4, 5, 6], "Public", 1]}})",
     "error: trailing characters at line 1 column 52"},
    {t<BleOobPairingRequest>(), R"({"Status": []})",
     "error: invalid length 0, expected struct variant BleOobPairingRequest::Status with 1 element at line 1 column "
     "13"},
    {t<BleOobPairingRequest>(), R"({"End": {"session": 4294967296, "outcome": "Committed"}})",
     "error: invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
    {t<BleOobPairingRequest>(), R"({"End": {"session": 7, "outcome": "Abandoned"}})",
     R"({"End":{"outcome":"Abandoned","session":7}})"},
    // Identity and host.
    {t<OsProfileSetRequest>(), R"({"transport_index": 0, "os": "Linux"})", R"({"os":"Linux","transport_index":0})"},
    {t<OsProfileSetRequest>(), R"({"transport_index": 0, "os": {"Linux": null}})",
     R"({"os":"Linux","transport_index":0})"},
    {t<OsProfileSetRequest>(), R"({"transport_index": 0, "os": "linux"})",
     "error: unknown variant `linux`, expected one of `Unset`, `Macos`, `Windows`, `Linux`, `Ios`, `Android` at line 1 "
     "column 36"},
    {t<HostKindSetRequest>(), R"({"kind": "Computer"})", R"({"kind":"Computer"})"},
    {t<TallyglassSetRequest>(), R"({"command": "ResetCount"})", R"({"command":"ResetCount"})"},
    {t<TallyglassSetRequest>(), R"({"command": "SetEnabled"})",
     "error: invalid type: unit variant, expected struct variant at line 1 column 24"},
    {t<TallyglassSetRequest>(), R"({"command": {"SetEnabled": []}})",
     "error: invalid length 0, expected struct variant TallyglassSetCommand::SetEnabled with 1 element at line 1 "
     "column 29"},
    {t<TallyglassSetRequest>(), R"({"command": {"SetEnabled": {"enabled": true, "why": "x"}}})",
     R"({"command":{"SetEnabled":{"enabled":true}}})"},
    {t<DfuRequest>(), R"({"Chunk": {"offset": 1, "data": "abc"}})", R"({"Chunk":{"data":[97,98,99],"offset":1}})"},
    {t<DfuRequest>(), R"({"Chunk": {"offset": 1, "data": [97]}})",
     "error: invalid type: sequence, expected a borrowed byte array at line 1 column 33"},
    {t<DfuRequest>(), R"({"Chunk": {"data": "abc"}})", "error: missing field `offset` at line 1 column 25"},
    {t<SerialNumberRequest>(), "{\"Set\": {\"serial\": \"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\"}}",
     "error: invalid length 12, expected a string no more than 10 bytes long at line 1 column 33"},
    // Bounded and borrowed strings.
    {t<SerialNumberString>(), R"("ABCDEFGHIJ")", R"("ABCDEFGHIJ")"},
    {t<SerialNumberString>(), R"("ABCDEFGHIJK")",
     "error: invalid length 11, expected a string no more than 10 bytes long at line 1 column 13"},
    {t<EchoRequest>(), R"({"message": "a\nb"})",
     "error: invalid type: string \"a\\nb\", expected a borrowed string at line 1 column 18"},
};

// Carries no state; the type, input and expected text of a case all come from its table row.
class ValueJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ValueJson, ReadsOrRefusesWithTheExactText) {
  // The message texts are part of what is tested, so a changed wording, variant list or column in
  // the reader has to be followed in the table. The input is printed because the test's name is a
  // mere number.
  EXPECT_EQ(read_back(*GetParam().type, GetParam().text), GetParam().expected) << GetParam().text;
}

// Rows have no names, so the index serves as one. Inserting a row in the middle renumbers the
// tests after it, which matters to filters that select a case by number.
INSTANTIATE_TEST_SUITE_P(Cases, ValueJson, ::testing::ValuesIn(kJsonCases),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace korrin::wire
