#include <gtest/gtest.h>

#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::parcelon_client {
namespace {

TEST(ParcelonClientCreate, ChecksTheConfigurationAgain) {
  const std::string api(config::kDefaultApiBase), worker(config::kDefaultWorkerBase);
  struct Case {
    std::string name;
    ParcelonConfig given;
    std::string api_base, worker_base;
    std::vector<std::string> errors;
  } cases[] = {
      {"accepted",
       {"http://127.0.0.1:9000", "https://w.example", "id"},
       "http://127.0.0.1:9000",
       "https://w.example",
       {}},
      {"insecure worker",
       {"https://a.example", "http://10.1.1.1", "id"},
       "https://a.example",
       "https://a.example",
       {"refusing insecure Parcelon worker_base — using the api_base"}},
      {"insecure api",
       {"http://10.1.1.1", "https://w.example", "id"},
       api,
       worker,
       {"refusing insecure Parcelon api_base — overriding with production default"}},
      {"both insecure",
       {"http://10.1.1.1", "http://10.1.1.2", "id"},
       api,
       worker,
       {"refusing insecure Parcelon worker_base — using the api_base",
        "refusing insecure Parcelon api_base — overriding with production default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto client = ParcelonClient::create(c.given, std::make_unique<token_store::KeyringBackend>());
    EXPECT_EQ(client->api_base(), c.api_base);
    EXPECT_EQ(client->worker_base(), c.worker_base);
    EXPECT_EQ(client->client_id(), "id");
    std::vector<std::string> errors;
    for (const auto& e : logs.events()) {
      if (e.level == platform::LogLevel::Error) {
        EXPECT_EQ(e.target, "scrivanta_parcelon_client");
        EXPECT_NE(e.field("reason"), "<absent>");
        errors.push_back(e.message);
      }
    }
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(ParcelonClientCreate, RequestsCarryTheLimitsAndUses) {
  auto client = ParcelonClient::create({"https://a.example/base", "https://a.example/base", "id"},
                                       std::make_unique<token_store::KeyringBackend>());
  const auto api = client->request(platform::http::Method::Get, "/api/v1/x", HttpUse::Api);
  EXPECT_EQ(api.url, "https://a.example/base/api/v1/x");
  EXPECT_EQ(api.max_redirects, kMaxRedirects);
  EXPECT_EQ(api.credentials, platform::http::Credentials::Carried);
  EXPECT_EQ(api.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(api.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(api.body_limit, kBodyCap);
  EXPECT_TRUE(api.truncate_at_limit);
  const auto proxy = client->request(platform::http::Method::Post, "/api/auth/sign-in/email", HttpUse::Proxy);
  EXPECT_EQ(proxy.max_redirects, 0u);
  EXPECT_EQ(proxy.credentials, platform::http::Credentials::Carried);
}

}  // namespace
}  // namespace scrivanta::parcelon_client
