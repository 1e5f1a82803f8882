// The registration of the device family: the table's 53 rows against the published method
// table, registering in table order with the rows' access classes and bounds, a second
// registration replacing the first, the mistakes that stop the start, the shared context and the
// Developer Mode gate over settings.json.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "scrivanta/api/method_table.hpp"
#include "scrivanta/ipc_server/developer.hpp"
#include "scrivanta/ipc_server/device_registration.hpp"
#include "scrivanta/ipc_server/method_manifest.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::dispatcher {
namespace {

namespace dd = device_driver;
namespace json = protocol::json;
using ::testing::ElementsAreArray;

// A handler that answers its own tag, so a test can tell which registration a route holds.
class TagHandler final : public MethodHandler {
 public:
  explicit TagHandler(std::string tag) : tag_(std::move(tag)) {}
  boost::asio::awaitable<HandlerResult> call(json::Value, const ConnectionInfo&) override {
    co_return json::Value(tag_);
  }

 private:
  std::string tag_;
};

// One handler per row of the table, listed in reverse order.
devices::DeviceHandlers every_handler(const std::string& tag) {
  devices::DeviceHandlers out;
  for (const DeviceMethodRow& row : device_method_table()) {
    out.push_back({row.name, std::make_shared<TagHandler>(tag + ":" + std::string(row.name))});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::unique_ptr<MethodRouter> new_router() {
  return register_system(HandshakeSettings::current_release(std::string("abc1234")));
}

std::vector<std::string> table_names() {
  std::vector<std::string> out;
  for (const DeviceMethodRow& row : device_method_table()) out.emplace_back(row.name);
  return out;
}

// The names a router lists after the system methods it starts with.
std::vector<std::string> family_names(const MethodRouter& router) {
  std::vector<std::string> names = router.method_names()->snapshot();
  const std::size_t system = new_router()->method_names()->snapshot().size();
  return {names.begin() + static_cast<std::ptrdiff_t>(std::min(system, names.size())), names.end()};
}

TEST(DeviceMethodTable, RowsAgreeWithThePublishedMethodTable) {
  const auto rows = device_method_table();
  ASSERT_EQ(rows.size(), 53u);
  const DeviceMethodBounds bounds;
  std::map<std::uint64_t, int> bounded;
  for (const DeviceMethodRow& row : rows) {
    const api::MethodEntry* listed = api::find_method(row.name);
    ASSERT_NE(listed, nullptr) << row.name;
    EXPECT_EQ(method_manifest::access_name(row.access), listed->access) << row.name;
    const auto bound = device_method_bound(row.bound, bounds);
    const std::uint64_t ms = bound ? method_manifest::bound_millis(*bound) : api::kNoBound;
    EXPECT_EQ(ms, listed->bound_ms) << row.name;
    if (bound) bounded[ms]++;
    EXPECT_EQ(find_device_method(row.name), &row);
  }
  // Six drafts-lane methods, the draft upload and the two drum motions.
  EXPECT_EQ(bounded, (std::map<std::uint64_t, int>{{30000, 2}, {140150, 1}, {367000, 6}}));
  EXPECT_EQ(find_device_method("device.slots.list"), nullptr);
  EXPECT_EQ(find_device_method("devices.lis"), nullptr);
  // No method of the family is in the factory namespace, and none needs Developer or Factory.
  for (const DeviceMethodRow& row : rows) {
    EXPECT_FALSE(row.name.starts_with("factory.")) << row.name;
    EXPECT_NE(row.access, Access::Requires(Capability::Developer)) << row.name;
    EXPECT_NE(row.access, Access::Requires(Capability::Factory)) << row.name;
  }
}

// What a user writes, who the device's account is, and which computers a device trusts are not
// Public.
TEST(DeviceMethodTable, GuardedMethods) {
  struct Case {
    const char* method;
    Access access;
  };
  const Case cases[] = {
      {"device.drafts.list", Access::Requires(Capability::Documents)},
      {"device.drafts.get", Access::Requires(Capability::Documents)},
      {"device.drafts.head", Access::Requires(Capability::Documents)},
      {"device.drafts.progress.subscribe", Access::Requires(Capability::Documents)},
      {"device.identity.get", Access::Requires(Capability::Account)},
      {"device.pair.begin", Access::Requires(Capability::Pairing)},
      {"device.pair.poll", Access::Requires(Capability::Pairing)},
      {"device.pair.cancel", Access::Requires(Capability::Pairing)},
      {"device.bond.forget", Access::Requires(Capability::Pairing)},
      {"device.forget", Access::Requires(Capability::Pairing)},
      {"device.keyPresses.subscribe", Access::Requires(Capability::DeviceWrite)},
      {"device.keycodes.subscribe", Access::Requires(Capability::DeviceWrite)},
      {"device.keyswitch.subscribe", Access::Requires(Capability::DeviceWrite)},
      {"device.drafts.put", Access::Requires(Capability::DeviceWrite)},
      {"host.account.set", Access::Requires(Capability::DeviceWrite)},
      {"devices.list", Access::Public},
      {"device.diag", Access::Public},
      {"device.drafts.progress.unsubscribe", Access::Public},
  };
  for (const Case& c : cases) {
    const DeviceMethodRow* row = find_device_method(c.method);
    ASSERT_NE(row, nullptr) << c.method;
    EXPECT_EQ(row->access, c.access) << c.method;
  }
}

TEST(DeviceRegistration, RegistersInTableOrderWithAccessAndBounds) {
  auto router = new_router();
  const DeviceMethodBounds bounds{.drum_motion = std::chrono::seconds(31),
                                  .drafts_lane = std::chrono::milliseconds(366500),
                                  .draft_upload = std::chrono::nanoseconds(140'150'000'001)};
  register_device_handlers(every_handler("first"), *router, bounds);
  EXPECT_EQ(family_names(*router), table_names());
  for (const DeviceMethodRow& row : device_method_table()) {
    const MethodRoute* route = router->find(row.name);
    ASSERT_NE(route, nullptr) << row.name;
    EXPECT_EQ(route->access(), row.access) << row.name;
    EXPECT_EQ(route->declared_bound(), device_method_bound(row.bound, bounds)) << row.name;
  }
  const std::map<std::string, std::optional<Duration>> spot = {
      {"device.drafts.list", std::chrono::milliseconds(366500)},
      {"device.drafts.open", std::chrono::milliseconds(366500)},
      {"device.drafts.put", std::chrono::nanoseconds(140'150'000'001)},
      {"device.drumMotor.jog", std::chrono::seconds(31)},
      {"device.drumMotor.halt", std::nullopt},
      {"device.drafts.progress.subscribe", std::nullopt},
      {"devices.list", std::nullopt},
  };
  for (const auto& [name, bound] : spot) EXPECT_EQ(router->find(name)->declared_bound(), bound) << name;

  // With the family's own bounds the routes are exactly what the published table lists.
  auto published = new_router();
  register_device_handlers(every_handler("x"), *published, DeviceMethodBounds{});
  EXPECT_EQ(method_manifest::differences_from_table(*published), std::vector<std::string>{});
}

TEST(DeviceRegistration, ASecondRegistrationReplacesTheFirst) {
  ::scrivanta::ipc_server::testing::RouterHarness h;
  register_device_handlers(every_handler("first"), *h.router, {});
  const std::size_t routes = h.router->size();
  register_device_handlers(every_handler("second"), *h.router, {});
  EXPECT_EQ(h.router->size(), routes);
  EXPECT_EQ(family_names(*h.router), table_names());
  EXPECT_EQ(h.call("devices.list"), R"({"jsonrpc":"2.0","id":1,"result":"second:devices.list"})");
  h.info.capabilities->grant_or_narrow({Capability::Pairing});
  EXPECT_EQ(h.call("device.pair.begin"), R"({"jsonrpc":"2.0","id":1,"result":"second:device.pair.begin"})");
  // A handler registered under a row's name by another family is replaced too, with the row's
  // access.
  auto other = new_router();
  other->register_method("device.diag", Access::Requires(Capability::Developer), std::make_shared<TagHandler>("old"));
  register_device_handlers(every_handler("family"), *other, {});
  EXPECT_EQ(other->find("device.diag")->access(), Access::Public);
}

// The access class is the dispatcher's to enforce: a guarded row without its capability is
// refused before the handler runs.
TEST(DeviceRegistration, GuardedRowsAreRefusedWithoutTheirCapability) {
  ::scrivanta::ipc_server::testing::RouterHarness h;
  register_device_handlers(every_handler("t"), *h.router, {});
  const std::pair<const char*, const char*> guarded[] = {
      {"device.drafts.get", "Documents"}, {"device.drafts.progress.subscribe", "Documents"},
      {"device.identity.get", "Account"}, {"device.forget", "Pairing"},
      {"device.pair.poll", "Pairing"},    {"device.led.set", "DeviceWrite"}};
  for (const auto& [method, capability] : guarded) {
    EXPECT_EQ(h.call(method), std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32004,"message":"method `)") +
                                  method + "` requires capability " + capability + "\"}}")
        << method;
  }
  // Granted other capabilities than the one needed: still refused.
  h.info.capabilities->grant_or_narrow({Capability::DeviceWrite, Capability::Account});
  EXPECT_THAT(h.call("device.pair.begin"), ::testing::HasSubstr("requires capability Pairing"));
  EXPECT_EQ(h.call("device.identity.get"), R"({"jsonrpc":"2.0","id":1,"result":"t:device.identity.get"})");
  EXPECT_EQ(h.call("device.drafts.progress.unsubscribe"),
            R"({"jsonrpc":"2.0","id":1,"result":"t:device.drafts.progress.unsubscribe"})");
}

// Groups that have not been built register nothing: the context's groups give what exists.
TEST(DeviceRegistration, OnlyTheHandlersThatExistAreRegistered) {
  ::scrivanta::ipc_server::testing::RouterHarness h;
  dd::ManagerOptions options;
  options.executor = h.runtime.executor();
  auto manager = dd::DeviceManager::create(std::move(options));
  register_device_methods(
      devices::device_method_handlers_new(manager, std::make_shared<subscription::SubscriptionRegistry>()), *h.router,
      {});
  std::vector<std::string> expected;
  devices::DeviceMethods context =
      devices::device_method_handlers_new(manager, std::make_shared<subscription::SubscriptionRegistry>());
  std::vector<std::string> built;
  for (auto group : {devices::general_handlers, devices::drafts_handlers, devices::drafting_handlers,
                     devices::keyboard_handlers, devices::stream_handlers}) {
    for (const auto& handler : group(context)) built.emplace_back(handler.name);
  }
  for (const std::string& name : table_names()) {
    if (std::find(built.begin(), built.end(), name) != built.end()) expected.push_back(name);
  }
  EXPECT_EQ(family_names(*h.router), expected);
  for (const char* general : {"devices.list", "devices.rescan", "device.diag", "device.timer"}) {
    EXPECT_NE(h.router->find(general), nullptr) << general;
  }
}

class DeviceRegistrationDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DeviceRegistrationDeath, AZeroBoundStopsTheStart) {
  struct Case {
    const char* name;
    DeviceMethodBounds bounds;
  };
  const Case cases[] = {
      {"drafts lane", {.drafts_lane = Duration::zero()}},
      {"draft upload", {.draft_upload = Duration::zero()}},
      {"drum motion", {.drum_motion = Duration::zero()}},
      {"negative", {.drum_motion = -std::chrono::seconds(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether or not the bounded methods have handlers yet.
    EXPECT_DEATH(
        {
          auto router = new_router();
          register_device_handlers({}, *router, c.bounds);
        },
        "a declared method bound must be longer than zero");
    EXPECT_DEATH(
        {
          auto router = new_router();
          register_device_handlers(every_handler("x"), *router, c.bounds);
        },
        "a declared method bound must be longer than zero");
  }
}

TEST_F(DeviceRegistrationDeath, AHandlerOutsideTheTableOrTwiceStopsTheStart) {
  EXPECT_DEATH(
      {
        auto router = new_router();
        devices::DeviceHandlers handlers = every_handler("x");
        handlers.push_back({"device.slots.list", std::make_shared<TagHandler>("stray")});
        register_device_handlers(std::move(handlers), *router, {});
      },
      "device method `device.slots.list` has a handler but no row in the device method table");
  EXPECT_DEATH(
      {
        auto router = new_router();
        devices::DeviceHandlers handlers = every_handler("x");
        handlers.push_back({"device.timer", std::make_shared<TagHandler>("again")});
        register_device_handlers(std::move(handlers), *router, {});
      },
      "device method `device.timer` has two handlers");
}

}  // namespace
}  // namespace scrivanta::ipc_server::dispatcher

namespace scrivanta::ipc_server::devices {
namespace {

namespace dd = device_driver;

TEST(DeviceMethodsContext, NewContextAndSharedHandle) {
  runtime::Runtime runtime({.worker_threads = 1});
  dd::ManagerOptions options;
  options.executor = runtime.executor();
  auto manager = dd::DeviceManager::create(std::move(options));
  auto registry = std::make_shared<subscription::SubscriptionRegistry>();
  DeviceMethods methods = device_method_handlers_new(manager, registry);
  EXPECT_EQ(methods.manager, manager);
  EXPECT_EQ(methods.registry, registry);
  EXPECT_EQ(methods.ble_registry, nullptr);
  EXPECT_EQ(methods.developer_mode, nullptr);
  ASSERT_NE(methods.draft_progress, nullptr);
  EXPECT_EQ(methods.draft_progress->capacity(), kDraftProgressCapacity);
  // No receiver until a client subscribes: a report is dropped.
  EXPECT_EQ(methods.draft_progress->receiver_count(), 0u);
  EXPECT_EQ(methods.draft_progress->send(std::make_shared<const DraftProgressEvent>()), 0u);
  auto subscriber = methods.draft_progress->subscribe();
  DraftProgressEvent event;
  event.slug = "s";
  EXPECT_EQ(methods.draft_progress->send(std::make_shared<const DraftProgressEvent>(event)), 1u);
  auto got = subscriber.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->slug, "s");

  ::scrivanta::testing::TempDir dir;
  auto ble = platform::ble_devices::BleRegistry::load(
      platform::ServiceDirs{dir.path() / "config", dir.path() / "cache", dir.path() / "cache/logs"});
  ASSERT_TRUE(ble.has_value());
  DeviceMethods completed = DeviceMethods::with_shared_handle(std::move(methods), *ble);
  EXPECT_EQ(completed.ble_registry, *ble);
  EXPECT_EQ(completed.manager, manager);
  completed = DeviceMethods::with_shared_handle(std::move(completed), nullptr);
  EXPECT_EQ(completed.ble_registry, nullptr);
}

TEST(DeveloperModeGateOverSettings, FollowsSettingsJsonAtEveryRead) {
  ::scrivanta::testing::TempDir dir;
  const platform::ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "cache/logs"};
  auto store = std::make_shared<const developer::DeveloperModeStore>(dirs);
  auto gate = developer_mode_gate(store);
  ASSERT_NE(gate, nullptr);
  EXPECT_FALSE(gate->enabled());  // no settings.json
  ASSERT_TRUE(store->set(true));
  EXPECT_TRUE(gate->enabled());
  ASSERT_TRUE(store->set(false));
  EXPECT_FALSE(gate->enabled());
  ASSERT_TRUE(store->set(true));
  ::scrivanta::testing::write_file(dirs.config / "settings.json", "{ not json");
  EXPECT_FALSE(gate->enabled());  // unreadable counts as off
  EXPECT_EQ(developer_mode_gate(nullptr), nullptr);
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices
