/*
 * Builds the page's settings and puts them into the bridge script, as JSON text, in place of a
 * mark.
 */
#include "scrivanta/plexo_ui/page_settings.hpp"

#include "scrivanta/plexo_ui/capability.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::plexo_ui {

namespace json = protocol::json;

json::Value page_settings() { return json::Value::object({{"parcelonApiBase", std::string(web_api_origin())}}); }

std::expected<std::string, std::string> with_page_settings(std::string_view bridge_script,
                                                           const json::Value& settings) {
  // The second search starts one past the first hit, so a repeated mark is found too. Zero or two
  // marks are an error, as it would be unclear where the settings belong.
  const auto at = bridge_script.find(kPageSettingsMark);
  if (at == std::string_view::npos || bridge_script.find(kPageSettingsMark, at + 1) != std::string_view::npos)
    return std::unexpected(std::string("the bridge script does not hold its settings mark exactly once"));
  std::string script(bridge_script.substr(0, at));
  // JSON text is a JavaScript expression as it stands.
  script += json::to_text(settings);
  script += bridge_script.substr(at + kPageSettingsMark.size());
  return script;
}

}  // namespace scrivanta::plexo_ui
