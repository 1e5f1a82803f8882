// Reading and verifying a 16 MiB firmware bundle, beside sha256sum of the same file in the same
// run: verification decodes base64 and hashes each image once, so it should stay within a small
// multiple (about 3x) of hashing the file.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/update_orchestrator/bundle.hpp"

namespace uo = scrivanta::update_orchestrator;
namespace crypto = scrivanta::platform::crypto;

namespace {

// The same bundle text twice: in memory for the parser and on disk for the child process. The
// keyring is optional so that the struct can exist before the key does.
struct Fixture {
  std::string file;
  std::filesystem::path path;
  std::optional<uo::signing::Keyring> keyring;
};

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  return scrivanta::protocol::hex_lower(*crypto::digest(crypto::DigestAlgorithm::Sha256, bytes));
}

// A bundle whose base64 images make up about 16 MiB, signed with a fresh key.
const Fixture& fixture() {
  // Built once, on the first call, and shared afterwards. Both benchmarks call this ahead of their
  // loops, so key generation, encoding and the file write stay out of the timing.
  static const Fixture f = [] {
    Fixture out;
    // 12 MiB raw in total; base64 turns 3 bytes into 4 characters, which gives the 16 MiB.
    std::vector<std::uint8_t> primary(9 * 1024 * 1024), motor(3 * 1024 * 1024);
    // The fixed seed gives the same image bytes on every run. It must not be zero, since xorshift
    // never leaves a zero state. The state carries on from the first image into the second, so the
    // two differ.
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (auto* image : {&primary, &motor}) {
      for (auto& b : *image) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        b = static_cast<std::uint8_t>(seed);
      }
    }
    // The hashes are taken over the raw images, not their base64 text.
    const uo::bundle::FwBundleManifest manifest{1, "1.4.0", sha256_hex(primary), sha256_hex(motor)};
    const std::string message = manifest.canonical_bytes();

    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    std::vector<std::uint8_t> signature(64);
    std::size_t sig_len = signature.size();
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the digest argument is null and the message is signed
    // in one call.
    EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(mctx, signature.data(), &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(mctx);
    uo::signing::PublicKey pub{};
    std::size_t pub_len = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &pub_len);
    EVP_PKEY_free(key);
    out.keyring = *uo::signing::Keyring::from_entries({{"0.0.0", "bench", pub}});

    // Written by hand without escaping, as the inserted values are only hex and base64. Format and
    // version must match the manifest signed above, or the signature no longer covers what the
    // file says.
    out.file = "{\"manifest\":{\"format\":1,\"version\":\"1.4.0\",\"primary_sha256\":\"" + manifest.primary_sha256 +
               "\",\"motor_sha256\":\"" + *manifest.motor_sha256 + "\"},\"signature_ed25519\":\"" +
               scrivanta::protocol::base64_encode(signature) + "\",\"primary_image_b64\":\"" +
               scrivanta::protocol::base64_encode(primary) + "\",\"motor_image_b64\":\"" +
               scrivanta::protocol::base64_encode(motor) + "\"}";
    // The process id keeps runs at the same time from sharing a file.
    out.path = std::filesystem::temp_directory_path() / ("bench-bundle-" + std::to_string(getpid()) + ".fwbundle");
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child reads it.
    std::ofstream(out.path, std::ios::binary) << out.file;
    return out;
  }();
  return f;
}

void BM_ParseAndVerify(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto bundle = uo::bundle::FwBundle::parse_and_verify(f.file, *f.keyring);
    if (!bundle) state.SkipWithError(bundle.error().display().c_str());
    benchmark::DoNotOptimize(bundle);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
}

void BM_Sha256sumOfTheSameFile(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    // Each iteration pays for starting a process as well as for reading and hashing the file.
    const pid_t child = fork();
    if (child == 0) {
      // Mode 1 is write-only; the descriptor then replaces standard output, which keeps the
      // checksum line out of the benchmark table.
      const int null = open("/dev/null", 1);
      dup2(null, 1);
      execl("/usr/bin/sha256sum", "sha256sum", f.path.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
      // from the parent, and 127 makes the status check below fail.
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
}

}  // namespace

BENCHMARK(BM_ParseAndVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sumOfTheSameFile)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, so the exit code stays 0.
  std::filesystem::remove(fixture().path, ignored);
  return 0;
}
