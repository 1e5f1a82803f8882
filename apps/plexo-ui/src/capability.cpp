/*
 * Decides whether a page in one of the application's windows may run a named operation, and which
 * URLs such an operation may reach. check_permission looks the operation up in a fixed table of
 * groups, tests the window label and the origin of the calling page, and hands back the scope of
 * the group it found. It does not look at URL arguments; url_in_scope tests those, combining a
 * check on the parsed URL with the glob patterns from scope_patterns. The host names and the web
 * API origin feed both of those checks.
 */
#include "scrivanta/plexo_ui/capability.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "scrivanta/platform/http/web_api_base.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/plexo_ui/app_config.hpp"
#include "scrivanta/protocol/url_parse.hpp"
#include "scrivanta/protocol/utf8.hpp"

#ifndef SCRIVANTA_PLEXO_CLOUD_WORKER_HOST
#define SCRIVANTA_PLEXO_CLOUD_WORKER_HOST "docs.workers.kestrovia.net"
#endif
#ifndef SCRIVANTA_PLEXO_TOLVANE_HOST
#define SCRIVANTA_PLEXO_TOLVANE_HOST "tolvane.kestrovia.com"
#endif

namespace scrivanta::plexo_ui {

namespace {
using sv = std::string_view;

constexpr sv kApp[] = {"app:name",
                       "app:version",
                       "app:identifier",
                       "app:bundle_type",
                       "app:framework_version",
                       "app:supports_multiple_windows",
                       "app:register_listener",
                       "app:remove_listener"};
constexpr sv kEvent[] = {"event:listen", "event:unlisten", "event:emit", "event:emit_to"};
constexpr sv kWindow[] = {"window:get_all_windows",
                          "window:scale_factor",
                          "window:inner_position",
                          "window:outer_position",
                          "window:inner_size",
                          "window:outer_size",
                          "window:title",
                          "window:theme",
                          "window:is_fullscreen",
                          "window:is_minimized",
                          "window:is_maximized",
                          "window:is_focused",
                          "window:is_decorated",
                          "window:is_resizable",
                          "window:is_maximizable",
                          "window:is_minimizable",
                          "window:is_closable",
                          "window:is_visible",
                          "window:is_enabled",
                          "window:is_always_on_top",
                          "window:current_monitor",
                          "window:primary_monitor",
                          "window:monitor_from_point",
                          "window:available_monitors",
                          "window:cursor_position",
                          "window:activity_name",
                          "window:scene_identifier",
                          "window:internal_toggle_maximize",
                          "window:start_dragging"};
constexpr sv kWebview[] = {"webview:get_all_webviews", "webview:webview_position", "webview:webview_size",
                           "webview:internal_toggle_devtools"};
constexpr sv kMenu[] = {"menu:new",
                        "menu:append",
                        "menu:prepend",
                        "menu:insert",
                        "menu:remove",
                        "menu:remove_at",
                        "menu:items",
                        "menu:get",
                        "menu:popup",
                        "menu:create_default",
                        "menu:set_as_app_menu",
                        "menu:set_as_window_menu",
                        "menu:set_as_windows_menu_for_nsapp",
                        "menu:set_as_help_menu_for_nsapp",
                        "menu:text",
                        "menu:set_text",
                        "menu:is_enabled",
                        "menu:set_enabled",
                        "menu:set_accelerator",
                        "menu:is_checked",
                        "menu:set_checked",
                        "menu:set_icon"};
constexpr sv kTray[] = {"tray:new",
                        "tray:get_by_id",
                        "tray:remove_by_id",
                        "tray:set_icon",
                        "tray:set_icon_as_template",
                        "tray:set_icon_with_as_template",
                        "tray:set_menu",
                        "tray:set_tooltip",
                        "tray:set_title",
                        "tray:set_visible",
                        "tray:set_temp_dir_path",
                        "tray:set_show_menu_on_left_click"};
constexpr sv kImage[] = {"image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size"};
constexpr sv kPath[] = {"path:resolve_directory", "path:resolve", "path:normalize", "path:join",
                        "path:dirname",           "path:extname", "path:basename",  "path:is_absolute"};
constexpr sv kResources[] = {"resources:close"};
constexpr sv kClipboard[] = {"clipboard:write_text"};
constexpr sv kDeepLink[] = {"deep-link:get_current"};
constexpr sv kHttp[] = {"http:fetch", "http:fetch_send", "http:fetch_read_body", "http:fetch_cancel",
                        "http:fetch_cancel_body"};
constexpr sv kNotification[] = {"notification:is_permission_granted",
                                "notification:permission_state",
                                "notification:check_permissions",
                                "notification:request_permission",
                                "notification:notify",
                                "notification:show",
                                "notification:batch",
                                "notification:cancel",
                                "notification:get_pending",
                                "notification:get_active",
                                "notification:remove_active",
                                "notification:register_action_types",
                                "notification:register_listener",
                                "notification:remove_listener",
                                "notification:list_channels",
                                "notification:create_channel",
                                "notification:delete_channel"};
constexpr sv kOpenerUrl[] = {"opener:open_url"};
constexpr sv kOpenerReveal[] = {"opener:reveal_item_in_dir"};
constexpr sv kProcess[] = {"process:restart"};
constexpr sv kShare[] = {"share:share_text", "share:share_file"};
constexpr sv kUpdater[] = {"updater:check", "updater:download", "updater:install", "updater:download_and_install"};
constexpr sv kWindowState[] = {"window-state:filename", "window-state:restore_state", "window-state:save_window_state"};
// Choosing one file to save or open, or one folder ("dialog:open" with `directory`).
constexpr sv kDialog[] = {"dialog:open", "dialog:save"};

// The opener's two operations form one group; only opening a URL carries the scope.
const std::array<GrantGroup, 20> kGroups{{
    {"application information", kApp},
    {"events", kEvent},
    {"windows", kWindow},
    {"webviews", kWebview},
    {"menus", kMenu},
    {"tray", kTray},
    {"images", kImage},
    {"paths", kPath},
    {"resource handles", kResources},
    {"clipboard", kClipboard},
    {"deep links", kDeepLink},
    {"HTTP", kHttp, Scope::http},
    {"notifications", kNotification},
    {"opener", kOpenerUrl, Scope::opener},
    {"opener", kOpenerReveal},
    {"process", kProcess},
    {"share sheet", kShare},
    {"updater", kUpdater},
    {"window state", kWindowState},
    {"dialogs", kDialog},
}};

// These labels apply to the whole table: both windows get the same operations, and a window whose
// label is absent gets none.
constexpr sv kGrantedWindows[] = {kMainWindowLabel, kWidgetWindowLabel};

std::string origin_of(const boost::urls::url_view& url) {
  std::string origin = std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port());
  return origin;
}

std::optional<std::string> browser_origin(const boost::urls::url_view& url) {
  if (!url.has_authority() || url.has_userinfo() || url.encoded_host().empty()) return std::nullopt;
  const std::string scheme = protocol::ascii_lower(url.scheme());
  std::string origin = scheme + "://" + protocol::ascii_lower(url.encoded_host());
  const std::string port(url.port());
  const bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (url.has_port() && !default_port) origin += ":" + port;
  return origin;
}
}  // namespace

std::span<const GrantGroup> application_capability() { return kGroups; }

std::size_t granted_operation_count() {
  std::size_t n = 0;
  for (const auto& group : kGroups) n += group.operations.size();
  return n;
}

bool is_application_page(std::string_view page_url, Build build) {
  auto url = protocol::parse_url(page_url);
  if (!url || !url->has_authority() || url->has_userinfo()) return false;
  std::string origin = origin_of(*url);
  if (origin == asset_origin()) return true;
  // The development server's origin counts only in a development build; if kDevelopmentUrl fails
  // to parse, the page is refused.
  if (build == Build::development) {
    auto dev = protocol::parse_url(kDevelopmentUrl);
    return dev && origin == origin_of(*dev);
  }
  return false;
}

// Allows an operation only when it is listed, the window label is granted and the page is the
// application's own. The refusal for the first two comes before the page test, so its message
// names the window even if the page is wrong as well. No scope is applied here: the group's scope
// is reported so that a URL can then be tested with url_in_scope.
std::expected<Granted, std::string> check_permission(const Invocation& invocation, Build build) {
  const GrantGroup* group = nullptr;
  // The loop does not stop at a match, so if an operation were listed in two groups, the later
  // group's scope would win.
  for (const auto& g : kGroups)
    if (std::find(g.operations.begin(), g.operations.end(), invocation.operation) != g.operations.end()) group = &g;
  bool window_granted = std::find(std::begin(kGrantedWindows), std::end(kGrantedWindows), invocation.window_label) !=
                        std::end(kGrantedWindows);
  if (group == nullptr || !window_granted)
    return std::unexpected(
        fmt::format("{} not allowed on window \"{}\"", invocation.operation, invocation.window_label));
  if (!is_application_page(invocation.page_url, build))
    return std::unexpected(fmt::format("{} not allowed from {}", invocation.operation, invocation.page_url));
  return Granted{group->scope};
}

// The lists are function statics, built on first use, so the returned span stays valid until the
// program exits. Scope::none gives an empty list, which no URL can match.
std::span<const std::string> scope_patterns(Scope scope) {
  static const std::vector<std::string> http{fmt::format("https://{}/*", cloud_worker_host()),
                                             fmt::format("https://{}/*", tolvane_host()),
                                             fmt::format("{}/*", web_api_origin())};
  // The facility's own list, then what this grant adds for the settings pages of other hosts.
  static const std::vector<std::string> opener{
      "mailto:*", "tel:*", "http://*", "https://*", "x-apple.systempreferences:*", "ms-settings:*"};
  switch (scope) {
    case Scope::http: return http;
    case Scope::opener: return opener;
    case Scope::none: break;
  }
  return {};
}

bool pattern_matches(std::string_view pattern, std::string_view text) {
  // Iterative glob with one back-tracking point: linear enough for URLs, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // Trace "a*c" over "abcbc": the star is noted with mark 1, "c" fails on "b", and mark moves to
  // 2, where "c" matches. Text remains although the pattern is used up, so the star takes more
  // until mark reaches 4, where the last "c" ends both and the match succeeds.
  while (t < text.size()) {
    // The star test has to precede the literal one; otherwise a "*" in the text would consume the
    // pattern's star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over at the end match nothing, so "mailto:*" also accepts a bare "mailto:".
  return p == pattern.size();
}

bool url_in_scope(Scope scope, std::string_view url) {
  if (scope == Scope::none) return false;
  // Control characters are refused on the raw text, before parsing, because the patterns also
  // match raw text and a "*" would accept them.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  auto parsed = protocol::parse_url(url);
  if (!parsed || parsed->has_userinfo()) return false;
  if (scope == Scope::http) {
    // The hosts are compared on the parsed URL as well as by the patterns, so a host that merely
    // starts or ends with an allowed name never passes.
    auto host = std::string(parsed->encoded_host());
    // The two fixed hosts must be reached over https with no port written, not even 443. Any other
    // URL has to share the web API's origin, where browser_origin does drop a default port; a URL
    // without such an origin compares unequal and fails.
    const bool named_host =
        parsed->scheme() == "https" && !parsed->has_port() && (host == cloud_worker_host() || host == tolvane_host());
    if (!named_host && browser_origin(*parsed) != web_api_origin()) return false;
  }
  auto patterns = scope_patterns(scope);
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return pattern_matches(p, url); });
}

std::string_view cloud_worker_host() { return SCRIVANTA_PLEXO_CLOUD_WORKER_HOST; }
std::string_view tolvane_host() { return SCRIVANTA_PLEXO_TOLVANE_HOST; }

// The setting is read once, on the first call, so a later change has no effect and a refused value
// is logged at most once. The static string also keeps the returned view valid.
std::string_view web_api_origin() {
  static const std::string origin = [] {
    auto setting = platform::http::web_api_base();
    if (setting.refused)
      platform::log_event(platform::LogLevel::Warn, "scrivanta_plexo::http",
                          "ignoring SCRIVANTA_PARCELON_API_BASE — falling back to production default",
                          {{"api_base", setting.refused->value}, {"reason", setting.refused->reason}});
    return std::move(setting.origin);
  }();
  return origin;
}

}  // namespace scrivanta::plexo_ui
