#pragma once
// Preparing an OAuth 2.0 authorization-code grant with PKCE (S256): the state, the code verifier
// and its challenge, the authorization URL, and the check of the redirect an approval answers.

#include <expected>
#include <string>
#include <string_view>

#include "scrivanta/parcelon_client/config.hpp"
#include "scrivanta/parcelon_client/form.hpp"

namespace scrivanta::parcelon_client {

inline constexpr std::string_view kAppCallback = "scrivanta-plexo://auth/callback";
inline constexpr std::string_view kScope = "plexo";

// Unpadded base64url (RFC 4648 section 5).
std::string base64url_nopad(std::string_view bytes);

namespace pkce {
std::string new_state();          // 16 random bytes: 22 characters
std::string new_code_verifier();  // 32 random bytes: 43 characters
// Unpadded base64url of the SHA-256 digest of the verifier's text: 43 characters.
std::string code_challenge(std::string_view verifier);
}  // namespace pkce

struct AuthorizeRequest {
  std::string authorization_url;
  std::string state;
  std::string code_verifier;
};

// The seven pairs, in order: response_type, client_id, redirect_uri, scope, state,
// code_challenge, code_challenge_method.
FormPairs authorize_query(const ParcelonConfig& config, std::string_view redirect_uri, std::string_view state,
                          std::string_view code_verifier);

// "{api_base}/api/v1/auth/authorize" with the query of a fresh state and verifier; a base that
// does not form a URL gives "authorize URL: {error}".
std::expected<AuthorizeRequest, std::string> authorize_request(const ParcelonConfig& config,
                                                               std::string_view redirect_uri);

namespace password_sign_in {
// The code of a redirect to the application callback carrying the expected state; otherwise
// "another redirect target", "an unreadable redirect", "another state" or "no code".
std::expected<std::string, std::string_view> code_from_redirect(std::string_view redirect,
                                                                std::string_view expected_state);
}  // namespace password_sign_in

}  // namespace scrivanta::parcelon_client
