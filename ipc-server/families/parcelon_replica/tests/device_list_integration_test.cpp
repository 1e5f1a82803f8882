// The account's device list read from the loopback Parcelon stand-in with the stored session:
// both answer shapes, one refresh after a 401, 404 dropping the cached capabilities, and the
// answers that are refused whole (over 1 MiB, not a list).
#include <gtest/gtest.h>

#include "../../../../parcelon-client/tests/cloud_fixture.hpp"
#include "scrivanta/ipc_server/parcelon_replica/replica_service.hpp"
#include "scrivanta/parcelon_client/requests.hpp"

namespace scrivanta::ipc_server::parcelon_replica {
namespace {

using parcelon_client::testing_support::CloudTest;
using parcelon_client::testing_support::journal;
using parcelon_client::testing_support::run;

class DeviceList : public CloudTest {
 protected:
  std::expected<std::vector<ListedDevice>, std::string> fetch() { return run(rt_, fetch_device_list(client_)); }
  static std::string ids(const std::vector<ListedDevice>& devices) {
    std::string out;
    for (const auto& d : devices) out += (out.empty() ? "" : ",") + d.id + "=" + d.display_name;
    return out;
  }
};

TEST_F(DeviceList, Answers) {
  const std::string big = R"([{"id":"a","display_name":")" + std::string(1'100'000, 'x') + R"("}])";
  const struct {
    std::string name;
    std::string answers;
    std::string outcome;  // the ids, or "error: " and the text
  } cases[] = {
      {"bare array", R"([{"json": [{"id": "a", "display_name": "A"}, {"id": "b"}]}])", "a=A,b="},
      {"object", R"([{"json": {"devices": [{"id": "c", "display_name": "C", "family": "korrin"}], "more": 1}}])",
       "c=C"},
      {"refused", R"([{"status": 403, "body": "nope"}])", "error: HTTP 403: nope"},
      {"not a list", R"([{"json": {"items": []}}])", "error"},
      {"over 1 MiB", R"([{"body": )" + protocol::json::to_text(protocol::json::Value(big)) + "}]",
       "error: the device list is larger than 1 MiB"},
  };
  sign_in("good", std::nullopt);
  for (const auto& c : cases) {
    ASSERT_TRUE(stub_->script("GET", "/api/v1/devices", c.answers)) << c.name;
    auto listed = fetch();
    if (c.outcome.starts_with("error")) {
      ASSERT_FALSE(listed) << c.name;
      if (c.outcome != "error") {
        EXPECT_EQ("error: " + listed.error(), c.outcome) << c.name;
      }
    } else {
      ASSERT_TRUE(listed) << c.name << ": " << listed.error();
      EXPECT_EQ(ids(*listed), c.outcome) << c.name;
    }
  }
  const auto requests = journal(*stub_);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer good");
}

TEST_F(DeviceList, A401IsRefreshedOnceAndSentAgain) {
  ASSERT_TRUE(stub_->set_state(R"({"refresh": {"refresh-1": "gone"}})"));
  sign_in("stale", "refresh-1");
  ASSERT_TRUE(stub_->script("GET", "/api/v1/devices", R"([{"status": 401}, {"json": [{"id": "a"}]}])"));
  auto listed = fetch();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(ids(*listed), "a=");
  const auto requests = journal(*stub_);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/api/v1/auth/token");
  EXPECT_NE(requests[2].header("Authorization"), "Bearer stale");
}

TEST_F(DeviceList, TwoRefusalsFailTheList) {
  sign_in("stale", std::nullopt);
  ASSERT_TRUE(stub_->script("GET", "/api/v1/devices", R"([{"status": 401, "body": "no"}, {"status": 401}])"));
  auto listed = fetch();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "HTTP 401: no");
}

TEST_F(DeviceList, A404DropsTheCachedCapabilities) {
  sign_in("good", std::nullopt);
  ASSERT_TRUE(stub_->script("GET", "/api/v1/system/capabilities", R"([{"json": {"methods": ["devices.claim"]}}])"));
  (void)run(rt_, parcelon_client::capabilities::fetch_capabilities(*client_));
  ASSERT_TRUE(parcelon_client::capabilities::cached_capabilities(*client_));
  ASSERT_TRUE(stub_->script("GET", "/api/v1/devices", R"([{"status": 404, "body": "gone"}])"));
  auto listed = fetch();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "HTTP 404: gone");
  EXPECT_FALSE(parcelon_client::capabilities::cached_capabilities(*client_));
}

TEST_F(DeviceList, SignedOutAsksNothing) {
  auto listed = fetch();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "not signed in");
  EXPECT_TRUE(journal(*stub_).empty());
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_replica
