#include "scrivanta/drafting_driver/drafting_session_base.hpp"

#include "scrivanta/korrin_host_core/command.hpp"

namespace scrivanta::drafting_driver {

DraftingModel drafting_model_of(dd::DeviceFamily family) {
  switch (family) {
    case dd::DeviceFamily::ostrel: return DraftingModel::Ostrel;
    case dd::DeviceFamily::wendal: return DraftingModel::Wendal;
    default: return DraftingModel::Sarnetor;
  }
}

DraftingSessionBase::DraftingSessionBase(DraftingSessionParts parts)
    : family_(parts.family),
      host_(std::move(parts.host)),
      label_(std::move(parts.label)),
      bond_check_(std::move(parts.bond_check)) {}

std::string DraftingSessionBase::display_name() const {
  return drafting_display_name(drafting_model_of(family_), reported_name_, label_);
}

bool DraftingSessionBase::is_alive() const { return session_is_alive(host_); }

dd::AsyncOp<void> DraftingSessionBase::host_heartbeat() {
  // Its own handle: the heartbeat keeps the link's actor while it waits.
  const ActorHandle host = host_;
  auto beat = co_await korrin::host::host_heartbeat(host);
  if (!beat) co_return std::unexpected(dd::device_error(beat.error().full_display()));
  co_return dd::OpResult<void>();
}

dd::PairingState DraftingSessionBase::bond_status() const {
  if (!bond_check_) return dd::PairingState::NotApplicable;
  return bond_check_(capability_bits());
}

dd::CapabilitySet DraftingSessionBase::capability_set() const {
  std::optional<std::vector<std::string>> names;
  if (auto cached = dd::cached_names(names_cache_)) names = std::move(cached->names);
  return dd::build_capability_set(family_, capability_bits(), names);
}

std::vector<std::string> DraftingSessionBase::capability_names() const { return capability_set().names; }

// The name test belongs to the keyboard, whose gated features (keymap sync, button actions) are
// keyed by it; a drafting device gains none of them, whatever names it announces or advertises.
bool DraftingSessionBase::named_capability(std::string_view) const { return false; }

}  // namespace scrivanta::drafting_driver
