#include "scrivanta/protocol/keymap/keycap_profile.hpp"

#include "key_enum_type.hpp"

namespace scrivanta::protocol {

std::string_view keycap_profile_name(KeycapProfile p) {
  switch (p) {
    case KeycapProfile::Mac: return "mac";
    case KeycapProfile::Pc: return "pc";
    case KeycapProfile::Custom: return "custom";
  }
  return {};
}

std::optional<KeycapProfile> keycap_profile_from_name(std::string_view name) {
  if (name == "mac") return KeycapProfile::Mac;
  if (name == "pc") return KeycapProfile::Pc;
  if (name == "custom" || name == "blank") return KeycapProfile::Custom;
  return std::nullopt;
}

std::string_view keycap_profile_diagnostic(KeycapProfile p) {
  switch (p) {
    case KeycapProfile::Mac: return "Mac";
    case KeycapProfile::Pc: return "Pc";
    case KeycapProfile::Custom: return "Custom";
  }
  return {};
}

const json::Type& json_type(json::TypeTag<KeycapProfile>) {
  // "blank" is the older name of custom: read, listed, never written.
  static const detail::NamedEnumType<KeycapProfile> type({"mac", "pc", "blank", "custom"}, &keycap_profile_from_name,
                                                         &keycap_profile_name);
  return type;
}

}  // namespace scrivanta::protocol
