// The offline update through the real service, against a loopback release stub that the service
// reaches through SCRIVANTA_TESWICK_BASE_URL with SCRIVANTA_TESWICK_DEV_LOOPBACK on. A drafting
// device simulated below libusb with umockdev announces the offline update; the test moves it
// through verification, its confirmation, staging and the install, and plugs it in again running
// the new version, as a device does after its restart. A client on the Unix socket checks, starts
// and follows the update to its end.
//
// A release server that answers garbage, answers slowly or cannot be reached ends the update with
// its reason, sends nothing to the device and leaves nothing in the update cache; a base the URL
// policy refuses is logged and the built-in servers are used instead.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../update-orchestrator/tests/release_script.hpp"
#include "../../../update-orchestrator/tests/update_stub.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/usb_service_session.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"
#include "scrivanta/update_orchestrator/records.hpp"

namespace {

// libusb must start inside umockdev's preloaded environment, in this program and in the service
// it starts (which inherits the preload and the testbed's folder).
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
namespace uo = scrivanta::update_orchestrator::drafting_offline;
namespace update_stub = scrivanta::update_orchestrator::update_stub;
using scrivanta::testing::eventually;
using scrivanta::testing::file_text;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServedUsbDevice;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::SimDrafting;
using scrivanta::testing::TempDir;
using scrivanta::testing::UsbServiceSession;
using update_stub::Answer;

constexpr std::string_view kReleaseStub = "../../../update-orchestrator/tests/release_stub.py";
constexpr std::string_view kSerial = "SN-77";
constexpr std::uint16_t kStatusProc = 93;
constexpr std::uint16_t kChunkProc = 94;
constexpr std::uint16_t kAttestProc = 96;

std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }
std::string hex_sha256(std::string_view data) { return scrivanta::protocol::hex_lower(uo::sha256_digest(data)); }

// An index bundle as the release server hands it out: the suite's InRelease, clear-signed (the
// device checks the signature; the service only its framing and suite), and a package list.
std::string index_bundle(const fs::path& dir, std::string_view suite) {
  const std::string in_release =
      "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nOrigin: Scrivanta\nSuite: " + std::string(suite) +
      "\n-----BEGIN PGP SIGNATURE-----\n\niHUEARYKAB0WIQ==\n-----END PGP SIGNATURE-----\n";
  const std::string prefix = "scrivanta/dists/" + std::string(suite);
  const fs::path path = dir / "index.tar";
  EXPECT_TRUE(uo::ustar::write_bundle(
      path, {{prefix + "/InRelease", in_release}, {prefix + "/main/Packages", std::string("Package: pen\n")}}));
  return file_text(path);
}

// The files of the service's update cache, temporary ones included.
std::vector<std::string> cache_files(const ServiceHome& home) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(home.cache() / ("drafting-offline-" + home.instance()), ec))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  return names;
}

// The service with a release stub and a Sarnetor that announces the offline update, identifying
// itself as the release server expects, with the attestation the stub accepts.
class Road {
 public:
  // `base`: what SCRIVANTA_TESWICK_BASE_URL holds (the stub's address when empty).
  explicit Road(std::string base = "", bool loopback = true) {
    home_.set("SCRIVANTA_TESWICK_BASE_URL", base.empty() ? stub.http("127.0.0.1", "") : base);
    if (loopback) home_.set("SCRIVANTA_TESWICK_DEV_LOOPBACK", "1");
    device.configure([](SimDrafting::State& s) {
      s.family_code = 1;  // sarnetor, as the product id says
      // The device names its capabilities and announces the offline update and its notes.
      s.firmware_capabilities = (std::uint64_t{1} << 11) | (std::uint64_t{1} << 41);
      s.capability_names = {"offline-update", "offline-update-notes"};
      s.offline.firmware_version = "1.0";
      s.offline.udid = "U-ROAD";
      s.offline.model = "scrivanta-gen3";
      s.offline.distribution = "trixie";
      s.offline.chain = scrivanta::testing::SimBytes{'t', 'e', 's', 't', '-', 'c', 'h', 'a', 'i', 'n'};
      s.offline.signature = scrivanta::testing::SimBytes(64, 7);
    });
    EXPECT_TRUE(session_.start());
    calls_ = std::make_unique<RpcClient>(home_.socket(), 60s);
    EXPECT_TRUE(calls_->handshake());
  }

  // Plugs the device in and waits until the service lists it; `client` is the caller's (the
  // road's own by default).
  void plug(RpcClient* client = nullptr) {
    RpcClient& asking = client ? *client : *calls_;
    usb_ = session_.plug({.vendor_id = 0x39B6, .product_id = 0x0013, .serial = std::string(kSerial)}, device.handler());
    ASSERT_TRUE(eventually([&] { return listed(asking); }, 60s)) << home_.log_text();
  }
  // Unplugs the device and waits until the service no longer lists it.
  void unplug(RpcClient& client) {
    session_.bed.remove_usb_device(*usb_);
    EXPECT_TRUE(eventually([&] { return !listed(client); }, 60s)) << home_.log_text();
    usb_ = {};
  }

  json::Value call(std::string_view method, std::string_view params) { return calls_->call(method, params); }
  std::string params() const { return R"({"device_id":")" + device_id_ + R"("})"; }
  const std::string& device_id() const { return device_id_; }
  const ServiceHome& home() const { return home_; }
  std::unique_ptr<RpcClient> follower() {
    auto client = std::make_unique<RpcClient>(home_.socket(), 60s);
    EXPECT_TRUE(client->handshake());
    return client;
  }

  // Follows the update's events on `client` (subscribed already) to a final phase.
  std::vector<json::Value> events_to_the_end(RpcClient& client) {
    std::vector<json::Value> events;
    for (;;) {
      auto event = client.next_notification_of("device.offlineUpdate.event", 120s);
      if (!event) {
        ADD_FAILURE() << "no final phase\n" << home_.log_text();
        return events;
      }
      events.push_back(*event);
      const std::string phase = text_of((*event)["params"]["phase"]);
      if (phase == "done" || phase == "failed" || phase == "cancelled" || phase == "up_to_date" ||
          phase == "ready_on_device")
        return events;
    }
  }

  update_stub::Stub stub{std::string(kReleaseStub), update_stub::Stub::PlainHttp{}};
  SimDrafting device;

 private:
  // Whether the service lists the device; its id is kept from the last time it did.
  bool listed(RpcClient& client) {
    std::string id = scrivanta::testing::listed_device_id(client, kSerial);
    if (id.empty()) return false;
    device_id_ = std::move(id);
    return true;
  }

  // After the device: the session serves it until the service has ended.
  UsbServiceSession session_{"offline"};
  ServiceHome& home_ = session_.home;
  std::unique_ptr<RpcClient> calls_;
  ServedUsbDevice usb_;
  std::string device_id_;
};

// Runs of the same phase taken as one.
std::vector<std::string> phases_of(const std::vector<json::Value>& events) {
  std::vector<std::string> phases;
  for (const auto& event : events) {
    const std::string phase = text_of(event["params"]["phase"]);
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  return phases;
}

std::size_t requests_to(const update_stub::Stub& stub, std::string_view path) {
  std::istringstream lines(file_text(stub.dir() / "requests.jsonl"));
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);)
    n += line.find("\"path\": \"" + std::string(path) + "\"") != std::string::npos;
  return n;
}

TEST(OfflineUpdateOverTheService, FromTheCheckThroughTheInstallAndTheRestartToDone) {
  Road road;
  TempDir work;
  const std::string index = index_bundle(work.path(), "2.0");
  const std::string package = "pen driver " + std::string(3000, 'p');
  const auto files_url = [&](const std::string& name) { return road.stub.http("127.0.0.1", "/files/" + name); };
  const std::string offer = R"({"upgrade_available":true,"firmware_version_next":"2.0","index":{"url":")" +
                            files_url("index.tar") + R"(","size":)" + std::to_string(index.size()) + R"(,"sha256":")" +
                            hex_sha256(index) + R"("},"release_notes":{"en":"Smoother ink"}})";
  const std::string grant = R"({"files":[{"origin":"debian","path":"pool/pen.deb","url":")" + files_url("pen.deb") +
                            R"(","size":)" + std::to_string(package.size()) + R"(,"sha256":")" + hex_sha256(package) +
                            R"("}]})";
  update_stub::write_script(road.stub, {{"/fota/v1/offline/nonce/", {{200, "", {}, true}}},
                                        {"/fota/v1/offline/offer/", {{200, offer}}},
                                        {"/fota/v1/offline/archives/", {{200, grant}}},
                                        {"/files/index.tar", {{200, index}}},
                                        {"/files/pen.deb", {{200, package}}}});
  const auto digest = uo::sha256_digest(std::string_view(package));
  road.device.configure([&](SimDrafting::State& s) {
    s.offline.plan = {{3, "pool/pen.deb", package.size(), scrivanta::testing::SimBytes(digest.begin(), digest.end())}};
  });
  road.plug();

  const json::Value checked = road.call("device.offlineUpdate.check", road.params());
  EXPECT_EQ(json::to_text(checked["result"]),
            R"({"download_bytes":)" + std::to_string(index.size()) +
                R"(,"from_version":"1.0","mandatory":null,"reason":null,"to_version":"2.0","upgrade_available":true})")
      << json::to_text(checked) << road.home().log_text();
  // The offer was asked for with the device's attestation.
  EXPECT_FALSE(road.device.received_on(kAttestProc).empty());
  EXPECT_EQ(requests_to(road.stub, "/fota/v1/offline/offer/"), 1u);

  auto follower = road.follower();
  const json::Value subscribed = follower->call("device.offlineUpdate.subscribe", road.params());
  ASSERT_TRUE(subscribed["result"]["subscription_id"].is_string()) << json::to_text(subscribed);

  // The device's side: after each request on its status procedure it moves one step on; after the
  // install it restarts (its link goes, then it comes back running the new version).
  std::atomic<bool> finished{false};
  std::thread device_side([&] {
    auto watcher = road.follower();
    unsigned confirm_polls = 0, install_polls = 0, verify_polls = 0;
    std::size_t seen = road.device.received_on(kStatusProc).size();
    while (!finished) {
      if (!road.device.wait_received_on(kStatusProc, seen + 1, 1s)) continue;
      seen = road.device.received_on(kStatusProc).size();
      bool restart = false;
      road.device.configure([&](SimDrafting::State& s) {
        auto& o = s.offline;
        // A verification lasts three polls: the device may have entered it while the first one was
        // answered, and the second then shows it for certain.
        if (o.state == 2 && ++verify_polls < 3) {
        } else if (o.state == 2 && o.job_kind == 1) {  // the index verified: the device wants its archives
          verify_polls = 0;
          o.state = 3;
          o.target_version = "2.0";
        } else if (o.state == 2 && o.job_kind == 2) {  // the archives verified: ask the user
          verify_polls = 0;
          o.state = 4;
        } else if (o.state == 4) {
          ++confirm_polls;
          if (confirm_polls == 2) o.reason = 28;  // confirmed: staging
          if (confirm_polls == 4) {
            o.state = 5;
            o.reason = 0;
          }
        } else if (o.state == 5) {
          o.state = 6;
        } else if (o.state == 6 && ++install_polls == 2) {
          // Installed: the device comes back idle on 2.0 with a record of the install.
          restart = true;
          o.state = 0;
          o.reason = 0;
          o.job = 0;
          o.job_kind = 0;
          o.received = o.expected = 0;
          o.target_version.clear();
          o.firmware_version = "2.0";
          o.install_version = "2.0";
          o.install_outcome = 1;
        }
      });
      if (restart) {
        road.unplug(*watcher);
        road.plug(watcher.get());
        seen = road.device.received_on(kStatusProc).size();
      }
    }
  });

  EXPECT_EQ(json::to_text(road.call("device.offlineUpdate.start", road.params())["result"]), R"({"started":true})");
  EXPECT_EQ(json::to_text(road.call("device.offlineUpdate.start", road.params())["result"]), R"({"started":false})");
  const std::vector<json::Value> events = road.events_to_the_end(*follower);
  finished = true;
  device_side.join();

  EXPECT_EQ(phases_of(events), (std::vector<std::string>{"preparing", "downloading", "sending", "verifying",
                                                         "awaiting_confirmation", "staging", "installing", "done"}))
      << road.home().log_text();
  std::uint64_t last_sent = 0, sent_total = 0;
  for (const auto& event : events) {
    EXPECT_EQ(text_of(event["params"]["device_id"]), road.device_id());
    EXPECT_EQ(event["subscription"], subscribed["result"]["subscription_id"]);
    if (text_of(event["params"]["phase"]) == "sending") {
      const auto done = *event["params"]["bytes_done"].as_u64();
      EXPECT_GE(done, last_sent);
      last_sent = done;
      sent_total = *event["params"]["bytes_total"].as_u64();
    }
  }
  EXPECT_EQ(last_sent, sent_total);
  EXPECT_GT(sent_total, package.size());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(text_of(events.back()["params"]["to_version"]), "2.0");

  // The status as read from the device over its new link: idle again, on the new version.
  const json::Value after = road.call("device.offlineUpdate.status", road.params());
  EXPECT_EQ(after["result"]["running"], json::Value(false)) << json::to_text(after);
  EXPECT_EQ(text_of(after["result"]["active"]["phase"]), "done") << json::to_text(after);
  EXPECT_EQ(text_of(after["result"]["from_version"]), "2.0") << json::to_text(after);
  EXPECT_EQ(text_of(after["result"]["device_state"]), "idle") << json::to_text(after);

  // The device got both bundles whole, and kept the release notes.
  const SimDrafting::State state = road.device.state();
  EXPECT_NE(state.offline.notes.find("Smoother ink"), std::string::npos) << state.offline.notes;
  EXPECT_EQ(requests_to(road.stub, "/files/index.tar"), 1u);
  EXPECT_EQ(requests_to(road.stub, "/files/pen.deb"), 1u);
  // The cache holds finished files only.
  for (const std::string& name : cache_files(road.home())) {
    EXPECT_FALSE(name.ends_with(".writing") || name.ends_with(".downloading")) << name;
  }
  EXPECT_TRUE(eventually([&] {
    const std::string log = road.home().log_text();
    return log.find("\"message\":\"offline update finished\"") != std::string::npos &&
           log.find("\"outcome\":\"done\"") != std::string::npos;
  })) << road.home().log_text();
}

// A loopback port with nothing listening on it.
std::string closed_loopback_base() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Starts the update and follows it to its end; the final event.
json::Value run_to_the_end(Road& road) {
  auto follower = road.follower();
  EXPECT_TRUE(follower->call("device.offlineUpdate.subscribe", road.params())["result"].is_object());
  EXPECT_EQ(json::to_text(road.call("device.offlineUpdate.start", road.params())["result"]), R"({"started":true})");
  const auto events = road.events_to_the_end(*follower);
  return events.empty() ? json::Value() : events.back();
}

// Nothing reached the device beyond its status and attestations, and the cache holds nothing.
void expect_nothing_sent_or_kept(Road& road) {
  EXPECT_TRUE(road.device.received_on(kChunkProc).empty());
  EXPECT_EQ(road.device.state().offline.job, 0u);
  EXPECT_EQ(cache_files(road.home()), std::vector<std::string>{});
}

TEST(OfflineUpdateOverTheService, AnUnreachableServerIsUnavailable) {
  Road road(closed_loopback_base());
  road.plug();
  const json::Value checked = road.call("device.offlineUpdate.check", road.params());
  EXPECT_EQ(json::to_text(checked["result"]),
            R"({"download_bytes":null,"from_version":null,"mandatory":null,"reason":"server_unavailable",)"
            R"("to_version":null,"upgrade_available":false})")
      << json::to_text(checked);
  const json::Value end = run_to_the_end(road);
  EXPECT_EQ(text_of(end["params"]["phase"]), "failed") << json::to_text(end);
  EXPECT_EQ(text_of(end["params"]["reason"]), "server_unavailable") << json::to_text(end);
  // The status remembers the server's verdict.
  const json::Value status = road.call("device.offlineUpdate.status", road.params());
  EXPECT_EQ(text_of(status["result"]["server_verdict"]["reason"]), "server_unavailable") << json::to_text(status);
  expect_nothing_sent_or_kept(road);
}

TEST(OfflineUpdateOverTheService, GarbageFromTheServerEndsTheUpdateWithNothingInstalled) {
  TempDir work;
  const std::string good_index = index_bundle(work.path(), "2.0");
  struct Case {
    const char* name;
    bool offer_is_json;        // false: the offer's answer is an HTML page
    std::string declared;      // the index the offer describes (its size and digest)
    std::string served;        // what the index URL serves
    const char* check_reason;  // the check's reason; null when the check sees an offer
    const char* failed_reason;
  };
  const std::vector<Case> cases = {
      // The check names no server fault for an answer it cannot read; the update's run ends as
      // for any answer of the release server it cannot use.
      {"an offer that is not JSON", false, good_index, good_index, "host_internal", "server_refused"},
      {"an index whose bytes do not match", true, good_index, std::string(good_index.size(), 'x'), nullptr,
       "download_damaged"},
      {"an index that is no bundle", true, "not a tar archive", "not a tar archive", nullptr, "server_refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    const std::string offer =
        c.offer_is_json ? R"({"upgrade_available":true,"firmware_version_next":"2.0","index":{"url":")" +
                              road.stub.http("127.0.0.1", "/files/index.tar") + R"(","size":)" +
                              std::to_string(c.declared.size()) + R"(,"sha256":")" + hex_sha256(c.declared) + R"("}})"
                        : std::string("<html>busy</html>");
    update_stub::write_script(road.stub, {{"/fota/v1/offline/nonce/", {{200, "", {}, true}}},
                                          {"/fota/v1/offline/offer/", {{200, offer}}},
                                          {"/files/index.tar", {{200, c.served}}}});
    road.plug();
    const json::Value checked = road.call("device.offlineUpdate.check", road.params());
    if (c.check_reason) {
      EXPECT_EQ(text_of(checked["result"]["reason"]), c.check_reason) << json::to_text(checked);
    } else {
      EXPECT_EQ(checked["result"]["upgrade_available"], json::Value(true)) << json::to_text(checked);
    }
    const json::Value end = run_to_the_end(road);
    EXPECT_EQ(text_of(end["params"]["phase"]), "failed") << json::to_text(end) << road.home().log_text();
    EXPECT_EQ(text_of(end["params"]["reason"]), c.failed_reason) << json::to_text(end);
    expect_nothing_sent_or_kept(road);
  }
}

TEST(OfflineUpdateOverTheService, ACancelDuringASlowDownloadLeavesNothingHalfWritten) {
  Road road;
  TempDir work;
  const std::string index = index_bundle(work.path(), "2.0");
  const std::string offer = R"({"upgrade_available":true,"firmware_version_next":"2.0","index":{"url":")" +
                            road.stub.http("127.0.0.1", "/files/index.tar") + R"(","size":)" +
                            std::to_string(index.size()) + R"(,"sha256":")" + hex_sha256(index) + R"("}})";
  // The index comes one byte every 50 ms: far longer than the test waits.
  Answer slow{200, index};
  slow.drip = 50;
  update_stub::write_script(road.stub, {{"/fota/v1/offline/nonce/", {{200, "", {}, true}}},
                                        {"/fota/v1/offline/offer/", {{200, offer}}},
                                        {"/files/index.tar", {slow}}});
  road.plug();
  auto follower = road.follower();
  ASSERT_TRUE(follower->call("device.offlineUpdate.subscribe", road.params())["result"].is_object());
  EXPECT_EQ(json::to_text(road.call("device.offlineUpdate.start", road.params())["result"]), R"({"started":true})");
  // The download is under way: its temporary file is in the cache.
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& name : cache_files(road.home()))
          if (name.ends_with(".downloading")) return true;
        return false;
      },
      60s))
      << road.home().log_text();
  const json::Value cancelled = road.call("device.offlineUpdate.cancel", road.params());
  EXPECT_TRUE(cancelled["result"].is_object()) << json::to_text(cancelled);
  const auto events = road.events_to_the_end(*follower);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(text_of(events.back()["params"]["phase"]), "cancelled") << json::to_text(events.back());
  // The download stops with the job and takes its temporary file with it.
  EXPECT_TRUE(eventually([&] { return cache_files(road.home()).empty(); }, 60s))
      << testing::PrintToString(cache_files(road.home()));
  expect_nothing_sent_or_kept(road);
}

TEST(OfflineUpdateOverTheService, ARefusedBaseIsLoggedAndTheBuiltInServersServe) {
  // Plain http names the stub, but the loopback switch is off: the policy refuses the base.
  Road road("", false);
  road.device.configure([](SimDrafting::State& s) { s.offline.distribution = "bookworm"; });
  road.plug();
  ASSERT_TRUE(eventually([&] {
    return road.home().log_text().find("ignoring SCRIVANTA_TESWICK_BASE_URL: refused by the URL policy") !=
           std::string::npos;
  })) << road.home().log_text();
  std::optional<json::Value> warned;
  std::istringstream lines(road.home().log_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ignoring SCRIVANTA_TESWICK_BASE_URL") == std::string::npos) continue;
    if (auto parsed = json::parse(line)) warned = *parsed;
  }
  ASSERT_TRUE(warned && warned->is_object()) << road.home().log_text();
  EXPECT_EQ(text_of((*warned)["level"]), "WARN") << json::to_text(*warned);
  EXPECT_EQ(text_of((*warned)["target"]), "scrivanta_plexod::offline_update") << json::to_text(*warned);
  EXPECT_EQ(text_of((*warned)["fields"]["error"]),
            "unexpected answer from the update server: fetch failed: refusing non-HTTPS URL: http://127.0.0.1:" +
                road.stub.plain_port() + "/")
      << json::to_text(*warned);
  // The built-in table knows no server for this device's distribution, and the stub is not asked.
  const json::Value checked = road.call("device.offlineUpdate.check", road.params());
  EXPECT_EQ(text_of(checked["result"]["reason"]), "not_configured") << json::to_text(checked);
  EXPECT_EQ(requests_to(road.stub, "/fota/v1/offline/nonce/"), 0u);
  EXPECT_TRUE(road.device.received_on(kAttestProc).empty());
}

}  // namespace
