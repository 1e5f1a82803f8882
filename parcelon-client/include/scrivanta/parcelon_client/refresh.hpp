#pragma once
// The calls to the service's OAuth endpoints: renewing the stored session with its refresh
// token (one refresh at a time, safe against sign-ins and sign-outs that happen meanwhile),
// exchanging an authorization code, and revoking a token.

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/parcelon_client/token_answer.hpp"

namespace scrivanta::parcelon_client {

namespace refresh_outcome {
struct Rotated {
  std::string bearer;
  friend bool operator==(const Rotated&, const Rotated&) = default;
};
struct Kept {
  friend bool operator==(const Kept&, const Kept&) = default;
};
struct Ended {
  friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace refresh_outcome
using RefreshOutcome = std::variant<refresh_outcome::Rotated, refresh_outcome::Kept, refresh_outcome::Ended>;

// Never fails: every problem is Kept, a rejection by the service Ended.
boost::asio::awaitable<RefreshOutcome> refresh_session(ParcelonClient& client, std::string refused_bearer);

struct TransportFailure {
  std::string text;
  bool timed_out = false;
  friend bool operator==(const TransportFailure&, const TransportFailure&) = default;
};
using CodeExchangeOutcome = std::variant<TokenAnswer, TransportFailure>;

// Stores nothing; the caller stores the session.
boost::asio::awaitable<CodeExchangeOutcome> exchange_authorization_code(ParcelonClient& client, std::string code,
                                                                        std::string redirect_uri,
                                                                        std::string code_verifier);
// What a revocation came to: the service's status, or the text of the transport failure when no
// answer came. Neither names the token.
struct RevokeOutcome {
  std::optional<long> status;
  std::string error;
  bool revoked() const { return status && *status >= 200 && *status <= 299; }
};
// Best effort: nothing is retried, and callers that only log may ignore the outcome.
boost::asio::awaitable<RevokeOutcome> revoke_token(ParcelonClient& client, std::string token);

}  // namespace scrivanta::parcelon_client
