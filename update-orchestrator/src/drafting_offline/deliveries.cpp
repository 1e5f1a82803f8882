#include "scrivanta/update_orchestrator/drafting_offline/deliveries.hpp"

#include "drafting_offline/server_policy.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/bundles.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/debian_version.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/granted_download.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/install_steps.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/status_judgement.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/transfer.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::LogLevel;
using E = OfflineUpdateError;

namespace {

// The offer request under the release-server call policy.
asio::awaitable<std::expected<Offer, RunStop>> ask_offer(OfflineFlow& flow, UpdateIdentity identity) {
  auto& clock = flow.updater->clock;
  // A device that keeps refusing to sign for its identity is polled until the identity wait ends.
  const auto poll_deadline = clock.now() + flow.updater->identity_wait;
  int waits = 0;
  int links = 0;
  while (true) {
    auto attestor = std::make_unique<DeviceAttestor>(flow.device);
    auto answer = co_await flow.updater->release_server->offer(identity, *attestor);
    if (answer) co_return std::move(*answer);
    const TeswickError error = answer.error();
    const Policy policy = policy_for(flow, error, waits, links);
    switch (policy.kind) {
      case Policy::Kind::End: co_return std::unexpected(RunStop::failed(policy.reason));
      case Policy::Kind::Wait:
        set_phase(flow, flow.phase, 0, 0, E::ServerBusy);
        co_await runtime::sleep_for(clock, policy.wait);
        ++waits;
        break;
      case Policy::Kind::Poll: {
        if (clock.now() >= poll_deadline) co_return std::unexpected(RunStop::failed(policy.reason));
        SCRIVANTA_CO_TRY_VOID(co_await poll_status_until(flow, policy.reason));
        break;
      }
      case Policy::Kind::Reconnect: {
        ++links;
        const DeviceError link = policy.link;
        SCRIVANTA_CO_TRY_VOID(co_await await_device_back(flow, link, static_cast<unsigned>(links)));
        break;
      }
    }
  }
}

asio::awaitable<void> hand_over_notes(OfflineFlow& flow, const OfflineStatus& s) {
  if (flow.notes_sent || s.target_version.empty() || !flow.cached_offer) co_return;
  const Offer& offer = *flow.cached_offer;
  if (offer.firmware_version_next != s.target_version) {
    platform::log_event(LogLevel::Debug, kLogTarget,
                        "offline update: the offer was for another version; its notes stay here");
    co_return;
  }
  auto payload = release_notes_payload(offer);
  if (!payload) {
    platform::log_event(LogLevel::Warn, kLogTarget,
                        "offline update: the offer's notes are over the wire's ceiling; not sent");
    co_return;
  }
  flow.notes_sent = true;
  auto answer = co_await flow.device.send_notes(s.job_id, s.target_version, std::move(*payload));
  if (!answer) {
    if (std::holds_alternative<DeviceLinkError::Unsupported>(answer.error().value)) {
      platform::log_event(LogLevel::Debug, kLogTarget, "offline update: the device doesn't take release notes");
    } else {
      platform::log_event(LogLevel::Info, kLogTarget, "offline update: release notes not sent",
                          {{"error", answer.error().display()}});
    }
  } else if (answer->kind == NotesOutcome::Kind::Kept) {
    platform::log_event(LogLevel::Info, kLogTarget, "offline update: the device kept the release notes");
  } else {
    platform::log_event(LogLevel::Info, kLogTarget, "offline update: the device didn't keep the notes",
                        {{"outcome", answer->debug()}});
  }
}

// The offer's index in the cache, checked; or the end.
asio::awaitable<std::expected<PreparedBundle, RunStop>> fetch_index(OfflineFlow& flow, const OfflineStatus& status) {
  for (int attempt = 1;; ++attempt) {
    SCRIVANTA_CO_TRY(auto offer, co_await ensure_offer(flow, status));
    const FileRef index = *offer.index;
    set_phase(flow, Phase::Preparing, 0, 0, std::nullopt);
    auto got = co_await download_granted_file(flow, index.url, index.sha256, index.size);
    if (const auto* reason = std::get_if<E>(&got)) co_return std::unexpected(RunStop::failed(*reason));
    if (std::holds_alternative<Gone>(got)) {
      flow.cached_offer.reset();
      if (attempt >= 2) co_return std::unexpected(RunStop::failed(E::ServerRefused));
      continue;
    }
    const fs::path path = std::get<fs::path>(got);
    const std::string suite = offer.firmware_version_next.value_or("");
    if (auto checked = check_index_bundle(path, suite); !checked) {
      discard_file(*flow.updater, path);
      anomaly(flow, E::ServerRefused, "index bundle: " + checked.error());
      co_return std::unexpected(RunStop::failed(E::ServerRefused));
    }
    co_return PreparedBundle{path, {path}, parse_digest_hex(index.sha256).value_or(Sha256{}), index.size};
  }
}

}  // namespace

asio::awaitable<std::expected<Offer, RunStop>> ensure_offer(OfflineFlow& flow, OfflineStatus status) {
  if (flow.cached_offer) co_return *flow.cached_offer;
  SCRIVANTA_CO_TRY(auto identity, co_await update_identity(flow, status));
  auto offer = co_await ask_offer(flow, std::move(identity));
  if (!offer) co_return offer;
  flow.updater->note_server_outcome(flow.device_id, std::nullopt, false);
  if (offer->upgrade_available && offer->index) {
    if (offer->firmware_version_next && !flow.to_version) flow.to_version = offer->firmware_version_next;
    flow.cached_offer = *offer;
    co_return offer;
  }
  co_return std::unexpected(RunStop::of(RunStop::Kind::UpToDate));
}

asio::awaitable<StepOutcome> send_release_notes(OfflineFlow& flow, OfflineStatus status) {
  flow.phase = Phase::Preparing;
  if (!flow.index_bundle) {
    SCRIVANTA_CO_TRY(auto fetched, co_await fetch_index(flow, status));
    flow.index_bundle = std::move(fetched);
  }
  const PreparedBundle index = *flow.index_bundle;
  auto sent = co_await send_bundle(flow, index, kIndexKind, Phase::Preparing);
  if (!sent) co_return sent;
  auto verified = co_await await_verification(flow, Phase::Preparing);
  if (!verified) co_return verified;
  const DeviceState state = state_of(*verified);
  if (state == DeviceState::NeedArchives || state == DeviceState::AwaitingConfirm)
    co_await hand_over_notes(flow, *verified);
  co_return verified;
}

asio::awaitable<StepOutcome> resend_index(OfflineFlow& flow, OfflineStatus status) {
  if (flow.index_resent) {
    anomaly(flow, E::HostInternal, "the device has no plan even after the index was sent again");
    co_return std::unexpected(RunStop::failed(E::HostInternal));
  }
  flow.index_resent = true;
  flow.archives_bundle.reset();
  platform::log_event(LogLevel::Info, kLogTarget,
                      "offline update: the device lost its verified job; sending the index again");
  co_return co_await send_release_notes(flow, std::move(status));
}

asio::awaitable<StepOutcome> run_transfer(OfflineFlow& flow, OfflineStatus status) {
  SCRIVANTA_CO_TRY(auto identity, co_await update_identity(flow, status));
  std::optional<std::string> target;
  if (!status.target_version.empty()) {
    target = status.target_version;
  } else if (flow.to_version) {
    target = flow.to_version;
  }
  if (!target) co_return co_await resend_index(flow, std::move(status));
  std::optional<PreparedBundle> bundle = flow.archives_bundle;
  if (!bundle) {
    auto waits = std::make_unique<FlowWaits>();
    SCRIVANTA_CO_TRY(auto prepared, co_await prepare_archives(flow, *waits, *target, identity));
    if (!prepared.has_value()) co_return co_await resend_index(flow, std::move(status));
    bundle = std::move(*prepared);
  }
  auto sent = co_await send_bundle(flow, *bundle, kArchivesKind, Phase::Sending);
  if (!sent) co_return sent;
  co_return co_await await_verification(flow, Phase::Verifying);
}

namespace {

// Staged and declined on the device: a newer offer is delivered, anything else leaves the
// update ready there.
asio::awaitable<StepOutcome> check_offer(OfflineFlow& flow, const OfflineStatus& status,
                                         std::vector<std::string>& steps) {
  auto offer = co_await ensure_offer(flow, status);
  if (!offer) {
    if (offer.error().kind == RunStop::Kind::UpToDate)
      co_return std::unexpected(RunStop::of(RunStop::Kind::ReadyOnDevice));
    co_return std::unexpected(offer.error());
  }
  if (!debian_version_is_newer(offer->firmware_version_next.value_or(""), status.target_version))
    co_return std::unexpected(RunStop::of(RunStop::Kind::ReadyOnDevice));
  steps.emplace_back(step_name(TurnStep::Kind::SendReleaseNotes));
  co_return co_await send_release_notes(flow, status);
}

asio::awaitable<StepOutcome> run_turn(OfflineFlow& flow, ConfirmationWait& confirmation, const TurnStep& step,
                                      const OfflineStatus& s, std::vector<std::string>& steps) {
  using K = TurnStep::Kind;
  switch (step.kind) {
    case K::RunTransfer: co_return co_await run_transfer(flow, s);
    case K::AwaitVerification: co_return co_await await_verification(flow, step.phase);
    case K::ConfirmationWait: co_return co_await confirmation.wait(flow, s);
    case K::CheckOffer: co_return co_await check_offer(flow, s, steps);
    case K::ReadyOnDevice: co_return std::unexpected(RunStop::of(RunStop::Kind::ReadyOnDevice));
    case K::AwaitInstallResult: co_return co_await await_install_result(flow);
    case K::PollStatusUntil: co_return co_await poll_status_until(flow, step.reason);
    case K::JudgeInstallRecord: co_return std::unexpected(judge_install_record(flow, s));
    case K::EndedOnDevice: co_return std::unexpected(RunStop::of(RunStop::Kind::EndedOnDevice));
    case K::Cancelled: co_return std::unexpected(RunStop::of(RunStop::Kind::Cancelled));
    case K::ResumeAfterDisconnect: co_return co_await resume_after_disconnect(flow, s);
    case K::SendReleaseNotes: co_return co_await send_release_notes(flow, s);
    case K::Unsettled: break;
  }
  anomaly(flow, E::HostInternal, "offline update state loop didn't settle");
  co_return std::unexpected(RunStop::failed(E::HostInternal));
}

}  // namespace

asio::awaitable<RunReport> run_offline_update(OfflineFlow& flow, ConfirmationWait& confirmation) {
  auto first = co_await reconnect_and_read_status(flow);
  if (!first) co_return RunReport{first.error(), {}};
  co_return co_await run_offline_update(flow, confirmation, std::move(*first));
}

asio::awaitable<RunReport> run_offline_update(OfflineFlow& flow, ConfirmationWait& confirmation, OfflineStatus first) {
  RunReport report;
  StepOutcome current = std::move(first);
  for (unsigned turn = 1; current; ++turn) {
    const OfflineStatus s = *current;
    const TurnStep step = choose_step(flow, s, turn);
    report.steps.emplace_back(step_name(step.kind));
    current = co_await run_turn(flow, confirmation, step, s, report.steps);
  }
  report.stop = current.error();
  co_return report;
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
