#pragma once

// The drafting session's display name and liveness, kept free of the device manager's types (its
// heartbeat is `host_heartbeat` of the host's command layer).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/korrin_host_core/actor.hpp"

namespace scrivanta::drafting_driver {

using korrin::host::ActorHandle;

// The drafting models, as the session's device family names them.
enum class DraftingModel : std::uint8_t { Sarnetor, Wendal, Ostrel };

// The name a drafting device reported, behind the session's own lock.
class ReportedName {
 public:
  void set(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return name_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
};

// The reported name when there is one; otherwise the model word ("Ostrel", "Wendal", else
// "Sarnetor"), followed by " (label)" when the session has a label.
std::string drafting_display_name(DraftingModel model, const ReportedName& reported,
                                  const std::optional<std::string>& label);

// True while the session's actor runs (its command queue is open).
inline bool session_is_alive(const ActorHandle& host) { return host.is_open(); }

}  // namespace scrivanta::drafting_driver
