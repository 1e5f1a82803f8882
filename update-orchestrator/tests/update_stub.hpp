#pragma once
// The loopback HTTPS stand-in for the update servers (update_stub.py) with its own test CA,
// shared by the download tests. The hosts updates.test, cdn.updates.test and evil.test resolve
// to it through the clients' fixed host answers; a program that cannot be given such answers (the
// whole application) reaches it as 127.0.0.1, which the certificate also names.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/update_orchestrator/download.hpp"

namespace scrivanta::update_orchestrator::update_stub {

namespace fs = std::filesystem;
using scrivanta::testing::ChildProcess;
using scrivanta::testing::eventually;
using scrivanta::testing::file_text;
using scrivanta::testing::TempDir;

// The stub process for the whole program, with a certificate for the update domain, one of its
// sub-domains and a foreign host, all resolved to 127.0.0.1 by the clients under test.
class Stub {
 public:
  // Plain HTTP on 127.0.0.1, for a program whose URL policy admits only that besides the update
  // domains (release_stub.py only).
  struct PlainHttp {};

  // `script`: the stub program beside the tests (update_stub.py or release_stub.py).
  explicit Stub(const std::string& script = "update_stub.py") {
    const fs::path dir = temp_.path();
    ca_ = dir / "ca.pem";
    const fs::path cert = dir / "cert.pem";
    const fs::path key = dir / "key.pem";
    // A test CA, and a leaf it signs for the update domain, one sub-domain and a foreign host.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir / "ca.key").string(), "-out", ca_.string(), "-days", "2", "-subj", "/CN=scrivanta test CA"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
         (dir / "leaf.csr").string(), "-subj", "/CN=updates.test", "-addext",
         "subjectAltName=DNS:updates.test,DNS:cdn.updates.test,DNS:evil.test,IP:127.0.0.1"},
        {"x509", "-req", "-in", (dir / "leaf.csr").string(), "-CA", ca_.string(), "-CAkey", (dir / "ca.key").string(),
         "-CAcreateserial", "-out", cert.string(), "-days", "2", "-copy_extensions", "copy"},
    };
    for (const auto& args : steps) {
      ChildProcess openssl("/usr/bin/openssl", args, {}, dir / "openssl.out", dir / "openssl.err");
      const auto made = openssl.wait();
      EXPECT_EQ(made.exit_code, 0) << made.err;
    }
    start(script, cert.string(), key.string());
  }
  Stub(const std::string& script, PlainHttp) { start(script, "-", "-"); }
  std::string https(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + tls_port_ + std::string(path);
  }
  std::string http(std::string_view host, std::string_view path) const {
    return "http://" + std::string(host) + ":" + plain_port_ + std::string(path);
  }
  download::FetcherOptions options(runtime::Clock* clock = nullptr) const {
    download::FetcherOptions o;
    o.update_domain = "updates.test";
    o.ca_file = ca_;
    o.resolve = resolve();
    o.clock = clock;
    return o;
  }
  // The CA alone is trusted; every test host resolves to the stub.
  const fs::path& ca() const { return ca_; }
  std::vector<std::string> resolve() const {
    std::vector<std::string> out;
    for (const char* host : {"updates.test", "cdn.updates.test", "evil.test"}) {
      out.push_back(std::string(host) + ":" + tls_port_ + ":127.0.0.1");
      out.push_back(std::string(host) + ":" + plain_port_ + ":127.0.0.1");
    }
    return out;
  }
  std::string plain_port() const { return plain_port_; }
  const fs::path& dir() const { return temp_.path(); }
  std::string agents() const { return file_text(temp_.path() / "agents.log"); }
  std::string requests() const { return file_text(temp_.path() / "requests.log"); }
  // Requests that reached `host` (with its port) with a path starting with `path`.
  std::size_t requests_at(std::string_view host, bool tls, std::string_view path) const {
    const std::string prefix = std::string(host) + ":" + (tls ? tls_port_ : plain_port_) + " " + std::string(path);
    std::size_t n = 0;
    std::istringstream log(requests());
    for (std::string line; std::getline(log, line);) n += line.starts_with(prefix);
    return n;
  }
  std::size_t requests_to(std::string_view needle) const {
    std::size_t n = 0;
    std::istringstream log(requests());
    for (std::string line; std::getline(log, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  void start(const std::string& script, const std::string& cert, const std::string& key) {
    const fs::path dir = temp_.path();
    process_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(SCRIVANTA_TEST_SOURCE_DIR) + "/" + script, dir.string(), cert, key},
        std::vector<std::string>{}, dir / "stub.out", dir / "stub.err");
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "tls") && fs::exists(dir / "plain"); })) << process_->err();
    tls_port_ = file_text(dir / "tls");
    plain_port_ = file_text(dir / "plain");
  }

  TempDir temp_;
  fs::path ca_;
  std::unique_ptr<ChildProcess> process_;
  std::string tls_port_, plain_port_;
};

}  // namespace scrivanta::update_orchestrator::update_stub
