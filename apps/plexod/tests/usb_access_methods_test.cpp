// devices.usbAccess.get over the document the USB loops write: a keyboard whose opens the
// operating system refuses is listed once refused for 3 s, and dropped when unplugged. (A
// refusal for lack of permission cannot be staged against the real service here: the tests run
// as root, whom the device node never refuses.)

#include <gmock/gmock.h>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/plexod/devices/usb_loop.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "usb_scripted_source.hpp"

namespace scrivanta::plexod::devices::test {
namespace {

namespace json = protocol::json;
namespace ipc = ipc_server;

class UsbAccessMethods : public UsbLoopTest {
 protected:
  UsbAccessMethods() : router(ipc::dispatcher::HandshakeSettings::current_release("test")) {
    documents = ipc::state_doc::register_startup_documents(router);
    tracker = std::make_shared<UsbAccessTracker>(documents.usb_access, clock);
    state = std::make_shared<UsbLoopState>(tracker, std::string(source->log_target()), clock, runtime.executor());
    parts = UsbLoopParts{state, source, manager};
  }

  // The answer's value member, as text.
  std::string usb_access() {
    const ipc::dispatcher::MethodRoute* route = router.find("devices.usbAccess.get");
    EXPECT_NE(route, nullptr);
    if (route == nullptr) return "";
    auto answer = runtime.block_on(route->handler()->call(json::Value(), ipc::dispatcher::ConnectionInfo{}));
    if (!answer || !*answer) return "<failed>";
    const json::Object* top = (*answer)->as_object();
    const json::Value* value = top ? top->find("value") : nullptr;
    const json::Object* members = value ? value->as_object() : nullptr;
    const json::Value* refused = members ? members->find("refused") : nullptr;
    return refused == nullptr ? "<no refused>" : json::to_text(*refused);
  }

  ipc::dispatcher::MethodRouter router;
  ipc::state_doc::StartupDocuments documents;
};

TEST_F(UsbAccessMethods, AFamilyRefusedForPermissionIsListed) {
  const std::string key = "39b6:0041:KB-0001";
  source->opens(key).set_default(
      steps::error<dd::SessionHandle>(dd::opening_error(true, "open USB after 5 attempts: LIBUSB_ERROR_ACCESS")));
  auto stream = source->push_stream();
  auto loop = runtime::spawn(runtime.executor(), run_usb_discovery_loop(parts));
  send(stream, attached(key));
  wait_until([&] { return source->open_calls(key) == 1; }, "the first open");
  EXPECT_EQ(usb_access(), "[]");
  for (std::size_t tries = 2; tries <= 13; ++tries) {
    advance_when_asleep(1, 250ms);
    wait_until([&] { return source->open_calls(key) == tries; }, "a retry");
  }
  wait_until([&] { return usb_access() == R"(["korrin"])"; }, "the refusal");
  send(stream, detached(key));
  wait_until([&] { return usb_access() == "[]"; }, "the unplug");
  loop.abort();
}

}  // namespace
}  // namespace scrivanta::plexod::devices::test
