#pragma once
// Debian's minisign as the independent signer and checker of the tests: a key pair made by the
// test in its own folder, files signed with it (prehashed or legacy), and `minisign -V` run on a
// file and its signature.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::update_orchestrator::minisign_signer {

namespace fs = std::filesystem;

inline constexpr const char* kMinisign = "/usr/bin/minisign";

inline testing::Finished run_minisign(const fs::path& dir, const std::vector<std::string>& args) {
  testing::ChildProcess process(kMinisign, args, {"HOME=" + dir.string()}, dir / "minisign.out", dir / "minisign.err");
  return process.wait();
}

class KeyPair {
 public:
  // A fresh key pair without a password under `dir`/`name`.pub and .key.
  KeyPair(const fs::path& dir, const std::string& name)
      : dir_(dir), public_file_(dir / (name + ".pub")), secret_file_(dir / (name + ".key")) {
    const auto made = run_minisign(dir_, {"-G", "-f", "-W", "-p", public_file_.string(), "-s", secret_file_.string()});
    EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
  }

  const fs::path& public_file() const { return public_file_; }
  std::string public_text() const { return testing::file_text(public_file_); }
  // The key file in base64, the form the application's configuration carries.
  std::string public_base64_file() const {
    const std::string text = public_text();
    return protocol::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  enum class Form { Prehashed, Legacy };
  // Signs `file` into `file`.minisig (or `signature`) and answers the signature file's text.
  std::string sign(const fs::path& file, const std::string& trusted_comment, Form form = Form::Prehashed,
                   fs::path signature = {}) const {
    if (signature.empty()) signature = file.string() + ".minisig";
    std::vector<std::string> args = {
        "-S", "-s", secret_file_.string(), "-m", file.string(), "-x", signature.string(), "-t", trusted_comment};
    if (form == Form::Legacy) args.push_back("-l");
    const auto signed_ = run_minisign(dir_, args);
    EXPECT_EQ(signed_.exit_code, 0) << signed_.out << signed_.err;
    return testing::file_text(signature);
  }

  // Whether `minisign -V` accepts `signature` for `file` under this key.
  bool minisign_accepts(const fs::path& file, const fs::path& signature) const {
    const auto checked =
        run_minisign(dir_, {"-V", "-q", "-p", public_file_.string(), "-m", file.string(), "-x", signature.string()});
    return checked.exit_code == 0;
  }

 private:
  fs::path dir_;
  fs::path public_file_;
  fs::path secret_file_;
};

}  // namespace scrivanta::update_orchestrator::minisign_signer
