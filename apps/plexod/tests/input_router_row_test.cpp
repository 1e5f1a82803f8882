// The service's input router as its family builds it: over the same shared catalog the catalog
// methods serve, with the X11 injector, the Linux launcher and probe, and its device-action
// queue, whose receiving end the registered service holds while no task took it.

#include <gtest/gtest.h>

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/plexod/registration.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"

namespace {

namespace ipc = scrivanta::ipc_server;
namespace ir = scrivanta::input_router;
using namespace scrivanta::plexod;

TEST(InputRouterRow, BuildsTheRouterWithItsDeviceActionQueue) {
  scrivanta::testing::TempDir temp;
  scrivanta::runtime::Runtime rt;
  ServiceStart start;
  start.dirs.config = temp.path() / "settings";
  start.dirs.cache = temp.path() / "cache";
  start.dirs.logs = temp.path() / "cache/logs";
  ASSERT_TRUE(start.dirs.create_all());
  start.manifest_mode = true;
  start.executor = rt.executor();
  auto [stop_tx, stop_rx] = scrivanta::runtime::make_queue<ipc::lifecycle::StopRequest>(1);
  start.stop_requests = std::move(stop_tx);
  auto router = ipc::dispatcher::register_system(ipc::dispatcher::HandshakeSettings::current_release("test"));
  auto ctx = register_families(*router, start);
  ASSERT_TRUE(ctx) << ctx.error().report();

  ASSERT_TRUE(ctx->input_router);
  EXPECT_EQ(ctx->input_router->catalog(), ctx->catalog) << "one catalog for the router and the catalog methods";
  EXPECT_EQ(ctx->input_router->injector()->name(), "x11 xtest");
  EXPECT_EQ(ctx->input_router->launcher()->name(), "linux xdg-open");
  EXPECT_EQ(ctx->input_router->accessibility()->status(), ir::accessibility::AccessibilityStatus::Unknown);
  // The focus family puts the do-not-disturb key's handler in the router's table.
  EXPECT_NE(ctx->input_router->vendor_handler("scrivanta.focus.toggle"), nullptr);

  // A timer step queues for the device chain-action task without waiting.
  const ir::router::DeviceAction action{"kbd-1", ir::router::DeviceActionKind::Timer, 0};
  ASSERT_TRUE(ctx->input_router->send_device_action(action).has_value());
  ASSERT_TRUE(ctx->device_actions.has_value());
  auto received = ctx->device_actions->try_receive();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, action);
  rt.shutdown();
}

}  // namespace
