#pragma once
// Why a sign-in or an account creation failed, as the sign-in calls of the cloud client report
// it; the sign-in service turns it into its local API error.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/http/http_error.hpp"
#include "scrivanta/protocol/error_cases.hpp"

namespace scrivanta::parcelon_client {

// Field name to its messages: at most five per field, each at most 200 characters; fields
// without messages are absent; byte order of the names.
using FieldErrors = std::map<std::string, std::vector<std::string>>;

namespace sign_in_failure {
struct CredentialsRefused {
  std::uint16_t status = 0;
  bool operator==(const CredentialsRefused&) const = default;
  std::string diagnostic() const { return "CredentialsRefused(" + std::to_string(status) + ")"; }
};
struct RequestRefused {
  std::uint16_t status = 0;
  FieldErrors fields;
  bool operator==(const RequestRefused&) const = default;
  std::string diagnostic() const;
};
struct Unreachable {
  bool timed_out = false;
  std::string text;
  bool operator==(const Unreachable&) const = default;
  std::string diagnostic() const;
};
struct NoSessionToken {
  std::uint16_t status = 0;
  bool operator==(const NoSessionToken&) const = default;
  std::string diagnostic() const { return "NoSessionToken(" + std::to_string(status) + ")"; }
};
struct AccountCreatedNotSignedIn {
  std::uint16_t status = 0;
  bool operator==(const AccountCreatedNotSignedIn&) const = default;
  std::string diagnostic() const { return "AccountCreatedNotSignedIn(" + std::to_string(status) + ")"; }
};
struct RegisterUnavailable {
  bool operator==(const RegisterUnavailable&) const = default;
  std::string diagnostic() const { return "RegisterUnavailable"; }
};
}  // namespace sign_in_failure

struct SignInFailure
    : protocol::ErrorCases<sign_in_failure::CredentialsRefused, sign_in_failure::RequestRefused,
                           sign_in_failure::Unreachable, sign_in_failure::NoSessionToken,
                           sign_in_failure::AccountCreatedNotSignedIn, sign_in_failure::RegisterUnavailable> {
  using CredentialsRefused = sign_in_failure::CredentialsRefused;
  using RequestRefused = sign_in_failure::RequestRefused;
  using Unreachable = sign_in_failure::Unreachable;
  using NoSessionToken = sign_in_failure::NoSessionToken;
  using AccountCreatedNotSignedIn = sign_in_failure::AccountCreatedNotSignedIn;
  using RegisterUnavailable = sign_in_failure::RegisterUnavailable;
};

// A transport failure of the HTTP client: timed out exactly when the client reports a time-out;
// the text is the client's, with every URL taken out of it (the text names no URL).
SignInFailure unreachable_from_http_error(const platform::http::HttpError& error);
// A request body that could not be written as JSON: "encode request: {error}", not timed out.
SignInFailure unreachable_from_encode_error(std::string_view error);

}  // namespace scrivanta::parcelon_client
