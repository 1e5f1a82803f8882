/*
 * Launches a local Python HTTP and HTTPS stub and steers it from the test. start() makes a CA and
 * a server certificate with openssl, spawns the stub with them, waits for the files that hold its
 * ports, and creates the client last. The control methods need http_base_ and client_ from that
 * run, and go through control() to paths under /__stub/. An empty reply there stands for failure,
 * which the bool methods turn into false.
 */
#include "scrivanta/testing/cloud_stub.hpp"

#include <fstream>

#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::testing {

namespace fs = std::filesystem;
using platform::http::Method;

namespace {

// Waits for openssl to end, so the files one call writes are ready for the next. A non-zero exit
// puts the subcommand, such as req or x509, and openssl's error output in why, which may be null.
bool run_openssl(const fs::path& dir, const std::vector<std::string>& args, std::string* why) {
  ChildProcess openssl("/usr/bin/openssl", args, {}, dir / "openssl.out", dir / "openssl.err");
  const auto done = openssl.wait();
  if (done.exit_code == 0) return true;
  if (why) *why = "openssl " + args.front() + " failed: " + done.err;
  return false;
}

}  // namespace

std::unique_ptr<CloudStub> CloudStub::start(std::string* why) {
  std::unique_ptr<CloudStub> stub(new CloudStub());
  const fs::path dir = stub->dir_.path();
  stub->ca_file_ = dir / "ca.pem";
  const fs::path ca_key = dir / "ca.key", key = dir / "server.key", csr = dir / "server.csr", cert = dir / "server.pem",
                 ext = dir / "server.ext";
  {
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  }
  // Order matters: the third call signs the request from the second with the key and certificate
  // from the first. The || chain stops at the first failure, so why describes that one.
  if (!run_openssl(dir,
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    ca_key.string(), "-out", stub->ca_file_.string(), "-days", "2", "-subj", "/CN=Scrivanta test CA"},
                   why) ||
      !run_openssl(dir,
                   {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
                   why) ||
      !run_openssl(dir,
                   {"x509", "-req", "-in", csr.string(), "-CA", stub->ca_file_.string(), "-CAkey", ca_key.string(),
                    "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", ext.string()},
                   why)) {
    return nullptr;
  }
  stub->process_ =
      std::make_unique<ChildProcess>("/usr/bin/python3",
                                     std::vector<std::string>{SCRIVANTA_TESTING_SOURCE_DIR "/stubs/parcelon_stub.py",
                                                              dir.string(), cert.string(), key.string()},
                                     std::vector<std::string>{}, dir / "stub.out", dir / "stub.err");
  if (!eventually([&] { return fs::exists(dir / "http") && fs::exists(dir / "https"); })) {
    if (why) *why = "the cloud stub did not start: " + stub->process_->err();
    return nullptr;
  }
  stub->http_base_ = "http://127.0.0.1:" + file_text(dir / "http");
  stub->https_base_ = "https://127.0.0.1:" + file_text(dir / "https");
  auto client = platform::http::Client::create({.user_agent = "scrivanta-test-control"});
  if (!client) {
    if (why) *why = client.error().display();
    return nullptr;
  }
  stub->client_ = std::make_unique<platform::http::Client>(*client);
  return stub;
}

CloudStub::~CloudStub() = default;

// No connection, a status other than 200 and a 200 without a body all come back as an empty
// string, so callers can't tell them apart.
std::string CloudStub::control(Method method, std::string_view name, std::string body) const {
  platform::http::Request request{.method = method, .url = http_base_ + "/__stub/" + std::string(name)};
  request.body = std::move(body);
  auto response = client_->perform(request);
  if (!response || response->status != 200) return {};
  return response->body;
}

// answers_json goes in as it stands and must already be valid JSON, while method and path are
// quoted here. GET, /a and [1] give {"method":"GET","path":"/a","answers":[1]}.
bool CloudStub::script(std::string_view method, std::string_view path, std::string_view answers_json) const {
  std::string body = "{\"method\":";
  protocol::json::append_quoted(body, method);
  body += ",\"path\":";
  protocol::json::append_quoted(body, path);
  body += ",\"answers\":" + std::string(answers_json) + "}";
  return !control(Method::Post, "script", std::move(body)).empty();
}

bool CloudStub::release(std::string_view hold) const {
  std::string body = "{\"hold\":";
  protocol::json::append_quoted(body, hold);
  return !control(Method::Post, "release", body + "}").empty();
}

// Searches for the name with its quotes, so waiting for a is not satisfied by a reply that lists
// only ab.
bool CloudStub::wait_held(std::string_view hold) const {
  std::string quoted;
  protocol::json::append_quoted(quoted, hold);
  return eventually([&] { return control(Method::Get, "held").find(quoted) != std::string::npos; });
}

std::string CloudStub::journal() const { return control(Method::Get, "journal"); }
std::string CloudStub::state() const { return control(Method::Get, "state"); }
bool CloudStub::set_state(std::string_view members_json) const {
  return !control(Method::Post, "state", std::string(members_json)).empty();
}
std::string CloudStub::replica() const { return control(Method::Get, "replica"); }
std::string CloudStub::replica_command(std::string_view command_json) const {
  return control(Method::Post, "replica", std::string(command_json));
}
std::string CloudStub::ws_peers() const { return control(Method::Get, "ws"); }
bool CloudStub::ws_send(std::string_view frames_json, int peer) const {
  return !control(Method::Post, "ws_send",
                  "{\"peer\": " + std::to_string(peer) + ", \"frames\": " + std::string(frames_json) + "}")
              .empty();
}

}  // namespace scrivanta::testing
