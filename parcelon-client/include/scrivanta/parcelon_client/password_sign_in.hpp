#pragma once
// Signing in with an e-mail address and a password, without a browser: a cookie session opened
// with the password, an authorization request (PKCE, S256) approved with that session as a
// browser would, the approval's redirect checked, and its code redeemed at the token endpoint.
// Five requests, one after the other, under one deadline; nothing is stored here, and every
// secret it held is overwritten with zeros before it is released.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/parcelon_client/form.hpp"
#include "scrivanta/parcelon_client/sign_in_failure.hpp"
#include "scrivanta/parcelon_client/token_answer.hpp"

namespace scrivanta::parcelon_client::password_sign_in {

inline constexpr std::string_view kTimedOut = "the password sign-in didn't finish in time";

// One request on the proxy client (no redirects): "accept: application/json"; a JSON body with
// its content type; with a jar, its Cookie header and, unless the method is GET, X-CSRFToken
// from the jar's csrftoken cookie. A transport failure is Unreachable.
boost::asio::awaitable<std::expected<SignInAnswer, SignInFailure>> post_json_with_csrf(
    ParcelonClient& client, platform::http::Method method, std::string path, FormPairs query,
    std::optional<std::string> body, const CookieJar* cookies);

boost::asio::awaitable<std::expected<TokenResponse, SignInFailure>> sign_in_with_password(
    ParcelonClient& client, std::chrono::milliseconds budget, std::string email, std::string password);

}  // namespace scrivanta::parcelon_client::password_sign_in
