// The status family of the offline update (proc 93): the request forms and the typed status.

#include <type_traits>

#include "scrivanta/drafting_driver/device_checks.hpp"
#include "scrivanta/drafting_driver/offline_update/steps.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver::offline_update {

namespace {

// Wire kinds count from 1 and the enum from 0, so 1 becomes 0 and 3 becomes 2. A 0 or an unknown
// kind gives no value.
std::optional<dd::TransferKind> kind_from_wire(std::uint32_t raw) {
  if (raw >= 1 && raw <= 3) return static_cast<dd::TransferKind>(raw - 1);
  return std::nullopt;
}

std::optional<dd::InstallOutcome> outcome_from_wire(std::uint32_t raw) {
  switch (raw) {
    // Zero means that there is no outcome to report, which is kept apart from a failure.
    case 0: return std::nullopt;
    case 1: return dd::InstallOutcome::Succeeded;
    case 3: return dd::InstallOutcome::RolledBack;
    default: return dd::InstallOutcome::Failed;  // 2, and every value this build does not know
  }
}

}  // namespace

// Picks the encoder by the request's type. Each encoder holds its own copies of the values, so it
// doesn't depend on the request staying alive.
BodyEncoder offline_request_body(const OfflineRequest& request) {
  return std::visit(
      [](const auto& r) -> BodyEncoder {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Status>) {
          // The form index alone; with its CRC byte the payload is 0x00 0x00.
          return [](BodyWriter& w) { return w.form(0); };
        } else if constexpr (std::is_same_v<R, Begin>) {
          // The reverse of kind_from_wire: the enum's 0 goes out as 1.
          return [kind = static_cast<std::uint32_t>(r.kind) + 1, digest = r.digest, size = r.size,
                  version = lib::clip_text_64(r.version)](BodyWriter& w) {
            return w.form(1) && w.u32(kind) && w.bytes(digest) && w.u64(size) && w.text(version);
          };
        } else if constexpr (std::is_same_v<R, Commit>) {
          return [job = r.job](BodyWriter& w) { return w.form(2) && w.u32(job); };
        } else {
          // This branch takes whatever type is left, which is Cancel. A new request type with a
          // job field would also land here and go out as form 3 unless it gets a branch of its own
          // above.
          return [job = r.job](BodyWriter& w) { return w.form(3) && w.u32(job); };
        }
      },
      request);
}

dd::OfflineStatus to_offline_status(const OfflineStatusAnswer& a) {
  dd::OfflineStatus s;
  const auto state = offline_state_view(a.state);
  // The cast relies on the enum's values 0 to 7 matching the wire; larger numbers become Unknown.
  s.state = state ? static_cast<dd::OfflineState>(*state) : dd::OfflineState::Unknown;
  s.reason = dd::device_reason_from_wire(a.reason);
  s.job = a.job;
  s.job_kind = kind_from_wire(a.job_kind);
  s.received = a.received;
  s.expected = a.expected;
  s.window = a.window;
  s.chunk_size = a.chunk_size;
  // Bit k stands for wire kind k, so bit 0 is not looked at. A mask of 10 has bits 1 and 3 set and
  // yields the enum values 0 and 2.
  for (std::uint32_t k = 1; k <= 3; ++k) {
    if ((a.accepted_kinds >> k) & 1U) s.accepted_kinds.push_back(static_cast<dd::TransferKind>(k - 1));
  }
  s.number_10 = a.number_10;
  s.firmware_version = a.firmware_version;
  s.target_version = a.target_version;
  s.udid = a.udid;
  s.model = a.model;
  s.distribution = a.distribution;
  s.arch = a.arch;
  s.number_17 = a.number_17;
  s.number_18 = a.number_18;
  s.install_outcome = outcome_from_wire(a.install_outcome);
  s.install_version = a.install_version;
  return s;
}

// All four request forms go to the same procedure and are answered with the same record, so one
// exchange serves them all.
asio::awaitable<dd::OpResult<dd::OfflineStatus>> status_exchange(const korrin::host::ActorHandle& host,
                                                                 const OfflineRequest& request) {
  const BodyEncoder body = offline_request_body(request);
  SCRIVANTA_CO_TRY(auto answer,
                   co_await proc_request(host, proc::kStatusFamily, body, read_offline_status_answer, kStepTimeout));
  co_return to_offline_status(answer);
}

}  // namespace scrivanta::drafting_driver::offline_update
