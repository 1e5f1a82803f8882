// The families' registration run in-process against scratch folders: the names land in the order
// of the families, each once, with the access classes clients depend on; the objects the device
// tasks and the service body need are built; and the shared state the server's modules serve is the one
// the service's own writers change.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "registered_methods.hpp"
#include "scrivanta/focus/activation.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/method_manifest.hpp"
#include "scrivanta/plexod/registration.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = scrivanta::ipc_server;
namespace json = scrivanta::protocol::json;
using namespace scrivanta::plexod;
using ipc::dispatcher::Access;
using ipc::dispatcher::Capability;

// Each test gets its own folders, runtime and router. The router exists from construction, but the
// families are added only when the test calls register_all(), which leaves room to change `start`
// first.
class Registration : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the temporary folder and the runtime's
  // executor can be used here.
  Registration() {
    start.dirs.config = root / "settings";
    start.dirs.cache = root / "cache";
    start.dirs.logs = root / "cache/logs";
    EXPECT_TRUE(start.dirs.create_all());
    start.manifest_mode = true;  // leaves the process-wide frame tap alone
    start.executor = rt.executor();
    // The queue has room for one stop request. The sending end goes into the service's start
    // values, and the fixture keeps the receiving end to see what a lifecycle call sends.
    auto [tx, rx] = scrivanta::runtime::make_queue<ipc::lifecycle::StopRequest>(1);
    start.stop_requests = std::move(tx);
    stop_rx.emplace(std::move(rx));
  }
  // Members are destroyed in reverse order, so the registered service and the router would go
  // before the runtime. Shutting the runtime down first keeps its threads from working on objects
  // that are being destroyed.
  ~Registration() override { rt.shutdown(); }

  // Fills `ctx`, which is empty until then, so every test asserts this result before it touches
  // ctx. The full error report goes into the test output, because the caller only sees false.
  bool register_all() {
    auto registered = register_families(*router, start);
    if (!registered) {
      ADD_FAILURE() << registered.error().report();
      return false;
    }
    ctx.emplace(std::move(*registered));
    return true;
  }

  // Runs the handler directly with an empty connection, so access classes are not applied;
  // preferences.set works here without any handshake. The result has two layers, the call having
  // finished and its answer not being an error, and both must hold. Tests that expect an error
  // answer or need a notification sink therefore call the handler themselves.
  json::Value call(std::string_view method, json::Value params = json::Value()) {
    const auto* route = router->find(method);
    EXPECT_NE(route, nullptr) << method;
    if (!route) return json::Value();
    auto done = rt.block_on(route->handler()->call(std::move(params), ipc::dispatcher::ConnectionInfo{}));
    EXPECT_TRUE(done && *done) << method;
    return done && *done ? **done : json::Value();
  }

  scrivanta::testing::TempDir temp;
  // Initialised from `temp`, so it has to stay declared after it.
  const fs::path root = temp.path();
  scrivanta::runtime::Runtime rt;
  ServiceStart start;
  // What the families offer, once register_all() ran them.
  std::optional<RegisteredService> ctx;
  // Optional because the receiver only comes into being together with its sender, in the
  // constructor body.
  std::optional<scrivanta::runtime::Receiver<ipc::lifecycle::StopRequest>> stop_rx;
  std::unique_ptr<ipc::dispatcher::MethodRouter> router =
      ipc::dispatcher::register_system(ipc::dispatcher::HandshakeSettings::current_release("test"));
};

TEST_F(Registration, FamiliesRegisterInOrderEachNameOnce) {
  ASSERT_TRUE(register_all());
  const std::vector<std::string> names = router->method_names()->snapshot();
  const std::vector<std::string> expected(plexod_test::kRegisteredMethods.begin(),
                                          plexod_test::kRegisteredMethods.end());
  EXPECT_EQ(names, expected);
  // The names and the routes are counted separately, so a name recorded without its route, or a
  // route without its name, does not slip through.
  EXPECT_EQ(router->size(), names.size());
  // Each one as the method table lists it, so as the clients' manifest describes it.
  EXPECT_EQ(ipc::method_manifest::differences_from_table(*router), std::vector<std::string>{});

  // What the user types, and what only the desktop application may do, is not Public.
  struct Case {
    const char* method;
    Access access;
  };
  const Case cases[] = {
      {"device.keyPresses.subscribe", Access::Requires(Capability::DeviceWrite)},
      {"device.keycodes.subscribe", Access::Requires(Capability::DeviceWrite)},
      {"documents.activeDocument.get", Access::Requires(Capability::Documents)},
      {"documents.activeDocument.subscribe", Access::Requires(Capability::Documents)},
      {"system.toast.show", Access::Requires(Capability::DeviceWrite)},
      {"system.toast.subscribe", Access::Public},
      {"debug.frames.subscribe", Access::Requires(Capability::Developer)},
      {"diagnostics.logs.tail", Access::Requires(Capability::Diagnostics)},
      {"system.prepareForLifecycle", Access::Requires(Capability::Lifecycle)},
      {"devices.usbAccess.get", Access::Public},
      {"system.inputActivity.get", Access::Public},
      {"device.keycaps.get", Access::Public},
      {"device.keycaps.set", Access::Requires(Capability::DeviceWrite)},
      {"preferences.get", Access::Public},
      {"preferences.set", Access::Requires(Capability::AppSettings)},
      {"preferences.subscribe", Access::Public},
  };
  for (const Case& c : cases) {
    const auto* route = router->find(c.method);
    // An unknown name ends the test here, before the null route would be dereferenced.
    ASSERT_NE(route, nullptr) << c.method;
    EXPECT_EQ(route->access(), c.access) << c.method;
  }
}

TEST_F(Registration, ServedStateIsTheStateTheServiceWrites) {
  ASSERT_TRUE(register_all());
  // These pointers are dereferenced further down, so a missing object ends the test here with its
  // name.
  ASSERT_TRUE(ctx->device_manager);
  ASSERT_TRUE(ctx->startup_documents.outdated && ctx->startup_documents.usb_access);
  ASSERT_TRUE(ctx->slot_changes && ctx->layer_rules_changes && ctx->client_tokens && ctx->keycap_store);
  EXPECT_EQ(ctx->keycap_store->config(), start.dirs.config);
  EXPECT_FALSE(ctx->device_bonds) << "the manifest never opens the bond store, which reads the keyring";

  // The USB device loops' refusals reach devices.usbAccess.get.
  EXPECT_EQ(call("devices.usbAccess.get")["version"].as_u64(), 1u);
  // `current` is a copy of the published value. Adding to it changes nothing for readers until
  // publish() puts it in place as a whole, which moves the version from 1 to 2.
  auto current = ctx->startup_documents.usb_access->snapshot()->value;
  current.refused.push_back(scrivanta::protocol::DeviceFamily::korrin);
  ctx->startup_documents.usb_access->publish(current);
  const json::Value usb = call("devices.usbAccess.get");
  EXPECT_EQ(usb["version"].as_u64(), 2u);
  EXPECT_EQ(json::to_text(usb["value"]["refused"]), R"(["korrin"])");
  EXPECT_TRUE(usb["value"]["setup_command"].as_string()->ends_with("--attr-match=idVendor=39b6"));

  // The device manager's activity hook feeds system.inputActivity.get.
  EXPECT_EQ(call("system.inputActivity.get"), json::Value::object({{"activelyTyping", false}, {"idleForMs", nullptr}}));
  // Goes in through the device manager and comes out through the method, which shows that the hook
  // is connected. The idle time was null before, since no activity had been noted yet.
  ctx->device_manager->note_activity(true);
  EXPECT_EQ(call("system.inputActivity.get")["activelyTyping"].as_bool(), true);

  // An accepted preparation closes the service's own work gates and reaches the body's stop wait.
  const json::Value prepared = call("system.prepareForLifecycle", json::Value::object({{"operation", "uninstall"}}));
  EXPECT_EQ(prepared["accepted"].as_bool(), true);
  // call() returns only once the handler has answered, so the gates are already closed at this
  // point and need no waiting.
  EXPECT_FALSE(ctx->firmware_installs->is_accepting());
  EXPECT_FALSE(ctx->offline_updates->is_accepting());
  // Exactly one request must be waiting; the assertion also protects the value() below from an
  // empty queue.
  ASSERT_EQ(stop_rx->size(), 1u);
  EXPECT_EQ(stop_rx->try_receive().value().operation, scrivanta::protocol::LifecycleOperation::uninstall);
}

// The preferences document starts from what the start read, and a change goes to the
// configuration folder's preferences.json.
TEST_F(Registration, PreferencesServeTheLoadedValueAndStoreInTheConfigFolder) {
  // Has to be set before register_all(), because the preferences family takes its first value from
  // `start`.
  start.preferences.theme = scrivanta::protocol::Theme::dark;
  start.preferences.typing_test.duration_s = 45;
  ASSERT_TRUE(register_all());
  ASSERT_TRUE(ctx->preferences_service);
  const json::Value loaded = call("preferences.get");
  EXPECT_EQ(loaded["version"].as_u64(), 1u);
  EXPECT_EQ(*loaded["value"]["theme"].as_string(), "dark");
  // The 45 s given at the start is already served as 60 s, and the version is still 1: normalising
  // the loaded value does not count as a change.
  EXPECT_EQ(loaded["value"]["typing_test"]["duration_s"].as_u64(), 60u);
  // Only the theme is sent. The change raises the version to 2 and writes the file.
  const json::Value set = call("preferences.set", json::Value::object({{"theme", "light"}}));
  EXPECT_EQ(set["version"].as_u64(), 2u);
  // This searches the file's text, so the space after the colon is part of what is expected.
  EXPECT_NE(scrivanta::testing::file_text(start.dirs.config / "preferences.json").find("\"theme\": \"light\""),
            std::string::npos);
}

// The accessibility permission and the Bluetooth device loop follow the known-devices family's
// flag; the active-keyboard state the device actions will address is the one its methods change.
TEST_F(Registration, TheKnownFlagAndTheActiveKeyboardAreTheFamiliesOwn) {
  ASSERT_TRUE(register_all());
  ASSERT_TRUE(ctx->known_devices && ctx->active_keyboard && ctx->keyboard_known_flag);
  // No family is declared known yet, so the permission is not needed. The declare call below flips
  // the flag that this method reads.
  EXPECT_EQ(call("system.accessibility.status")["needed"].as_bool(), false);
  EXPECT_EQ(json::to_text(call("devices.known.declare", json::Value::object({{"family", "korrin"}}))),
            R"({"value":{"korrin":true},"version":2})");
  EXPECT_TRUE(ctx->keyboard_known_flag->get());
  EXPECT_EQ(call("system.accessibility.status")["needed"].as_bool(), true);

  // No device is registered in this fixture, so the choice is stored for an id the device manager
  // has never seen. The check then reads the document itself rather than asking another method.
  call("devices.activeKeyboard.set", json::Value::object({{"device_id", "korrin:K1"}}));
  EXPECT_EQ(ctx->active_keyboard->doc()->snapshot()->value.chosen, std::optional<std::string>("korrin:K1"));
  // The manifest run stores nothing.
  EXPECT_FALSE(fs::exists(start.dirs.config / "known-devices.json"));
  EXPECT_FALSE(fs::exists(start.dirs.config / "active-keyboard.json"));
}

}  // namespace

namespace {

// debug.frames follows the service's own frame channel, and only while Developer Mode is on.
TEST_F(Registration, DebugFramesFollowTheFrameChannelWhileDeveloperModeIsOn) {
  ASSERT_TRUE(register_all());
  const auto* route = router->find("debug.frames.subscribe");
  ASSERT_NE(route, nullptr);
  // The subscription needs a connection that can receive notifications, which call() does not
  // offer. The handler writes into one end of this queue and the test reads from the other.
  auto [tx, rx] = scrivanta::runtime::make_queue<ipc::Notification>(16);
  ipc::dispatcher::ConnectionInfo connection;
  connection.notifications = ipc::dispatcher::NotificationSink(tx);
  connection.connection_id = 7;

  auto refused = rt.block_on(route->handler()->call(json::Value(), connection));
  // The call itself finished, and the answer inside it is the error.
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ((*refused).error().code, -32003);
  EXPECT_EQ((*refused).error().message,
            "debug.frames.subscribe requires Developer Mode (set `system.developerMode.set { enabled: true }` first)");

  // Switches the mode through the shared flag and not through its method. The same route then
  // accepts the same call, so the handler looks at the flag for each call.
  ASSERT_TRUE(ctx->developer_mode->set(true));
  auto answered = rt.block_on(route->handler()->call(json::Value(), connection));
  ASSERT_TRUE(answered && *answered);
  const std::string id = *(**answered)["subscription_id"].as_string();
  // The frame is sent after the subscription is in place. Its second argument comes back as the
  // event's timestamp_ms, 1234.
  ctx->debug_frames.send(synthetic_frame(3, 1234));
  // Blocks until a notification arrives and sets no limit, so a subscription that is not connected
  // to the channel would hang here instead of failing.
  auto received = rt.block_on(rx.receive());
  ASSERT_TRUE(received && *received);
  EXPECT_EQ((*received)->method, "debug.frames.event");
  // Ties the event to the id the subscribe call answered.
  EXPECT_EQ((*received)->subscription, std::optional<std::string>(id));
  EXPECT_EQ(*(*received)->params["endpoint"].as_string(), "keymap.layer.set");
  EXPECT_EQ((*received)->params["timestamp_ms"].as_u64(), 1234u);
}

TEST_F(Registration, DeveloperModeMethodsReadAndWriteTheStoredFlag) {
  ASSERT_TRUE(register_all());
  EXPECT_EQ(call("system.developerMode.get"), json::Value::object({{"enabled", false}})) << "no settings file: off";
  EXPECT_EQ(router->find("system.developerMode.get")->access(), ipc::dispatcher::Access::Public);
  EXPECT_EQ(router->find("system.developerMode.set")->access(),
            ipc::dispatcher::Access::Requires(ipc::dispatcher::Capability::Developer));

  // The messages are compared in full, so a change in the engine's wording fails here too.
  struct Case {
    json::Value params;
    std::string message;
  };
  // An object needs the `enabled` key with a boolean; an array needs exactly one element. So []
  // and [true, false] are refused here, while [true] is accepted further down.
  const std::vector<Case> refused = {
      // The engine's value-path wording: null is a unit value, a number is "number".
      {json::Value(),
       "system.developerMode.set params: invalid type: unit value, expected struct DeveloperModeSetParams"},
      {json::Value(true),
       "system.developerMode.set params: invalid type: boolean `true`, expected struct DeveloperModeSetParams"},
      {json::Value::object({}), "system.developerMode.set params: missing field `enabled`"},
      {json::Value::object({{"enabled", "true"}}),
       "system.developerMode.set params: invalid type: string \"true\", expected a boolean"},
      {json::Value::object({{"enabled", 1}}),
       "system.developerMode.set params: invalid type: number, expected a boolean"},
      {json::Value::array({}),
       "system.developerMode.set params: invalid length 0, expected struct DeveloperModeSetParams with 1 element"},
      {json::Value::array({true, false}),
       "system.developerMode.set params: invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : refused) {
    // The handler is called directly because call() would report an error answer as a test
    // failure.
    auto done = rt.block_on(router->find("system.developerMode.set")->handler()->call(c.params, {}));
    ASSERT_TRUE(done && !*done) << c.message;
    EXPECT_EQ((*done).error().code, -32602);
    EXPECT_EQ((*done).error().message, c.message);
  }
  EXPECT_FALSE(ctx->developer_mode->get()) << "a refused call changes nothing";

  EXPECT_EQ(call("system.developerMode.set", json::Value::object({{"enabled", true}})),
            json::Value::object({{"enabled", true}}));
  EXPECT_TRUE(ctx->developer_mode->get()) << "stored in settings.json";
  EXPECT_EQ(call("system.developerMode.get"), json::Value::object({{"enabled", true}}));
  EXPECT_EQ(call("system.developerMode.set", json::Value::object({{"enabled", false}})),
            json::Value::object({{"enabled", false}}));
  EXPECT_EQ(call("system.developerMode.get"), json::Value::object({{"enabled", false}}));
  // The array form by position, and members it does not know are passed over.
  EXPECT_EQ(call("system.developerMode.set", json::Value::array({true})), json::Value::object({{"enabled", true}}));
  // The flag is on from the array form just before, so the answer false shows that `enabled` took
  // effect although an unknown member came with it.
  EXPECT_EQ(call("system.developerMode.set", json::Value::object({{"enabled", false}, {"extra", 1}})),
            json::Value::object({{"enabled", false}}));
}

TEST_F(Registration, DeveloperModeSetAnswersAFailedWrite) {
  ASSERT_TRUE(register_all());
  // A folder now occupies the file's name. It is made after the registration, so the families
  // start as if there were no settings file, and only the later write fails.
  fs::create_directories(start.dirs.config / "settings.json");  // nothing can be stored there
  auto done = rt.block_on(router->find("system.developerMode.set")
                              ->handler()
                              ->call(json::Value::object({{"enabled", true}}), ipc::dispatcher::ConnectionInfo{}));
  ASSERT_TRUE(done && !*done);
  EXPECT_EQ((*done).error().code, -32603);
  // Only the fixed beginning is compared; the rest describes the cause of the failed write.
  EXPECT_TRUE((*done).error().message.starts_with("failed to persist developer_mode to UserSettings: "))
      << (*done).error().message;
  // A failed write must not leave the mode switched on in memory, so the method still answers
  // false.
  EXPECT_EQ(call("system.developerMode.get"), json::Value::object({{"enabled", false}}));
}

namespace focus_rows {

namespace sf = scrivanta::focus;

TEST_F(Registration, TheDoNotDisturbKeyDrivesTheFocusMethodsManagerAndTheStopReleasesTheDesktopFirst) {
  ASSERT_TRUE(register_all());
  ASSERT_TRUE(ctx->focus_manager);
  ASSERT_TRUE(ctx->input_router);
  // The router returns the handler under its general type. The cast gives null if nothing or
  // another kind of handler is registered under this name, and the next assertion catches both.
  auto key = std::dynamic_pointer_cast<sf::DndKeyHandler>(ctx->input_router->vendor_handler("scrivanta.focus.toggle"));
  ASSERT_TRUE(key);

  // A profile without effects, so that nothing reaches the computer's own desktop.
  EXPECT_EQ(call("focus.activate", json::Value::object({{"id", "default-deep-work"}}))["active_id"],
            json::Value("default-deep-work"));
  // Activating only chose the profile; the key press starts its session. Had the session been
  // running already, this toggle would have ended it and engaged() below would be false.
  auto pressed = rt.block_on(key->handle(std::nullopt));
  ASSERT_TRUE(pressed);
  EXPECT_EQ(*pressed, scrivanta::input_router::router::VendorOutcome::completed());
  EXPECT_TRUE(ctx->focus_manager->engaged());
  // The method toggles the session the key started.
  EXPECT_EQ(json::to_text(call("focus.toggle")),
            R"({"activated_profile_id":"default-deep-work","still_running":false})");
  // The key and the method work on one manager: what the key engaged, the method's toggle has
  // ended.
  EXPECT_FALSE(ctx->focus_manager->engaged());

  // front() on an empty list would be undefined, so the list is checked first.
  ASSERT_FALSE(ctx->running.shutdown_steps.empty());
  // Created only now, so it holds just the lines logged from here on.
  scrivanta::testing::LogCapture logs;
  // Runs the first step alone. The expected line can then only come from it, which proves that the
  // desktop is released before the other shutdown steps.
  ctx->running.shutdown_steps.front()();
  EXPECT_EQ(logs.with_message("forced OS DND off on shutdown").size(), 1u);
}

}  // namespace focus_rows

}  // namespace
