/*
 * Holds the routes that method names are looked up in and enforces the rules for registering them.
 * Registration checks the name against its access, records the name in a separate list, then
 * stores the route and returns it so that a bound can be set on it. A broken rule ends the process
 * through registration_failure, so callers get no error value to handle.
 */
#include "scrivanta/ipc_server/method_router.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  // The length is passed explicitly because a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  // Flushed here because abort does not promise to flush open streams.
  std::fflush(stderr);
  std::abort();
}

Duration checked_add(Duration a, Duration b) {
  Duration::rep sum = 0;
  // A negative total is refused as well as an overflow: -5 plus 3 fails.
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
    // This lock covers the name list and ends with the block, before routes_ is changed.
    std::unique_lock lock(method_names_->mutex);
    // Registering a name again must not list it twice.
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
    // Replaces the whole route, so a bound declared on the earlier one has to be declared again.
    it->second = MethodRoute(std::move(handler), access);
    return it->second;
  }
  return routes_.emplace(std::string(name), MethodRoute(std::move(handler), access)).first->second;
}

std::size_t MethodRouter::NameHash::operator()(std::string_view s) const {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15;
  const auto mix = [](std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * kMultiplier;
    return h ^ (h >> 32);
  };
  std::uint64_t h = s.size() * kMultiplier;
  const char* p = s.data();
  std::size_t n = s.size();
  if (n < 8) {
    std::uint64_t word = 0;
    // Assembled byte by byte, since an eight-byte copy would read past the end of a short name.
    for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return mix(h, word);
  }
  // Stops with one to eight bytes left for the final word. A 20-byte name mixes bytes 0-7 and 8-15
  // here, then 12-19 below.
  for (; n > 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    h = mix(h, word);
  }
  // The last eight bytes, overlapping the word before when the length is no multiple of eight.
  std::uint64_t word;
  std::memcpy(&word, s.data() + s.size() - 8, sizeof word);
  return mix(h, word);
}

// The pointer refers to the stored route itself, so registering the same name again changes what
// it points to.
const MethodRoute* MethodRouter::find(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace scrivanta::ipc_server::dispatcher
