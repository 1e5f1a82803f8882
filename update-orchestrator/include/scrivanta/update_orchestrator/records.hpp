#pragma once
// The small records of the offline update's traffic with the release server: the file
// references it hands out, the files of an archives grant, the printed forms of a granted
// file's origin and of a failed device link, the attestation nonce header, and the SHA-256 the
// attestation signs over.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace json = protocol::json;

// One downloadable file.
struct FileRef {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> expires_at;  // as the server wrote it; null or absent: no expiry

  static std::expected<FileRef, json::Error> deserialize(json::Source& in);
};

// One file of an archives grant.
struct GrantedFile {
  std::string origin;  // "scrivanta", "debian" or "debian-security"
  std::string path;    // inside the transfer to the device
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;

  static std::expected<GrantedFile, json::Error> deserialize(json::Source& in);
};

const json::Type& json_type(json::TypeTag<FileRef>);
const json::Type& json_type(json::TypeTag<GrantedFile>);

// Which repository a granted file belongs to, as interpreted.
struct Origin {
  enum class Kind : std::uint8_t { Scrivanta, Debian, DebianSecurity, Unknown };
  Kind kind = Kind::Unknown;
  std::uint32_t unknown = 0;  // Unknown: the unrecognised origin's number

  // "Scrivanta", "Debian", "DebianSecurity", "Unknown(<n>)".
  std::string display() const;
};

// The failure of the link to the drafting device while it answers an attestation challenge.
struct DeviceLinkError {
  struct Disconnected {
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  struct Unsupported {
    std::string text;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct Wire {
    std::string text;
    friend bool operator==(const Wire&, const Wire&) = default;
  };
  std::variant<Disconnected, Unsupported, Wire> value;

  // `Disconnected`, `Unsupported("…")`, `Wire("…")` with the text quoted and '"', '\' and control
  // characters escaped; the multi-line form puts the quoted text on its own line, indented by
  // four spaces and followed by a comma.
  std::string display(bool multi_line = false) const;
  friend bool operator==(const DeviceLinkError&, const DeviceLinkError&) = default;
};

inline constexpr std::string_view kNonceHeader = "X-Scrivanta-Attestation-Nonce";

// Adds the nonce header. A nonce with control bytes other than tab makes the request one the
// HTTP client refuses to send (it never reaches the server).
void set_nonce_header(platform::http::Request& request, std::string_view nonce);

// The raw 32-byte SHA-256 digest.
std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes);

}  // namespace scrivanta::update_orchestrator::drafting_offline
