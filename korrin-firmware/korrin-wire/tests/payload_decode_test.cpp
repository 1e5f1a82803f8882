// How the payload decoder refuses malformed values, and the endpoint, label and notification
// tables.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/korrin_wire/notification.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/korrin_wire/remote_error_code.hpp"
#include "wire_test_util.hpp"

namespace korrin::wire {
namespace {

using testing::hex;

std::vector<std::uint8_t> with_crc(std::string_view body) {
  auto bytes = hex(body);
  bytes.push_back(crc8(bytes));
  return bytes;
}

struct DecodeCase {
  std::string name;
  std::vector<std::uint8_t> payload;
  std::function<std::expected<void, WireError>(std::span<const std::uint8_t>)> decode;
  std::optional<WireError> error;  // none: decodes
};

template <class T>
DecodeCase decode_case(std::string name, std::vector<std::uint8_t> payload, std::optional<WireError> error) {
  return {std::move(name), std::move(payload),
          [](std::span<const std::uint8_t> p) -> std::expected<void, WireError> {
            auto v = decode<T>(p);
            if (!v) return std::unexpected(v.error());
            return {};
          },
          error};
}

TEST(PayloadDecode, RefusesOutOfDomainValues) {
  using E = WireError;
  std::vector<std::uint8_t> seventeen = hex("01 11 00 11");
  for (int i = 0; i < 17; ++i) {
    for (auto b : hex("02 01 00")) seventeen.push_back(b);  // JoystickClick, Keycode...
  }
  std::string eight_pdos = "00 08";
  for (int i = 0; i < 8; ++i) eight_pdos += " 00 01 01";
  std::string serial11 = "02 0B 41 41 41 41 41 41 41 41 41 41 41";
  std::string serial10 = "02 0A 41 41 41 41 41 41 41 41 41 41";
  std::vector<DecodeCase> cases{
      decode_case<DfuResponse>("bool byte 0x02", with_crc("02"), E::DeserializeBadBool),
      decode_case<LinkSlotResponse>("option tag 0x02", with_crc("02 01"), E::DeserializeBadOption),
      decode_case<OsProfileGetResponse>("OsKind index 6", with_crc("06"), E::DeserializeCustom),
      decode_case<OsProfileGetResponse>("OsKind index 5", with_crc("05"), std::nullopt),
      decode_case<KeymapGetRequest>("joystick direction 4", with_crc("00 01 04"), E::DeserializeCustom),
      decode_case<KeymapGetResponse>("macro ends after three steps", with_crc("03 02 01 01 01 01 01 01 01 01 01"),
                                     E::DeserializeUnexpectedEnd),
      decode_case<SerialNumberResponse>("serial of 11 bytes", with_crc(serial11), E::DeserializeCustom),
      decode_case<SerialNumberResponse>("serial of 10 bytes", with_crc(serial10), std::nullopt),
      decode_case<SerialNumberResponse>("serial not UTF-8", with_crc("02 02 C3 28"), E::DeserializeBadUtf8),
      decode_case<SerialNumberResponse>("serial longer and not UTF-8 is UTF-8 first",
                                        with_crc("02 0B FF 41 41 41 41 41 41 41 41 41 41"), E::DeserializeBadUtf8),
      decode_case<SerialNumberResponse>("serial cut", with_crc("02 05 41"), E::DeserializeUnexpectedEnd),
      decode_case<SerialNumberResponse>("variant index 4", with_crc("04"), E::DeserializeCustom),
      decode_case<EchoResponse>("echo text not UTF-8", with_crc("01 FF"), E::DeserializeBadUtf8),
      decode_case<EchoResponse>("echo length past the end", with_crc("FF FF FF FF FF FF FF FF FF 01"),
                                E::DeserializeUnexpectedEnd),
      decode_case<CapabilityNamesResponse>(
          "names past capacity",
          [] {
            std::string s = "01 C9 01";
            for (int i = 0; i < 201; ++i) s += " 61";
            return with_crc(s);
          }(),
          E::DeserializeCustom),
      decode_case<KeymapGetAllResponse>(
          "17 entries",
          [&] {
            auto p = seventeen;
            p.push_back(crc8(p));
            return p;
          }(),
          E::DeserializeCustom),
      decode_case<KeymapGetAllResponse>("0 entries", with_crc("01 00 00 00"), std::nullopt),
      decode_case<UsbPdResponse>("8 PDOs", with_crc(eight_pdos), E::DeserializeCustom),
      decode_case<VersionResponse>("u32 varint too long", with_crc("FF FF FF FF 1F 00 00"), E::DeserializeBadVarint),
      decode_case<VersionResponse>("no CRC byte", hex("01 02 03"), E::DeserializeUnexpectedEnd),
      decode_case<VersionResponse>("wrong CRC", hex("01 02 03 49"), E::DeserializeBadCrc),
      decode_case<VersionResponse>("one trailing value byte", hex("01 02 03 04 48"), E::DeserializeBadCrc),
      decode_case<VersionResponse>("bytes after the CRC", hex("01 02 03 48 99"), std::nullopt),
      decode_case<VersionRequest>("unit payload 00 00", hex("00 00"), std::nullopt),
      decode_case<VersionRequest>("empty payload", {}, E::DeserializeUnexpectedEnd),
      decode_case<ChargerResponse>("i16 zigzag too wide", with_crc("01 FF FF 04"), E::DeserializeBadVarint),
      decode_case<motor::TimerRequest>("TimerCommand index 1", with_crc("01 02 01 05"), E::DeserializeCustom),
      decode_case<TimerPrimaryResponse>("pomodoro phase 2", with_crc("00 02 01 00 00 00 00 00"), E::DeserializeCustom),
  };
  for (const DecodeCase& c : cases) {
    auto got = c.decode(c.payload);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(name(got.error()), name(*c.error)) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name << ": " << name(got.error());
    }
  }
}

TEST(PayloadEncode, BufferFullAndSignedValues) {
  std::uint8_t small[3];
  auto full = encode(VersionResponse{1, 2, 3}, small);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), WireError::SerializeBufferFull);
  std::uint8_t exact[4];
  EXPECT_TRUE(encode(VersionResponse{1, 2, 3}, exact));

  struct Case {
    std::int16_t value;
    std::string bytes;
  };
  for (const Case& c :
       std::vector<Case>{{-1, "01"}, {1, "02"}, {-2, "03"}, {0, "00"}, {32767, "FE FF 03"}, {-32768, "FF FF 03"}}) {
    std::uint8_t buf[8];
    auto e = encode(ChargerResponse{ChargerResponse::Current{c.value}}, buf);
    ASSERT_TRUE(e);
    EXPECT_EQ(testing::to_hex(e->subspan(1, e->size() - 2)), c.bytes) << c.value;
    auto back = decode<ChargerResponse>(*e);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<ChargerResponse::Current>(back->v).value, c.value);
  }
  // A plain enum holding a number outside its variants has no encoding.
  std::uint8_t buf[8];
  auto bad = encode(OsProfileGetResponse{static_cast<OsKind>(9)}, buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), WireError::SerializeCustom);
}

TEST(Endpoints, PrimaryIdsMapBothWays) {
  EXPECT_EQ(wire_id(PrimaryEndpoint::TallyglassGet), 182);
  EXPECT_EQ(primary_endpoint_from_u16(182).value(), PrimaryEndpoint::TallyglassGet);
  EXPECT_EQ(primary_endpoint_from_u16(5).error().id, 5);
  EXPECT_EQ(primary_endpoint_from_u16(0xfff4).error().id, 0xfff4);
  std::size_t mapped = 0;
  for (std::uint32_t id = 0; id <= 0xffff; ++id) {
    auto e = primary_endpoint_from_u16(static_cast<std::uint16_t>(id));
    if (!e) continue;
    ++mapped;
    EXPECT_EQ(wire_id(*e), id);
    EXPECT_EQ(primary_endpoint_from_name(name(*e)), *e);
  }
  EXPECT_EQ(mapped, kPrimaryEndpointCount);
  for (std::size_t i = 0; i < kPrimaryEndpointCount; ++i) {
    auto e = static_cast<PrimaryEndpoint>(i);
    EXPECT_EQ(primary_endpoint_from_u16(wire_id(e)).value(), e);
  }
}

TEST(Endpoints, MotorIdsNamesAndMessages) {
  EXPECT_EQ(wire_id(MotorEndpoint::MotionOutcome), 15);
  EXPECT_EQ(motor_endpoint_from_u16(13).value(), MotorEndpoint::DrumMotion);
  EXPECT_FALSE(motor_endpoint_from_u16(16));
  EXPECT_EQ(name(MotorEndpoint::MagneticEncoder), "MagneticEncoder");
  EXPECT_EQ(unknown_primary_endpoint_message(5), "unknown primary endpoint id 5");
  EXPECT_EQ(unknown_motor_endpoint_message(16), "unknown motor endpoint id 16");
  EXPECT_EQ(to_string(Processor::Primary), "primary");
  EXPECT_EQ(to_string(Processor::Motor), "motor");
}

TEST(Endpoints, FrameLabels) {
  EXPECT_EQ(frame_label(0x0100), "endpoint:0x0100");
  EXPECT_EQ(frame_label(5), "endpoint:0x0005");
  EXPECT_EQ(frame_label(0xfffb), "DEVICE_STATE");
  EXPECT_EQ(frame_label(0xffff), "SLOT_ASSIGNMENT");
  EXPECT_EQ(frame_label(0xfff4), "DEVICE_NAME");
  EXPECT_EQ(frame_label(0x22), "KeymapGetAll");
  for (std::size_t i = 0; i < kNotificationIds.size(); ++i) {
    EXPECT_EQ(kNotificationIds[i].id, kFirstNotificationId + i);
  }
}

TEST(RemoteErrorCodeDecode, Table) {
  struct Case {
    std::vector<std::uint8_t> payload;
    RemoteErrorCode code;
  };
  using K = RemoteErrorCode::Kind;
  std::vector<Case> cases{
      {with_crc("04"), {K::Busy, 0}},
      {with_crc("01"), {K::UnknownEndpoint, 0}},
      {with_crc("02"), {K::MalformedRequest, 0}},
      {with_crc("03"), {K::Refused, 0}},
      {with_crc("05"), {K::Other, 5}},
      {hex("00"), {K::Other, 0}},
      {{}, {K::Other, 0}},
      {hex("04 00"), {K::Other, 0}},  // wrong CRC
      {with_crc("FF FF 03"), {K::Other, 0xFFFF}},
      {with_crc("FF FF 04"), {K::Other, 0}},  // third varint byte above 0x03
      {with_crc("80"), {K::Other, 0}},        // varint runs into the CRC byte
      {with_crc("04 99 98"), {K::Busy, 0}},   // bytes after the varint are ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoteErrorCode::decode(c.payload), c.code) << testing::to_hex(c.payload);
  }
  EXPECT_EQ(RemoteErrorCode::from_code(7).debug(), "Other(7)");
  EXPECT_EQ(RemoteErrorCode::from_code(4).debug(), "Busy");
}

TEST(NotificationDecode, LayoutsByEndpoint) {
  auto key = Notification::decode(kNotifyKeyMatrix, with_crc("02 05 01"));
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<KeyMatrixNotification>(key->v), (KeyMatrixNotification{2, 5, true}));
  EXPECT_FALSE(Notification::decode(kNotifyKeyMatrix, with_crc("02 05 02")));

  auto tilt = Notification::decode(kNotifyAuxButton, with_crc("04 02"));
  ASSERT_TRUE(tilt);
  EXPECT_EQ(std::get<AuxButtonNotification>(tilt->v).event,
            (AuxEvent{AuxEvent::JoystickTilt{JoystickDirection::Left}}));
  EXPECT_FALSE(Notification::decode(kNotifyAuxButton, with_crc("08")));
  EXPECT_FALSE(Notification::decode(kNotifyAuxButton, with_crc("04 04")));
  EXPECT_FALSE(Notification::decode(kNotifyAuxButton, with_crc("07 03")));
  EXPECT_FALSE(Notification::decode(kNotifyAuxButton, hex("04 02 00")));  // bad CRC
  EXPECT_FALSE(Notification::decode(kNotifyKeycode, with_crc("04 02")));

  auto action = Notification::decode(kNotifyAuxAction, with_crc("00 03"));
  ASSERT_TRUE(action);
  EXPECT_EQ(std::get<AuxActionNotification>(action->v).layer, 3);
  auto vendor = Notification::decode(kNotifyVendorSignal, with_crc("AC 02 01 02 77"));
  EXPECT_FALSE(vendor);  // the extra byte is read as the CRC and does not match
  vendor = Notification::decode(kNotifyVendorSignal, [] {
    auto p = with_crc("AC 02 01 02");
    p.push_back(0x77);  // after the CRC: ignored
    return p;
  }());
  ASSERT_TRUE(vendor);
  EXPECT_EQ(std::get<VendorSignalNotification>(vendor->v).id, 300);

  auto state = Notification::decode(kNotifyDeviceState, with_crc("01 01 00 01 01 03 04 00 05 01 01 06 00 07 08 09"));
  ASSERT_TRUE(state);
  EXPECT_EQ(std::get<DeviceStateNotification>(state->v).timer_mode, (TimerMode{TimerMode::CountUp{}}));
  EXPECT_FALSE(Notification::decode(kNotifyDeviceState, with_crc("01 01 00 01 01 03 04 00 05 01 03 06 00 07 08 09")));
}

}  // namespace
}  // namespace korrin::wire
