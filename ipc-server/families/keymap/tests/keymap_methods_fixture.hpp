/*
 * Sends a JSON-RPC request text through the method router and splits the reply into an `Answer`,
 * so tests check what a client would see. A test first replaces `catalog` if it needs another,
 * then calls `register_family()`, which hands copies of the shared parts to the methods.
 * `attach_fake` registers a keyboard with the manager, and `call` builds the request and blocks
 * through `run` until the reply is there. The parts stay public members, so a test can script the
 * fakes and the keycap reader and then look at what reached them.
 */
#pragma once
// The keymap methods behind the real dispatcher: a device manager with whatever fake keyboards a
// test registers, this computer's document store in a temporary folder, a keycap-profile reader
// the test scripts, and an application catalog whose `_default` table the test gives. Two
// connections call: one granted DeviceWrite, one granted nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keymap_test_values.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/keymap_methods.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::keymap::test {

namespace dd = scrivanta::device_driver;
namespace ic = scrivanta::input_router::catalog;
namespace json = protocol::json;
namespace rt = scrivanta::runtime;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;

// One answer as a client reads it: the result, or the error's code, message and data.
struct Answer {
  std::optional<json::Value> result;
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

inline std::string describe(const Answer& a) {
  return a.result ? "result " + json::to_text(*a.result) : fmt::format("error {} {}", a.code, a.message);
}

// A keycap-profile reader that answers what the test set.
class ScriptedKeycaps final : public KeycapProfileReader {
 public:
  boost::asio::awaitable<std::expected<protocol::KeycapProfile, std::string>> read_keycap_profile(
      std::string device_id) override {
    // The coroutine may run on a runtime worker while the test thread calls `answer` or `asked`,
    // hence the lock. There is no co_await in the body, so the lock is not held across a
    // suspension.
    std::lock_guard lock(mutex_);
    asked_.push_back(device_id);
    co_return answer_;
  }
  void answer(std::expected<protocol::KeycapProfile, std::string> a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::expected<protocol::KeycapProfile, std::string> answer_ = protocol::KeycapProfile::Pc;
  std::vector<std::string> asked_;
};

class KeymapMethodsFixture : public ::testing::Test {
 public:
  KeymapMethodsFixture() {
    writer.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite});
    reader.capabilities->grant_or_narrow({});
  }

  ~KeymapMethodsFixture() override {
    // The router goes before the manager because its methods were given the manager, and the
    // runtime stops last because both were handed its executor.
    router.reset();
    manager.reset();
    runtime.shutdown();
  }

  // Registers the five methods over the fixture's parts (call once, after the catalog is set).
  void register_family() {
    // Copies the shared pointers: assigning a new object to `catalog` after this leaves the
    // methods with the old one, while changes made through the pointer, such as
    // `keycaps->answer(...)`, still reach them.
    KeymapMethods methods;
    methods.manager = manager;
    methods.store = store;
    methods.keycaps = keycaps;
    methods.catalog = catalog;
    methods.executor = runtime.executor();
    register_methods(std::move(methods), *router, dispatcher::DeviceTimeLimits{});
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto result = runtime.block_on(std::move(op));
    if (!result) ADD_FAILURE() << "the operation did not finish";
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Returns the id the manager gave at registration, which tests put in their requests; the
  // session is kept in `fakes` so its script and recorded writes stay reachable.
  std::string attach_fake(FakeSessionConfig config) {
    auto fake = FakeSession::create(std::move(config));
    fakes.push_back(fake);
    return run(manager->register_session(fake)).device_id;
  }

  // `params` is spliced in as raw JSON, unescaped, which lets a test send `null`, an array or an
  // object; doubled braces are fmt's escape for one literal brace.
  static std::string request_text(std::string_view method, std::string_view params) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method, params);
  }

  Answer call(std::string_view method, std::string_view params, const dispatcher::ConnectionInfo* who = nullptr) {
    auto text = run(ipc_server::testing::serve_text(*router, request_text(method, params), who ? *who : writer));
    Answer answer;
    if (!text) {
      ADD_FAILURE() << "no answer to " << method;
      return answer;
    }
    auto value = json::from_text<json::Value>(*text);
    if (!value) {
      ADD_FAILURE() << "unreadable answer " << *text;
      return answer;
    }
    // An error object decides the case: then `result` stays empty, and `data` is set only if the
    // error carries something other than null.
    if (const auto& error = (*value)["error"]; error.is_object()) {
      answer.code = static_cast<std::int32_t>(error["code"].as_i64().value_or(0));
      answer.message = error["message"].as_string() ? *error["message"].as_string() : "";
      if (!error["data"].is_null()) answer.data = error["data"];
    } else {
      answer.result = (*value)["result"];
    }
    return answer;
  }

  // Declared before `manager`, whose initializer takes this runtime's executor; members initialize
  // in declaration order.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1}};
  std::shared_ptr<dd::DeviceManager> manager = [this] {
    dd::ManagerOptions options;
    options.executor = runtime.executor();
    return dd::DeviceManager::create(std::move(options));
  }();
  // Comes before `store`, which is built on its path.
  scrivanta::testing::TempDir home;
  std::shared_ptr<platform::device_storage::DeviceStorage> store =
      std::make_shared<platform::device_storage::DeviceStorage>(home.path());
  std::shared_ptr<ScriptedKeycaps> keycaps = std::make_shared<ScriptedKeycaps>();
  std::shared_ptr<ic::SharedCatalog> catalog =
      std::make_shared<ic::SharedCatalog>(ic::Catalog(ic::AppOs::linux, ic::CatalogApp::empty_default(), {}));
  std::unique_ptr<dispatcher::MethodRouter> router =
      dispatcher::register_system(dispatcher::HandshakeSettings::current_release("abc1234"));
  dispatcher::ConnectionInfo writer;
  dispatcher::ConnectionInfo reader;
  std::vector<std::shared_ptr<FakeSession>> fakes;
};

}  // namespace scrivanta::ipc_server::keymap::test
