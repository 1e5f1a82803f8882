/*
 * Drives the library's coroutines from the test's own thread. run blocks until an operation ends,
 * while join collects a task spawned earlier, so a test can change the mock or a clock in between.
 * Each test begins with one adapter, hci0, and calls start_mock again to replace it.
 */
#pragma once
// A mocked BlueZ on a private system bus with simulated keyboards behind it, a runtime to run
// the library on, and the log events of the test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "scrivanta/korrin_host_ble/adapter.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/bluez_keyboard_mock.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace korrin::host::ble::testing {

namespace rt = scrivanta::runtime;
using scrivanta::testing::BluezKeyboardMock;
using scrivanta::testing::BluezKeyboardSpec;
using scrivanta::testing::CapturedEvent;
using scrivanta::testing::LogCapture;
using scrivanta::testing::SimKeyboard;

class BleFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_mock({"hci0"}); }
  void TearDown() override {
    // The runtime goes first, so that tasks still running do not lose BlueZ under them.
    runtime.shutdown();
    mock.reset();
  }

  void start_mock(const std::vector<std::string>& adapters, const std::vector<std::string>& unpowered = {}) {
    // The old mock must be gone before the next starts, as both use the same folder; the
    // assignment alone would destroy it only afterwards.
    mock.reset();
    std::string why;
    mock = BluezKeyboardMock::start(folder.path(), adapters, unpowered, &why);
    ASSERT_TRUE(mock) << why;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto result = runtime.block_on(std::move(op));
    if (!result) ADD_FAILURE() << "task did not finish normally: " << result.error().message();
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // The result of a task spawned earlier.
  template <class T>
  T join(rt::Task<T>& task) {
    auto result = runtime.block_on(task.join());
    // Two layers can fail: block_on itself, and the task, whose inner result is empty after an
    // abort.
    if (!result || !*result) ADD_FAILURE() << "task did not finish normally";
    if constexpr (!std::is_void_v<T>) return std::move(**result);
  }

  BleAdapter adapter() {
    auto opened = run(open_default_adapter());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().full_display());
    return *opened;
  }

  static BleCandidate candidate_for(const BleAdapter& adapter, const std::string& address, bool os_connected = false) {
    BleCandidate c;
    // The parse result is used unchecked, so the address must be well formed, such as
    // "0B:00:00:00:00:06".
    c.device = BleDevice::for_address(adapter, *BleAddress::parse(address));
    c.os_connected = os_connected;
    return c;
  }

  // Declared before the mock that runs in it, and so destroyed after it.
  scrivanta::testing::TempDir folder;
  std::unique_ptr<BluezKeyboardMock> mock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  LogCapture logs;
};

}  // namespace korrin::host::ble::testing
