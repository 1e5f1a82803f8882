#pragma once
// A request actor on an in-process channel link to the simulated drafting device, on a runtime of
// its own, with the real clock (the few waits are bounded by the 2 s proc limit); and the same on
// a manual clock, for the waits of seconds the session makes on its link's clock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"

namespace scrivanta::drafting_driver::testing {

namespace rt = scrivanta::runtime;
using scrivanta::testing::SimAction;
using scrivanta::testing::SimBytes;
using scrivanta::testing::SimDrafting;
using scrivanta::testing::SimKeyboardChannel;
using scrivanta::testing::SimStep;

class DraftingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [link, far_end] = SimKeyboardChannel::start(runtime.executor(), device.handler());
    channel = std::move(far_end);
    actor.emplace(korrin::host::start_actor(runtime.executor(), std::move(link), options));
  }
  void TearDown() override {
    stop_link();
    runtime.shutdown();
  }
  void stop_link() {
    actor.reset();
    channel.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = rt::spawn(runtime, std::move(op));
    auto result = runtime.block_on(task.join());
    if (!result || !*result) ADD_FAILURE() << "task did not finish normally";
    if constexpr (!std::is_void_v<T>) return std::move(result.value().value());
  }

  korrin::host::ActorHandle& host() { return *actor; }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  korrin::host::ActorOptions options;
  SimDrafting device;
  std::unique_ptr<SimKeyboardChannel> channel;
  std::optional<korrin::host::ActorHandle> actor;
};

class ManualClockDraftingFixture : public DraftingFixture {
 protected:
  void SetUp() override {
    options.clock = clock;
    device.stamp_with(clock);
    DraftingFixture::SetUp();
  }
  // Moves the link's clock on by `total` in steps of `step`, each once something sleeps on it.
  void advance(rt::Clock::duration total, rt::Clock::duration step) {
    for (rt::Clock::duration done{}; done < total; done += step) {
      run(clock->wait_for_sleepers(1));
      clock->advance(step);
    }
  }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
};

}  // namespace scrivanta::drafting_driver::testing
