/*
 * Builds the authorization URL of an OAuth sign-in with PKCE and reads the code out of the
 * redirect that answers it. authorize_request draws a fresh state and code verifier, puts the
 * state and only a hash of the verifier into the URL, and hands both back with it. The caller has
 * to keep them until the redirect arrives: code_from_redirect compares the state, and the code
 * exchange needs the verifier. Copies of these secrets that are no longer needed are wiped along
 * the way.
 */
#include "scrivanta/parcelon_client/authorize.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/http/url.hpp"
#include "scrivanta/protocol/url_parse.hpp"

namespace scrivanta::parcelon_client {

namespace {

// From the operating system's generator; a system without one cannot sign in safely at all.
template <std::size_t N>
std::array<char, N> random_bytes() {
  std::array<char, N> bytes{};
  std::size_t filled = 0;
  while (filled < N) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from `filled`. Any other error aborts, since returning would hand out the zeros the
    // array started with as a secret.
    const ssize_t got = ::getrandom(bytes.data() + filled, N - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

// N counts random bytes, not characters: 16 bytes become 22 characters and 32 become 43, the
// shortest verifier PKCE allows.
template <std::size_t N>
std::string random_text() {
  auto bytes = random_bytes<N>();
  std::string text = base64url_nopad(std::string_view(bytes.data(), bytes.size()));
  // The raw bytes are as secret as the text made from them. A plain memset on an array about to go
  // out of scope could be optimised away.
  explicit_bzero(bytes.data(), bytes.size());
  return text;
}

}  // namespace

std::string base64url_nopad(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Through unsigned char, because a negative char would be sign-extended and set bits above its
  // own eight in `v`.
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The bits left over are filled with zeros and no '=' follows: the single byte 0xFF splits into
  // 63 and 48, which is "_w".
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

namespace pkce {

std::string new_state() { return random_text<16>(); }
std::string new_code_verifier() { return random_text<32>(); }

std::string code_challenge(std::string_view verifier) {
  // The hash runs over the verifier's text, not over the random bytes behind it, because the
  // service recomputes it from the text sent with the code.
  const auto digest = platform::crypto::digest(
      platform::crypto::DigestAlgorithm::Sha256,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
  // SHA-256 is always there in OpenSSL 3; without it no grant could be made.
  if (!digest) std::abort();
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
}

}  // namespace pkce

FormPairs authorize_query(const ParcelonConfig& config, std::string_view redirect_uri, std::string_view state,
                          std::string_view code_verifier) {
  return {
      {"response_type", "code"},
      {"client_id", config.client_id},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", std::string(kScope)},
      {"state", std::string(state)},
      {"code_challenge", pkce::code_challenge(code_verifier)},
      {"code_challenge_method", "S256"},
  };
}

std::expected<AuthorizeRequest, std::string> authorize_request(const ParcelonConfig& config,
                                                               std::string_view redirect_uri) {
  AuthorizeRequest request{
      .authorization_url = {}, .state = pkce::new_state(), .code_verifier = pkce::new_code_verifier()};
  std::string url = config.api_base + "/api/v1/auth/authorize";
  if (auto parsed = platform::http::parse_url(url); !parsed) {
    // The request is dropped on this path, so its secrets are wiped here; nobody else gets to see
    // them.
    wipe(request.state);
    wipe(request.code_verifier);
    return std::unexpected("authorize URL: " + parsed.error());
  }
  auto pairs = authorize_query(config, redirect_uri, request.state, request.code_verifier);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_encode(pairs);
  // The pairs hold a second copy of the state; the URL and the request keep theirs.
  wipe(pairs);
  request.authorization_url = std::move(url);
  return request;
}

namespace password_sign_in {

std::expected<std::string, std::string_view> code_from_redirect(std::string_view redirect,
                                                                std::string_view expected_state) {
  // Everything before the query or fragment must equal the callback exactly, so a longer target
  // that merely begins with it is refused. Without either mark the whole text is compared.
  const std::size_t target_end = redirect.find_first_of("?#");
  if (redirect.substr(0, target_end) != kAppCallback)
    return std::unexpected(std::string_view("another redirect target"));
  const auto parsed = protocol::parse_url(redirect);
  if (!parsed) return std::unexpected(std::string_view("an unreadable redirect"));

  std::optional<std::string> code;
  std::optional<std::string> state;
  if (parsed->has_query()) {
    auto pairs = form_decode(parsed->encoded_query());
    for (auto& [key, value] : pairs) {
      // An empty code is skipped and the last non-empty one wins: "code=a&code=" yields "a". A
      // repeated state replaces the earlier one even when it is empty.
      if (key == "code" && !value.empty()) {
        if (code) wipe(*code);
        code = std::move(value);
      } else if (key == "state") {
        if (state) wipe(*state);
        state = std::move(value);
      }
    }
    // Moving a short string can leave its characters behind in the source, so the moved-from
    // values are wiped too.
    wipe(pairs);
  }
  // The state is judged before the code, so a redirect belonging to another sign-in is reported as
  // such even when it carries no code. A missing state counts as a mismatch.
  const bool same_state = state && secrets_equal(*state, expected_state);
  if (state) wipe(*state);
  if (!same_state) {
    if (code) wipe(*code);
    return std::unexpected(std::string_view("another state"));
  }
  if (!code) return std::unexpected(std::string_view("no code"));
  return std::move(*code);
}

}  // namespace password_sign_in

}  // namespace scrivanta::parcelon_client
