#pragma once
// Independent Ed25519 signers and checkers for the signed firmware formats: Debian's minisign
// (its legacy mode signs the raw message with plain Ed25519), OpenSSL's command line and
// libsodium's strict verify through python3-nacl. Each runs as its own process in a private
// folder, so what the tests compare against is none of our code.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/update_orchestrator/signing.hpp"

namespace scrivanta::update_orchestrator::testing {

namespace fs = std::filesystem;
using scrivanta::testing::ChildProcess;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;

inline std::vector<std::uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

class Signers {
 public:
  explicit Signers(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    EXPECT_EQ(run("/usr/bin/minisign",
                  {"-G", "-W", "-f", "-p", (dir_ / "minisign.pub").string(), "-s", (dir_ / "minisign.key").string()}),
              0);
    const auto pub = decode_line(dir_ / "minisign.pub", 1);
    EXPECT_EQ(pub.size(), 42u);
    if (pub.size() == 42) std::copy(pub.begin() + 10, pub.end(), minisign_key_.begin());
    EXPECT_EQ(run("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", (dir_ / "openssl.pem").string()}),
              0);
    EXPECT_EQ(run("/usr/bin/openssl", {"pkey", "-in", (dir_ / "openssl.pem").string(), "-pubout", "-outform", "DER",
                                       "-out", (dir_ / "openssl.der").string()}),
              0);
    const auto der = file_text(dir_ / "openssl.der");
    EXPECT_EQ(der.size(), 44u);  // a 12-byte SubjectPublicKeyInfo prefix, then the key
    if (der.size() == 44) std::copy(der.begin() + 12, der.end(), openssl_key_.begin());
  }

  const signing::PublicKey& minisign_key() const { return minisign_key_; }
  const signing::PublicKey& openssl_key() const { return openssl_key_; }

  // minisign -S -l over the message; the raw signature (bytes 10 to 74 of the decoded line). The
  // signature file stays as `name`.minisig for minisign_verifies.
  std::vector<std::uint8_t> minisign_sign(std::string_view message, const std::string& name = "signed") {
    write_file(dir_ / name, message);
    EXPECT_EQ(run("/usr/bin/minisign", {"-S", "-l", "-s", (dir_ / "minisign.key").string(), "-m",
                                        (dir_ / name).string(), "-x", (dir_ / (name + ".minisig")).string()}),
              0);
    const auto line = decode_line(dir_ / (name + ".minisig"), 1);
    EXPECT_EQ(line.size(), 74u);
    if (line.size() != 74) return {};
    return {line.begin() + 10, line.end()};
  }

  // minisign -V of `message` against the signature file minisign_sign wrote under `name`.
  bool minisign_verifies(std::string_view message, const std::string& name = "signed") {
    write_file(dir_ / "checked", message);
    return run("/usr/bin/minisign", {"-V", "-q", "-p", (dir_ / "minisign.pub").string(), "-m",
                                     (dir_ / "checked").string(), "-x", (dir_ / (name + ".minisig")).string()}) == 0;
  }

  // openssl pkeyutl -sign -rawin over the message.
  std::vector<std::uint8_t> openssl_sign(std::string_view message) {
    write_file(dir_ / "openssl.msg", message);
    EXPECT_EQ(run("/usr/bin/openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", (dir_ / "openssl.pem").string(), "-in",
                                       (dir_ / "openssl.msg").string(), "-out", (dir_ / "openssl.sig").string()}),
              0);
    return to_bytes(file_text(dir_ / "openssl.sig"));
  }

  // libsodium's crypto_sign_open (strict: S below the order, no small-order R or key).
  bool sodium_verifies(std::span<const std::uint8_t> key, std::string_view message,
                       std::span<const std::uint8_t> signature) {
    write_file(dir_ / "nacl.msg", message);
    const std::string script =
        "import sys,nacl.bindings as b\n"
        "m=open(sys.argv[1],'rb').read()\n"
        "try:\n"
        "  b.crypto_sign_open(bytes.fromhex(sys.argv[3])+m, bytes.fromhex(sys.argv[2]))\n"
        "except Exception:\n"
        "  sys.exit(1)\n";
    return run("/usr/bin/python3", {"-c", script, (dir_ / "nacl.msg").string(), hex(key), hex(signature)}) == 0;
  }

  static std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }

 private:
  int run(const std::string& program, const std::vector<std::string>& args) {
    ChildProcess child(program, args, {"PATH=/usr/bin:/bin", "HOME=" + dir_.string()}, dir_ / "out.txt",
                       dir_ / "err.txt");
    const auto finished = child.wait();
    return finished.exit_code;
  }

  static std::vector<std::uint8_t> decode_line(const fs::path& path, std::size_t index) {
    const auto text = file_text(path);
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    auto line = text.substr(start, text.find('\n', start) - start);
    auto decoded = scrivanta::protocol::base64_decode(line);
    return decoded ? *decoded : std::vector<std::uint8_t>{};
  }

  fs::path dir_;
  signing::PublicKey minisign_key_{};
  signing::PublicKey openssl_key_{};
};

}  // namespace scrivanta::update_orchestrator::testing
