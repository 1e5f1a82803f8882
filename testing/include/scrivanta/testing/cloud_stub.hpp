#pragma once
// The loopback Parcelon stand-in (stubs/parcelon_stub.py, on aiohttp) for cloud tests: plain HTTP
// and HTTPS on 127.0.0.1, port 0, with a certificate signed by a test CA made for this run. The
// client trusts that CA through its ca_file setting; verification stays on.
//
//   std::string why;
//   auto stub = CloudStub::start(&why);
//   ASSERT_TRUE(stub) << why;
//   stub->script("GET", "/api/v1/user-settings", R"([{"status": 401}])");
//   auto journal = stub->journal();     // every request, as JSON
//
// Answers and the model are JSON texts (see the script's description of its control surface).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::testing {

class CloudStub {
 public:
  static std::unique_ptr<CloudStub> start(std::string* why = nullptr);
  ~CloudStub();

  const std::string& http_base() const { return http_base_; }
  const std::string& https_base() const { return https_base_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Queues answers (a JSON array) for the next requests of `method` and `path`.
  bool script(std::string_view method, std::string_view path, std::string_view answers_json) const;
  bool release(std::string_view hold) const;
  // Waits (with a generous bound) until a request waits on `hold`.
  bool wait_held(std::string_view hold) const;
  std::string journal() const;
  std::string state() const;
  bool set_state(std::string_view members_json) const;
  // The WebSocket peers so far (a JSON array) and frames pushed to one of them (a JSON array of
  // frames; peer -1 is the newest).
  std::string ws_peers() const;
  bool ws_send(std::string_view frames_json, int peer = -1) const;
  // The replica route's registers, frame journal and open peers (JSON), and one of its commands
  // (see stubs/replica_route.py); the command answers the state after it.
  std::string replica() const;
  std::string replica_command(std::string_view command_json) const;

 private:
  CloudStub() = default;
  std::string control(platform::http::Method method, std::string_view name, std::string body = {}) const;

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::filesystem::path ca_file_;
  std::string http_base_, https_base_;
  std::unique_ptr<platform::http::Client> client_;
};

}  // namespace scrivanta::testing
