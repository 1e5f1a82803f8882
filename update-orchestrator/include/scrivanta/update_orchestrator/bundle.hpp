#pragma once
// The firmware bundle file: a signed manifest, the primary MCU image and, for keyboards with a
// motor MCU, the motor image, in one JSON document.
//
//   auto bundle = bundle::FwBundle::parse_and_verify(file_bytes, keyring);
//   if (!bundle) return refuse(bundle.error().display());   // "bundle signature invalid: ..."
//   auto motor = bundle->motor_image();                      // only when the signature covers it
//
// Verification checks, in order: the size, the JSON form, the format number, the Ed25519
// signature over the manifest's canonical bytes, then the SHA-256 of each image. The signature
// is checked before any image is decoded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::update_orchestrator::bundle {

namespace json = protocol::json;

// Largest bundle file read, in bytes (96 MiB).
inline constexpr std::size_t kMaxBundleBytes = 100663296;
inline constexpr std::uint32_t kBundleFormat = 1;

struct FwBundleError {
  enum class Kind {
    Parse,              // "bundle parse: {json}"
    UnsupportedFormat,  // "unsupported bundle format {format} (expected 1)"
    SignatureBase64,    // "signature base64 decode failed"
    Signature,          // "bundle signature invalid: {signing}"
    ImageBase64,        // "image base64 decode: {detail}"
    PrimaryMismatch,    // "primary image hash mismatch (bundle tampered)"
    MotorMismatch,      // "motor image hash mismatch (bundle tampered)"
    MotorMissing,       // "manifest declares a motor image but none is present"
    TooLarge,           // "bundle too large: {size} bytes (max {limit})"
  };
  Kind kind = Kind::Parse;
  json::Error json{};               // Parse
  std::uint32_t format = 0;         // UnsupportedFormat
  signing::SigningError signing{};  // Signature
  std::string detail;               // ImageBase64
  std::size_t size = 0;             // TooLarge
  std::size_t limit = 0;            // TooLarge

  std::string display() const;
};

// The signed part of a bundle.
struct FwBundleManifest {
  std::uint32_t format = 0;
  std::string version;
  std::string primary_sha256;
  std::optional<std::string> motor_sha256;

  // The exact bytes the signature covers: {"format":…,"motor_sha256":…,"primary_sha256":…,
  // "version":…} by the canonical writer, the strings as read (letter case included), whatever
  // other members the file's manifest held.
  std::string canonical_bytes() const;
};

struct FwBundle {
  FwBundleManifest manifest;
  std::string signature_ed25519;
  std::string primary_image_b64;
  std::optional<std::string> motor_image_b64;

  // Reads and verifies a bundle file (its raw bytes, not base64). Pure: no files, no clock.
  static std::expected<FwBundle, FwBundleError> parse_and_verify(std::string_view bytes,
                                                                 const signing::Keyring& keyring);

  // The decoded motor image when the signed manifest declares one and the file carries it;
  // nothing otherwise (a motor image the signature does not cover is never handed out).
  std::expected<std::optional<std::vector<std::uint8_t>>, FwBundleError> motor_image() const;
  // The decoded primary image.
  std::expected<std::vector<std::uint8_t>, FwBundleError> primary_image() const;
};

const json::Type& json_type(json::TypeTag<FwBundleManifest>);
const json::Type& json_type(json::TypeTag<FwBundle>);

}  // namespace scrivanta::update_orchestrator::bundle
