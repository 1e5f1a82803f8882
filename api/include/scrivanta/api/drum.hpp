#pragma once
// The keyboard drum: what its motor display is told to do, and one colour of its lighting.
//
//   auto cmd = json::from_value<DrumDisplayCommand>(params["command"]);
//   // {"kind": "set-value", "value": 12} or ["set-value", 12] -> SetValue{12}
//   json::to_value(DrumHsv{200, 255, 128})   // {"h":200,"s":255,"v":128}

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

struct DrumAdopt {
  std::uint32_t value = 0;
  bool operator==(const DrumAdopt&) const = default;
};
struct DrumSetValue {
  std::uint32_t value = 0;
  bool operator==(const DrumSetValue&) const = default;
};
struct DrumHome {
  bool operator==(const DrumHome&) const = default;
};

struct DrumDisplayCommand {
  using Adopt = DrumAdopt;
  using SetValue = DrumSetValue;
  using Home = DrumHome;
  // Only read: the service hands the command to the keyboard and never writes one back.
  using Variant = std::variant<Adopt, SetValue, Home>;
  Variant value = Home{};

  static std::expected<DrumDisplayCommand, json::Error> from_value(const json::Value& v);
  bool operator==(const DrumDisplayCommand&) const = default;
};
const json::Type& json_type(json::TypeTag<DrumDisplayCommand>);

// Reads the tag alone: "adopt", "set-value" or "home".
enum class DrumDisplayVariant : std::uint8_t { adopt, set_value, home };
std::expected<DrumDisplayVariant, json::Error> drum_display_variant_from_value(const json::Value& tag);

struct DrumHsv {
  std::uint16_t h = 0;
  std::uint8_t s = 0;
  std::uint8_t v = 0;

  static std::expected<DrumHsv, json::Error> from_value(const json::Value& value);
  json::Value to_value() const;
  bool operator==(const DrumHsv&) const = default;
};
const json::Type& json_type(json::TypeTag<DrumHsv>);

// device.drumMotor.display
struct DrumDisplayRequest {
  std::string device_id;
  DrumDisplayCommand command;
};
const json::Type& json_type(json::TypeTag<DrumDisplayRequest>);

// device.drumColors.set
struct DrumColorsSetRequest {
  std::string device_id;
  protocol::DrumColorSlot state = protocol::DrumColorSlot::pomodoro_work;
  DrumHsv color;
};
const json::Type& json_type(json::TypeTag<DrumColorsSetRequest>);

// Adds "<key>": colour to an object under construction (replacing an earlier value).
void put_hsv_field(json::Value& object, std::string_view key, const DrumHsv& color);

}  // namespace scrivanta::api
