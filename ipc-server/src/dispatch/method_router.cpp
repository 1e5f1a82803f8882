#include "scrivanta/ipc_server/method_router.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::ipc_server::dispatcher {

HandshakeSettings HandshakeSettings::current_release(std::optional<std::string> build_id) {
  return HandshakeSettings{"1.0.1", "1.0.1", "1.0.1", std::move(build_id), 1, protocol::UpdateChannel::release};
}

void registration_failure(std::string_view message) {
  platform::log_event(platform::LogLevel::Error, "scrivanta_ipc_server::dispatcher", message);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

Duration checked_add(Duration a, Duration b) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum) || sum < 0) {
    registration_failure("overflow when adding durations");
  }
  return Duration(sum);
}

MethodRoute& MethodRoute::bound(Duration duration) {
  if (duration <= Duration::zero()) registration_failure("a declared method bound must be longer than zero");
  bound_ = duration;
  return *this;
}

MethodRouter::MethodRouter(HandshakeSettings settings) : settings_(std::move(settings)) {}

MethodRoute& MethodRouter::register_method(std::string_view name, Access access,
                                           std::shared_ptr<MethodHandler> handler) {
  if (name.starts_with("factory.") && access != Access::Requires(Capability::Factory)) {
    registration_failure(
        fmt::format("method `{}` is in the factory.* namespace and must be registered with "
                    "Access::Requires(Capability::Factory), not {}",
                    name, access.text()));
  }
  {
    std::unique_lock lock(method_names_->mutex);
    bool listed = false;
    for (const auto& existing : method_names_->names) {
      if (existing == name) {
        listed = true;
        break;
      }
    }
    if (!listed) method_names_->names.emplace_back(name);
  }
  auto it = routes_.find(name);
  if (it != routes_.end()) {
    it->second = MethodRoute(std::move(handler), access);
    return it->second;
  }
  return routes_.emplace(std::string(name), MethodRoute(std::move(handler), access)).first->second;
}

const MethodRoute* MethodRouter::find(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace scrivanta::ipc_server::dispatcher
