// daemon_ws_endpoint against the real service: the discovery file scrivanta-plexod writes is
// believed, and the endpoint the page gets is the service's loopback WebSocket with its token.
#include <gtest/gtest.h>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/discovery.hpp"
#include "scrivanta/plexo_ui/commands.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace scrivanta::plexo_ui {
namespace {

TEST(DaemonEndpoint, TheRealServicesDiscoveryFile) {
  testing::ServiceHome home("ep");
  home.share_with_this_process();
  auto ctx = std::make_shared<CommandContext>();
  ctx->dirs = *platform::ServiceDirs::resolve();
  CommandHandler handler(ctx);
  auto call = [&] {
    std::string text;
    handler.dispatch("daemon_ws_endpoint", protocol::json::Value::empty_object(),
                     [&](CommandAnswer a) { text = a ? protocol::json::to_text(*a) : "err:" + a.error(); });
    return text;
  };
  EXPECT_EQ(call(), "null");  // before the service has written its file

  testing::ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  auto file = platform::logs::read_discovery_at(home.discovery());
  ASSERT_TRUE(file && file->ws_url && file->token);
  EXPECT_TRUE(file->ws_url->starts_with("ws://127.0.0.1:")) << *file->ws_url;
  EXPECT_EQ(call(), "{\"token\":\"" + *file->token + "\",\"url\":\"" + *file->ws_url + "\"}");
}

}  // namespace
}  // namespace scrivanta::plexo_ui
