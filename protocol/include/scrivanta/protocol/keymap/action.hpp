#pragma once

// What one step of a key's behaviour does: a tagged union of ten kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/content.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/keymap/keystroke.hpp"

namespace scrivanta::protocol {

// The kinds in declared order; the order of the names in an unknown-kind message.
enum class ActionKind : std::uint8_t {
  Keycode,
  Macro,
  LayerMod,
  WriterAction,
  LauncherApp,
  LauncherUrl,
  TimerAction,
  TallyglassAction,
  MediaKey,
  Disabled,
};

inline constexpr std::size_t kActionKindCount = 10;

// "keycode", "macro", "layer-mod", "writer-action", "launcher-app", "launcher-url", "timer-action",
// "tallyglass-action", "media-key", "disabled".
std::string_view action_kind_text(ActionKind kind);
// Exact, case-sensitive; no kind by its number.
std::optional<ActionKind> action_kind_from_text(std::string_view text);

struct Action {
  struct Keycode {
    std::string key;                     // stored as written; resolved where it is sent
    std::vector<std::string> modifiers;  // texts, not Modifier values
    bool operator==(const Keycode&) const = default;
  };
  struct Macro {
    std::string macro_id;
    bool operator==(const Macro&) const = default;
  };
  struct LayerMod {
    std::uint8_t layer = 0;
    ::scrivanta::protocol::LayerMode mode{};
    bool operator==(const LayerMod&) const = default;
  };
  struct WriterAction {
    std::string id;
    std::optional<Keystroke> fallback;
    bool operator==(const WriterAction&) const = default;
  };
  struct LauncherApp {
    std::string target;
    bool operator==(const LauncherApp&) const = default;
  };
  struct LauncherUrl {
    std::string url;
    bool confirmed_unsafe_scheme = false;  // the binding's own opt-in for a scheme outside the allowlist
    bool operator==(const LauncherUrl&) const = default;
  };
  struct TimerAction {
    ::scrivanta::protocol::TimerAction id{};
    bool operator==(const TimerAction&) const = default;
  };
  struct TallyglassAction {
    ::scrivanta::protocol::TallyglassAction id{};
    bool operator==(const TallyglassAction&) const = default;
  };
  struct MediaKey {
    ::scrivanta::protocol::MediaKey usage{};
    bool operator==(const MediaKey&) const = default;
  };
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };

  // The alternatives stand in ActionKind order.
  using Variant = std::variant<Keycode, Macro, LayerMod, WriterAction, LauncherApp, LauncherUrl, TimerAction,
                               TallyglassAction, MediaKey, Disabled>;

  Variant value = Disabled{};

  Action() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, Action>)Action(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: an action is any of its kinds

  ActionKind kind() const { return static_cast<ActionKind>(value.index()); }
  std::string_view kind_text() const { return action_kind_text(kind()); }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  // A deep copy: every text, list and keystroke duplicated, nothing shared with this action.
  Action clone() const { return *this; }

  // The variant name and its members in declared order, e.g.
  // Keycode { key: "a", modifiers: ["ctrl"] }, WriterAction { id: "x", fallback: None }, Disabled.
  std::string diagnostic() const;

  // ---- JSON ----
  // One object tagged by "kind" with the kind's members beside it. Absent members are none but
  // "fallback" (left out when there is no keystroke); "modifiers" and "confirmed_unsafe_scheme"
  // are always written.

  // As a JSON value (members in byte order of their keys: "key", "kind", "modifiers").
  json::Value to_value() const;
  // Appends the compact text: "kind" first, then the members in declared order, no white space.
  void write_json(std::string& out) const;

  // Reads an object (the tag read the moment it is met, every other member buffered for the
  // kind's member reader) or an array (the tag, then the members by position). Every message is
  // the reading error, e.g. "missing field `kind`", "unknown variant `Keycode`, expected one of
  // `keycode`, ..., `disabled`", "invalid length 1, expected struct variant Action::LayerMod with
  // 2 elements". From text, read with json::from_text<Action>: errors carry the position.
  static std::expected<Action, json::Error> from_value(const json::Value& value);
  // The same from buffered content (an action nested in a tagged union's members).
  static std::expected<Action, json::Error> from_content(const json::Content& content);

  // The member readers: the kind's members once the tag is known, as a buffered object (members
  // other than "kind", in the order met) or a buffered list (the elements after the tag).
  static std::expected<Keycode, json::Error> keycode_from_content(const json::Content& members);
  static std::expected<Macro, json::Error> macro_from_content(const json::Content& members);
  static std::expected<LayerMod, json::Error> layer_mod_from_content(const json::Content& members);
  static std::expected<WriterAction, json::Error> writer_action_from_content(const json::Content& members);
  static std::expected<LauncherApp, json::Error> launcher_app_from_content(const json::Content& members);
  static std::expected<LauncherUrl, json::Error> launcher_url_from_content(const json::Content& members);
  static std::expected<TimerAction, json::Error> timer_action_from_content(const json::Content& members);
  static std::expected<TallyglassAction, json::Error> tallyglass_action_from_content(const json::Content& members);
  static std::expected<MediaKey, json::Error> media_key_from_content(const json::Content& members);

  // Same kind and every member equal (texts byte for byte, lists in order, the fallback absent in
  // both or equal).
  bool operator==(const Action&) const = default;
};

// An independent copy of one action.
inline Action copy_action(const Action& action) { return action.clone(); }
// Same kind and every member equal, texts byte for byte with no folding of case.
inline bool action_eq(const Action& a, const Action& b) { return a == b; }

// "internally tagged enum Action"; the kinds' members are "struct variant Action::Keycode" and
// so on.
const json::Type& json_type(json::TypeTag<Action>);

// Member writers shared by the writers of records tagged by "kind" and of keymap records.
// Into a JSON object under construction:
void put_kind_tag(json::Object& object, std::string_view kind);
void put_layer_mode_field(json::Object& object, LayerMode mode);
// The keystroke's value, or null for none.
void put_fallback_field(json::Object& object, const std::optional<Keystroke>& fallback);
// Into compact text; each puts a comma before its member unless the object has none yet:
void write_modifiers_field(std::string& out, const std::vector<std::string>& modifiers);
// A member whose key has five letters ("layer") holding an unsigned 8-bit number.
void write_u8_field5(std::string& out, std::string_view key, std::uint8_t value);
// null for none, else {"modifiers":[...],"key":"..."}.
void write_fallback_field(std::string& out, const std::optional<Keystroke>& fallback);

// Where a member of a launcher-url action read from text goes: exact, case-sensitive names.
enum class LauncherUrlMember { Url, ConfirmedUnsafeScheme, Skipped };
LauncherUrlMember launcher_url_member_from_name(std::string_view name);

}  // namespace scrivanta::protocol
