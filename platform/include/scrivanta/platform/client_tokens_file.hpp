#pragma once
// client-tokens.json: the client tokens the user issued, as the token store keeps them. Only a
// digest of each token is stored, never the token text.
//
//   {"schema_version": 1, "tokens": [{"token_id": "...", "client_kind": "plugin", "label": "...",
//    "created_at": "2025-03-01T08:15:30Z", "secret_sha256": "<64 hex digits>"}]}

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::platform::client_tokens {

inline constexpr std::string_view kFileName = "client-tokens.json";

struct StoredToken {
  std::string token_id;
  protocol::ClientKind client_kind = protocol::ClientKind::plugin;
  std::string label;
  std::string created_at;
  std::string secret_sha256;
  bool operator==(const StoredToken&) const = default;
};

struct ClientTokensFile {
  std::uint32_t schema_version = 1;
  std::vector<StoredToken> tokens;
  bool operator==(const ClientTokensFile&) const = default;
};

const protocol::json::Type& json_type(protocol::json::TypeTag<StoredToken>);
const protocol::json::Type& json_type(protocol::json::TypeTag<ClientTokensFile>);

struct TokensMissing {};
struct TokensUnreadable {
  IoError error;
};
struct TokensMalformed {
  protocol::json::Error error;
};
// A file that grants rights is believed only when it is the user's own regular file that no one
// else may write (untrusted_file_refusal); `reason` says why this one is not.
struct TokensRefused {
  std::string reason;
};
using TokensRead = std::variant<TokensMissing, TokensUnreadable, TokensMalformed, ClientTokensFile, TokensRefused>;

TokensRead read_client_tokens_file(const std::filesystem::path& path);

// The start-up load: the tokens in file order, none when the file is missing or was malformed (it
// is then set aside). The version is not compared with anything.
std::expected<std::vector<StoredToken>, MigrationError> load_client_tokens(const std::filesystem::path& config);

}  // namespace scrivanta::platform::client_tokens
