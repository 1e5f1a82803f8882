/*
 * Reads the stored client tokens from a JSON file, using record descriptions that tie each JSON
 * key to a struct member. One reader reports every outcome as its own type: missing, unreadable,
 * refused, malformed or read. The other serves callers who just need the tokens, and folds a
 * refused file and an absent one into an empty list.
 */
#include "scrivanta/platform/client_tokens_file.hpp"

#include "platform_errors_read.hpp"
#include "scrivanta/platform/known_devices.hpp"
#include "scrivanta/platform/paths.hpp"

namespace scrivanta::platform::client_tokens {

namespace fs = std::filesystem;
namespace json = protocol::json;

// Built on the first call and shared from then on. The quoted names are the keys in the file, so
// changing one changes the format.
const json::Type& json_type(json::TypeTag<StoredToken>) {
  static const json::RecordType type = json::record<StoredToken>("StoredToken")
                                           .field("token_id", &StoredToken::token_id)
                                           .field("client_kind", &StoredToken::client_kind)
                                           .field("label", &StoredToken::label)
                                           .field("created_at", &StoredToken::created_at)
                                           .field("secret_sha256", &StoredToken::secret_sha256);
  return type;
}

const json::Type& json_type(json::TypeTag<ClientTokensFile>) {
  static const json::RecordType type = json::record<ClientTokensFile>("ClientTokensFile")
                                           .field("schema_version", &ClientTokensFile::schema_version)
                                           .field("tokens", &ClientTokensFile::tokens);
  return type;
}

TokensRead read_client_tokens_file(const fs::path& path) {
  auto bytes = detail::read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::NotFound) return TokensMissing{};
    return TokensUnreadable{bytes.error()};
  }
  // Comes after the read, so a missing file is reported as missing, and before the parse, so a
  // refusal wins over malformed content.
  if (auto refused = untrusted_file_refusal(path, "client tokens file")) return TokensRefused{std::move(*refused)};
  auto file = json::from_text<ClientTokensFile>(*bytes);
  if (!file) return TokensMalformed{std::move(file.error())};
  return std::move(*file);
}

std::expected<std::vector<StoredToken>, MigrationError> load_client_tokens(const fs::path& config) {
  const fs::path path = config / kFileName;
  std::error_code ec;
  // The error_code overload does not throw; if the lookup itself fails, exists gives false and the
  // load below goes ahead.
  if (fs::exists(path, ec) && untrusted_file_refusal(path, "client tokens file")) return std::vector<StoredToken>{};
  auto file = load_or_set_aside_as<ClientTokensFile>(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Two layers: the outer one carries an error, the inner one may simply hold no file.
  if (!*file) return std::vector<StoredToken>{};
  return std::move((*file)->tokens);
}

}  // namespace scrivanta::platform::client_tokens
