#pragma once
// What the device manager's tests share: a multi-thread runtime, a manual clock (time moves only
// when a test advances it), a manager on them, captured log events and small waiting helpers.

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task_set.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/log_capture.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace scrivanta::device_driver::test {

namespace asio = boost::asio;
using testing::FakeSession;
using testing::FakeSessionConfig;
namespace steps = testing::steps;

// The manager's tests look at debug events and above.
using scrivanta::testing::CapturedEvent;
struct LogCapture : scrivanta::testing::LogCapture {
  LogCapture() : scrivanta::testing::LogCapture(platform::LogLevel::Debug) {}
};

// Lets every other ready handler run once; no clock involved.
inline asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Yields until `condition` holds; the other tasks run on other threads meanwhile.
inline asio::awaitable<void> until(std::function<bool()> condition) {
  while (!condition()) co_await yield();
}

class ManagerTest : public ::testing::Test {
 protected:
  // Runs `op` on the runtime and answers its result. The result travels boxed, so large
  // results stay off the task's coroutine frames.
  template <typename T>
  T run(asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
      auto outcome = runtime.block_on(std::move(op));
      if (!outcome) ADD_FAILURE() << outcome.error().message();
    } else {
      auto outcome = runtime.block_on(boxed(std::move(op)));
      if (!outcome || !*outcome) {
        if (!outcome) ADD_FAILURE() << outcome.error().message();
        return T{};
      }
      return std::move(**outcome);
    }
  }

  template <typename T>
  static asio::awaitable<std::unique_ptr<T>> boxed(asio::awaitable<T> op) {
    T value = co_await std::move(op);
    co_return std::make_unique<T>(std::move(value));
  }

  // Advances the clock once `sleepers` tasks sleep on it, so the advance reaches them.
  asio::awaitable<void> advance_when_asleep(std::size_t sleepers, runtime::Clock::duration by) {
    co_await clock.wait_for_sleepers(sleepers);
    clock.advance(by);
  }

  runtime::ManualClock clock;
  LogCapture logs;
  runtime::Runtime runtime{{.worker_threads = 4, .blocking_threads = 1}};
  // A manager on this fixture's runtime and clocks; `family_surface` as in its options.
  std::shared_ptr<DeviceManager> make_manager(FamilySurfaceLookup family_surface = {}) {
    return DeviceManager::create({.capacity = 64,
                                  .executor = runtime.executor(),
                                  .clock = &clock,
                                  .wall_clock_ms = [] { return std::uint64_t{1'700'000'000'000}; },
                                  .family_surface = std::move(family_surface)});
  }
  std::shared_ptr<DeviceManager> manager = make_manager();
};

inline DeviceInfo info_with_serial(std::string serial) {
  DeviceInfo info;
  info.serial = std::move(serial);
  return info;
}

// Drains what a broadcast receiver holds right now.
template <typename T>
std::vector<T> drain(runtime::BroadcastReceiver<T>& rx) {
  std::vector<T> items;
  for (;;) {
    auto item = rx.try_receive();
    if (!item) break;
    items.push_back(std::move(*item));
  }
  return items;
}

inline std::string kind_of(const DeviceEvent& event) {
  switch (event.index()) {
    case 0: return "attached";
    case 1: return "detached";
    default: return "updated";
  }
}

inline const DeviceSnapshot& snapshot_of(const DeviceEvent& event) {
  if (auto* a = std::get_if<DeviceAttached>(&event)) return a->snapshot;
  return std::get<DeviceUpdated>(event).snapshot;
}

}  // namespace scrivanta::device_driver::test
