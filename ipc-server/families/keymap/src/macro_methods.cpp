#include "scrivanta/ipc_server/macro_methods.hpp"

namespace scrivanta::ipc_server::dispatcher {

namespace {

class MacroRunHandler final : public MethodHandler {
 public:
  explicit MacroRunHandler(MacroMethodsState state) : state_(std::move(state)) {}
  boost::asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo& connection) override {
    co_return co_await state_.playback->run(std::move(params), connection);
  }

 private:
  MacroMethodsState state_;
};

}  // namespace

void register_macros(MacroMethodsState state, MethodRouter& router, const DeviceTimeLimits& limits) {
  const Duration bound = checked_add(limits.nth(2), std::chrono::seconds(10));
  router.register_method("macros.run", Access::Requires(Capability::DeviceWrite), MacroRunHandler(std::move(state)))
      .bound(bound);
}

}  // namespace scrivanta::ipc_server::dispatcher

namespace scrivanta::ipc_server::keymap {

dispatcher::Duration keymap_bound(const dispatcher::DeviceTimeLimits& limits) {
  using dispatcher::checked_add;
  const auto five = std::chrono::seconds(5);
  const auto a = limits.nth(1), b = limits.nth(2), c = limits.nth(3);
  const auto first = checked_add(checked_add(checked_add(a, five), b), five);
  const auto second = checked_add(checked_add(b, c), five);
  return checked_add(first, second);
}

}  // namespace scrivanta::ipc_server::keymap
