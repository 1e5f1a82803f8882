#pragma once
// What the device-loop tests share: a multi-thread runtime, a manual clock (time moves only when
// a test advances it), the real device manager on them, captured log events at debug level and
// small waiting helpers. usb_scripted_source.hpp adds a scripted USB source and its loop state.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::plexod::devices::test {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
using namespace std::chrono_literals;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
namespace steps = scrivanta::testing::steps;

class DeviceLoopTest : public ::testing::Test {
 protected:
  // Runs `op` on the runtime and answers its result.
  template <typename T>
  T run(asio::awaitable<T> op) {
    auto outcome = runtime.block_on(std::move(op));
    if (!outcome) {
      ADD_FAILURE() << outcome.error().message();
      if constexpr (!std::is_void_v<T>) return T{};
    }
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
  }

  // Waits (on the test's thread, with a generous deadline) until `condition` holds.
  static void wait_until(const std::function<bool()>& condition, std::string_view what) {
    ASSERT_TRUE(scrivanta::testing::eventually(condition, std::chrono::seconds(20))) << "timed out waiting: " << what;
  }

  // Advances the clock by `by` once at least `sleepers` tasks sleep on it.
  void advance_when_asleep(std::size_t sleepers, runtime::Clock::duration by) {
    wait_until([&] { return clock.sleepers() >= sleepers; }, "sleepers on the manual clock");
    clock.advance(by);
  }

  std::size_t logged(std::string_view message) const { return logs.count(message); }

  // A keyboard that answers its greeting at once.
  static std::shared_ptr<FakeSession> keyboard(std::string wire_id, std::string serial) {
    auto session = FakeSession::create(FakeSessionConfig::keyboard(std::move(wire_id), std::move(serial)));
    session->host_hello_script.set_default(steps::value(dd::HelloAnswer{}));
    return session;
  }
  static scrivanta::testing::ScriptStep<dd::SessionHandle> opened(std::shared_ptr<FakeSession> session) {
    return steps::value(dd::SessionHandle(std::move(session)));
  }

  runtime::ManualClock clock;
  scrivanta::testing::LogCapture logs{platform::LogLevel::Debug};
  runtime::Runtime runtime{{.worker_threads = 4, .blocking_threads = 1}};
  std::shared_ptr<dd::DeviceManager> manager =
      dd::DeviceManager::create({.capacity = 64,
                                 .executor = runtime.executor(),
                                 .clock = &clock,
                                 .wall_clock_ms = [] { return std::uint64_t{1'700'000'000'000}; },
                                 .family_surface = {}});
};

}  // namespace scrivanta::plexod::devices::test
