// The drafting session's hello: who the device says it is and what it can do, the bond proof
// that unlocks its wire, its capability names, the host's clock and the USB-drive choice. Only an
// unanswered or contradictory identity fails the hello; the rest is best effort and logged.

#include <fmt/format.h>

#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/drafting_driver/bond.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::drafting_driver {

namespace host = korrin::host;
namespace wire = korrin::wire;
using platform::LogField;
using platform::LogLevel;

namespace {

constexpr std::uint64_t kNamedCapsBit = std::uint64_t{1} << 11;
constexpr std::uint64_t kConfigBit = std::uint64_t{1} << 30;
constexpr std::uint64_t kStatsBit = std::uint64_t{1} << 31;
constexpr std::uint64_t kBacklightBit = std::uint64_t{1} << 33;
constexpr std::uint64_t kDraftsBit = std::uint64_t{1} << 34;
constexpr std::uint8_t kDraftingClass = 1;
constexpr auto kNamesPageTimeout = std::chrono::seconds(2);

std::vector<std::uint8_t> tags_from_bits(std::uint64_t bits) {
  std::vector<std::uint8_t> tags{kIdentityTag};
  if ((bits & (kConfigBit | kBacklightBit)) != 0) tags.push_back(kSettingsTag);
  if ((bits & kStatsBit) != 0) tags.push_back(kStatsTag);
  if ((bits & kDraftsBit) != 0) tags.push_back(kDraftsTag);
  return tags;
}

// The capability-names pages over the session's link: 2 s per page, one attempt.
class NamesLink final : public dd::CapabilityNamesLink {
 public:
  explicit NamesLink(ActorHandle link) : link_(std::move(link)) {}
  asio::awaitable<std::expected<dd::CapabilityNamesPage, dd::CapabilityNamesLinkError>> request_page(
      std::uint16_t offset) override {
    using Stage = dd::CapabilityNamesLinkError::Stage;
    auto answer = co_await host::primary_exchange(link_, wire::PrimaryEndpoint::CapabilityNames,
                                                  wire::CapabilityNamesRequest{offset}, kNamesPageTimeout, 1);
    if (!answer)
      co_return std::unexpected(
          dd::CapabilityNamesLinkError{Stage::Request, answer.error().display(), answer.error().chain()});
    auto page = wire::decode<wire::CapabilityNamesResponse>(answer->payload.span());
    if (!page)
      co_return std::unexpected(
          dd::CapabilityNamesLinkError{Stage::Decode, std::string(wire::message(page.error())), {}});
    co_return dd::CapabilityNamesPage{page->total, std::string(page->names.view())};
  }

 private:
  ActorHandle link_;
};

std::string_view clock_verdict_text(std::uint32_t status) {
  switch (status) {
    case 1: return "applied";
    case 2: return "ignored: the device clock is already set";
    case 3: return "refused as implausible";
    default: return "no verdict";
  }
}

asio::awaitable<void> hello_bond_proof(std::shared_ptr<DraftingShared> shared, ActorHandle link) {
  auto key = bond_key(*shared);
  std::optional<platform::device_bonds::BondInfo> bond;
  if (key) bond = key->store->bond_for(key->key);
  // Silently nothing without a store, a key or a usable bond.
  if (!bond || bond->stale) co_return;
  auto proof = co_await prove_bond(shared, link, std::nullopt);
  if (!proof) {
    platform::log_event(LogLevel::Debug, kLogTarget, "bond proof errored; will retry on the next hello",
                        {LogField{"error", proof.error()}});
  } else if (proof->kind == ProofOutcome::Kind::Proven) {
    platform::log_event(LogLevel::Debug, kLogTarget, "pairing bond proven; session wire-unlocked");
  } else if (proof->kind == ProofOutcome::Kind::Refused) {
    platform::log_event(LogLevel::Warn, kLogTarget, "device refused the pairing-bond proof; bond marked stale");
  }
}

BodyEncoder clock_hint_body(std::uint64_t utc_ms, std::string timezone) {
  return [utc_ms, timezone = std::move(timezone)](BodyWriter& w) { return w.u64(utc_ms) && w.text(timezone); };
}

asio::awaitable<void> send_clock_hint(ActorHandle link, std::string device, HostClockReading now,
                                      std::atomic<std::uint32_t>& verdict) {
  const BodyEncoder body = clock_hint_body(now.utc_ms, now.timezone);
  auto hint = co_await proc_request(link, proc::kClockHint, body, read_clock_hint_answer);
  if (!hint) {
    verdict.store(0);
    platform::log_event(LogLevel::Warn, kLogTarget, "clock hint not answered",
                        {LogField{"device", device}, LogField{"error", hint.error().text}});
    co_return;
  }
  const std::uint32_t before = verdict.exchange(hint->status);
  const std::string message = fmt::format("clock hint {}", clock_verdict_text(hint->status));
  if (before != hint->status) {
    platform::log_event(LogLevel::Info, kLogTarget, message,
                        {LogField{"device", device}, LogField{"utc_ms", now.utc_ms}, LogField{"tz", now.timezone},
                         LogField{"status", hint->status}});
  } else {
    platform::log_event(LogLevel::Debug, kLogTarget, message,
                        {LogField{"device", device}, LogField{"utc_ms", now.utc_ms}, LogField{"status", hint->status}});
  }
}

}  // namespace

dd::AsyncOp<dd::HelloAnswer> DraftingSession::host_hello(std::uint32_t, std::uint32_t capabilities) {
  auto self = shared_from_this();  // keeps the session for the whole hello
  const ActorHandle link = host();

  // 1-2. The HostHello exchange, under the hello lock.
  auto guard = co_await shared_->hello_lock.lock();
  // Drafting devices are sent the unset operating-system kind whatever the caller asks.
  auto hello = co_await host::primary_command<wire::HostHelloResponse>(
      link, wire::PrimaryEndpoint::HostHello, wire::HostHelloRequest{wire::OsKind{}, capabilities});
  guard.unlock();
  // 3. No answer, or one that does not decode.
  if (!hello) co_return std::unexpected(dd::device_error("host_hello: " + hello.error().full_display()));
  // 4. The identity the product id implies.
  const std::uint8_t expected_family = dd::registry_family_code(family());
  if (hello->family != expected_family || hello->class_ != kDraftingClass) {
    co_return std::unexpected(dd::message_error(
        fmt::format("device-stated identity mismatch: family {} class {} (PID-derived family {} class {})",
                    hello->family, hello->class_, expected_family, kDraftingClass)));
  }
  // 5. The capability bits; the tags once.
  const std::uint64_t bits = hello->firmware_capabilities;
  set_capability_bits(bits);
  {
    std::lock_guard lock(mutex_);
    if (!features_) features_ = tags_from_bits(bits);
  }

  // 6. The bond proof.
  if ((bits & kPairingBit) != 0 && !shared_->secret_disclosed.load()) co_await hello_bond_proof(shared_, link);

  // 7. The capability names.
  if ((bits & kNamedCapsBit) != 0) {
    NamesLink names(link);
    auto fetch = co_await dd::fetch_capability_names(names, bits, capability_names_cache(), link.clock());
    dd::report_fetch(capability_names_cache(), attach_key_, family(), bits, fetch);
  } else {
    capability_names_cache().set(std::nullopt);
  }
  const auto set = capability_set();
  const auto names = [names = set.names](std::string_view name) { return dd::list_contains(names, name); };

  // 8. Whether the bond proof names the host.
  shared_->bond_host_name.store(names("bond-host-name"));

  // 9. The host's clock.
  if (names("clock-hint")) {
    HostClockReading now;
    {
      std::lock_guard lock(mutex_);
      now = clock_source_ ? clock_source_() : system_host_clock();
    }
    co_await send_clock_hint(link, attach_key_, std::move(now), clock_hint_verdict_);
  }

  // 10. The USB-drive choice for a device that takes it.
  if (transport_ == dd::Transport::Usb && names("drive-mode-control") && shared_->device_id) {
    start_drive_choice_task();
  }
  co_return dd::HelloAnswer{bits, {}};
}

}  // namespace scrivanta::drafting_driver
