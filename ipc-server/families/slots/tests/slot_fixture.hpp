/*
 * Lets a test drive the slot methods as a client would, with JSON-RPC text in and a parsed Answer
 * out. A test creates a fake with keyboard, registers it with attach, installs the slot routes
 * with register_family and then sends requests with call. Until register_family has run, the
 * router holds just the system methods. Coroutines are driven to completion by run on the
 * fixture's own runtime. Time comes from two places: the manual clock given to the device manager
 * and wall_ms, which the slot methods read for timestamps.
 */
#pragma once
// The slot methods behind the real dispatcher: a device manager on a manual clock with whatever
// fake keyboards a test attaches, the slot service over slot-profiles.json in a temporary folder,
// this computer's keymap documents beside them, a catalog whose `_default` table gives "bold" a
// different keystroke per system, and a Bluetooth registry. Three connections call: one granted
// DeviceWrite and Pairing, one granted DeviceWrite only, one granted nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/slot_methods.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::slots::test {

namespace dd = scrivanta::device_driver;
namespace ic = scrivanta::input_router::catalog;
namespace json = protocol::json;
namespace rt = scrivanta::runtime;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
namespace steps = scrivanta::testing::steps;

// One parsed reply. On success result is set and the rest keeps its defaults; on an error result
// stays empty.
struct Answer {
  std::optional<json::Value> result;
  std::int32_t code = 0;
  std::string message;
  bool has_data = false;
};

// The i-th element of a JSON array (null when there is none).
inline const json::Value& at(const json::Value& array, std::size_t i) {
  // Static, so the reference returned for a missing element stays valid after the call. A value
  // that is no array gives the same null.
  static const json::Value kNull;
  const json::Array* items = array.as_array();
  return items && i < items->size() ? (*items)[i] : kNull;
}

// Puts both outcomes into one string, so a single comparison also shows the unexpected one, for
// example "error -32602 device_id must not be empty".
inline std::string describe(const Answer& a) {
  return a.result ? "result " + json::to_text(*a.result) : fmt::format("error {} {}", a.code, a.message);
}

// A bad text is recorded as a test failure and a default keystroke is returned, because ASSERT
// macros can't be used in a function that returns a value.
inline protocol::Keystroke stroke(std::string_view text) {
  auto parsed = protocol::Keystroke::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(protocol::Keystroke{});
}

// `_default`: "bold" is ctrl+b on linux, ctrl+shift+b on windows and cmd+b on macos.
inline ic::Catalog bold_catalog() {
  ic::CatalogApp app = ic::CatalogApp::empty_default();
  // The three keystrokes differ, so a resolved "bold" shows which system's table it came from.
  app.os_tables = {{ic::AppOs::linux, {{"bold", stroke("ctrl+b")}}},
                   {ic::AppOs::windows, {{"bold", stroke("ctrl+shift+b")}}},
                   {ic::AppOs::macos, {{"bold", stroke("cmd+b")}}}};
  return ic::Catalog(ic::AppOs::linux, std::move(app), {});
}

// One layer; with `writer`, its first key is the writer action "bold" with the given fallback.
inline protocol::Keymap small_keymap(std::string device_id, bool writer,
                                     std::optional<protocol::Keystroke> fallback = std::nullopt) {
  protocol::Keymap keymap;
  keymap.device_id = std::move(device_id);
  protocol::Layer layer;
  layer.index = 0;
  layer.name = "Base";
  protocol::KeyBinding key;
  key.position = protocol::KeyName::TopEscape;
  // The fallback matters only in this branch; the plain key is always the keycode "a".
  if (writer) {
    key.chain.primary = protocol::Action::WriterAction{"bold", std::move(fallback)};
  } else {
    key.chain.primary = protocol::Action::Keycode{"a", {}};
  }
  layer.bindings.push_back(std::move(key));
  keymap.layers.push_back(std::move(layer));
  return keymap;
}

// Members are built in declaration order and destroyed in reverse, and several initializers use
// earlier members. Keep runtime and clock before manager, home before the stores, and store before
// service.
class SlotFixture : public ::testing::Test {
 public:
  SlotFixture() {
    writer.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite, dispatcher::Capability::Pairing});
    write_only.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite});
    reader.capabilities->grant_or_narrow({});
  }
  ~SlotFixture() override {
    // The context holds the manager too, directly and in its keymap parts, so the router and the
    // context are released first. The runtime stops last, when the fixture has let go of what runs
    // on it.
    router.reset();
    context.reset();
    manager.reset();
    runtime.shutdown();
  }

  // Passing false leaves that part of the context unset, so a test can see how the methods behave
  // without it.
  void register_family(bool with_keymap = true, bool with_registry = true) {
    auto built = std::make_shared<SlotMethodContext>();
    built->service = service;
    built->manager = manager;
    if (with_keymap) built->keymap = SlotKeymapParts{keymap::KeymapContext{manager, documents}, catalog};
    if (with_registry) built->ble_registry = ble;
    built->executor = runtime.executor();
    // Read again on each call, so a test moves time by storing to wall_ms. The lambda captures the
    // fixture, so the context must not outlive it.
    built->now_ms = [this] { return wall_ms.load(); };
    context = built;
    register_methods(*router, context, dispatcher::DeviceTimeLimits{});
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto result = runtime.block_on(std::move(op));
    if (!result) ADD_FAILURE() << "the operation did not finish";
    // Lets the same helper drive coroutines that return nothing.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Only creates the fake; the manager doesn't know it until attach. Fakes are kept in creation
  // order, so a test's first one is fakes[0].
  std::shared_ptr<FakeSession> keyboard(std::string wire, std::string serial,
                                        dd::Transport transport = dd::Transport::Usb,
                                        std::optional<std::uint8_t> ble_slot = std::nullopt) {
    auto config = FakeSessionConfig::keyboard(std::move(wire), std::move(serial), transport);
    config.ble_slot = ble_slot;
    config.keeps_keymap = true;
    auto fake = FakeSession::create(std::move(config));
    fakes.push_back(fake);
    return fake;
  }
  std::string attach(const std::shared_ptr<FakeSession>& fake) {
    return run(manager->register_session(fake)).device_id;
  }

  // Both method and params go into the request text unescaped, so params must already be valid
  // JSON. Without `who` the call comes from the writer connection, which has both capabilities.
  Answer call(std::string_view method, std::string_view params, const dispatcher::ConnectionInfo* who = nullptr) {
    const std::string text = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method, params);
    auto answered = run(ipc_server::testing::serve_text(*router, text, who ? *who : writer));
    Answer answer;
    if (!answered) {
      ADD_FAILURE() << "no answer to " << method;
      return answer;
    }
    auto value = json::from_text<json::Value>(*answered);
    if (!value) {
      ADD_FAILURE() << "unreadable answer " << *answered;
      return answer;
    }
    // An error object decides the kind of answer. A code that can't be read as an integer becomes
    // 0 and a missing message becomes empty, so such a reply still shows up in describe.
    if (const auto& error = (*value)["error"]; error.is_object()) {
      answer.code = static_cast<std::int32_t>(error["code"].as_i64().value_or(0));
      answer.message = error["message"].as_string() ? *error["message"].as_string() : "";
      answer.has_data = !error["data"].is_null();
    } else {
      answer.result = (*value)["result"];
    }
    return answer;
  }

  // Tests check this path to learn whether a record was written.
  std::filesystem::path profiles_path(const std::string& device_id) const {
    auto path = store->document_path(device_id);
    EXPECT_TRUE(path);
    return path ? *path : std::filesystem::path();
  }

  // Declared first, so it is destroyed after every other member.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1}};
  rt::ManualClock clock;
  // Atomic because the test thread stores it while handlers may read it on a runtime worker.
  std::atomic<double> wall_ms{1000.0};
  std::shared_ptr<dd::DeviceManager> manager = [this] {
    dd::ManagerOptions options;
    options.executor = runtime.executor();
    // The manager keeps a pointer to the fixture's clock, which is why the clock is declared above
    // it.
    options.clock = &clock;
    return dd::DeviceManager::create(std::move(options));
  }();
  scrivanta::testing::TempDir home;
  std::shared_ptr<SlotProfilesStore> store = std::make_shared<SlotProfilesStore>(home.path());
  SlotServiceHandle service = make_slot_service(store);
  // Rooted in the same folder as the slot store, so both see one device's documents side by side.
  std::shared_ptr<platform::device_storage::DeviceStorage> documents =
      std::make_shared<platform::device_storage::DeviceStorage>(home.path());
  std::shared_ptr<ic::SharedCatalog> catalog = std::make_shared<ic::SharedCatalog>(bold_catalog());
  // Has its own directories below the temporary folder, so nothing carries over between tests.
  std::shared_ptr<platform::ble_devices::BleRegistry> ble = *platform::ble_devices::BleRegistry::load(
      platform::ServiceDirs{home.path() / "ble-config", home.path() / "cache", home.path() / "cache/logs"});
  // Empty until register_family fills it.
  SlotContextHandle context;
  std::unique_ptr<dispatcher::MethodRouter> router =
      dispatcher::register_system(dispatcher::HandshakeSettings::current_release("abc1234"));
  dispatcher::ConnectionInfo writer;
  dispatcher::ConnectionInfo write_only;
  dispatcher::ConnectionInfo reader;
  std::vector<std::shared_ptr<FakeSession>> fakes;
};

}  // namespace scrivanta::ipc_server::slots::test
