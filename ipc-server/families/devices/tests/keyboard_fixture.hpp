/*
 * Wraps a method name and params in JSON-RPC text, sends it through the router and reads the
 * answer back into a form that tests compare as one string. A test first gets a device id from
 * attach_keyboard or attach_fake, then uses call, which blocks the test thread in run until the
 * request is served. The simulated keyboard stays reachable throughout, so answers are scripted
 * before a call and received frames are examined after it. The members depend on one another,
 * which sets both their declaration order and the order of the teardown.
 */
#pragma once
// The keyboard methods behind the real dispatcher: a device manager (with the Korrin family's
// surface lookup, as the service gives it) holding the simulated keyboard on the in-process
// channel link, and whatever fake sessions a test adds; two connections, one granted DeviceWrite
// and one granted nothing, call the methods with the access classes of the method table.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/api/method_table.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::devices::test {

namespace dd = scrivanta::device_driver;
namespace kw = korrin::wire;
namespace json = protocol::json;
namespace rt = scrivanta::runtime;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::SimKeyboardChannel;

inline constexpr char kLocator[] = "39b6:0041:KB-0042";

// One answer as a client reads it: the result's compact text, or the error's code and message.
struct Answer {
  // Holds a value only when the answer had no error object; describe chooses its form by this
  // member, not by the code.
  std::optional<std::string> result;
  std::int32_t code = 0;
  std::string message;
};

// Gives one string to compare, such as `result {"sent":true}` or `error -32602 no such device:
// korrin:nobody`.
inline std::string describe(const Answer& a) {
  return a.result ? "result " + *a.result : fmt::format("error {} {}", a.code, a.message);
}

// The bytes a keyboard answers with when it sends `value` as it is.
template <class T>
SimKeyboard::Step raw_answer(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(value, buffer);
  EXPECT_TRUE(encoded);
  // The bytes are copied into the step's own vector because the buffer ends with this call.
  return SimKeyboard::Step{SimKeyboard::Action::Raw, 0, std::vector<std::uint8_t>(encoded->begin(), encoded->end())};
}

inline dispatcher::Access access_of(std::string_view method) {
  const api::MethodEntry* entry = api::find_method(method);
  EXPECT_NE(entry, nullptr) << method;
  // A method the table does not hold has already failed the check above; falling back to Public
  // keeps the null entry from being read below.
  if (entry == nullptr || entry->access == "public") return dispatcher::Access::Public;
  auto capability = dispatcher::capability_from_name(entry->access);
  EXPECT_TRUE(capability) << entry->access;
  return dispatcher::Access::Requires(capability.value_or(dispatcher::Capability::DeviceWrite));
}

class KeyboardMethodsFixture : public ::testing::Test {
 public:
  KeyboardMethodsFixture() {
    // The members below are initialised before this body runs, so the manager and the router
    // already exist here.
    DeviceMethods methods;
    methods.manager = manager;
    for (const auto& h : keyboard_handlers(methods)) {
      // The registered names are kept so that tests can compare their case lists with what the
      // router really serves.
      names.emplace_back(h.name);
      router->register_method(h.name, access_of(h.name), h.handler);
    }
    writer.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite});
    reader.capabilities->grant_or_narrow({});
  }

  ~KeyboardMethodsFixture() override {
    // The manager goes first because it holds the registered sessions. The session then goes
    // before the actor handle it was built on, and the runtime that ran them all is shut down
    // last.
    manager.reset();
    session.reset();
    host.reset();
    channel.reset();
    runtime.shutdown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto result = runtime.block_on(std::move(op));
    if (!result) ADD_FAILURE() << "the operation did not finish";
    // A void operation has no value to hand back, so this return is compiled only for the other
    // types.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Opens the simulated keyboard over USB with these hello bits and registers it; its device id.
  std::string attach_keyboard(std::uint64_t bits, dd::Transport transport = dd::Transport::Usb) {
    // Set before the link starts, so that the hello further down already reports these bits.
    keyboard.configure([&](SimKeyboard::State& s) { s.firmware_capabilities = bits; });
    auto [link, far_end] = SimKeyboardChannel::start(runtime.executor(), keyboard);
    // The fixture keeps the keyboard's end of the link; the other end moves into the actor.
    channel = std::move(far_end);
    host.emplace(korrin::host::start_actor(runtime.executor(), std::move(link), {.clock = keyboard_clock}));
    session = transport == dd::Transport::Usb ? korrin_driver::KorrinSession::usb(kLocator, *host)
                                              : korrin_driver::KorrinSession::ble("hci0/dev_AA", "KB-0042", *host);
    // The hello comes before the registration, so the manager is given a session that has already
    // exchanged it.
    auto hello = run(session->host_hello(3, 1));
    EXPECT_TRUE(hello) << hello.error().text;
    return run(manager->register_session(session)).device_id;
  }

  std::string attach_fake(FakeSessionConfig config) {
    auto fake = FakeSession::create(std::move(config));
    fakes.push_back(fake);
    return run(manager->register_session(fake)).device_id;
  }

  // The frames the keyboard received on a primary endpoint.
  std::vector<scrivanta::testing::SimReceivedFrame> requests_on(kw::PrimaryEndpoint endpoint) const {
    std::vector<scrivanta::testing::SimReceivedFrame> out;
    for (const auto& frame : keyboard.received())
      if (frame.dst == kw::kPrimaryNode && frame.endpoint == kw::wire_id(endpoint)) out.push_back(frame);
    return out;
  }
  void script(kw::PrimaryEndpoint endpoint, std::vector<SimKeyboard::Step> steps) {
    keyboard.script(kw::kPrimaryNode, kw::wire_id(endpoint), std::move(steps));
  }

  // Params are pasted in as they are and must already be JSON text. nullopt leaves the member out,
  // while "null" sends an explicit null, and the two are different requests.
  static std::string request_text(std::string_view method, std::optional<std::string_view> params) {
    if (!params) return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}"}})", method);
    return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method, *params);
  }

  // A missing or unreadable answer records a failure and returns the empty Answer, which describe
  // prints as error 0 with no message.
  static Answer read_answer(const std::optional<std::string>& text) {
    Answer answer;
    if (!text) {
      ADD_FAILURE() << "no answer";
      return answer;
    }
    auto value = json::from_text<json::Value>(*text);
    if (!value) {
      ADD_FAILURE() << "unreadable answer " << *text;
      return answer;
    }
    if (const auto& error = (*value)["error"]; error.is_object()) {
      answer.code = static_cast<std::int32_t>(error["code"].as_i64().value_or(0));
      answer.message = error["message"].as_string() ? *error["message"].as_string() : "";
    } else {
      answer.result = json::to_text((*value)["result"]);
    }
    return answer;
  }

  // Without a connection the call is made as writer, so a test of refused access has to pass
  // &reader.
  Answer call(std::string_view method, std::optional<std::string_view> params,
              const dispatcher::ConnectionInfo* who = nullptr) {
    return read_answer(
        run(ipc_server::testing::serve_text(*router, request_text(method, params), who ? *who : writer)));
  }

  // Asks the manager for a new list at each call, so repeated calls can follow a changing flag;
  // nullopt means that no listed device has the id.
  std::optional<dd::DeviceSnapshot> snapshot_of(const std::string& device_id) {
    for (auto& s : run(manager->list_devices()))
      if (s.device_id == device_id) return s;
    return std::nullopt;
  }

  // Declared before the manager, whose initialiser already takes this runtime's executor.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1}};
  std::shared_ptr<dd::DeviceManager> manager =
      dd::DeviceManager::create({.executor = runtime.executor(),
                                 .clock = nullptr,
                                 .wall_clock_ms = {},
                                 .family_surface = korrin_driver::korrin_family});
  std::unique_ptr<dispatcher::MethodRouter> router =
      dispatcher::register_system(dispatcher::HandshakeSettings::current_release("abc1234"));
  std::vector<std::string> names;
  dispatcher::ConnectionInfo writer;
  dispatcher::ConnectionInfo reader;
  // The keyboard link's deadlines: a test that holds an answer moves it on by hand, so no
  // deadline passes while the test looks.
  std::shared_ptr<rt::ManualClock> keyboard_clock = std::make_shared<rt::ManualClock>();
  SimKeyboard keyboard;
  // Empty until attach_keyboard runs, as are the host and the session below.
  std::unique_ptr<SimKeyboardChannel> channel;
  std::optional<korrin::host::ActorHandle> host;
  std::shared_ptr<korrin_driver::KorrinSession> session;
  std::vector<std::shared_ptr<FakeSession>> fakes;
};

// n must be below 64, the width of the shifted value; bit(18), for example, is 262144.
inline constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }

}  // namespace scrivanta::ipc_server::devices::test
