#include "scrivanta/ipc_server/offline_update/hub.hpp"

#include <fmt/format.h>

#include "scrivanta/ipc_server/rpc_errors.hpp"

namespace scrivanta::ipc_server::offline_update {

namespace uo = update_orchestrator::drafting_offline;
using dispatcher::kInvalidParams;
using dispatcher::rpc_error;

std::shared_ptr<OfflineUpdateHub> OfflineUpdateHub::create(std::shared_ptr<dd::DeviceManager> device_manager,
                                                           std::shared_ptr<uo::OfflineUpdater> updater) {
  return std::shared_ptr<OfflineUpdateHub>(new OfflineUpdateHub(std::move(device_manager), std::move(updater)));
}

OfflineUpdateHub::OfflineUpdateHub(std::shared_ptr<dd::DeviceManager> manager,
                                   std::shared_ptr<uo::OfflineUpdater> offline_updater)
    : device_manager(std::move(manager)), updater(std::move(offline_updater)) {}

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

OfflineDeviceLink::Answer<dd::OfflineStatus> OfflineDeviceLink::read_status() {
  auto session = co_await usable_session();
  if (!session) co_return std::unexpected(kDisconnected);
  auto surface = (*session)->as_drafting_class();
  if (!surface) co_return std::unexpected(no_surface());
  auto status = co_await surface->offline_update_status();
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
  auto session = co_await usable_session();
  if (!session) co_return std::unexpected(kDisconnected);
  auto surface = (*session)->as_drafting_class();
  if (!surface) co_return std::unexpected(no_surface());
  auto status =
      co_await surface->offline_update_begin(static_cast<dd::TransferKind>(kind), sha256, total, std::move(label));
  if (!status) co_return std::unexpected(link_error_of(status.error()));
  co_return std::move(*status);
}

OfflineDeviceLink::Answer<dd::OfflineStatus> OfflineDeviceLink::abort(std::uint32_t job) {
  auto session = co_await usable_session();
  if (!session) co_return std::unexpected(kDisconnected);
  auto surface = (*session)->as_drafting_class();
  if (!surface) co_return std::unexpected(no_surface());
  auto status = co_await surface->offline_update_cancel(job);
  if (!status) co_return std::unexpected(link_error_of(status.error()));
  co_return std::move(*status);
}

OfflineDeviceLink::Answer<dd::AttestationResult> OfflineDeviceLink::attest(std::string method, std::string path,
                                                                           dd::Sha256Bytes digest, std::string nonce) {
  runtime::MutexGuard held = co_await step_lock_->lock();
  auto session = co_await usable_session();
  if (!session) co_return std::unexpected(kDisconnected);
  auto surface = (*session)->as_drafting_class();
  if (!surface) co_return std::unexpected(no_surface());
  auto attested = co_await surface->offline_update_attest(std::move(method), std::move(path), digest, std::move(nonce));
  if (!attested) co_return std::unexpected(link_error_of(attested.error()));
  co_return std::move(*attested);
}

asio::awaitable<bool> OfflineDeviceLink::is_connected() {
  auto session = co_await usable_session();
  co_return session.has_value();
}

asio::awaitable<std::expected<std::shared_ptr<OfflineDeviceLink>, JsonRpcError>> resolve_device_link(
    HubHandle hub, std::string device_id) {
  auto session = co_await hub->device_manager->primary_session(device_id);
  if (!session || !*session) {
    co_return std::unexpected(rpc_error(kInvalidParams, fmt::format("no such device: {}", device_id)));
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
  auto value = reason_of(reason);
  if (!value) return std::string();
  const json::Value text = api::to_value(*value);
  return text.is_string() ? std::string(*text.as_string()) : std::string();
}

std::optional<api::OfflineDeviceState> device_state_of(std::uint8_t state) {
  if (state > static_cast<std::uint8_t>(api::OfflineDeviceState::unknown)) return std::nullopt;
  return static_cast<api::OfflineDeviceState>(state);
}

std::optional<api::OfflineUpdateError> reason_of(std::uint8_t reason) {
  if (reason > static_cast<std::uint8_t>(api::OfflineUpdateError::host_internal)) return std::nullopt;
  return static_cast<api::OfflineUpdateError>(reason);
}

std::uint8_t state_byte(const dd::OfflineStatus& status) { return static_cast<std::uint8_t>(status.state); }

std::uint8_t reason_byte(const dd::OfflineStatus& status) {
  return status.reason ? static_cast<std::uint8_t>(*status.reason) : kNoReason;
}

json::Value start_answer(bool started) { return json::Value::object({{"started", started}}); }

json::Value cancel_answer(bool cancelled, std::uint8_t reason) {
  json::Value answer = json::Value::object({{"cancelled", cancelled}});
  api::put_error_field(answer, "reason", reason_of(reason));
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
  api::put_error_field(answer, "gate_reason", reason_of(status.gate_reason));
  api::put_device_state_field(answer, device_state_of(status.device_state));
  api::put_error_field(answer, "device_reason", reason_of(status.device_reason));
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
