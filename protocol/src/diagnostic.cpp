/*
 * Turns values into diagnostic text: quoted strings, enumerator names in camel case, and the forms
 * Type(a, b) and Type { name: value }. Some enumerations derive their name from name_of through
 * camel, others spell it out in a switch. tuple and Fields take parts that are already rendered,
 * so callers quote or name a value first, which lets the forms nest.
 */
#include "scrivanta/protocol/diagnostic.hpp"

#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::protocol::diag {

std::string text(std::string_view s) { return debug_quoted(s); }

std::string path(const std::filesystem::path& p) { return debug_quoted(p.native()); }

// Raises the first letter and the letter after a separator, and drops the separators:
// "not-attached" becomes "NotAttached". Only a-z change; a digit after a separator uses up the
// raise, so "a-1b" gives "A1b".
std::string camel(std::string_view json_name) {
  std::string out;
  bool upper = true;
  for (char c : json_name) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// These overloads follow name_of, so a spelling changed there also changes the diagnostic text.
std::string name(TimerAction v) { return camel(name_of(v)); }
std::string name(TallyglassAction v) { return camel(name_of(v)); }
std::string name(LayerMode v) { return camel(name_of(v)); }
std::string name(MediaKey v) { return camel(name_of(v)); }
std::string name(TimerMode v) { return camel(name_of(v)); }
std::string name(UpdateChannel v) { return camel(name_of(v)); }
std::string name(ClientKind v) { return camel(name_of(v)); }

std::string name(DeviceFamily v) {
  // The pad's declared name is the family's alone; its JSON name carries the form factor.
  if (v == DeviceFamily::dorvik_pad) return "Dorvik";
  return camel(name_of(v));
}

std::string name(RedirectMode v) {
  switch (v) {
    case RedirectMode::automatic: return "Auto";
    case RedirectMode::deep_link: return "DeepLink";
    case RedirectMode::loopback: return "Loopback";
  }
  // Reached only by a value outside the enumerators, which renders as an empty text.
  return {};
}

std::string name(ClientOs v) {
  switch (v) {
    case ClientOs::macos: return "Macos";
    case ClientOs::windows: return "Windows";
    case ClientOs::linux_os: return "Linux";
    case ClientOs::ios: return "Ios";
    case ClientOs::android: return "Android";
    case ClientOs::unset: return "Unset";
  }
  return {};
}

std::string name(SignInState v) {
  switch (v) {
    case SignInState::signed_out: return "SignedOut";
    case SignInState::awaiting_approval: return "AwaitingApproval";
    case SignInState::signed_in: return "SignedIn";
    case SignInState::denied: return "Denied";
    case SignInState::expired: return "Expired";
    case SignInState::error: return "Error";
  }
  return {};
}

std::string name(UsbEjectOutcome v) {
  switch (v) {
    case UsbEjectOutcome::done: return "Done";
    case UsbEjectOutcome::pending: return "Pending";
    case UsbEjectOutcome::no_host: return "NoHost";
    case UsbEjectOutcome::plexo_ejects: return "PlexoEjects";
    case UsbEjectOutcome::replug: return "Replug";
    case UsbEjectOutcome::not_attached: return "NotAttached";
    case UsbEjectOutcome::unsupported: return "Unsupported";
    case UsbEjectOutcome::failed: return "Failed";
    case UsbEjectOutcome::in_use: return "InUse";
  }
  return {};
}

std::string tuple(std::string_view type_name, std::initializer_list<std::string> values) {
  std::string out(type_name);
  out += '(';
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ", ";
    out += v;
    first = false;
  }
  return out + ')';
}

Fields& Fields::field(std::string_view field_name, const std::string& rendered) {
  // any_ picks the separator: the first field opens the brace, later ones add a comma. Name and
  // value are appended as given, without escaping.
  out_ += any_ ? ", " : " { ";
  out_ += field_name;
  out_ += ": ";
  out_ += rendered;
  any_ = true;
  return *this;
}

// Closes the brace only if a field opened it, and leaves out_ unchanged, so more fields can still
// be added afterwards.
std::string Fields::finish() const { return any_ ? out_ + " }" : out_; }

}  // namespace scrivanta::protocol::diag
