#pragma once
// client-tokens.json: the client tokens the user issued, as the token store keeps them. Only a
// digest of each token is stored, never the token text. This module is the file's only reader and
// writer; the service's token store keeps the list in memory and saves it through here.
//
//   {"schema_version": 1, "tokens": [{"token_id": "...", "client_kind": "plugin", "label": "...",
//    "created_at": "2025-03-01T08:15:30Z", "secret_sha256": "<64 hex digits>"}]}

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::platform::client_tokens {

inline constexpr std::string_view kFileName = "client-tokens.json";

struct StoredToken {
  std::string token_id;  // 12 lower-case hexadecimal digits
  protocol::ClientKind client_kind = protocol::ClientKind::plugin;
  std::string label;
  std::string created_at;     // RFC 3339, UTC
  std::string secret_sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const StoredToken&) const = default;
};

inline constexpr std::uint32_t kSchemaVersion = 1;

struct ClientTokensFile {
  std::uint32_t schema_version = kSchemaVersion;
  std::vector<StoredToken> tokens;
  bool operator==(const ClientTokensFile&) const = default;
};

const protocol::json::Type& json_type(protocol::json::TypeTag<StoredToken>);
const protocol::json::Type& json_type(protocol::json::TypeTag<ClientTokensFile>);

// The tokens in file order; none when the file is missing, or was malformed and has been set aside
// (read again under its sibling lock first, in case a writer was replacing it). Unreadable: Io.
// A file that grants rights is believed only when it is the user's own regular file that no one
// else may write (untrusted_file_refusal): another one gives no tokens, with a warning. The
// version is not compared with anything.
std::expected<std::vector<StoredToken>, MigrationError> load_client_tokens(const std::filesystem::path& path);

// Replaces the file atomically (0600) with these tokens, under schema_version 1, as indented text
// with the members in declared order.
std::expected<void, IoError> save_client_tokens(const std::filesystem::path& path,
                                                const std::vector<StoredToken>& tokens);

}  // namespace scrivanta::platform::client_tokens
