#pragma once
// What the firmware method tests share: manifests signed with minisign keys the test makes, the
// keyrings that trust them, and the loopback HTTPS update server of the download tests, which
// serves the manifests the test publishes under its files folder.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "../../../../update-orchestrator/tests/signers.hpp"
#include "../../../../update-orchestrator/tests/update_stub.hpp"
#include "scrivanta/ipc_server/firmware/manifest_source.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/update_orchestrator/manifest.hpp"
#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::ipc_server::firmware::test {

namespace fs = std::filesystem;
namespace uo = update_orchestrator;
using uo::manifest::UpdateManifest;

// The update server stand-in shared with the download tests (its script lies beside them).
inline constexpr std::string_view kStubScript = "../../../../update-orchestrator/tests/update_stub.py";

inline std::shared_ptr<const uo::signing::Keyring> keyring_of(const uo::signing::PublicKey& key) {
  auto keyring = uo::signing::Keyring::from_entries({{"0.0.0", "test", key}});
  EXPECT_TRUE(keyring) << (keyring ? "" : keyring.error().display());
  return std::make_shared<const uo::signing::Keyring>(std::move(*keyring));
}

inline UpdateManifest manifest_of(protocol::DeviceFamily family, protocol::UpdateChannel channel, std::string version,
                                  std::string sha = std::string(64, 'a')) {
  UpdateManifest m;
  m.device_family = family;
  m.channel = channel;
  m.latest_version = std::move(version);
  m.bundle_url = "https://updates.test/bundles/b.fwbundle";
  m.bundle_sha256 = std::move(sha);
  m.release_notes = "Fixes.";
  return m;
}

// The manifest file, signed over its canonical bytes by minisign (legacy mode).
inline std::string signed_manifest(uo::testing::Signers& signers, UpdateManifest m) {
  m.signature_ed25519 = protocol::base64_encode(signers.minisign_sign(m.canonical_bytes(), "manifest"));
  return protocol::json::to_text(m);
}

// A manifest source that answers what the test sets; counts the fetches and their arguments.
class ScriptedManifestSource final : public ManifestSource {
 public:
  boost::asio::awaitable<ManifestFetch> fetch(std::string family, std::string channel) override {
    asked.push_back(family + "/" + channel);
    if (hang) {
      co_await runtime::sleep_for(*hang, std::chrono::hours(24));
    }
    co_return answer;
  }
  ManifestFetch answer = ManifestNotFound{"404"};
  runtime::Clock* hang = nullptr;  // set: never answers within a day of this clock
  std::vector<std::string> asked;
};

}  // namespace scrivanta::ipc_server::firmware::test
