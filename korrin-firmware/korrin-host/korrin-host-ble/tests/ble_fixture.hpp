#pragma once
// A mocked BlueZ on a private system bus with simulated keyboards behind it, a runtime to run
// the library on, and the log events of the test.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "scrivanta/korrin_host_ble/adapter.hpp"
#include "scrivanta/platform/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/bluez_keyboard_mock.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace korrin::host::ble::testing {

namespace rt = scrivanta::runtime;
using scrivanta::testing::BluezKeyboardMock;
using scrivanta::testing::BluezKeyboardSpec;
using scrivanta::testing::SimKeyboard;

struct CapturedEvent {
  scrivanta::platform::LogLevel level;
  std::string target;
  std::string message;
  std::vector<scrivanta::platform::LogField> fields;
  std::string field(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return "<absent>";
  }
};

class LogCapture {
 public:
  LogCapture() {
    scrivanta::platform::set_log_max_level(scrivanta::platform::LogLevel::Trace);
    scrivanta::platform::set_log_sink([this](const scrivanta::platform::LogRecord& record) {
      std::lock_guard lock(mutex_);
      events_.push_back({record.level, std::string(record.target), std::string(record.message),
                         {record.fields.begin(), record.fields.end()}});
    });
  }
  ~LogCapture() {
    scrivanta::platform::set_log_sink({});
    scrivanta::platform::set_log_max_level(scrivanta::platform::LogLevel::Info);
  }
  std::vector<CapturedEvent> with_message(const std::string& message) const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedEvent> out;
    for (const auto& e : events_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

class BleFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_mock({"hci0"}); }
  void TearDown() override {
    runtime.shutdown();
    mock.reset();
  }

  void start_mock(const std::vector<std::string>& adapters, const std::vector<std::string>& unpowered = {}) {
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
    c.device = BleDevice::for_address(adapter, *BleAddress::parse(address));
    c.os_connected = os_connected;
    return c;
  }

  scrivanta::testing::TempDir folder;
  std::unique_ptr<BluezKeyboardMock> mock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  LogCapture logs;
};

}  // namespace korrin::host::ble::testing
