// The catalog, macro and USB-drive registrations: names, access classes, bounds, which owner
// each handler reaches, and the USB-drive topic over a device's document.

#include "scrivanta/ipc_server/catalog_methods.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scrivanta/ipc_server/macro_methods.hpp"
#include "scrivanta/ipc_server/method_manifest.hpp"
#include "scrivanta/ipc_server/state_doc_values.hpp"
#include "scrivanta/ipc_server/usb_drive_methods.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server {
namespace {

using dispatcher::Capability;
using testing::RouterHarness;
namespace json = protocol::json;
using HandlerResult = dispatcher::HandlerResult;
using Awaitable = boost::asio::awaitable<HandlerResult>;

struct Identities final : catalog::AppIdentityTable {};

class FakeCatalog final : public catalog::ApplicationCatalog {
 public:
  Awaitable list(json::Value) override { co_return json::Value("list"); }
  Awaitable get_app(json::Value params, const catalog::AppIdentityTable& ids) override {
    co_return json::Value::object({{"getApp", params}, {"ids", dynamic_cast<const Identities*>(&ids) != nullptr}});
  }
  Awaitable set(json::Value, const catalog::AppIdentityTable&) override { co_return json::Value("set"); }
};

class FakePlayback final : public dispatcher::MacroPlayback {
 public:
  Awaitable run(json::Value params, const dispatcher::ConnectionInfo&) override { co_return params; }
};

class FakeUsbDrive final : public usb_drive::UsbDriveState {
 public:
  Awaitable get(json::Value, const dispatcher::ConnectionInfo&) override { co_return json::Value("get"); }
  Awaitable set(json::Value, const dispatcher::ConnectionInfo&) override { co_return json::Value("set"); }
  boost::asio::awaitable<std::expected<std::shared_ptr<usb_drive::UsbDriveDoc>, protocol::JsonRpcError>> document(
      std::string device_id, std::string method) override {
    co_return co_await cache.get_or_load(
        device_id, method,
        [](const std::string& id) -> boost::asio::awaitable<std::expected<api::UsbDriveStatus, std::string>> {
          if (id != "dev-1") co_return std::unexpected(std::string("no such drafting device"));
          co_return api::UsbDriveStatus{id, true, false};
        });
  }
  state_doc::DeviceDocCache<api::UsbDriveStatus> cache;
};

class Registrations : public ::testing::Test {
 protected:
  Registrations() {
    dispatcher::register_catalog(*h.router, std::make_shared<FakeCatalog>(), std::make_shared<const Identities>());
    dispatcher::register_macros({std::make_shared<FakePlayback>()}, *h.router, dispatcher::DeviceTimeLimits{});
    dispatcher::register_usb_drive(usb_drive::UsbDriveUnsubscribe::make(drive), *h.router,
                                   dispatcher::DeviceTimeLimits{});
  }
  RouterHarness h;
  std::shared_ptr<FakeUsbDrive> drive = std::make_shared<FakeUsbDrive>();
};

TEST_F(Registrations, ManifestEntries) {
  struct Row {
    const char* name;
    const char* access;
    std::optional<std::uint64_t> bound_ms;
  };
  const Row rows[] = {
      {"catalog.getApp", "public", std::nullopt},
      {"catalog.list", "public", std::nullopt},
      {"catalog.set", "DeviceWrite", std::nullopt},
      {"device.usbDrive.get", "public", std::nullopt},
      {"device.usbDrive.set", "DeviceWrite", 35000},
      {"device.usbDrive.subscribe", "public", std::nullopt},
      {"device.usbDrive.unsubscribe", "public", std::nullopt},
      {"macros.run", "DeviceWrite", 40000},
  };
  const auto manifest = method_manifest::from_router(*h.router);
  for (const auto& row : rows) {
    auto it = std::find_if(manifest.methods.begin(), manifest.methods.end(),
                           [&](const auto& e) { return e.name == row.name; });
    ASSERT_NE(it, manifest.methods.end()) << row.name;
    EXPECT_EQ(it->access, row.access) << row.name;
    EXPECT_EQ(it->bound_ms, row.bound_ms) << row.name;
  }
  // The registration order of the names.
  const auto names = h.router->method_names()->snapshot();
  const std::vector<std::string> tail(names.end() - 8, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"catalog.list", "catalog.getApp", "catalog.set", "macros.run",
                                            "device.usbDrive.get", "device.usbDrive.set", "device.usbDrive.subscribe",
                                            "device.usbDrive.unsubscribe"}));
}

TEST_F(Registrations, BoundsFollowTheLimits) {
  RouterHarness other;
  dispatcher::DeviceTimeLimits limits;
  limits.limits[1] = std::chrono::seconds(2) + std::chrono::nanoseconds(500);
  limits.limits[6] = std::chrono::milliseconds(1500);
  dispatcher::register_macros({std::make_shared<FakePlayback>()}, *other.router, limits);
  dispatcher::register_usb_drive(usb_drive::UsbDriveUnsubscribe::make(drive), *other.router, limits);
  EXPECT_EQ(*other.router->find("macros.run")->declared_bound(),
            std::chrono::seconds(12) + std::chrono::nanoseconds(500));
  EXPECT_EQ(*other.router->find("device.usbDrive.set")->declared_bound(), std::chrono::milliseconds(6500));
  EXPECT_EQ(keymap::keymap_bound(dispatcher::DeviceTimeLimits{}), std::chrono::seconds(110));
  dispatcher::DeviceTimeLimits huge;
  huge.limits[0] = dispatcher::Duration::max();
  EXPECT_DEATH(keymap::keymap_bound(huge), "overflow when adding durations");
}

TEST_F(Registrations, ADocumentsClientReachesThePublicOnes) {
  h.info.capabilities->grant_or_narrow({Capability::Documents});
  EXPECT_EQ(h.call("catalog.list"), R"({"jsonrpc":"2.0","id":1,"result":"list"})");
  EXPECT_EQ(h.call("catalog.getApp", R"({"bundle_id":"x"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"getApp":{"bundle_id":"x"},"ids":true}})");
  EXPECT_EQ(h.call("device.usbDrive.get", R"({"device_id":"dev-1"})"), R"({"jsonrpc":"2.0","id":1,"result":"get"})");
  for (const char* method : {"macros.run", "catalog.set", "device.usbDrive.set"}) {
    EXPECT_THAT(h.call(method, "{}"), ::testing::HasSubstr(R"("code":-32004)")) << method;
  }
  RouterHarness writer;
  dispatcher::register_macros({std::make_shared<FakePlayback>()}, *writer.router, dispatcher::DeviceTimeLimits{});
  writer.info.capabilities->grant_or_narrow({Capability::DeviceWrite});
  EXPECT_EQ(writer.call("macros.run", R"({"device_id":"k"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"k"}})");
}

TEST_F(Registrations, UsbDriveTopicFollowsTheDevicesDocument) {
  const auto answer = h.result("device.usbDrive.subscribe", R"({"device_id":"dev-1"})");
  const std::string id = *answer["subscription_id"].as_string();
  EXPECT_THAT(id, ::testing::MatchesRegex("usb-drive-[0-9a-f-]{36}"));
  auto first = h.next_notification();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "device.usbDrive.event");
  EXPECT_EQ(json::to_text(first->params), R"({"device_id":"dev-1","removal_failed":false,"shown":true,"version":1})");
  (*drive->cache.get("dev-1"))->publish({"dev-1", false, false});
  auto second = h.next_notification();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->params["version"], json::Value(2));
  EXPECT_EQ(
      h.call("device.usbDrive.subscribe", R"({"device_id":"nope"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"device.usbDrive.subscribe for nope: no such drafting device"}})");
  for (const char* bad : {"../etc", "dev/1", "dev\\\\1"}) {
    const std::string refused = h.call("device.usbDrive.subscribe", fmt::format(R"({{"device_id":"{}"}})", bad));
    EXPECT_THAT(refused,
                ::testing::HasSubstr(R"("code":-32602,"message":"device.usbDrive.subscribe: invalid device id: )"))
        << refused;
  }
  EXPECT_EQ(drive->cache.size(), 1u);
  EXPECT_THAT(h.call("device.usbDrive.subscribe", "{}"), ::testing::HasSubstr("device.usbDrive.subscribe params: "));
  EXPECT_EQ(json::to_text(h.result("device.usbDrive.unsubscribe", "[\"" + id + "\"]")), R"({"ok":true})");
}

TEST(Mcu, ReadsTheNameOrAOneMemberObjectWithNull) {
  struct Case {
    const char* json;
    std::optional<protocol::Mcu> mcu;
  };
  const Case cases[] = {{R"("primary")", protocol::Mcu::primary},
                        {R"({"motor":null})", protocol::Mcu::motor},
                        {R"({"motor":1})", std::nullopt},
                        {R"("Motor")", std::nullopt},
                        {R"("aux")", std::nullopt}};
  for (const auto& c : cases) {
    auto read = json::from_text<protocol::Mcu>(c.json);
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.mcu) << c.json;
  }
  auto unknown = json::from_text<protocol::Mcu>(R"("aux")");
  EXPECT_THAT(unknown.error().message(), ::testing::HasSubstr("expected `primary` or `motor`"));
}

}  // namespace
}  // namespace scrivanta::ipc_server
