/*
 * Turns the text of a firmware bundle into a checked FwBundle and decodes its images on request.
 * The checks run in one pass: size, JSON, format, signature, then the image hashes. The signature
 * covers only the canonical bytes of the manifest; the images are tied to it through the SHA-256
 * values the manifest carries, so those hashes mean nothing until the signature has been verified.
 * The images stay base64 text inside the bundle, so the accessors decode them afresh at each call
 * and do not hash them again.
 */
#include "scrivanta/update_orchestrator/bundle.hpp"

#include <fmt/core.h>

#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/update_orchestrator/canonical_json.hpp"
#include "sha256_text.hpp"

namespace scrivanta::update_orchestrator::bundle {

std::string FwBundleError::display() const {
  switch (kind) {
    case Kind::Parse: return "bundle parse: " + json.text();
    case Kind::UnsupportedFormat:
      return fmt::format("unsupported bundle format {} (expected {})", format, kBundleFormat);
    case Kind::SignatureBase64: return "signature base64 decode failed";
    case Kind::Signature: return "bundle signature invalid: " + signing.display();
    case Kind::ImageBase64: return "image base64 decode: " + detail;
    case Kind::PrimaryMismatch: return "primary image hash mismatch (bundle tampered)";
    case Kind::MotorMismatch: return "motor image hash mismatch (bundle tampered)";
    case Kind::MotorMissing: return "manifest declares a motor image but none is present";
    case Kind::TooLarge: return fmt::format("bundle too large: {} bytes (max {})", size, limit);
  }
  return "bundle parse: " + json.text();
}

const json::Type& json_type(json::TypeTag<FwBundleManifest>) {
  static const json::RecordType type = json::record<FwBundleManifest>("FwBundleManifest")
                                           .field("format", &FwBundleManifest::format)
                                           .field("version", &FwBundleManifest::version)
                                           .field("primary_sha256", &FwBundleManifest::primary_sha256)
                                           .field("motor_sha256", &FwBundleManifest::motor_sha256);
  return type;
}

const json::Type& json_type(json::TypeTag<FwBundle>) {
  static const json::RecordType type = json::record<FwBundle>("FwBundle")
                                           .field("manifest", &FwBundle::manifest)
                                           .field("signature_ed25519", &FwBundle::signature_ed25519)
                                           .field("primary_image_b64", &FwBundle::primary_image_b64)
                                           .field("motor_image_b64", &FwBundle::motor_image_b64);
  return type;
}

// A manifest without a motor hash is signed with "motor_sha256" as null, not with the member left
// out, so adding or dropping that hash changes the signed bytes. The order written here does not
// matter: the Value sorts its members by key, giving format, motor_sha256, primary_sha256,
// version.
std::string FwBundleManifest::canonical_bytes() const {
  json::Value object = json::Value::object({
      {"format", json::Value(format)},
      {"version", json::Value(version)},
      {"primary_sha256", json::Value(primary_sha256)},
      {"motor_sha256", motor_sha256 ? json::Value(*motor_sha256) : json::Value(nullptr)},
  });
  std::string out;
  manifest::write_canonical_json(object, out);
  return out;
}

namespace {

FwBundleError failure(FwBundleError::Kind kind) {
  FwBundleError e;
  e.kind = kind;
  return e;
}

std::expected<std::vector<std::uint8_t>, FwBundleError> decode_image(std::string_view text) {
  auto decoded = protocol::base64_decode(text);
  if (!decoded) {
    auto e = failure(FwBundleError::Kind::ImageBase64);
    e.detail = decoded.error().display();
    return std::unexpected(std::move(e));
  }
  return std::move(*decoded);
}

}  // namespace

std::expected<FwBundle, FwBundleError> FwBundle::parse_and_verify(std::string_view bytes,
                                                                  const signing::Keyring& keyring) {
  using Kind = FwBundleError::Kind;
  // Runs before the parser, so an oversized text costs no parsing; a bundle of exactly
  // kMaxBundleBytes still passes.
  if (bytes.size() > kMaxBundleBytes) {
    auto e = failure(Kind::TooLarge);
    e.size = bytes.size();
    e.limit = kMaxBundleBytes;
    return std::unexpected(std::move(e));
  }
  auto parsed = json::from_text<FwBundle>(bytes);
  if (!parsed) {
    auto e = failure(Kind::Parse);
    e.json = std::move(parsed.error());
    return std::unexpected(std::move(e));
  }
  FwBundle& bundle = *parsed;
  if (bundle.manifest.format != kBundleFormat) {
    auto e = failure(Kind::UnsupportedFormat);
    e.format = bundle.manifest.format;
    return std::unexpected(std::move(e));
  }
  const auto signature = protocol::base64_decode(bundle.signature_ed25519);
  if (!signature) return std::unexpected(failure(Kind::SignatureBase64));
  // The version that selects the eligible keys comes from the still unverified manifest, but it is
  // part of the signed bytes, so altering it makes the signature fail.
  if (auto verified = keyring.verify(bundle.manifest.version, bundle.manifest.canonical_bytes(), *signature);
      !verified) {
    auto e = failure(Kind::Signature);
    e.signing = std::move(verified.error());
    return std::unexpected(std::move(e));
  }
  {
    auto primary = decode_image(bundle.primary_image_b64);
    if (!primary) return std::unexpected(std::move(primary.error()));
    // The hash is taken over the decoded bytes, and the manifest's text is lowered first so that
    // upper-case hex digits match too.
    if (detail::sha256_hex(*primary) != protocol::ascii_lower(bundle.manifest.primary_sha256)) {
      return std::unexpected(failure(Kind::PrimaryMismatch));
    }
  }  // one decoded image held at a time
  // A motor image without a declared hash is left undecoded and does not fail the bundle;
  // motor_image() then reports none, because it asks for the hash as well.
  if (bundle.manifest.motor_sha256) {
    if (!bundle.motor_image_b64) return std::unexpected(failure(Kind::MotorMissing));
    auto motor = decode_image(*bundle.motor_image_b64);
    if (!motor) return std::unexpected(std::move(motor.error()));
    if (detail::sha256_hex(*motor) != protocol::ascii_lower(*bundle.manifest.motor_sha256)) {
      return std::unexpected(failure(Kind::MotorMismatch));
    }
  }
  // bundle is a reference into parsed, so without the move the base64 texts would be copied.
  return std::move(bundle);
}

// Having no motor image is a success with an empty optional; only base64 that does not decode is
// an error.
std::expected<std::optional<std::vector<std::uint8_t>>, FwBundleError> FwBundle::motor_image() const {
  if (!manifest.motor_sha256 || !motor_image_b64) return std::optional<std::vector<std::uint8_t>>{};
  auto decoded = decode_image(*motor_image_b64);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*decoded));
}

std::expected<std::vector<std::uint8_t>, FwBundleError> FwBundle::primary_image() const {
  return decode_image(primary_image_b64);
}

}  // namespace scrivanta::update_orchestrator::bundle
