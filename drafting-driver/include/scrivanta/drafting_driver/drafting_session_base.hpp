#pragma once

// The base operations every drafting session offers the device manager through its session
// interface: the display name, the liveness test, the host heartbeat, the bond status, the
// capability set with its canonical names, and the name test (always no for a drafting device). The
// drafting driver derives its session from this and adds identity, hello, drafts, pairing and
// the rest.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/drafting_driver/session_base.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"

namespace scrivanta::drafting_driver {

namespace dd = scrivanta::device_driver;

// The drafting driver's bond check for the session's device: the pairing state given the
// capability bits the device announced (not applicable without the pairing capability or a
// bond key, else not paired, paired or stale).
using DraftingBondCheck = std::function<dd::PairingState(std::uint64_t capability_bits)>;

struct DraftingSessionParts {
  dd::DeviceFamily family = dd::DeviceFamily::sarnetor;
  ActorHandle host;
  std::optional<std::string> label;  // fixed when the session is opened
  DraftingBondCheck bond_check;      // none: no bond can be keyed
};

// The model word of a family: "Ostrel", "Wendal", else "Sarnetor".
DraftingModel drafting_model_of(dd::DeviceFamily family);

class DraftingSessionBase : public virtual dd::DeviceSession {
 public:
  explicit DraftingSessionBase(DraftingSessionParts parts);

  dd::DeviceFamily family() const override { return family_; }
  // The name the device reported; else the model word, with " (label)" when there is a label.
  std::string display_name() const override;
  // True while the session's actor runs.
  bool is_alive() const override;
  // HostHeartbeat with the default timing; a failure is a device error "host_heartbeat: ...".
  dd::AsyncOp<void> host_heartbeat() override;
  dd::PairingState bond_status() const override;

  // From the family, the announced bits and the cached capability names (none until fetched).
  dd::CapabilitySet capability_set() const;
  std::vector<std::string> capability_names() const override;
  // Always no: the named features the manager tests for are the keyboard's, even when the
  // capability set holds the same name.
  bool named_capability(std::string_view name) const override;

  // What the driver learns from the device.
  void set_capability_bits(std::uint64_t bits) { capability_bits_.store(bits); }
  std::uint64_t capability_bits() const { return capability_bits_.load(); }
  ReportedName& reported_name() { return reported_name_; }
  dd::CapabilityNamesCache& capability_names_cache() { return names_cache_; }
  const ActorHandle& host() const { return host_; }
  const std::optional<std::string>& label() const { return label_; }

 private:
  dd::DeviceFamily family_;
  ActorHandle host_;
  std::optional<std::string> label_;
  DraftingBondCheck bond_check_;
  std::atomic<std::uint64_t> capability_bits_{0};
  ReportedName reported_name_;
  dd::CapabilityNamesCache names_cache_;
};

}  // namespace scrivanta::drafting_driver
