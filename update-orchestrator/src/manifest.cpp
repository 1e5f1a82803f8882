/*
 * Turns the JSON text of an update manifest into a checked value and decides whether one version
 * string is newer than another. The parsing path stops at the first failure: size limit, then
 * JSON, then signature, each reported as its own kind of ManifestError. The signature is checked
 * over bytes rebuilt from the parsed fields, so it covers the values and not the text as received.
 * The version comparison stands apart from this and uses the file-local SemVer parser, whose
 * results hold views into the strings being compared.
 */
#include "scrivanta/update_orchestrator/manifest.hpp"

#include <fmt/core.h>

#include <compare>
#include <tuple>
#include <vector>

#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/update_orchestrator/canonical_json.hpp"

namespace scrivanta::update_orchestrator::manifest {

// Each kind reads just the members that belong to it, such as size and limit for TooLarge, so
// whoever builds an error must fill those in. The return after the switch is reached for a kind
// outside the enumerators.
std::string ManifestError::display() const {
  switch (kind) {
    case Kind::Parse: return "manifest JSON parse failed: " + json.text();
    case Kind::Signature: return "manifest signature verification failed: " + signing.display();
    case Kind::Keyring: return "manifest keyring error: " + keyring.display();
    case Kind::SignatureBase64: return "base64 signature decode failed";
    case Kind::TooLarge: return fmt::format("manifest too large: {} bytes (max {})", size, limit);
  }
  return "manifest JSON parse failed: " + json.text();
}

// Built on the first call and shared afterwards. Nothing ties this list to the one in
// canonical_bytes: a field added here but not there is parsed yet stays outside the signature.
const json::Type& json_type(json::TypeTag<UpdateManifest>) {
  static const json::RecordType type =
      json::record<UpdateManifest>("UpdateManifest")
          .field("device_family", &UpdateManifest::device_family)
          .field("channel", &UpdateManifest::channel)
          .field("latest_version", &UpdateManifest::latest_version)
          .field("bundle_url", &UpdateManifest::bundle_url)
          .field("bundle_sha256", &UpdateManifest::bundle_sha256)
          .field("signature_ed25519", &UpdateManifest::signature_ed25519)
          .field("min_compatible_plexo_version", &UpdateManifest::min_compatible_plexo_version)
          .field("release_notes", &UpdateManifest::release_notes, json::defaulted)
          .field("min_required", &UpdateManifest::min_required, json::defaulted);
  return type;
}

std::expected<UpdateManifest, ManifestError> UpdateManifest::parse_and_verify(std::string_view bytes,
                                                                              const signing::Keyring& keyring) {
  // Runs before the parser so that oversized input costs no parsing work. A manifest of exactly
  // kMaxManifestBytes is still accepted.
  if (bytes.size() > kMaxManifestBytes) {
    ManifestError e;
    e.kind = ManifestError::Kind::TooLarge;
    e.size = bytes.size();
    e.limit = kMaxManifestBytes;
    return std::unexpected(std::move(e));
  }
  auto parsed = json::from_text<UpdateManifest>(bytes);
  if (!parsed) {
    ManifestError e;
    e.kind = ManifestError::Kind::Parse;
    e.json = std::move(parsed.error());
    return std::unexpected(std::move(e));
  }
  // The parsed value leaves this function only after this check has passed; on failure the caller
  // gets the error and no manifest.
  if (auto verified = parsed->verify_signature(keyring); !verified) return std::unexpected(std::move(verified.error()));
  return std::move(*parsed);
}

std::expected<void, ManifestError> UpdateManifest::verify_signature(const signing::Keyring& keyring) const {
  ManifestError e;
  // Comes before the base64 step, so a keyring without real keys is reported as such even when the
  // signature text is malformed too.
  if (keyring.is_placeholder()) {
    e.kind = ManifestError::Kind::Signature;
    e.signing = signing::SigningError{signing::SigningError::Kind::Placeholder, 0, {}};
    return std::unexpected(std::move(e));
  }
  const auto signature = protocol::base64_decode(signature_ed25519);
  if (!signature) {
    e.kind = ManifestError::Kind::SignatureBase64;
    return std::unexpected(std::move(e));
  }
  // latest_version also picks the keys: the keyring skips entries whose since version is above it.
  // The same field is part of the signed bytes, so changing it to reach another key changes the
  // message as well.
  if (auto verified = keyring.verify(latest_version, canonical_bytes(), *signature); !verified) {
    e.kind = ManifestError::Kind::Signature;
    e.signing = std::move(verified.error());
    return std::unexpected(std::move(e));
  }
  return {};
}

// Rebuilds the message that the signature covers. It leaves out signature_ed25519, which cannot
// cover itself. A missing min_compatible_plexo_version is written as null and not dropped, so the
// signing side has to do the same; any change to names, values or null handling here makes
// existing signatures fail.
std::string UpdateManifest::canonical_bytes() const {
  const json::Value object = json::Value::object({
      {"device_family", json::Value(protocol::name_of(device_family))},
      {"channel", json::Value(protocol::name_of(channel))},
      {"latest_version", json::Value(latest_version)},
      {"bundle_url", json::Value(bundle_url)},
      {"bundle_sha256", json::Value(bundle_sha256)},
      {"min_compatible_plexo_version",
       min_compatible_plexo_version ? json::Value(*min_compatible_plexo_version) : json::Value(nullptr)},
      {"release_notes", json::Value(release_notes)},
      {"min_required", json::Value(min_required)},
  });
  std::string out;
  write_canonical_json(object, out);
  return out;
}

namespace {

// One dot-separated identifier of a pre-release or build suffix.
struct Identifier {
  std::string_view text;
  bool numeric = false;
};

bool is_digits(std::string_view s) {
  // Without this an empty string would count as a number, since the loop below would find nothing
  // to reject.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Numbers without leading zeros, within 64 bits.
std::optional<std::uint64_t> strict_number(std::string_view s) {
  // The length test lets a lone "0" through while "01" is refused.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5 gives
    // exactly UINT64_MAX and passes, while 6 makes the right side 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Splits a suffix at its dots, or returns nullopt if one piece is bad. The pieces are views into
// s, not copies.
std::optional<std::vector<Identifier>> identifiers(std::string_view s, bool pre_release) {
  std::vector<Identifier> out;
  while (true) {
    const auto dot = s.find('.');
    const auto piece = s.substr(0, dot);
    // Catches an empty suffix, "a..b" and also "a.", where removing the prefix leaves an empty
    // rest that is examined in one more round.
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
      if (!is_identifier_char(c)) return std::nullopt;
    const bool numeric = is_digits(piece);
    // A numeric pre-release identifier has no leading zeros; build metadata may have them.
    if (pre_release && numeric && piece.size() > 1 && piece[0] == '0') return std::nullopt;
    out.push_back({piece, numeric});
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// A parsed version whose pre and build entries point into the parsed text, so that text must
// outlive it.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<Identifier> pre;
  std::vector<Identifier> build;
};

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view pre, build;
  // These flags tell "1.2.3-" from "1.2.3". In the first the suffix is present but empty, which
  // identifiers then rejects.
  bool has_pre = false, has_build = false;
  // The plus is cut off first because build metadata may contain a hyphen: in "1.2.3+a-b" the
  // build is "a-b" and there is no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = strict_number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  if (has_pre) {
    auto ids = identifiers(pre, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = identifiers(build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare_identifier(const Identifier& a, const Identifier& b) {
  if (a.numeric && b.numeric) {
    // By value: strip leading zeros (build metadata may carry them), then length, then digits.
    auto strip = [](std::string_view s) {
      while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
      return s;
    };
    const auto x = strip(a.text), y = strip(b.text);
    // With leading zeros gone, the longer digit run is the larger number, so no conversion is
    // needed and length is unlimited. For "007" and "12" this compares "7" with "12" and yields
    // less.
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (const auto c = x.compare(y); c != 0) return c <=> 0;
    // Equal values are told apart by their zeros, so "01" ranks above "1" and texts that differ do
    // not compare equal.
    return a.text.size() <=> b.text.size();
  }
  // A numeric identifier ranks below one with letters or hyphens, so 1.0.0-1 is older than
  // 1.0.0-alpha.
  if (a.numeric != b.numeric) return a.numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.text.compare(b.text) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<Identifier>& a, const std::vector<Identifier>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When the shared part is equal the shorter list is lower: "alpha" comes before "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

// Strictly newer: equal versions give false, and so does a string on either side that does not
// parse.
bool version_is_newer(std::string_view candidate, std::string_view installed) {
  const auto a = parse_semver(candidate);
  const auto b = parse_semver(installed);
  if (!a || !b) return false;
  if (const auto c = std::tie(a->major, a->minor, a->patch) <=> std::tie(b->major, b->minor, b->patch); c != 0)
    return c > 0;
  if (a->pre.empty() != b->pre.empty()) return a->pre.empty();  // a release ranks above its pre-releases
  if (const auto c = compare_lists(a->pre, b->pre); c != 0) return c > 0;
  // Build metadata breaks the remaining tie, although SemVer precedence ignores it: 1.0.0+2 is
  // newer than 1.0.0+1, and both are newer than plain 1.0.0.
  if (a->build.empty() != b->build.empty()) return !a->build.empty();
  return compare_lists(a->build, b->build) > 0;
}

}  // namespace scrivanta::update_orchestrator::manifest
