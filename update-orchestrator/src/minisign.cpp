/*
 * Reads minisign public keys and signature files and verifies a file's bytes against them. The key
 * readers are layers: a base64-wrapped file is unwrapped into file text, whose second line is then
 * decoded as the key. Signature parsing settles layout, lengths and algorithm up front, so
 * verification works on fixed-size fields. Verification first compares key ids, then checks one
 * signature over the file and a second one over the first signature plus the trusted comment.
 * Failures come back as readable text.
 */
#include "scrivanta/update_orchestrator/minisign.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/crypto/ed25519.hpp"
#include "scrivanta/protocol/base64.hpp"

namespace scrivanta::update_orchestrator::minisign {

namespace crypto = platform::crypto;

namespace {

// The trailing space belongs to both prefixes, so a comment line without it is refused.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Longest signature or key file taken: comments are one line each and short in practice.
constexpr std::size_t kMaxFileText = 64 * 1024;

// The lines of a small text file, each without its line feed and one trailing carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Holds views into text, so the caller must keep the text alive while using the lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Ends the loop for a last line without a line feed. A text that does end in one gives no
    // extra empty line: "a\n" yields one line, "a\n\n" yields two.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The name passed in what appears in the error text, which lets the callers share this helper and
// still say which part was bad.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view line, std::string_view what) {
  auto bytes = protocol::base64_decode(line);
  if (!bytes) return std::unexpected(fmt::format("the {} is not valid base64: {}", what, bytes.error().display()));
  return *bytes;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Prints the last byte first, because the id is stored with its least significant byte in front.
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  // Drops leading zeros but keeps one digit. If all digits are zero the search returns npos and
  // the minimum leaves the final "0"; an id of 01 followed by seven zero bytes prints as "1".
  out.erase(0, std::min(out.find_first_not_of('0'), out.size() - 1));
  return out;
}

std::expected<PublicKey, std::string> PublicKey::from_base64_line(std::string_view line) {
  auto bytes = decode(line, "public key");
  if (!bytes) return std::unexpected(bytes.error());
  // The layout is two algorithm letters, eight bytes of key id and 32 bytes of key. This exact
  // length check keeps the copies from offsets 2 and 10 within the buffer.
  if (bytes->size() != 2 + 8 + 32) {
    return std::unexpected(fmt::format("the public key has {} bytes, not 42", bytes->size()));
  }
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected("the public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> PublicKey::from_file_text(std::string_view text) {
  if (text.size() > kMaxFileText) return std::unexpected("the public key file is too long");
  const auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected("the public key file does not start with an untrusted comment line and a key line");
  }
  // Empty lines at the end are tolerated; any other text after the key line is refused.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (!lines[i].empty()) return std::unexpected("the public key file has text after its key line");
  }
  return from_base64_line(lines[1]);
}

std::expected<PublicKey, std::string> PublicKey::from_base64_file(std::string_view text) {
  if (text.size() > kMaxFileText) return std::unexpected("the public key file is too long");
  auto bytes = decode(text, "public key file");
  if (!bytes) return std::unexpected(bytes.error());
  // The decoded bytes live until the call returns, and the resulting key holds copies, so no view
  // outlives them. The inner call applies the length limit again to the decoded text.
  return from_file_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<Signature, std::string> Signature::parse(std::string_view text) {
  if (text.size() > kMaxFileText) return std::unexpected("the signature file is too long");
  const auto lines = lines_of(text);
  if (lines.size() < 4) return std::unexpected("the signature file has fewer than four lines");
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return std::unexpected("the signature file has text after its fourth line");
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected("the signature file does not start with an untrusted comment");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected("the signature file's third line is not a trusted comment");
  }
  auto body = decode(lines[1], "signature");
  if (!body) return std::unexpected(body.error());
  if (body->size() != 2 + 8 + 64)
    return std::unexpected(fmt::format("the signature has {} bytes, not 74", body->size()));
  Signature sig;
  // The case of the second letter decides what was signed: "Ed" means the file itself, "ED" its
  // BLAKE2b-512 digest.
  if ((*body)[0] == 'E' && (*body)[1] == 'd') {
    sig.algorithm = Algorithm::Legacy;
  } else if ((*body)[0] == 'E' && (*body)[1] == 'D') {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return std::unexpected("the signature's algorithm is neither Ed nor ED");
  }
  std::copy_n(body->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(body->begin() + 10, 64, sig.signature.begin());
  // Stored without its prefix, and already without a carriage return, because verify feeds exactly
  // this text into the second signature check.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode(lines[3], "trusted comment's signature");
  if (!global) return std::unexpected(global.error());
  if (global->size() != 64) {
    return std::unexpected(fmt::format("the trusted comment's signature has {} bytes, not 64", global->size()));
  }
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

std::expected<Signature, std::string> Signature::parse_manifest_form(std::string_view text) {
  // Plain text is recognised by its prefix; anything else must be base64 of the whole file. The
  // two cannot be confused, as the prefix contains a colon and spaces, which are not base64
  // characters.
  if (text.starts_with(kUntrustedPrefix)) return parse(text);
  if (text.size() > kMaxFileText) return std::unexpected("the signature file is too long");
  auto bytes = decode(text, "signature file");
  if (!bytes) return std::unexpected(bytes.error());
  return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        const Signature& sig) {
  // Compared first so that a signature from another key gives an error naming both ids and not a
  // bare mismatch.
  if (sig.key_id != key.key_id) {
    return std::unexpected(fmt::format("the signature was made with key {}, not with the trusted key {}",
                                       key_id_text(sig.key_id), key_id_text(key.key_id)));
  }
  // Declared outside the branch because message may become a view into it and is read after the
  // branch ends.
  crypto::Digest prehash;
  std::span<const std::uint8_t> message = data;
  if (sig.algorithm == Algorithm::Prehashed) {
    auto digest = crypto::digest(crypto::DigestAlgorithm::Blake2b512, data);
    if (!digest) return std::unexpected("the file's BLAKE2b-512 digest could not be computed");
    prehash = std::move(*digest);
    message = prehash;
  }
  if (!crypto::verify_ed25519_strict(key.key, message, sig.signature)) {
    return std::unexpected("the signature does not match the file");
  }
  // The 64 signature bytes followed directly by the comment text, so a five-byte comment makes a
  // message of 69 bytes. This binds the comment to this one signature: it cannot be moved to
  // another file's signature without failing the check.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!crypto::verify_ed25519_strict(key.key, global_message, sig.global_signature)) {
    return std::unexpected("the signature of the trusted comment does not match");
  }
  return {};
}

std::expected<void, std::string> verify(const PublicKey& key, std::string_view data, const Signature& sig) {
  return verify(key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), sig);
}

}  // namespace scrivanta::update_orchestrator::minisign
