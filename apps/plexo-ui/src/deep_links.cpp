/*
 * Finds this application's links in program arguments and in forwarded payloads, and builds the
 * desktop entry that names the application as their handler. Arguments are filtered one by one,
 * while a payload is taken or refused as a whole. Both paths compare a lowercased scheme with
 * kDeepLinkScheme, which must therefore be lowercase itself.
 */
#include "scrivanta/plexo_ui/deep_links.hpp"

#include <boost/url/url.hpp>

#include "scrivanta/plexo_ui/app_config.hpp"
#include "scrivanta/protocol/url_parse.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::plexo_ui {

std::vector<std::string> announced_links(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (const auto& argument : arguments) {
    auto url = protocol::parse_url(argument);
    if (url && protocol::ascii_lower(url->scheme()) == kDeepLinkScheme) out.push_back(argument);
  }
  return out;
}

DeepLinkForward forward_deep_link(const protocol::json::Value& payload) {
  DeepLinkForward out;
  const auto* items = payload.as_array();
  if (items == nullptr) return out;
  // Links collect apart from out, so a later item that is not a string or does not parse discards
  // the earlier ones too. A parsable link of another scheme is just skipped.
  std::vector<std::string> kept;
  for (const auto& item : *items) {
    const auto* text = item.as_string();
    if (text == nullptr) return out;
    auto url = protocol::parse_url(*text);
    if (!url) return out;
    if (protocol::ascii_lower(url->scheme()) != kDeepLinkScheme) continue;
    boost::urls::url normal(*url);
    normal.normalize_scheme();
    kept.emplace_back(normal.buffer());
  }
  out.surface = true;
  out.open = std::move(kept);
  return out;
}

std::string desktop_exec_program(std::string_view path) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quoted = path.find_first_of(reserved) != std::string_view::npos;
  std::string out = quoted ? "\"" : "";
  for (const char ch : path) {
    switch (ch) {
      // Inside the quotes these four take a backslash, and the entry's string escapes double
      // every backslash again.
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      // One backslash becomes four: the quotes double it, then the entry's string escapes double
      // both.
      case '\\': out += "\\\\\\\\"; break;
      // Characters a value cannot hold as they are take the entry's string escapes.
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // A literal percent sign, never a field code.
      case '%': out += "%%"; break;
      default: out += ch;
    }
  }
  if (quoted) out += '"';
  return out;
}

// %u is added after the escaping, because desktop_exec_program would turn it into a literal %%u.
std::string scheme_handler_desktop_entry(std::string_view executable) {
  return "[Desktop Entry]\nType=Application\nName=Scrivanta Plexo\nExec=" + desktop_exec_program(executable) +
         " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + std::string(kDeepLinkScheme) + ";\n";
}

}  // namespace scrivanta::plexo_ui
