#include "scrivanta/plexod/focus_manager_effects.hpp"

#include <utility>

namespace scrivanta::plexod::focus_effects {
namespace {

namespace asio = boost::asio;

focus::EffectResult for_the_manager(const EffectResult& result) {
  if (result) return {};
  if (result.error().kind == FocusEffectError::Kind::NoDevice) {
    return std::unexpected(focus::EffectError::no_device(result.error().text));
  }
  return std::unexpected(focus::EffectError::failed(result.error().text));
}

class ManagerEffects final : public focus::FocusEffects {
 public:
  explicit ManagerEffects(std::shared_ptr<FocusDeviceEffects> device) : device_(std::move(device)) {}

  // The keyboard a key was pressed on, when the activation came from one; else the device module
  // takes the active keyboard.
  asio::awaitable<focus::EffectResult> run_timer(std::optional<std::string> device_id,
                                                 std::uint32_t duration_secs) override {
    EffectResult started = co_await device_->start_timer(duration_secs, std::move(device_id));
    co_return for_the_manager(started);
  }
  asio::awaitable<focus::EffectResult> reset_tallyglass(std::optional<std::string> device_id,
                                                        std::uint32_t target) override {
    (void)target;  // the goal stays with the profile; the device only resets its count
    EffectResult reset = co_await device_->reset_tallyglass(std::move(device_id));
    co_return for_the_manager(reset);
  }

 private:
  std::shared_ptr<FocusDeviceEffects> device_;
};

}  // namespace

std::shared_ptr<focus::FocusEffects> manager_effects(std::shared_ptr<FocusDeviceEffects> device_effects) {
  return std::make_shared<ManagerEffects>(std::move(device_effects));
}

}  // namespace scrivanta::plexod::focus_effects
