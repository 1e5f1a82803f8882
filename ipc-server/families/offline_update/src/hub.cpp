#include "scrivanta/ipc_server/offline_update/hub.hpp"

#include <fmt/format.h>

#include "scrivanta/drafting_driver/offline_update/file_source.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/progress_reporter.hpp"

namespace scrivanta::ipc_server::offline_update {

namespace uo = update_orchestrator::drafting_offline;
using dispatcher::kInvalidParams;
using dispatcher::rpc_error;

std::shared_ptr<OfflineUpdateHub> OfflineUpdateHub::create(std::shared_ptr<dd::DeviceManager> device_manager,
                                                           std::shared_ptr<uo::OfflineUpdater> updater,
                                                           std::shared_ptr<const OfflineTelemetry> telemetry,
                                                           std::shared_ptr<const platform::SleepInhibitor> inhibitor) {
  return std::shared_ptr<OfflineUpdateHub>(
      new OfflineUpdateHub(std::move(device_manager), std::move(updater), std::move(telemetry), std::move(inhibitor)));
}

OfflineUpdateHub::OfflineUpdateHub(std::shared_ptr<dd::DeviceManager> manager,
                                   std::shared_ptr<uo::OfflineUpdater> offline_updater,
                                   std::shared_ptr<const OfflineTelemetry> telemetry_object,
                                   std::shared_ptr<const platform::SleepInhibitor> sleep_inhibitor)
    : device_manager(std::move(manager)),
      updater(std::move(offline_updater)),
      telemetry(std::move(telemetry_object)),
      inhibitor(std::move(sleep_inhibitor)) {}

asio::awaitable<OfflineUpdateHub::LockedJobs> OfflineUpdateHub::lock_jobs() {
  runtime::MutexGuard guard = co_await job_guard_.lock();
  co_return LockedJobs(std::move(guard), this);
}

void OfflineUpdateHub::LockedJobs::publish_jobs() {
  std::vector<runtime::AbortHandle> handles;
  handles.reserve(owner_->jobs_.size());
  for (const auto& [device_id, job] : owner_->jobs_) handles.push_back(job.abort_handle());
  std::lock_guard lock(owner_->published_mutex_);
  owner_->published_jobs_ = std::move(handles);
}

std::uint64_t OfflineUpdateHub::active() const {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(published_mutex_);
    for (const auto& job : published_jobs_) {
      if (!job.is_finished()) ++count;
    }
  }
  if (updater) count += updater->downloads_in_flight.load(std::memory_order_acquire);
  return count;
}

std::optional<api::OfflineUpdateProgress> OfflineUpdateHub::latest_progress(std::string_view device_id) const {
  std::lock_guard lock(latest_mutex_);
  auto found = latest_.find(std::string(device_id));
  if (found == latest_.end()) return std::nullopt;
  return found->second;
}

void OfflineUpdateHub::store_latest(const api::OfflineUpdateProgress& progress) {
  std::lock_guard lock(latest_mutex_);
  latest_.insert_or_assign(progress.device_id, progress);
}

asio::awaitable<std::uint64_t> OfflineUpdateHub::count_active_and_close_if_idle() {
  LockedJobs locked = co_await lock_jobs();
  std::uint64_t count = 0;
  for (const auto& [device_id, job] : locked.jobs()) {
    if (!job.is_finished()) ++count;
  }
  if (updater) count += updater->downloads_in_flight.load(std::memory_order_acquire);
  locked.set_accepting(count != 0);
  co_return count;
}

asio::awaitable<void> OfflineUpdateHub::reopen() {
  LockedJobs locked = co_await lock_jobs();
  locked.set_accepting(true);
}

const json::Type& json_type(json::TypeTag<OfflineUpdateDeviceRequest>) {
  static const json::RecordType type = json::record<OfflineUpdateDeviceRequest>("OfflineUpdateDeviceRequest")
                                           .field("device_id", &OfflineUpdateDeviceRequest::device_id);
  return type;
}

std::expected<OfflineUpdateDeviceRequest, JsonRpcError> read_device_request(std::string_view method,
                                                                            const json::Value& params) {
  auto request = dispatcher::parse_params<OfflineUpdateDeviceRequest>(params, method);
  if (!request) return std::unexpected(request.error());
  if (request->device_id.empty()) {
    return std::unexpected(rpc_error(kInvalidParams, fmt::format("{}: device_id must not be empty", method)));
  }
  return request;
}

std::shared_ptr<runtime::AsyncMutex> device_lock(SharedLocks& locks, const std::string& device_id) {
  std::lock_guard lock(locks.mutex);
  auto& entry = locks.locks[device_id];
  if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
  return entry;
}

DeviceLinkError link_error_of(const dd::OperationError& error) {
  if (error.kind == dd::OperationErrorKind::Message || error.kind == dd::OperationErrorKind::Unsupported) {
    return DeviceLinkError{DeviceLinkError::Unsupported{error.text}};
  }
  return DeviceLinkError{DeviceLinkError::Wire{error.display()}};
}

namespace {

const DeviceLinkError kDisconnected{DeviceLinkError::Disconnected{}};

DeviceLinkError no_surface() {
  return DeviceLinkError{DeviceLinkError::Unsupported{dd::missing_surface(dd::kDraftingClass).text}};
}

}  // namespace

asio::awaitable<std::optional<dd::SessionHandle>> OfflineDeviceLink::usable_session() {
  auto session = co_await device_manager_->session_on_transport(device_id_, dd::Transport::Usb);
  if (!session || !*session) co_return std::nullopt;
  if (!(*session)->is_alive()) co_return std::nullopt;
  if ((*session)->capabilities().empty()) co_return std::nullopt;
  co_return session;
}

asio::awaitable<std::expected<dd::SessionHandle, DeviceLinkError>> OfflineDeviceLink::surface_session() {
  auto session = co_await usable_session();
  if (!session) co_return std::unexpected(kDisconnected);
  if (!(*session)->as_drafting_class()) co_return std::unexpected(no_surface());
  co_return std::move(*session);
}

OfflineDeviceLink::Answer<dd::OfflineStatus> OfflineDeviceLink::read_status() {
  SCRIVANTA_CO_TRY(auto session, co_await surface_session());
  auto status = co_await session->as_drafting_class()->offline_update_status();
  if (!status) co_return std::unexpected(link_error_of(status.error()));
  co_return std::move(*status);
}

OfflineDeviceLink::Answer<dd::OfflineStatus> OfflineDeviceLink::begin_transfer(std::uint8_t kind,
                                                                               dd::Sha256Bytes sha256,
                                                                               std::uint64_t total, std::string label) {
  runtime::MutexGuard held = co_await operation_lock_->lock();
  if (cancel_marks_->claims(device_id_) != 0) {
    co_return std::unexpected(DeviceLinkError{DeviceLinkError::Wire{"a cancel is in progress"}});
  }
  SCRIVANTA_CO_TRY(auto session, co_await surface_session());
  auto status = co_await session->as_drafting_class()->offline_update_begin(static_cast<dd::TransferKind>(kind), sha256,
                                                                            total, std::move(label));
  if (!status) co_return std::unexpected(link_error_of(status.error()));
  co_return std::move(*status);
}

OfflineDeviceLink::Answer<dd::OfflineStatus> OfflineDeviceLink::commit_transfer(std::uint32_t job) {
  SCRIVANTA_CO_TRY(auto session, co_await surface_session());
  auto status = co_await session->as_drafting_class()->offline_update_commit(job);
  if (!status) co_return std::unexpected(link_error_of(status.error()));
  co_return std::move(*status);
}

OfflineDeviceLink::Answer<dd::OfflineStatus> OfflineDeviceLink::abort(std::uint32_t job) {
  SCRIVANTA_CO_TRY(auto session, co_await surface_session());
  auto status = co_await session->as_drafting_class()->offline_update_cancel(job);
  if (!status) co_return std::unexpected(link_error_of(status.error()));
  co_return std::move(*status);
}

OfflineDeviceLink::Answer<std::vector<dd::OfflinePlanRow>> OfflineDeviceLink::read_plan() {
  SCRIVANTA_CO_TRY(auto session, co_await surface_session());
  auto rows = co_await session->as_drafting_class()->offline_update_plan();
  if (!rows) co_return std::unexpected(link_error_of(rows.error()));
  co_return std::move(*rows);
}

OfflineDeviceLink::Answer<std::optional<dd::OfflineStatus>> OfflineDeviceLink::send_file(
    std::uint32_t job, std::string path, std::uint64_t start, std::uint64_t total, dd::ChunkProgress progress) {
  // The C library would read a path with a NUL byte as a shorter one: another file.
  if (path.find('\0') != std::string::npos) {
    co_return std::unexpected(DeviceLinkError{DeviceLinkError::Wire{"file name contained an unexpected NUL byte"}});
  }
  auto file = drafting_driver::offline_update::FileImageSource::open(path, kFileBufferBytes);
  if (!file) co_return std::unexpected(DeviceLinkError{DeviceLinkError::Wire{std::move(file.error())}});
  SCRIVANTA_CO_TRY(auto session, co_await surface_session());
  auto end =
      co_await session->as_drafting_class()->offline_update_chunks(job, **file, start, total, std::move(progress));
  if (!end) co_return std::unexpected(link_error_of(end.error()));
  co_return std::move(*end);
}

OfflineDeviceLink::Answer<dd::NotesOutcome> OfflineDeviceLink::send_release_notes(std::uint32_t job,
                                                                                  std::string version,
                                                                                  std::string notes) {
  SCRIVANTA_CO_TRY(auto session, co_await surface_session());
  auto verdict = co_await session->as_drafting_class()->offline_update_notes(job, std::move(version), std::move(notes));
  if (!verdict) co_return std::unexpected(link_error_of(verdict.error()));
  co_return std::move(*verdict);
}

asio::awaitable<bool> OfflineDeviceLink::is_connected() {
  auto session = co_await usable_session();
  co_return session.has_value();
}

uo::OfflineStatus updater_status(const dd::OfflineStatus& status) {
  uo::OfflineStatus out;
  out.running_version = status.firmware_version;
  out.target_version = status.target_version;
  out.udid = status.udid;
  out.model = status.model;
  out.distribution = status.distribution;
  out.arch = status.arch;
  out.record_version = status.install_version;
  if (status.install_outcome) {
    switch (*status.install_outcome) {
      case dd::InstallOutcome::Succeeded: out.record_kind = static_cast<std::uint8_t>(uo::RecordKind::Success); break;
      case dd::InstallOutcome::Failed: out.record_kind = static_cast<std::uint8_t>(uo::RecordKind::Failure); break;
      case dd::InstallOutcome::RolledBack:
        out.record_kind = static_cast<std::uint8_t>(uo::RecordKind::RolledBack);
        break;
    }
  } else {
    out.record_kind = static_cast<std::uint8_t>(uo::RecordKind::None);
  }
  out.received = status.received;
  out.job_size = status.expected;
  out.job_id = status.job;
  out.job_kind =
      status.job_kind ? static_cast<std::uint8_t>(*status.job_kind) : static_cast<std::uint8_t>(uo::JobKind::None);
  out.device_state = static_cast<std::uint8_t>(status.state);
  // The driver's reasons are the first 29 reasons of the update, in the same order.
  out.reason = status.reason ? static_cast<std::uint8_t>(*status.reason) : uo::kNoReason;
  return out;
}

OfflineDeviceLink::Answer<uo::OfflineStatus> OfflineDeviceLink::status() {
  SCRIVANTA_CO_TRY(auto status, co_await read_status());
  {
    std::lock_guard lock(seen_mutex_);
    accepted_kinds_ = status.accepted_kinds;
  }
  co_return updater_status(status);
}

std::vector<dd::TransferKind> OfflineDeviceLink::last_accepted_kinds() const {
  std::lock_guard lock(seen_mutex_);
  return accepted_kinds_;
}

OfflineDeviceLink::Answer<uo::OfflineStatus> OfflineDeviceLink::begin(std::uint8_t kind, uo::Sha256 digest,
                                                                      std::uint64_t size, std::string host_name) {
  SCRIVANTA_CO_TRY(auto status, co_await begin_transfer(kind, digest, size, std::move(host_name)));
  co_return updater_status(status);
}

OfflineDeviceLink::Answer<uo::OfflineStatus> OfflineDeviceLink::resume(std::uint32_t) {
  SCRIVANTA_CO_TRY(auto status, co_await read_status());
  co_return updater_status(status);
}

OfflineDeviceLink::Answer<uo::OfflineStatus> OfflineDeviceLink::commit(std::uint32_t job_id) {
  SCRIVANTA_CO_TRY(auto status, co_await commit_transfer(job_id));
  co_return updater_status(status);
}

OfflineDeviceLink::Answer<std::vector<uo::PlanEntry>> OfflineDeviceLink::plan() {
  SCRIVANTA_CO_TRY(auto rows, co_await read_plan());
  std::vector<uo::PlanEntry> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) {
    uo::PlanEntry entry;
    entry.path = row.path;
    switch (row.origin) {
      case dd::PlanOrigin::Maker: entry.origin.kind = uo::Origin::Kind::Scrivanta; break;
      case dd::PlanOrigin::Debian: entry.origin.kind = uo::Origin::Kind::Debian; break;
      case dd::PlanOrigin::DebianSecurity: entry.origin.kind = uo::Origin::Kind::DebianSecurity; break;
      case dd::PlanOrigin::Unknown:
        entry.origin.kind = uo::Origin::Kind::Unknown;
        entry.origin.unknown = row.origin_code;
        break;
    }
    entry.size = row.size;
    entry.digest = row.sha256;
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

OfflineDeviceLink::Answer<OfflineDeviceLink::ChunksEnd> OfflineDeviceLink::send_chunks(std::uint32_t job_id,
                                                                                       std::filesystem::path bundle,
                                                                                       std::uint64_t offset,
                                                                                       std::uint64_t total,
                                                                                       uo::ProgressReporter& reporter) {
  uo::ProgressReporter* target = &reporter;
  dd::ChunkProgress progress = [target](std::uint64_t acknowledged) { target->report(acknowledged); };
  SCRIVANTA_CO_TRY(auto end, co_await send_file(job_id, bundle.string(), offset, total, std::move(progress)));
  if (!end) co_return ChunksEnd{};
  co_return ChunksEnd{updater_status(*end)};
}

OfflineDeviceLink::Answer<uo::NotesOutcome> OfflineDeviceLink::send_notes(std::uint32_t job_id, std::string version,
                                                                          std::string notes) {
  SCRIVANTA_CO_TRY(auto verdict, co_await send_release_notes(job_id, std::move(version), std::move(notes)));
  uo::NotesOutcome outcome;
  switch (verdict.verdict) {
    case 0: outcome.kind = uo::NotesOutcome::Kind::Kept; break;
    case 1: outcome.kind = uo::NotesOutcome::Kind::NotThisVersion; break;
    case 2: outcome.kind = uo::NotesOutcome::Kind::NoTransfer; break;
    case 3: outcome.kind = uo::NotesOutcome::Kind::Invalid; break;
    case 4: outcome.kind = uo::NotesOutcome::Kind::Unavailable; break;
    default:
      outcome.kind = uo::NotesOutcome::Kind::Unknown;
      outcome.raw = verdict.device_status;
      break;
  }
  co_return outcome;
}

asio::awaitable<uo::Presence> OfflineDeviceLink::presence() {
  auto session = co_await usable_session();
  if (!session) co_return uo::Presence{};
  std::lock_guard lock(seen_mutex_);
  // A session that went away and a new one at the same address still count as a new link: the
  // weak reference of the old one has expired.
  if (last_session_.lock() != *session) {
    last_session_ = *session;
    ++link_number_;
  }
  co_return uo::Presence{true, link_number_};
}

asio::awaitable<std::expected<uo::Attestation, uo::AttestFailure>> OfflineDeviceLink::attest(std::string method,
                                                                                             std::string path,
                                                                                             uo::Sha256 digest,
                                                                                             std::string nonce) {
  runtime::MutexGuard held = co_await step_lock_->lock();
  auto session = co_await surface_session();
  uo::AttestFailure failure;
  failure.kind = uo::AttestFailure::Kind::Link;
  if (!session) {
    failure.link = std::move(session.error());
    co_return std::unexpected(std::move(failure));
  }
  auto attested = co_await (*session)->as_drafting_class()->offline_update_attest(std::move(method), std::move(path),
                                                                                  digest, std::move(nonce));
  if (!attested) {
    failure.link = link_error_of(attested.error());
    co_return std::unexpected(std::move(failure));
  }
  if (auto* refused = std::get_if<dd::NotAttested>(&*attested)) {
    uo::AttestFailure refusal;
    refusal.reason = refused->reason;
    co_return std::unexpected(std::move(refusal));
  }
  auto& signed_request = std::get<dd::Attested>(*attested);
  co_return uo::Attestation{std::move(signed_request.signature), std::move(signed_request.chain)};
}

asio::awaitable<std::expected<std::shared_ptr<OfflineDeviceLink>, JsonRpcError>> resolve_device_link(
    HubHandle hub, std::string device_id) {
  auto session = co_await hub->device_manager->primary_session(device_id);
  if (!session || !*session) {
    co_return std::unexpected(
        rpc_error(kInvalidParams, fmt::format("no such device: {}", protocol::echoed(device_id))));
  }
  const dd::DeviceFamily family = (*session)->family();
  auto step_lock = device_lock(*hub->step_locks, device_id);
  auto operation_lock = device_lock(*hub->operation_locks, device_id);
  co_return std::make_shared<OfflineDeviceLink>(device_id, hub->device_manager, std::move(step_lock), hub->cancel_marks,
                                                std::move(operation_lock), family);
}

void publish_progress(OfflineUpdateHub& hub, const api::OfflineUpdateProgress& progress) {
  hub.store_latest(progress);
  if (hub.events.receiver_count() != 0) hub.events.send(progress);
}

bool is_final_phase(api::OfflineUpdatePhase phase) {
  using P = api::OfflineUpdatePhase;
  return phase == P::ready_on_device || phase == P::done || phase == P::up_to_date || phase == P::failed ||
         phase == P::cancelled;
}

asio::awaitable<void> stop_job(HubHandle hub, std::string device_id, std::uint8_t device_state,
                               std::optional<api::OfflineUpdateError> reason) {
  std::optional<runtime::Task<void>> removed;
  {
    auto locked = co_await hub->lock_jobs();
    auto found = locked.jobs().find(device_id);
    if (found != locked.jobs().end()) {
      removed = std::move(found->second);
      locked.jobs().erase(found);
      locked.publish_jobs();
    }
  }
  // Read before the abort: a job that ends on its own meanwhile still counts as running here.
  const bool was_running = removed && !removed->is_finished();
  if (removed) {
    removed->abort();
    (void)co_await removed->join();
  }
  const auto latest = hub->latest_progress(device_id);
  if (!was_running && (!latest || is_final_phase(latest->phase))) co_return;
  api::OfflineUpdateProgress cancelled;
  cancelled.device_id = device_id;
  if (latest) {
    cancelled.from_version = latest->from_version;
    cancelled.to_version = latest->to_version;
  }
  cancelled.device_state = device_state_of(device_state);
  cancelled.phase = api::OfflineUpdatePhase::cancelled;
  cancelled.reason = reason;
  publish_progress(*hub, cancelled);
}

std::string reason_text(std::uint8_t reason) {
  const auto value = uo::reason_from_byte(reason);
  return value ? std::string(uo::api_text(*value)) : std::string();
}

std::optional<api::OfflineDeviceState> device_state_of(std::uint8_t state) {
  if (state > static_cast<std::uint8_t>(api::OfflineDeviceState::unknown)) return std::nullopt;
  return static_cast<api::OfflineDeviceState>(state);
}

std::uint8_t state_byte(const dd::OfflineStatus& status) { return static_cast<std::uint8_t>(status.state); }

std::uint8_t reason_byte(const dd::OfflineStatus& status) {
  return status.reason ? static_cast<std::uint8_t>(*status.reason) : kNoReason;
}

json::Value start_answer(bool started) { return json::Value::object({{"started", started}}); }

json::Value cancel_answer(bool cancelled, std::uint8_t reason) {
  json::Value answer = json::Value::object({{"cancelled", cancelled}});
  api::put_error_field(answer, "reason", uo::reason_from_byte(reason));
  return answer;
}

json::Value status_answer(const OfflineUpdateStatus& status) {
  json::Value answer = json::Value::object({{"supported", status.supported}});
  switch (status.unsupported_reason) {
    case 0: answer.set("unsupported_reason", json::Value("needs_wifi_update")); break;
    case 1: answer.set("unsupported_reason", json::Value("not_a_drafting_device")); break;
    case 2: answer.set("unsupported_reason", json::Value("needs_usb")); break;
    default: answer.set("unsupported_reason", json::Value()); break;
  }
  api::put_error_field(answer, "gate_reason", uo::reason_from_byte(status.gate_reason));
  api::put_device_state_field(answer, device_state_of(status.device_state));
  api::put_error_field(answer, "device_reason", uo::reason_from_byte(status.device_reason));
  answer.set("from_version", json::to_value(status.from_version));
  answer.set("to_version", json::to_value(status.to_version));
  api::put_last_result_field(answer, status.last_result);
  api::put_active_field(answer, status.active);
  answer.set("running", json::Value(status.running));
  api::put_server_verdict_field(answer, status.server_verdict);
  answer.set("resumable", json::Value(status.resumable));
  answer.set("cancellable", json::Value(status.cancellable));
  return answer;
}

}  // namespace scrivanta::ipc_server::offline_update
