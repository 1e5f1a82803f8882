#include "scrivanta/plexo_ui/deep_links.hpp"

#include <boost/url/url.hpp>

#include "scrivanta/platform/os/systemd_unit.hpp"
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

std::string scheme_handler_desktop_entry(std::string_view executable) {
  return "[Desktop Entry]\nType=Application\nName=Scrivanta Plexo\nExec=" + platform::quote_exec_argument(executable) +
         " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + std::string(kDeepLinkScheme) + ";\n";
}

}  // namespace scrivanta::plexo_ui
