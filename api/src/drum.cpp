/*
 * Describes how drum display commands, colors and the requests that carry them map to JSON. A
 * command is a tagged union: command_union lists its alternatives, and the json_type overload
 * wraps that union so that DrumDisplayCommand reads and writes as the union itself.
 * drum_display_variant_from_value uses the same union to resolve a tag alone, which keeps the
 * accepted names in one place.
 */
#include "scrivanta/api/drum.hpp"

#include "scrivanta/protocol/json/messages.hpp"

namespace scrivanta::api {

namespace {

// Describes only what stands beside the tag. Both names are passed, the union's and the variant's,
// whereas a plain record takes one.
const json::Type& adopt_members() {
  static const json::RecordType type = json::variant_record<DrumDisplayCommand::Adopt>("DrumDisplayCommand", "Adopt")
                                           .field("value", &DrumDisplayCommand::Adopt::value);
  return type;
}

const json::Type& set_value_members() {
  static const json::RecordType type =
      json::variant_record<DrumDisplayCommand::SetValue>("DrumDisplayCommand", "SetValue")
          .field("value", &DrumDisplayCommand::SetValue::value);
  return type;
}

const json::Type& command_union() {
  // The order here is also the numbering used by drum_display_variant_from_value, so it has to
  // match the enumerators of DrumDisplayVariant. Home carries no data and therefore has no member
  // record.
  static const auto type = json::internally_tagged<DrumDisplayCommand::Variant>("DrumDisplayCommand")
                               .variant<DrumDisplayCommand::Adopt>("adopt", adopt_members())
                               .variant<DrumDisplayCommand::SetValue>("set-value", set_value_members())
                               .unit_variant<DrumDisplayCommand::Home>("home");
  return type;
}

}  // namespace

const json::Type& json_type(json::TypeTag<DrumDisplayCommand>) {
  // The type reaches the inner variant through the member pointer, so the JSON has no extra
  // "value" level for the wrapper. command_union() returns a reference to a static, which lets
  // this static refer to it.
  static const json::NewtypeType<DrumDisplayCommand, DrumDisplayCommand::Variant> type(&DrumDisplayCommand::value,
                                                                                       command_union());
  return type;
}

std::expected<DrumDisplayCommand, json::Error> DrumDisplayCommand::from_value(const json::Value& v) {
  return json::from_value<DrumDisplayCommand>(v);
}

// Resolves just the tag, without looking at the command's other members. A tag that is not a
// string gives an invalid-type error, and an unlisted string gives an unknown-variant error.
std::expected<DrumDisplayVariant, json::Error> drum_display_variant_from_value(const json::Value& tag) {
  const auto* name = tag.as_string();
  if (name == nullptr) {
    // Names the kind of value found for the error text. Strings have been ruled out above, so
    // whatever is left after null, bool, number and array is reported as a map. Only the bool case
    // includes the actual value.
    std::string found = tag.is_null()     ? std::string(json::messages::found_unit)
                        : tag.is_bool()   ? json::messages::found_bool(*tag.as_bool())
                        : tag.is_number() ? std::string(json::messages::found_number)
                        : tag.is_array()  ? std::string(json::messages::found_seq)
                                          : std::string(json::messages::found_map);
    return std::unexpected(json::messages::invalid_type(found, "variant identifier"));
  }
  // The cast is unchecked and relies on command_union() returning the tagged union. json_type
  // would not do here, since it returns the wrapping NewtypeType.
  const auto& u = static_cast<const json::UnionTypeBase&>(command_union());
  // The union's index is cast straight to the enum: "set-value" is listed second, so it becomes
  // the second enumerator when the enum counts from zero.
  if (auto i = u.index_of(*name)) return static_cast<DrumDisplayVariant>(*i);
  return std::unexpected(u.unknown_variant(*name));
}

const json::Type& json_type(json::TypeTag<DrumHsv>) {
  static const json::RecordType type =
      json::record<DrumHsv>("DrumHsv").field("h", &DrumHsv::h).field("s", &DrumHsv::s).field("v", &DrumHsv::v);
  return type;
}

std::expected<DrumHsv, json::Error> DrumHsv::from_value(const json::Value& value) {
  return json::from_value<DrumHsv>(value);
}

json::Value DrumHsv::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<DrumDisplayRequest>) {
  static const json::RecordType type = json::record<DrumDisplayRequest>("DrumDisplayRequest")
                                           .field("device_id", &DrumDisplayRequest::device_id)
                                           .field("command", &DrumDisplayRequest::command);
  return type;
}

// The color is nested under "color" next to "state", so its h, s and v do not mix with the
// request's own keys.
const json::Type& json_type(json::TypeTag<DrumColorsSetRequest>) {
  static const json::RecordType type = json::record<DrumColorsSetRequest>("DrumColorsSetRequest")
                                           .field("device_id", &DrumColorsSetRequest::device_id)
                                           .field("state", &DrumColorsSetRequest::state)
                                           .field("color", &DrumColorsSetRequest::color);
  return type;
}

void put_hsv_field(json::Value& object, std::string_view key, const DrumHsv& color) {
  object.set(key, json::to_value(color));
}

}  // namespace scrivanta::api
