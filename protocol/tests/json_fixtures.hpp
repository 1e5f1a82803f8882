/*
 * Declares the sample types that the JSON tests read, together with the description the framework
 * reads them by. Each described type has a json_type overload taking a TypeTag of it;
 * argument-dependent lookup finds the overload because the tag's template argument brings in this
 * namespace. The overloads return references to function-local statics, which are built on first
 * use and stay valid for the rest of the program. Variants of the tagged unions get their member
 * records from separate functions or statics instead, since they are read only as part of their
 * union.
 */
#pragma once
// Small records, enumerations and unions declared with the JSON framework, shaped like the
// API's own: a power configuration, a theme, a keymap-action-like internally tagged union, a
// drum display command, an adjacently tagged application selector, an untagged request id
// and a request envelope.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scrivanta/protocol/json/type.hpp"

namespace fixtures {

namespace json = scrivanta::protocol::json;

struct PowerConfig {
  // Both members are required when reading; the zeros are only the state before a read.
  std::uint32_t dim_secs = 0;
  std::uint32_t sleep_secs = 0;
  friend bool operator==(const PowerConfig&, const PowerConfig&) = default;
};
// The order of the fields is also the order of the array form: [5,10] sets dim_secs to 5 and
// sleep_secs to 10.
inline const json::Type& json_type(json::TypeTag<PowerConfig>) {
  static const json::RecordType type = json::record<PowerConfig>("PowerConfig")
                                           .field("dim_secs", &PowerConfig::dim_secs)
                                           .field("sleep_secs", &PowerConfig::sleep_secs);
  return type;
}

enum class Theme : std::uint8_t { system, light, dark };
inline const json::Type& json_type(json::TypeTag<Theme>) {
  // Names are matched to enumerators by position, so this list must keep the order of the
  // enumeration, which starts at 0 without gaps.
  static const auto type = json::unit_enum<Theme>({"system", "light", "dark"});
  return type;
}

enum class LayerMode : std::uint8_t { momentary, toggle, one_shot, tap_hold };
inline const json::Type& json_type(json::TypeTag<LayerMode>) {
  // The texts use hyphens where the enumerators have underscores. A new enumerator needs its name
  // at the same place in this list.
  static const auto type = json::unit_enum<LayerMode>({"momentary", "toggle", "one-shot", "tap-hold"});
  return type;
}

// A patch record that refuses keys it does not know.
struct TypingPatch {
  std::optional<std::uint32_t> duration_secs;
  std::optional<bool> chime;
};
// An unknown key is an error here, whereas PowerConfig passes over it. The error names the fields
// in the order given here.
inline const json::Type& json_type(json::TypeTag<TypingPatch>) {
  static const json::RecordType type = json::record<TypingPatch>("TypingPatch")
                                           .field("duration_secs", &TypingPatch::duration_secs)
                                           .field("chime", &TypingPatch::chime)
                                           .refuse_unknown_keys();
  return type;
}

// Internally tagged, tag "kind".
struct Keycode {
  std::string key;
  std::vector<std::string> modifiers;
  friend bool operator==(const Keycode&, const Keycode&) = default;
};
struct LayerMod {
  std::uint8_t layer = 0;
  LayerMode mode = LayerMode::momentary;
  friend bool operator==(const LayerMod&, const LayerMod&) = default;
};
// Has no members, so any two compare equal. The comparison is still needed, because a variant can
// be compared only if each of its alternatives can.
struct Disabled {
  friend bool operator==(const Disabled&, const Disabled&) = default;
};
using Action = std::variant<Keycode, LayerMod, Disabled>;

// `modifiers` may be left out and is then empty; `key` must be present. The tag "kind" is no field
// here, as the union takes it.
inline const json::Type& keycode_members() {
  static const json::RecordType type = json::variant_record<Keycode>("Action", "Keycode")
                                           .field("key", &Keycode::key)
                                           .field("modifiers", &Keycode::modifiers, json::defaulted);
  return type;
}
// Both fields are required, so the default mode in the struct does not stand in for a missing one.
inline const json::Type& layer_mod_members() {
  static const json::RecordType type = json::variant_record<LayerMod>("Action", "LayerMod")
                                           .field("layer", &LayerMod::layer)
                                           .field("mode", &LayerMod::mode);
  return type;
}
// The value of "kind" picks the alternative, and the other members are read by its record.
// "disabled" has no record because nothing but the tag belongs to it.
inline const json::Type& json_type(json::TypeTag<Action>) {
  static const auto type = json::internally_tagged<Action>("Action", "kind")
                               .variant<Keycode>("keycode", keycode_members())
                               .variant<LayerMod>("layer-mod", layer_mod_members())
                               .unit_variant<Disabled>("disabled");
  return type;
}

struct Adopt {
  std::uint32_t value = 0;
};
// Same shape as Adopt, but a type of its own, so that the variant's alternative alone tells the
// two commands apart.
struct SetValue {
  std::uint32_t value = 0;
};
struct Home {};
using DrumDisplayCommand = std::variant<Adopt, SetValue, Home>;
// Unlike Action, this union is declared without naming a tag key. The two member records are
// statics placed before the union that refers to them, so they are built first.
inline const json::Type& json_type(json::TypeTag<DrumDisplayCommand>) {
  static const json::RecordType adopt =
      json::variant_record<Adopt>("DrumDisplayCommand", "Adopt").field("value", &Adopt::value);
  static const json::RecordType set_value =
      json::variant_record<SetValue>("DrumDisplayCommand", "SetValue").field("value", &SetValue::value);
  static const auto type = json::internally_tagged<DrumDisplayCommand>("DrumDisplayCommand")
                               .variant<Adopt>("adopt", adopt)
                               .variant<SetValue>("set-value", set_value)
                               .unit_variant<Home>("home");
  return type;
}

// Adjacently tagged: {"kind": ..., "value": ...}.
struct ExactApp {
  std::string id;
  friend bool operator==(const ExactApp&, const ExactApp&) = default;
};
struct GroupApps {
  std::string name;
  friend bool operator==(const GroupApps&, const GroupApps&) = default;
};
using AppSelector = std::variant<ExactApp, GroupApps>;
// Each struct wraps one text and is read as that text, without an object around it:
// {"kind":"exact","value":"a"} gives an ExactApp whose id is "a". The two members may come in
// either order.
inline const json::Type& json_type(json::TypeTag<AppSelector>) {
  static const json::NewtypeType<ExactApp, std::string> exact(&ExactApp::id);
  static const json::NewtypeType<GroupApps, std::string> group(&GroupApps::name);
  static const auto type = json::adjacently_tagged<AppSelector>("AppSelector", "kind", "value")
                               .variant<ExactApp>("exact", exact)
                               .variant<GroupApps>("group", group);
  return type;
}

// Untagged: a signed 64-bit number, a text, or null.
// A union of standard types only is given a type of its own, so that lookup finds its form.
struct RequestId : std::variant<std::int64_t, std::string, std::monostate> {
  using variant::variant;
};
// No tag tells the forms apart, so the value itself has to fit one of them. 1.5 and {} fit none
// and give one common error that does not say why each form failed.
inline const json::Type& json_type(json::TypeTag<RequestId>) {
  static const auto type = json::untagged<RequestId>("RequestId")
                               .variant<std::int64_t>("number")
                               .variant<std::string>("text")
                               .variant<std::monostate>("null");
  return type;
}

struct Request {
  std::string jsonrpc;
  // A null is taken by the optional and leaves it empty, so the null form of RequestId is not
  // reached through this member.
  std::optional<RequestId> id;
  std::string method;
  json::Value params;
  std::optional<std::string> trace;
};
// The array form follows this order. The last two fields are defaulted, so three elements are
// enough, while ["2.0",1] stops before `method` and is refused.
inline const json::Type& json_type(json::TypeTag<Request>) {
  static const json::RecordType type =
      json::record<Request>("JsonRpcRequest")
          .field("jsonrpc", &Request::jsonrpc)
          .field("id", &Request::id)
          .field("method", &Request::method)
          .field("params", &Request::params, json::defaulted)
          .field("trace", &Request::trace, {.presence = json::Presence::defaulted, .omit = json::Omit::when_absent});
  return type;
}

// A record whose declared order differs from byte order.
struct AppEntry {
  std::string name;
  std::string bundle_id;
  std::optional<std::string> icon;
  std::vector<std::string> tags;
  bool pinned = false;
  double score = 0.0;
  std::map<std::string, std::uint16_t> ports;
};
// The second options decide what is left out when writing: an absent icon, an empty tag list, a
// false `pinned`. The score and the ports have no such rule. For the fields that are both omitted
// and defaulted, leaving them out does not make the text unreadable.
inline const json::Type& json_type(json::TypeTag<AppEntry>) {
  static const json::RecordType type =
      json::record<AppEntry>("AppEntry")
          .field("name", &AppEntry::name)
          .field("bundle_id", &AppEntry::bundle_id)
          .field("icon", &AppEntry::icon, {.omit = json::Omit::when_absent})
          .field("tags", &AppEntry::tags, {.presence = json::Presence::defaulted, .omit = json::Omit::when_empty})
          .field("pinned", &AppEntry::pinned, {.presence = json::Presence::defaulted, .omit = json::Omit::when_false})
          .field("score", &AppEntry::score, json::defaulted)
          .field("ports", &AppEntry::ports, json::defaulted);
  return type;
}

// A record with a member held as any JSON value.
struct Holder {
  json::Value v;
  std::optional<PowerConfig> power;
};
// Both members may be missing, so a text holding only unknown keys still reads as a Holder. The
// tests for skipped members rely on this.
inline const json::Type& json_type(json::TypeTag<Holder>) {
  static const json::RecordType type =
      json::record<Holder>("Holder").field("v", &Holder::v, json::defaulted).field("power", &Holder::power);
  return type;
}

using PortMap = std::map<std::string, std::uint8_t>;
using OptionalByte = std::optional<std::uint8_t>;
using Strings = std::vector<std::string>;

}  // namespace fixtures
