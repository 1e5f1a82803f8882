#include "scrivanta/protocol/diagnostic.hpp"

#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::protocol::diag {

std::string text(std::string_view s) { return debug_quoted(s); }

std::string path(const std::filesystem::path& p) { return debug_quoted(p.native()); }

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
  out_ += any_ ? ", " : " { ";
  out_ += field_name;
  out_ += ": ";
  out_ += rendered;
  any_ = true;
  return *this;
}

std::string Fields::finish() const { return any_ ? out_ + " }" : out_; }

}  // namespace scrivanta::protocol::diag
