/*
 * Loads and saves the list of issued client tokens as a versioned JSON file. Loading first asks
 * whether an existing file may be relied on, and treats a refused or missing one as an empty list;
 * other failures go back to the caller. Saving writes the complete list atomically with private
 * visibility.
 */
#include "scrivanta/platform/stores/client_tokens_file.hpp"

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/known_devices.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::client_tokens {

namespace fs = std::filesystem;
namespace json = protocol::json;

// What is stored for the secret is the field secret_sha256; the record has no field for the secret
// itself.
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

std::expected<std::vector<StoredToken>, MigrationError> load_client_tokens(const fs::path& path) {
  // A folder in the file's place is left to the reader, which answers it as unreadable.
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link in the file's place reaches the check
  // below as a link, even when its target does not exist.
  const auto status = fs::symlink_status(path, ec);
  if (!ec && fs::exists(status) && !fs::is_directory(status)) {
    if (auto refused = untrusted_file_refusal(path, "client tokens file")) {
      // Tokens someone else could have planted grant nothing; the first token issued replaces the file.
      log_event(LogLevel::Warn, "scrivanta_platform::client_tokens", "ignoring the client tokens file",
                {{"reason", *refused}});
      return std::vector<StoredToken>{};
    }
  }
  // An error returns from here at once; an empty optional means there is no document to use and
  // becomes an empty list.
  auto file = SCRIVANTA_TRY(load_or_set_aside_as<ClientTokensFile>(path));
  if (!file) return std::vector<StoredToken>{};
  return std::move(file->tokens);
}

// Replaces the whole file, so the caller must pass the complete list: a token left out of it is
// gone after the next load.
std::expected<void, IoError> save_client_tokens(const fs::path& path, const std::vector<StoredToken>& tokens) {
  const std::string text = json::to_text(ClientTokensFile{kSchemaVersion, tokens}, json::TextWriter::Style::pretty);
  return write_atomically(path, text, FileVisibility::Private);
}

}  // namespace scrivanta::platform::client_tokens
