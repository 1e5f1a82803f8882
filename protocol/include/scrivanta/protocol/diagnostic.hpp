#pragma once
// Building the one-line diagnostic form of a value: the type's own declared names (CamelCase
// variants), never its JSON names. A record prints as `Name { a: 1, b: "x" }`, a record without
// fields as `Name`, positional fields as `Name(1, "x")`, an optional as None or Some(5), a list
// as [1, 2], a text in escaped double quotes.
//
//   diag::Fields("BatteryState").field("percent", diag::optional(percent)).finish()
//   diag::tuple("Unsupported", {diag::text("name")})     // Unsupported("name")
//   diag::name(MediaKey::play_pause)                      // PlayPause
//   diag::name(DeviceFamily::dorvik_pad)                  // Dorvik

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/logged_enums.hpp"

namespace scrivanta::protocol::diag {

// A text in double quotes with \" \\ \n \r \t \0 and \u{..} escapes.
std::string text(std::string_view s);
// A path like a text; bytes that are not UTF-8 as \xHH.
std::string path(const std::filesystem::path& p);
// A JSON name in CamelCase: "one-shot" OneShot, "awaiting_confirmation" AwaitingConfirmation.
std::string camel(std::string_view json_name);

// The diagnostic names of the shared enumerations.
std::string name(TimerAction v);
std::string name(TallyglassAction v);
std::string name(LayerMode v);
std::string name(MediaKey v);
std::string name(TimerMode v);
std::string name(UpdateChannel v);
std::string name(DeviceFamily v);  // Korrin, Velsto, Tamsel, Dorvik, Sarnetor, Wendal, Ostrel
std::string name(ClientKind v);
std::string name(RedirectMode v);     // Auto, DeepLink, Loopback
std::string name(ClientOs v);         // Macos, Windows, Linux, Ios, Android, Unset
std::string name(SignInState v);      // SignedOut, AwaitingApproval, SignedIn, Denied, Expired, Error
std::string name(UsbEjectOutcome v);  // Done, Pending, NoHost, PlexoEjects, ..., InUse

template <class T>
concept HasDiagnostic = requires(const T& t) {
  { t.diagnostic() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasName = requires(const T& t) {
  { name(t) } -> std::convertible_to<std::string>;  // also found beside the enumeration
};

// One value in its diagnostic form.
inline std::string value(bool b) { return b ? "true" : "false"; }
inline std::string value(std::string_view s) { return text(s); }
inline std::string value(const std::string& s) { return text(s); }
inline std::string value(const char* s) { return text(s); }
template <std::integral I>
requires(!std::same_as<I, bool>) std::string value(I i) { return std::to_string(i); }
template <HasDiagnostic T>
std::string value(const T& t) {
  return t.diagnostic();
}
template <class E>
requires(std::is_enum_v<E>&& HasName<E>) std::string value(E e) { return name(e); }
template <class T>
std::string optional(const std::optional<T>& v);
template <class T>
std::string list(const std::vector<T>& items);
template <class T>
std::string value(const std::optional<T>& v) {
  return optional(v);
}
template <class T>
std::string value(const std::vector<T>& items) {
  return list(items);
}

template <class T>
std::string optional(const std::optional<T>& v) {
  return v ? "Some(" + value(*v) + ")" : std::string("None");
}
template <class T>
std::string list(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += value(items[i]);
  }
  return out + "]";
}

// Name(a, b): values already in their diagnostic form.
std::string tuple(std::string_view type_name, std::initializer_list<std::string> values);

// Name { a: x, b: y }, or Name alone when no field is added.
class Fields {
 public:
  explicit Fields(std::string_view type_name) : out_(type_name) {}
  // `rendered` is the field's value already in its diagnostic form.
  Fields& field(std::string_view field_name, const std::string& rendered);
  std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace scrivanta::protocol::diag
