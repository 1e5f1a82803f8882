#pragma once

// Base operations that the drafting and keyboard sessions share with the device manager's session
// interface, kept free of the manager's types so both drivers can build on them: the drafting
// session's display name and liveness (its heartbeat is `host_heartbeat` of the command layer),
// and the fixed answers of every keyboard session.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/korrin_host_core/actor.hpp"

namespace korrin::host {

// The drafting models, as the session's device family names them.
enum class DraftingModel : std::uint8_t { Sarnetor, Wendal, Ostrel };

// The pairing states a session reports (the device snapshot shows the number).
enum class BondStatus : std::uint8_t { NotPaired = 0, Paired = 2, StaleBond = 3, NotApplicable = 4 };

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

// Every keyboard session, over USB or Bluetooth LE: no hardware generation, no host-side bond, no
// drafting-class surface.
inline constexpr std::optional<std::uint8_t> keyboard_hardware_generation() { return std::nullopt; }
inline constexpr BondStatus keyboard_bond_status() { return BondStatus::NotApplicable; }

}  // namespace korrin::host
