/*
 * Turns a redirect URL into a RedirectCallback: the state, code and error from its query, and a
 * target string rebuilt without query or fragment. Stray percent signs are escaped first so that
 * the strict URI parser accepts them. The target is normalised, so spellings that differ in host
 * case or in a stated default port give the same string.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "scrivanta/ipc_server/parcelon_browser.hpp"
#include "scrivanta/parcelon_client/form.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

std::string lower(std::string_view text) { return protocol::ascii_lower(text); }

// An unlisted scheme gives an empty view, which equals no stated port, so a port on such a scheme
// stays in the target.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// The old value is wiped before it is overwritten, so with a repeated query parameter the last one
// wins and the earlier one isn't left in memory.
void replace(std::optional<std::string>& slot, std::string value) {
  if (slot) parcelon_client::wipe(*slot);
  slot = std::move(value);
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A "%" that starts no escape stands for itself, as browsers read it; the RFC 3986 reader needs it
// escaped.
std::string escape_stray_percents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // "100%" becomes "100%25" and "%zz" becomes "%25zz", while "%41" passes unchanged. The bounds
    // test comes first, so a "%" with fewer than two characters after it counts as stray.
    if (text[i] == '%' && !(i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2]))) out += "25";
  }
  return out;
}

}  // namespace

RedirectCallback::~RedirectCallback() {
  if (state) parcelon_client::wipe(*state);
  if (code) parcelon_client::wipe(*code);
}

std::string_view redirect_mode_log_name(RedirectMode mode) {
  switch (mode) {
    case RedirectMode::automatic: return "Auto";
    case RedirectMode::deep_link: return "DeepLink";
    case RedirectMode::loopback: break;
  }
  return "Loopback";
}

std::expected<RedirectCallback, std::string> parse_redirect_url(std::string_view text) {
  std::string escaped = escape_stray_percents(text);
  // The parsed view points into escaped, so that string must stay alive and unchanged until the
  // target is built. The wipe runs on return, on the error path too.
  parcelon_client::WipedOnExit wipe_escaped(escaped);
  auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return std::unexpected("redirect URL: " + parsed.error().message());
  const boost::urls::url_view& url = *parsed;

  RedirectCallback callback;
  if (url.has_query()) {
    parcelon_client::FormPairs pairs = parcelon_client::form_decode(url.encoded_query());
    for (auto& [name, value] : pairs) {
      if (name == "state") {
        replace(callback.state, std::move(value));
      } else if (name == "code") {
        replace(callback.code, std::move(value));
      } else if (name == "error") {
        replace(callback.error, std::move(value));
      }
    }
    parcelon_client::wipe(pairs);
  }

  const std::string scheme = lower(url.scheme());
  std::string target = scheme + "://";
  const std::string_view host = url.has_authority() ? std::string_view(url.encoded_host()) : std::string_view();
  if (!host.empty()) {
    target += lower(host);
    if (url.has_port() && !url.port().empty() && url.port() != default_port(scheme)) {
      target += ':';
      target += url.port();
    }
    std::string_view path = url.encoded_path();
    if (path.empty() && (scheme == "http" || scheme == "https")) path = "/";
    target += path;
  } else {
    std::string_view rest = url.encoded_path();
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      target += lower(rest);
    } else {
      target += lower(rest.substr(0, slash));
      target += rest.substr(slash);
    }
  }
  callback.redirect_target = std::move(target);
  return callback;
}

}  // namespace scrivanta::ipc_server::parcelon
