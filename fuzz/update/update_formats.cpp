// Arbitrary bytes as a firmware bundle, an update manifest, the release server's file records
// and base64: every reader answers a value or an error, and base64 that decodes encodes back
// to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/update_orchestrator/bundle.hpp"
#include "scrivanta/update_orchestrator/manifest.hpp"
#include "scrivanta/update_orchestrator/records.hpp"

namespace uo = scrivanta::update_orchestrator;

namespace {

const uo::signing::Keyring& keyring() {
  // RFC 8032 section 7.1, test 1's public key: a real point, so verification runs to the end.
  static const uo::signing::Keyring k = *uo::signing::Keyring::from_entries(
      {{"0.0.0", "fuzz", {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                          0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                          0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a}}});
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bundle = uo::bundle::FwBundle::parse_and_verify(text, keyring()); !bundle) {
    if (bundle.error().kind == uo::bundle::FwBundleError::Kind::Parse && !bundle.error().json.has_position())
      std::abort();
  }
  if (auto manifest = uo::manifest::UpdateManifest::parse_and_verify(text, keyring()); !manifest) {
    if (manifest.error().kind == uo::manifest::ManifestError::Kind::Parse && !manifest.error().json.has_position())
      std::abort();
  }
  (void)scrivanta::protocol::json::from_text<uo::drafting_offline::FileRef>(text);
  (void)scrivanta::protocol::json::from_text<uo::drafting_offline::GrantedFile>(text);
  if (auto decoded = scrivanta::protocol::base64_decode(text);
      decoded && scrivanta::protocol::base64_encode(*decoded) != text)
    std::abort();
  return 0;
}
