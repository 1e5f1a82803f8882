#pragma once
// The browser sign-in: parcelon.auth.signIn opens a grant (a one-shot HTTP listener on 127.0.0.1,
// or the application's own callback scheme), the listener's tiny HTTP server shows the browser a
// page and hands a matching redirect on, and the redemption checks the redirect against the
// pending grant, exchanges the code with the grant's PKCE verifier, stores the session under the
// grant's epoch (so a newer sign-in or sign-out wins) and announces the outcome.
// parcelon.auth.signIn.complete, .cancel, .finish and .methods complete the family.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/ipc_server/pending_connections.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::ipc_server::parcelon {

using dispatcher::HandlerResult;
using tcp = asio::ip::tcp;

// Connections of one user (the service's own, or all others together) that the loopback listener
// keeps while it reads and answers their requests. Anybody on the machine can reach the port, and
// however many connections arrive, each is read as it comes; when more than this many wait, the
// oldest of the same user whose request line is not known to be the callback with the expected
// state is closed to make room. Idle connections thus cost a bounded number of descriptors and
// never hold the browser's answer back.
inline constexpr std::size_t kMaxCallbackConnections = 64;
// A request head is read up to this many bytes, within kHeadDeadline.
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::chrono::seconds kHeadDeadline{2};
inline constexpr std::chrono::seconds kSignInStartDeadline{30};
inline constexpr std::chrono::seconds kCompleteDeadline{45};
inline constexpr std::chrono::seconds kCancelDeadline{15};

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kSuccessPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Scrivanta Plexo</title><style>"
    "body{font-family:ui-monospace,Menlo,Consolas,monospace;margin:0;display:flex;min-height:100vh;"
    "align-items:center;justify-content:center;background:#fff;color:#373945}p{max-width:32rem;padding:2rem;"
    "line-height:1.5}</style></head><body><p>You can close this window and return to Scrivanta Plexo.</p></body>"
    "</html>";
inline constexpr std::string_view kMismatchPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Scrivanta Plexo</title><style>"
    "body{font-family:ui-monospace,Menlo,Consolas,monospace;margin:0;display:flex;min-height:100vh;"
    "align-items:center;justify-content:center;background:#fff;color:#373945}p{max-width:32rem;padding:2rem;"
    "line-height:1.5}</style></head><body><p>This sign-in link did not match; return to Plexo and try "
    "again.</p></body></html>";

enum class SignInMethod : std::uint8_t { device_code, browser };
enum class RedirectMode : std::uint8_t { automatic, deep_link, loopback };
const json::Type& json_type(json::TypeTag<SignInMethod>);
const json::Type& json_type(json::TypeTag<RedirectMode>);
// "Auto", "DeepLink", "Loopback".
std::string_view redirect_mode_log_name(RedirectMode mode);

// What a browser redirect carries. `redirect_target` is scheme, host, port and path in normal
// form, compared byte for byte with a grant's redirect URI. Secrets are wiped when it goes.
struct RedirectCallback {
  std::string redirect_target;
  std::optional<std::string> state;
  std::optional<std::string> code;
  std::optional<std::string> error;

  RedirectCallback() = default;
  RedirectCallback(RedirectCallback&&) noexcept = default;
  RedirectCallback& operator=(RedirectCallback&&) noexcept = default;
  ~RedirectCallback();
};

// Pure. A failure reads "redirect URL: {error}".
std::expected<RedirectCallback, std::string> parse_redirect_url(std::string_view text);

// The head of one loopback answer.
std::string http_answer_head(unsigned status, std::string_view content_type, std::size_t body_length);
// Writes head and body and shuts the write side; "not connected" at the shutdown is no error.
asio::awaitable<boost::system::error_code> write_http_answer(tcp::socket& socket, unsigned status,
                                                             std::string_view content_type, std::string_view body);

// The task of one grant: accepts callback connections (none for a deep-link grant) until a
// matching redirect arrives, the lifetime ends (expired) or the listener fails (error).
asio::awaitable<void> run_loopback_listener(std::shared_ptr<AuthService> service, std::optional<tcp::acceptor> listener,
                                            std::shared_ptr<const std::string> expected_state,
                                            runtime::Clock::duration lifetime);
asio::awaitable<void> serve_loopback_connection(tcp::socket socket, tcp::endpoint local,
                                                std::shared_ptr<const std::string> expected_state,
                                                runtime::Sender<std::string> redirects, runtime::Clock& clock,
                                                transport::PendingConnections::Ticket ticket);

// Redeems a redirect: true only when the new session is stored and signed_in announced; the only
// error is an unreadable redirect URL.
asio::awaitable<std::expected<bool, JsonRpcError>> handle_browser_callback(std::shared_ptr<AuthService> service,
                                                                           std::string redirect_url);
// Redeems a redirect the listener handed over, in a task nobody waits for.
void run_callback_task(std::shared_ptr<AuthService> service, std::string redirect_url);

asio::awaitable<HandlerResult> sign_in_handler(std::shared_ptr<AuthService> service, json::Value params);
asio::awaitable<HandlerResult> sign_in_methods_body(AuthService& service);
asio::awaitable<HandlerResult> sign_in_complete_handler(std::shared_ptr<AuthService> service, json::Value params);
asio::awaitable<HandlerResult> sign_in_cancel_body(std::shared_ptr<AuthService> service,
                                                   std::optional<std::string> user_code,
                                                   std::optional<std::string> state);
asio::awaitable<HandlerResult> sign_in_cancel_handler(std::shared_ptr<AuthService> service, json::Value params);
asio::awaitable<HandlerResult> sign_in_finish_handler(std::shared_ptr<AuthService> service, json::Value params);

}  // namespace scrivanta::ipc_server::parcelon
