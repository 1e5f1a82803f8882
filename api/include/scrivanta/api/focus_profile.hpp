#pragma once
// A focus profile as the API exchanges it, in both directions: read from the "profile" member of
// focus.update and the "effects" member of focus.create, written by every focus answer and event.
// Absent effects are left out when written, never null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

struct TimerEffectWire {
  std::uint32_t duration_secs = 0;
  // null gives no timer effect.
  static std::expected<std::optional<TimerEffectWire>, json::Error> from_value(const json::Value& v);
  bool operator==(const TimerEffectWire&) const = default;
};
const json::Type& json_type(json::TypeTag<TimerEffectWire>);

struct TallyglassEffectWire {
  bool reset = false;
  std::uint32_t target = 0;  // 0 when absent
  static std::expected<std::optional<TallyglassEffectWire>, json::Error> from_value(const json::Value& v);
  bool operator==(const TallyglassEffectWire&) const = default;
};
const json::Type& json_type(json::TypeTag<TallyglassEffectWire>);

struct AppLaunchEffectWire {
  std::string target;
  static std::expected<std::vector<AppLaunchEffectWire>, json::Error> list_from_value(const json::Value& v);
  bool operator==(const AppLaunchEffectWire&) const = default;
};
const json::Type& json_type(json::TypeTag<AppLaunchEffectWire>);

struct ProfileEffectsWire {
  protocol::DndEffect dnd = protocol::DndEffect::toggle;
  std::optional<TimerEffectWire> timer;
  std::optional<TallyglassEffectWire> tallyglass;
  std::vector<AppLaunchEffectWire> app_launches;
  static std::expected<ProfileEffectsWire, json::Error> from_value(const json::Value& v);
  bool operator==(const ProfileEffectsWire&) const = default;
};
const json::Type& json_type(json::TypeTag<ProfileEffectsWire>);

struct FocusProfileWire {
  std::string id;
  std::string name;
  std::uint32_t schema_version = 0;
  ProfileEffectsWire effects;
  static std::expected<FocusProfileWire, json::Error> from_value(const json::Value& v);
  json::Value to_value() const;
  bool operator==(const FocusProfileWire&) const = default;
};
const json::Type& json_type(json::TypeTag<FocusProfileWire>);

}  // namespace scrivanta::api
