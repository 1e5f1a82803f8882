#pragma once
// A request actor on an in-process channel link to the simulated keyboard, on a runtime of its
// own, with the stepped clock driving every deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"
#include "stepped_clock.hpp"

namespace korrin::host::testing {

using namespace std::chrono_literals;
namespace rt = scrivanta::runtime;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::SimKeyboardChannel;

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    handle.reset();
    channel.reset();
    runtime.shutdown();
  }

  // A new actor and link in place of the first ones.
  void restart(ActorOptions options) {
    handle.reset();
    channel.reset();
    start(options);
  }

  void start(ActorOptions options = {}) {
    auto [link, far_end] = SimKeyboardChannel::start(runtime.executor(), keyboard);
    channel = std::move(far_end);
    options.clock = clock;
    handle.emplace(start_actor(runtime.executor(), std::move(link), options));
  }

  template <class T>
  rt::Task<T> spawn(boost::asio::awaitable<T> op) {
    return rt::spawn(runtime, std::move(op));
  }
  template <class T>
  T join(rt::Task<T>& task) {
    auto result = runtime.block_on(task.join());
    if (!result || !*result) ADD_FAILURE() << "task did not finish normally";
    if constexpr (!std::is_void_v<T>) return std::move(result.value().value());
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = spawn(std::move(op));
    return join(task);
  }

  ActorHandle& host() { return *handle; }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  SimKeyboard keyboard;
  std::unique_ptr<SimKeyboardChannel> channel;
  std::optional<ActorHandle> handle;
};

// The texts of an error, outermost first, joined with ": ".
inline std::string chain(const HostError& error) { return error.full_display(); }

}  // namespace korrin::host::testing
