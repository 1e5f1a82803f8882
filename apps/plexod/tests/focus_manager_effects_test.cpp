// The focus manager's view of the keyboard effects: each answer of the device module reaches the
// manager as the same kind with the same text, and the calls reach the device module unchanged.

#include <gtest/gtest.h>

#include "scrivanta/plexod/focus_manager_effects.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace {

namespace fe = scrivanta::plexod::focus_effects;
namespace focus = scrivanta::focus;
namespace runtime = scrivanta::runtime;

class ScriptedDeviceEffects final : public fe::FocusDeviceEffects {
 public:
  explicit ScriptedDeviceEffects(fe::EffectResult answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<fe::EffectResult> start_timer(std::uint32_t duration_seconds,
                                                       std::optional<std::string> device_id) override {
    durations.push_back(duration_seconds);
    targets.push_back(device_id);
    co_return answer_;
  }
  boost::asio::awaitable<fe::EffectResult> reset_tallyglass(std::optional<std::string> device_id) override {
    ++resets;
    targets.push_back(device_id);
    co_return answer_;
  }
  std::vector<std::uint32_t> durations;
  std::vector<std::optional<std::string>> targets;  // the keyboard each call named
  int resets = 0;

 private:
  fe::EffectResult answer_;
};

TEST(FocusManagerEffects, DeviceAnswersBecomeTheManagersAnswers) {
  struct Case {
    fe::EffectResult device;
    focus::EffectResult manager;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {std::unexpected(fe::FocusEffectError::no_device("timer")),
       std::unexpected(focus::EffectError::no_device("timer"))},
      {std::unexpected(fe::FocusEffectError::message("device busy")),
       std::unexpected(focus::EffectError::failed("device busy"))},
  };
  runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  for (const auto& c : cases) {
    auto device = std::make_shared<ScriptedDeviceEffects>(c.device);
    auto effects = fe::manager_effects(device);
    auto timer = rt.block_on(effects->run_timer(std::string("kbd-1"), 1500));
    auto reset = rt.block_on(effects->reset_tallyglass(std::nullopt, 400));
    ASSERT_TRUE(timer.has_value() && reset.has_value());
    EXPECT_EQ(*timer, c.manager);
    EXPECT_EQ(*reset, c.manager);
    EXPECT_EQ(device->durations, std::vector<std::uint32_t>{1500});
    EXPECT_EQ(device->resets, 1);
    EXPECT_EQ(device->targets, (std::vector<std::optional<std::string>>{std::string("kbd-1"), std::nullopt}));
  }
}

}  // namespace
