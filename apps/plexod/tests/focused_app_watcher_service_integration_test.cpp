// The focused-application watcher through the real service: it starts only once a Korrin is
// known on this computer (already at start, or declared while the service runs), and the
// service's environment, which has no display, gives the one warning that no watcher is
// available; with a display the desktop's backend starts instead.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = scrivanta::protocol::json;
using scrivanta::testing::eventually;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;

constexpr std::string_view kNoWatcher = "no focused-app watcher available on this platform";
constexpr std::string_view kX11Started = "Linux X11 focused-app observer not yet wired";
// Logged once the service has finished its start, after every start-up task was spawned.
constexpr std::string_view kUp = "IPC listeners up";

std::size_t occurrences(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

void store_known_korrin(const ServiceHome& home) {
  fs::create_directories(home.config());
  std::ofstream(home.config() / "known-devices.json") << "{\n  \"schema_version\": 1,\n  \"korrin\": true\n}";
}

TEST(FocusedAppWatcherService, AKorrinKnownAtStartStartsTheWatcherOrSaysWhyNot) {
  struct Case {
    const char* name;
    const char* display;  // DISPLAY of the service's environment, when set
    std::string_view expected;
    std::string_view absent;
  };
  const Case cases[] = {
      {"no display", nullptr, kNoWatcher, kX11Started},
      {"an X11 display", ":97", kX11Started, kNoWatcher},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("focuswatch");
    store_known_korrin(home);
    if (c.display) home.set("DISPLAY", c.display);
    ServiceProcess service(home, {});
    ASSERT_TRUE(service.wait_until_up()) << service.err();
    EXPECT_TRUE(eventually([&] { return occurrences(home.log_text(), c.expected) == 1; })) << home.log_text();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait().exit_code, 0) << service.err();
    const std::string logs = home.log_text();
    EXPECT_EQ(occurrences(logs, c.expected), 1u) << "one attempt per run";
    EXPECT_EQ(occurrences(logs, c.absent), 0u);
  }
}

TEST(FocusedAppWatcherService, NoWatcherStartsUntilAKorrinIsDeclaredThenWithoutARestart) {
  ServiceHome home("focuslater");
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  RpcClient client(home.socket());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(eventually([&] { return occurrences(home.log_text(), kUp) == 1; })) << home.log_text();
  EXPECT_EQ(occurrences(home.log_text(), kNoWatcher), 0u) << "no Korrin known yet";

  const json::Value declared = client.call("devices.known.declare", R"({"family":"korrin"})");
  ASSERT_EQ(json::to_text(declared["result"]["value"]), R"({"korrin":true})") << json::to_text(declared);
  EXPECT_TRUE(eventually([&] { return occurrences(home.log_text(), kNoWatcher) == 1; })) << home.log_text();
  // A second declaration changes nothing and starts nothing.
  client.call("devices.known.declare", R"({"family":"korrin"})");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait().exit_code, 0) << service.err();
  EXPECT_EQ(occurrences(home.log_text(), kNoWatcher), 1u);
}

}  // namespace
