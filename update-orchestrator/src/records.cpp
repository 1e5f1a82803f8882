/*
 * Supplies the JSON field tables and readers for two file records, along with display text, a
 * request header helper and SHA-256 over bytes or text. Both readers fill a fresh record through
 * json::read and hand back either the whole record or the error. The rest are small helpers that
 * keep no state between calls.
 */
#include "scrivanta/update_orchestrator/records.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// The table is built on the first call and reused. The quoted names are the JSON keys, so renaming
// one changes the format that is read.
const json::Type& json_type(json::TypeTag<FileRef>) {
  static const json::RecordType type = json::record<FileRef>("FileRef")
                                           .field("url", &FileRef::url)
                                           .field("size", &FileRef::size)
                                           .field("sha256", &FileRef::sha256)
                                           .field("expires_at", &FileRef::expires_at);
  return type;
}

// Unlike FileRef this record has an origin and a path, and no expiry.
const json::Type& json_type(json::TypeTag<GrantedFile>) {
  static const json::RecordType type = json::record<GrantedFile>("GrantedFile")
                                           .field("origin", &GrantedFile::origin)
                                           .field("path", &GrantedFile::path)
                                           .field("url", &GrantedFile::url)
                                           .field("size", &GrantedFile::size)
                                           .field("sha256", &GrantedFile::sha256);
  return type;
}

std::expected<FileRef, json::Error> FileRef::deserialize(json::Source& in) {
  FileRef out;
  // On failure the partly filled record is discarded and just the error travels on.
  if (auto read = json::read(in, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<GrantedFile, json::Error> GrantedFile::deserialize(json::Source& in) {
  GrantedFile out;
  if (auto read = json::read(in, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::string Origin::display() const {
  switch (kind) {
    case Kind::Scrivanta: return "Scrivanta";
    case Kind::Debian: return "Debian";
    case Kind::DebianSecurity: return "DebianSecurity";
    // This kind also shows the text it carries, so unknown set to foo prints as "Unknown(foo)".
    // The other kinds ignore that member.
    case Kind::Unknown: return fmt::format("Unknown({})", unknown);
  }
  return fmt::format("Unknown({})", unknown);
}

namespace {

std::string tuple(std::string_view name, std::string_view text, bool multi_line) {
  // The multi-line form puts the quoted text on its own line, indented by four spaces and followed
  // by a comma.
  if (multi_line) return fmt::format("{}(\n    {},\n)", name, protocol::debug_quoted(text));
  return fmt::format("{}({})", name, protocol::debug_quoted(text));
}

}  // namespace

std::string DeviceLinkError::display(bool multi_line) const {
  if (const auto* u = std::get_if<Unsupported>(&value)) return tuple("Unsupported", u->text, multi_line);
  if (const auto* w = std::get_if<Wire>(&value)) return tuple("Wire", w->text, multi_line);
  // Reached for whatever is neither Unsupported nor Wire. A new alternative in the variant would
  // also print this until it gets its own branch above. The multi_line flag has no effect here.
  return "Disconnected";
}

void set_nonce_header(platform::http::Request& request, std::string_view nonce) {
  // Appends without looking for an earlier entry, so a second call on the same request adds a
  // second header.
  request.headers.push_back({std::string(kNonceHeader), std::string(nonce)});
}

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  if (const auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, bytes); sum) {
    // The smaller of the two sizes bounds the copy, so it can neither read past the digest nor
    // write past the 32 bytes. If no digest was produced, out keeps its initial zeros.
    std::copy_n(sum->begin(), std::min<std::size_t>(sum->size(), out.size()), out.begin());
  }
  return out;
}

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes) {
  // Views the characters as bytes without copying them, so both overloads give the same digest for
  // the same content.
  return sha256_digest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
