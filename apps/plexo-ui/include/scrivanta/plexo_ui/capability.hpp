#pragma once
// Window permissions for the framework's own operations and those of the facilities: one grant,
// the application capability, for the windows "main" and "typing-speed-widget" when their page is
// the application's own front-end. Nothing for any other window or page. The application's own
// commands are outside this check.
//
//   auto granted = check_permission({"http:fetch", "main", page_url});
//   if (granted && url_in_scope(granted->scope, request_url)) ... connect

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace scrivanta::plexo_ui {

enum class Scope { none, http, opener };

struct GrantGroup {
  std::string_view name;
  std::span<const std::string_view> operations;  // "<group>:<operation>"
  Scope scope = Scope::none;
};

// The application capability, by group (131 operations in 19 groups).
std::span<const GrantGroup> application_capability();
std::size_t granted_operation_count();

enum class Build { release, development };

// Whether a page at `page_url` is the application's own front-end: the embedded asset origin, and
// in development builds also the development server's origin. Decided on the parsed URL.
bool is_application_page(std::string_view page_url, Build build);

struct Invocation {
  std::string_view operation;     // "window:start_dragging"
  std::string_view window_label;  // the label at the moment of the call
  std::string_view page_url;      // the calling document's address
};

struct Granted {
  Scope scope = Scope::none;
};

// Refusals: "<operation> not allowed on window \"<label>\"" (no grant entry for the operation, or
// none for that window), "<operation> not allowed from <origin>" (a page that is not the
// application's own).
std::expected<Granted, std::string> check_permission(const Invocation& invocation, Build build = Build::release);

// The allow-list of a scope, patterns in which "*" stands for any run of characters.
std::span<const std::string> scope_patterns(Scope scope);
// Glob match of one pattern.
bool pattern_matches(std::string_view pattern, std::string_view text);
// Whether the target URL (HTTP: the request URL; opener: the URL to open) lies in the scope. The
// URL must parse and carry no user information, so a host is judged as every reader sees it.
bool url_in_scope(Scope scope, std::string_view url);

// The two hosts of the HTTP scope, build settings.
std::string_view cloud_worker_host();
std::string_view tolvane_host();

// The third entry of the HTTP scope: the cloud web API's origin, from the web API setting that the
// service's cloud client reads as well, in the one spelling both programs use (read once; a
// refused value is logged and the default used). The front-end's own web sign-in requests go there, so the shell hands
// it to the pages. It is admitted as a whole origin, port included: a loopback stand-in has one.
std::string_view web_api_origin();

}  // namespace scrivanta::plexo_ui
