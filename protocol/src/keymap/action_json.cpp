// The JSON form of a keymap action: one object tagged by "kind", the kind's members beside it.
// The same descriptors read every path (a JSON value, buffered content, text); only the source
// decides member order, duplicates, positions and how odd numbers are described.

#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/action.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::protocol {

namespace {

using json::defaulted;

const json::RecordType& keycode_members() {
  static const json::RecordType type = json::variant_record<Action::Keycode>("Action", "Keycode")
                                           .field("key", &Action::Keycode::key)
                                           .field("modifiers", &Action::Keycode::modifiers, defaulted);
  return type;
}

const json::RecordType& macro_members() {
  static const json::RecordType type =
      json::variant_record<Action::Macro>("Action", "Macro").field("macro_id", &Action::Macro::macro_id);
  return type;
}

const json::RecordType& layer_mod_members() {
  static const json::RecordType type = json::variant_record<Action::LayerMod>("Action", "LayerMod")
                                           .field("layer", &Action::LayerMod::layer)
                                           .field("mode", &Action::LayerMod::mode);
  return type;
}

const json::RecordType& writer_action_members() {
  // The fallback is optional in both forms (null or missing: none) and left out when absent.
  static const json::RecordType type =
      json::variant_record<Action::WriterAction>("Action", "WriterAction")
          .field("id", &Action::WriterAction::id)
          .field("fallback", &Action::WriterAction::fallback,
                 {.presence = json::Presence::defaulted, .omit = json::Omit::when_absent});
  return type;
}

const json::RecordType& launcher_app_members() {
  static const json::RecordType type =
      json::variant_record<Action::LauncherApp>("Action", "LauncherApp").field("target", &Action::LauncherApp::target);
  return type;
}

const json::RecordType& launcher_url_members() {
  static const json::RecordType type =
      json::variant_record<Action::LauncherUrl>("Action", "LauncherUrl")
          .field("url", &Action::LauncherUrl::url)
          .field("confirmed_unsafe_scheme", &Action::LauncherUrl::confirmed_unsafe_scheme, defaulted);
  return type;
}

const json::RecordType& timer_action_members() {
  static const json::RecordType type =
      json::variant_record<Action::TimerAction>("Action", "TimerAction").field("id", &Action::TimerAction::id);
  return type;
}

const json::RecordType& tallyglass_action_members() {
  static const json::RecordType type = json::variant_record<Action::TallyglassAction>("Action", "TallyglassAction")
                                           .field("id", &Action::TallyglassAction::id);
  return type;
}

const json::RecordType& media_key_members() {
  static const json::RecordType type =
      json::variant_record<Action::MediaKey>("Action", "MediaKey").field("usage", &Action::MediaKey::usage);
  return type;
}

const json::Type& action_union() {
  static const auto type = json::internally_tagged<Action::Variant>("Action", "kind")
                               .variant<Action::Keycode>("keycode", keycode_members())
                               .variant<Action::Macro>("macro", macro_members())
                               .variant<Action::LayerMod>("layer-mod", layer_mod_members())
                               .variant<Action::WriterAction>("writer-action", writer_action_members())
                               .variant<Action::LauncherApp>("launcher-app", launcher_app_members())
                               .variant<Action::LauncherUrl>("launcher-url", launcher_url_members())
                               .variant<Action::TimerAction>("timer-action", timer_action_members())
                               .variant<Action::TallyglassAction>("tallyglass-action", tallyglass_action_members())
                               .variant<Action::MediaKey>("media-key", media_key_members())
                               .unit_variant<Action::Disabled>("disabled");
  return type;
}

template <class T>
std::expected<T, json::Error> read_members(const json::RecordType& type, const json::Content& members) {
  T out{};
  SCRIVANTA_TRY(json::read_from_content(type, members, &out));
  return out;
}

// A member of compact text is the first of its object when the object has just been opened.
void comma_unless_first(std::string& out) {
  if (!out.empty() && out.back() != '{') out.push_back(',');
}

void append_key(std::string& out, std::string_view key) {
  comma_unless_first(out);
  json::append_quoted(out, key);
  out.push_back(':');
}

}  // namespace

const json::Type& json_type(json::TypeTag<Action>) {
  static const json::NewtypeType<Action, Action::Variant> type(&Action::value, action_union());
  return type;
}

json::Value Action::to_value() const { return json::to_value(*this); }

void Action::write_json(std::string& out) const {
  json::TextWriter w(json::TextWriter::Style::compact);
  json::write(w, *this);
  out += w.text();
}

std::expected<Action, json::Error> Action::from_value(const json::Value& value) {
  return json::from_value<Action>(value);
}

std::expected<Action, json::Error> Action::from_content(const json::Content& content) {
  return json::from_content<Action>(content);
}

std::expected<Action::Keycode, json::Error> Action::keycode_from_content(const json::Content& members) {
  return read_members<Keycode>(keycode_members(), members);
}
std::expected<Action::Macro, json::Error> Action::macro_from_content(const json::Content& members) {
  return read_members<Macro>(macro_members(), members);
}
std::expected<Action::LayerMod, json::Error> Action::layer_mod_from_content(const json::Content& members) {
  return read_members<LayerMod>(layer_mod_members(), members);
}
std::expected<Action::WriterAction, json::Error> Action::writer_action_from_content(const json::Content& members) {
  return read_members<WriterAction>(writer_action_members(), members);
}
std::expected<Action::LauncherApp, json::Error> Action::launcher_app_from_content(const json::Content& members) {
  return read_members<LauncherApp>(launcher_app_members(), members);
}
std::expected<Action::LauncherUrl, json::Error> Action::launcher_url_from_content(const json::Content& members) {
  return read_members<LauncherUrl>(launcher_url_members(), members);
}
std::expected<Action::TimerAction, json::Error> Action::timer_action_from_content(const json::Content& members) {
  return read_members<TimerAction>(timer_action_members(), members);
}
std::expected<Action::TallyglassAction, json::Error> Action::tallyglass_action_from_content(
    const json::Content& members) {
  return read_members<TallyglassAction>(tallyglass_action_members(), members);
}
std::expected<Action::MediaKey, json::Error> Action::media_key_from_content(const json::Content& members) {
  return read_members<MediaKey>(media_key_members(), members);
}

void put_kind_tag(json::Object& object, std::string_view kind) { object.set("kind", json::Value(kind)); }

void put_layer_mode_field(json::Object& object, LayerMode mode) { object.set("mode", json::to_value(mode)); }

void put_fallback_field(json::Object& object, const std::optional<Keystroke>& fallback) {
  object.set("fallback", fallback ? fallback->to_value() : json::Value());
}

void write_modifiers_field(std::string& out, const std::vector<std::string>& modifiers) {
  append_key(out, "modifiers");
  out.push_back('[');
  for (std::size_t i = 0; i < modifiers.size(); ++i) {
    if (i) out.push_back(',');
    json::append_quoted(out, modifiers[i]);
  }
  out.push_back(']');
}

void write_u8_field5(std::string& out, std::string_view key, std::uint8_t value) {
  append_key(out, key);
  out += std::to_string(value);
}

void write_fallback_field(std::string& out, const std::optional<Keystroke>& fallback) {
  append_key(out, "fallback");
  if (!fallback) {
    out += "null";
    return;
  }
  json::TextWriter w(json::TextWriter::Style::compact);
  json::write(w, *fallback);
  out += w.text();
}

}  // namespace scrivanta::protocol
