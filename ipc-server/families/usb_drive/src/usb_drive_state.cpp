/*
 * Answers reads and changes of a device's USB-drive choice, and carries a changed choice to the
 * attached device or, for an Ostrel, to the mount watcher. A set runs in a task of its own: it
 * takes the document's update lock, writes the store, publishes the value, lets the lock go and
 * then applies the choice. The cached documents in docs_ are what gets, sets, the watcher and the
 * drafting driver share, and a held document is changed under its update lock. Queued hides and
 * removal marks sit beside them under two separate mutexes. A save still pending after a set is
 * followed, so that a lost one leads back to what the store holds.
 */
#include "scrivanta/ipc_server/usb_drive_state.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/ipc_server/client_device_id.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::usb_drive {

namespace json = protocol::json;
namespace persistence = platform::persistence;
namespace dd = device_driver;
using platform::LogField;
using platform::LogLevel;
using Status = api::UsbDriveStatus;

namespace {

// Also passed to the document cache when a set or the mount watcher causes the load, so it doesn't
// prove that a get was called.
constexpr std::string_view kGet = "device.usbDrive.get";
constexpr std::string_view kSet = "device.usbDrive.set";
constexpr std::string_view kUnknownDevice = "no such drafting device";

// Fixes the log target for the lines of this file; set() doesn't use it because it chooses between
// two log functions.
void log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  platform::log_event(level, kLogTarget, message, fields);
}

// The default of `shown` doesn't stand in for a missing member: params without it are refused
// while parsing.
struct UsbDriveSetRequest {
  std::string device_id;
  bool shown = false;
};

// Chosen by its tag type. The record is a function-local static, so it is built once, on first
// use, and the returned reference stays valid.
const json::Type& json_type(json::TypeTag<UsbDriveSetRequest>) {
  static const json::RecordType type = std::move(json::record<UsbDriveSetRequest>("UsbDriveSetRequest")
                                                     .field("device_id", &UsbDriveSetRequest::device_id)
                                                     .field("shown", &UsbDriveSetRequest::shown)
                                                     .refuse_unknown_keys());
  return type;
}

// -32602 "<method>: device_id must not be empty", or the validator's refusal of an id that may not
// key a store.
std::expected<void, protocol::JsonRpcError> check_device_id(std::string_view method, std::string_view device_id) {
  // Tested ahead of the general validator so that an empty id gets its own message.
  if (device_id.empty()) {
    return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInvalidParams, fmt::format("{}: device_id must not be empty", method)));
  }
  return dispatcher::check_client_device_id(method, device_id, false);
}

// Accepts an object, or an array that gives the members by position. The array's length is checked
// first, so ["a"] is refused with "invalid length 1" rather than as a missing field.
std::expected<UsbDriveSetRequest, protocol::JsonRpcError> parse_set_request(const json::Value& params) {
  if (const auto* items = params.as_array(); items != nullptr && items->size() != 2) {
    return std::unexpected(dispatcher::rpc_error(
        dispatcher::kInvalidParams,
        fmt::format("{} params: invalid length {}, expected struct UsbDriveSetRequest with 2 elements", kSet,
                    items->size())));
  }
  return dispatcher::parse_params<UsbDriveSetRequest>(params, kSet);
}

// Goes by the capability the device lists and not by its family, so a device of any family that
// lists it is switched directly.
bool has_drive_mode_control(const dd::DeviceSnapshot& device) {
  return std::find(device.capability_names.begin(), device.capability_names.end(), kDriveModeControl) !=
         device.capability_names.end();
}

// Turns the device's answer into an outcome and never into an error: by now the choice is stored,
// so a device that refuses doesn't fail the set.
DriveOutcome classify_drive_answer(const std::string& device_id, bool shown, const dd::OpResult<void>& answer) {
  // The surface reports no more than that the device took the choice.
  if (answer) return DriveOutcome::Done;
  const dd::OperationError& error = answer.error();
  // Two kinds have outcomes of their own; any other kind leaves the switch and becomes Failed,
  // with the device's text in the log.
  switch (error.kind) {
    case dd::OperationErrorKind::UsbDriveInUse:
      log(LogLevel::Warn, "the computer is using the device's drive; not hidden",
          {{"device_id", device_id}, {"shown", shown}});
      return DriveOutcome::InUse;
    case dd::OperationErrorKind::Unsupported:
      log(LogLevel::Info, "the device has no USB drive switch",
          {{"device_id", device_id}, {"shown", shown}, {"error", error.text}});
      return DriveOutcome::Unsupported;
    default: break;
  }
  log(LogLevel::Warn, "the device didn't take its USB drive choice",
      {{"device_id", device_id}, {"shown", shown}, {"error", error.text}});
  return DriveOutcome::Failed;
}

// Holds the shared pointer as a parameter, which lives in the coroutine's frame. The member
// coroutine keeps just a bare `this`, so without this wrapper the object could go while the
// detached work still runs.
asio::awaitable<std::expected<DriveOutcome, UsbDriveError>> run_set_body(std::shared_ptr<DriveChoices> self,
                                                                         std::string device_id, bool shown) {
  co_return co_await self->set_choice_body(std::move(device_id), shown);
}

// Keeps the object alive for the whole eject, as run_set_body does for a set.
asio::awaitable<EjectResult> run_eject(std::shared_ptr<DriveChoices> self, std::string device_id) {
  co_return co_await self->eject_and_record(std::move(device_id));
}

}  // namespace

// Gives the text for the "outcome" log field. The switch has no default, so a compiler can warn
// when an enumerator is added without a name; the last return covers values outside the enum.
std::string_view outcome_name(DriveOutcome outcome) {
  switch (outcome) {
    case DriveOutcome::Done: return "Done";
    case DriveOutcome::Pending: return "Pending";
    case DriveOutcome::NoHost: return "NoHost";
    case DriveOutcome::PlexoEjects: return "PlexoEjects";
    case DriveOutcome::Replug: return "Replug";
    case DriveOutcome::NotAttached: return "NotAttached";
    case DriveOutcome::Unsupported: return "Unsupported";
    case DriveOutcome::Failed: return "Failed";
    case DriveOutcome::InUse: return "InUse";
  }
  return "Failed";
}

// ---- UsbDriveError ----

UsbDriveError UsbDriveError::still_being_written() {
  // The answer of a set that couldn't get the document's update lock before its deadline; nothing
  // has been written then.
  UsbDriveError e;
  e.kind_ = Kind::StillBeingWritten;
  e.text_ = "the stored choice is still being written";
  return e;
}

UsbDriveError UsbDriveError::stored(std::string display) {
  UsbDriveError e;
  e.kind_ = Kind::Stored;
  e.text_ = std::move(display);
  return e;
}

// Borrows the wording of the Slow status, so a timeout reads the same whether it is made here or
// comes through from_status. A wait of 5s ends in "couldn't be read within 5s".
UsbDriveError UsbDriveError::read_timeout(std::filesystem::path path, std::chrono::nanoseconds wait) {
  UsbDriveError e;
  e.kind_ = Kind::ReadTimeout;
  e.text_ = platform::PersistenceStatus::Slow{std::move(path), wait}.display();
  return e;
}

// Slow is singled out to keep the ReadTimeout kind; every other status is reduced to its text
// under Stored.
UsbDriveError UsbDriveError::from_status(const platform::PersistenceStatus& status) {
  if (const auto* slow = std::get_if<platform::PersistenceStatus::Slow>(&status.variant())) {
    return read_timeout(slow->path, slow->wait);
  }
  return stored(status.display());
}

std::string UsbDriveError::display() const { return text_; }

// ---- DriveChoices ----

DriveChoices::DriveChoices(UsbDriveParts parts) : parts_(std::move(parts)) {
  // Later code dereferences the clock without a check, so a null one is replaced here.
  if (!parts_.clock) parts_.clock = &runtime::steady_clock();
  // One place: wakes that come before the watcher waits collapse into one.
  auto [sender, receiver] = runtime::make_queue<int>(1);
  wake_sender_ = std::move(sender);
  wake_receiver_ = std::move(receiver);
}

// set(), port_eject() and follow_pending_save() need shared_from_this or weak_from_this, so an
// instance must be owned by a shared pointer from the start.
std::shared_ptr<DriveChoices> DriveChoices::create(UsbDriveParts parts) {
  return std::shared_ptr<DriveChoices>(new DriveChoices(std::move(parts)));
}

std::chrono::nanoseconds DriveChoices::remaining(runtime::Clock::time_point deadline) const {
  const auto left = deadline - parts_.clock->now();
  // A deadline already passed gives zero, not a negative wait: 200 ms late is -200 ms and becomes
  // 0.
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(left), std::chrono::nanoseconds::zero());
}

// The value sent carries no meaning. A full queue is ignored, because the wake already in it will
// do.
void DriveChoices::wake() { (void)wake_sender_.try_send(0); }

// A wake says only that something changed; which drives to hide comes from take_pending_choices().
asio::awaitable<void> DriveChoices::wait_for_wake() { (void)co_await wake_receiver_.receive(); }

// Finds or makes the document in a fixed order: cache, then whether the device is known, then the
// store. The flag in DocFailure separates an unknown device (true) from a choice that couldn't be
// read (false), and callers act on the difference.
asio::awaitable<std::expected<std::shared_ptr<UsbDriveDoc>, DocFailure>> DriveChoices::get_choice_doc(
    std::string device_id) {
  if (auto hit = docs_.get(device_id)) co_return *hit;
  // A document only for a device that is registered or has a folder here: made-up ids never
  // grow the cache.
  bool known = parts_.store->has_folder(device_id);
  // The manager is asked only when there is no folder. Without a manager, the folder alone
  // decides.
  if (!known && parts_.manager) known = co_await parts_.manager->is_registered(device_id);
  if (!known) co_return std::unexpected(DocFailure{true, std::string(kUnknownDevice)});
  // Read before the cache is touched, so a failed read leaves no entry and the next call tries
  // again.
  auto stored = co_await parts_.store->read(device_id);
  if (!stored) co_return std::unexpected(DocFailure{false, stored.error().display()});
  const Status value{device_id, *stored, false};
  // The value is already here; the loader just hands it to the cache and does no reading of its
  // own.
  state_doc::DeviceDocCache<Status>::Loader loader =
      [value](const std::string&) -> asio::awaitable<std::expected<Status, std::string>> { co_return value; };
  // Another caller may have made the document meanwhile: that one is kept.
  auto doc = co_await docs_.get_or_load(device_id, std::string(kGet), loader);
  if (!doc) co_return std::unexpected(DocFailure{false, doc.error().message});
  co_return *doc;
}

// Gives both kinds of DocFailure the same internal-error code, -32603, so a client can tell them
// apart by the text alone.
asio::awaitable<std::expected<std::shared_ptr<UsbDriveDoc>, protocol::JsonRpcError>> DriveChoices::document(
    std::string device_id, std::string method) {
  auto doc = co_await get_choice_doc(device_id);
  if (!doc) {
    co_return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInternalError,
                              fmt::format("{} for {}: {}", method, protocol::echoed(device_id), doc.error().text)));
  }
  co_return *doc;
}

// Bad params and bad ids are refused before document() can touch the cache or the store.
asio::awaitable<dispatcher::HandlerResult> DriveChoices::get(json::Value params, const dispatcher::ConnectionInfo&) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params_usb_drive(params, kGet));
  SCRIVANTA_CO_TRY_VOID(check_device_id(kGet, request.device_id));
  SCRIVANTA_CO_TRY(auto doc, co_await document(request.device_id, std::string(kGet)));
  co_return doc->snapshot()->value.to_value();
}

asio::awaitable<dispatcher::HandlerResult> DriveChoices::set(json::Value params, const dispatcher::ConnectionInfo&) {
  SCRIVANTA_CO_TRY(auto request, parse_set_request(params));
  SCRIVANTA_CO_TRY_VOID(check_device_id(kSet, request.device_id));
  // A set that repeats the choice the device's document holds changes nothing the user stored.
  const auto held = docs_.get(request.device_id);
  const bool repeats = held && (*held)->snapshot()->value.shown == request.shown;
  // A task of its own: the write and the device's telling run to their end even when the caller
  // goes away.
  auto task = dd::trace::spawn_traced(run_set_body(shared_from_this(), request.device_id, request.shown));
  auto ended = co_await task.join();
  // Two layers can fail: join() reports a task that ended without a result, and the result itself
  // may hold the set's own error.
  if (!ended) {
    co_return std::unexpected(dispatcher::rpc_error(
        dispatcher::kInternalError, fmt::format("{} ended without an answer: {}", kSet, ended.error().message())));
  }
  if (!*ended) {
    co_return std::unexpected(dispatcher::rpc_error(
        dispatcher::kInternalError,
        fmt::format("{} for {}: {}", kSet, protocol::echoed(request.device_id), ended->error().display())));
  }
  // A repeated choice is still written and told to the device, but it is logged as a plain event
  // and not as a stored change.
  const auto log_line = repeats ? platform::log_event : platform::log_stored_change;
  log_line(LogLevel::Info, kLogTarget, "USB drive choice set",
           {{"device_id", request.device_id}, {"shown", request.shown}, {"outcome", outcome_name(**ended)}});
  // The answer repeats the request. What the device did with the choice is found in the log line
  // above and not in the answer.
  co_return json::Value::object({{"device_id", request.device_id}, {"shown", request.shown}});
}

asio::awaitable<std::expected<DriveOutcome, UsbDriveError>> DriveChoices::set_choice_body(std::string device_id,
                                                                                          bool shown) {
  runtime::Clock& clock = *parts_.clock;
  // One deadline covers loading the document, waiting for its lock and writing. If the first two
  // take 2 s of 5 s, the write gets 3 s. Applying the choice to the device comes after and isn't
  // bound by it.
  const auto deadline = clock.now() + kSetDeadline;
  auto doc = co_await runtime::timeout_at(clock, deadline, get_choice_doc(device_id));
  // A document that doesn't load in time doesn't stop the set; the choice is written without it,
  // using what remaining() still gives.
  if (!doc) co_return co_await write_and_read_back(device_id, shown, deadline);
  if (!*doc) {
    // An unknown device is normal here, since a choice may be set before the device is ever seen,
    // so just the unreadable case is logged.
    if (!doc->error().unknown_device) {
      log(LogLevel::Warn, "device.usbDrive.set: the stored choice is unreadable; replacing it",
          {{"device_id", device_id}, {"error", doc->error().text}});
    }
    co_return co_await write_and_read_back(device_id, shown, deadline);
  }
  std::shared_ptr<UsbDriveDoc> document = **doc;
  // Held across both the write and the publish, so that two sets of the same device publish in the
  // order in which they were written.
  auto guard = co_await runtime::timeout_at(clock, deadline, document->lock_for_update());
  if (!guard) co_return std::unexpected(UsbDriveError::still_being_written());
  // A failed write returns here, before the publish: the document keeps its old value and the
  // device is told nothing.
  SCRIVANTA_CO_TRY(auto written, co_await parts_.store->write(device_id, shown, remaining(deadline)));
  // Passing false also clears an earlier failed removal, which belonged to the previous choice.
  document->publish(Status{device_id, shown, false});
  // Let go before the follow-up and the device call: announce_kept_choice() takes this same lock,
  // and a slow device must not hold up other updates of the document.
  guard->unlock();
  follow_pending_save(device_id, std::move(written));
  co_return co_await apply_choice(device_id, shown);
}

// The way of a set that has no usable document: write first, then try to make the document from
// what was stored. Only a failed write fails the set.
asio::awaitable<std::expected<DriveOutcome, UsbDriveError>> DriveChoices::write_and_read_back(
    std::string device_id, bool shown, runtime::Clock::time_point deadline) {
  SCRIVANTA_CO_TRY(auto written, co_await parts_.store->write(device_id, shown, remaining(deadline)));
  follow_pending_save(device_id, std::move(written));
  auto read = co_await runtime::timeout_at(*parts_.clock, deadline, read_back(device_id));
  // The outer result is the timeout and the inner bool the read. Neither undoes the write, so both
  // end in a warning and the choice is still applied.
  if (!read || !*read) {
    log(LogLevel::Warn, "device.usbDrive.set: kept, but not read back before its wait ran out",
        {{"device_id", device_id}});
  }
  co_return co_await apply_choice(device_id, shown);
}

// The store is read a second time under the lock, because get_choice_doc() may return a document
// that another caller made from the value before the write.
asio::awaitable<bool> DriveChoices::read_back(std::string device_id) {
  auto doc = co_await get_choice_doc(device_id);
  if (!doc) co_return false;
  auto guard = co_await (*doc)->lock_for_update();
  auto stored = co_await parts_.store->read(device_id);
  if (!stored) co_return false;
  (*doc)->publish(Status{device_id, *stored, false});
  co_return true;
}

// Picks the outcome from what the device can do: a switch of its own first, then the Ostrel's way
// through the mount watcher, else Unsupported. A device that isn't attached is an ordinary
// outcome, as the stored choice remains.
asio::awaitable<DriveOutcome> DriveChoices::apply_choice(std::string device_id, bool shown) {
  if (!parts_.manager) co_return DriveOutcome::NotAttached;
  const std::vector<dd::DeviceSnapshot> devices = co_await parts_.manager->list_devices();
  auto found = std::find_if(devices.begin(), devices.end(),
                            [&](const dd::DeviceSnapshot& d) { return d.device_id == device_id; });
  if (found == devices.end()) co_return DriveOutcome::NotAttached;
  // Refers into `devices`, which has to stay alive across the awaits below.
  const dd::DeviceSnapshot& device = *found;

  if (has_drive_mode_control(device)) {
    auto session = co_await parts_.manager->primary_session(device_id);
    // The device can leave between the listing and this call, so a missing session counts as not
    // attached.
    if (!session || !*session) co_return DriveOutcome::NotAttached;
    auto surface = (*session)->as_drafting_class();
    if (!surface) {
      // A missing surface is passed through the classifier as an error, so that it is logged like
      // a refusal by the device.
      const dd::OpResult<void> missing =
          std::unexpected(dd::message_error("this device has no drafting-class surface"));
      co_return classify_drive_answer(device_id, shown, missing);
    }
    const dd::OpResult<void> answer = co_await surface->usb_drive_set(shown);
    co_return classify_drive_answer(device_id, shown, answer);
  }
  if (device.family != dd::DeviceFamily::ostrel) co_return DriveOutcome::Unsupported;

  // An Ostrel cannot switch its drive: the mount watcher removes it from the computer.
  if (!shown) {
    // Queued before wake(), so that a watcher roused by it finds the id. The set merges repeated
    // hides of one device.
    std::lock_guard lock(pending_mutex_);
    pending_hides_.insert(device_id);
  }
  wake();
  if (!shown) co_return DriveOutcome::PlexoEjects;
  // Showing needs the drive to be there: a device not in MassStorage mode, or one whose drive was
  // just ejected, has to be plugged in again.
  if (device.mode != dd::DeviceMode::MassStorage || recently_removed(device_id)) co_return DriveOutcome::Replug;
  co_return DriveOutcome::Done;
}

// True while an eject runs, and for kRecentRemoval after one that succeeded. The comparison is
// strict, so an eject exactly that long ago no longer counts.
bool DriveChoices::recently_removed(const std::string& device_id) {
  std::lock_guard lock(removal_mutex_);
  // Uses find and not operator[], so that asking about a device adds no entry.
  auto it = removals_.find(device_id);
  if (it == removals_.end()) return false;
  if (it->second.mark) return true;
  if (!it->second.last) return false;
  return parts_.clock->now() - *it->second.last < kRecentRemoval;
}

void DriveChoices::follow_pending_save(const std::string& device_id, persistence::PendingSave pending) {
  // A save that isn't pending has nothing left to lose.
  if (!pending.is_pending()) return;
  // The follower holds the state only weakly: it never keeps a stopping service alive.
  std::weak_ptr<DriveChoices> weak = weak_from_this();
  // The callback owns its copy of the id and runs when the save turns out lost, possibly long
  // after this call. The task is detached because nobody waits for it.
  auto task = pending.watch([weak, device_id]() { return announce_kept_choice(weak, device_id); });
  if (task) std::move(*task).detach();
}

// Repairs the state after a lost save. If a set published shown=true but the store kept false,
// this publishes false and sends false to the device.
asio::awaitable<void> DriveChoices::announce_kept_choice(std::weak_ptr<DriveChoices> weak, std::string device_id) {
  // From here on the strong pointer keeps the object for the rest of the coroutine.
  auto self = weak.lock();
  if (!self) co_return;
  auto doc = self->docs_.get(device_id);
  if (!doc) co_return;
  auto guard = co_await (*doc)->lock_for_update();
  // Read under the lock, so that no set can publish between this read and the publish below.
  auto stored = co_await self->parts_.store->read(device_id);
  if (!stored) {
    log(LogLevel::Warn, "device.usbDrive: the stored choice couldn't be read back after a lost save",
        {{"device_id", device_id}, {"error", stored.error().display()}});
    co_return;
  }
  // Taken before the publish, to see whether the device was told something else. A failed removal
  // is carried over only if the kept choice is hidden.
  const Status before = (*doc)->snapshot()->value;
  (*doc)->publish(Status{device_id, *stored, before.removal_failed && !*stored});
  guard.unlock();
  // The kept choice equals the published one, so the device needn't be told again.
  if (before.shown == *stored) co_return;
  const DriveOutcome outcome = co_await self->apply_choice(device_id, *stored);
  log(LogLevel::Info, "a lost USB drive choice: told the device the kept one",
      {{"device_id", device_id}, {"shown", *stored}, {"outcome", outcome_name(outcome)}});
}

// ---- The mount watcher's side ----

std::vector<std::string> DriveChoices::take_pending_choices() {
  std::set<std::string> taken;
  {
    std::lock_guard lock(pending_mutex_);
    // Swapping empties the queue in one step, so each queued hide is handed out once. The ids come
    // back sorted and without repeats.
    taken.swap(pending_hides_);
  }
  return {taken.begin(), taken.end()};
}

// Has to be followed by end_removal(); until then recently_removed() answers true, however long it
// takes.
void DriveChoices::begin_removal(const std::string& device_id) {
  std::lock_guard lock(removal_mutex_);
  removals_[device_id].mark = true;
}

void DriveChoices::end_removal(const std::string& device_id, bool ejected) {
  const auto now = parts_.clock->now();
  std::lock_guard lock(removal_mutex_);
  Removal& removal = removals_[device_id];
  removal.mark = false;
  // A failed eject leaves the time of an earlier successful one as it was.
  if (ejected) removal.last = now;
}

// Doesn't ask whether the device is known, unlike get_choice_doc(): an id with nothing stored gets
// a document that says hidden.
asio::awaitable<DriveChoice> DriveChoices::load_drive_choice(std::string device_id) {
  if (auto hit = docs_.get(device_id))
    co_return (*hit)->snapshot()->value.shown ? DriveChoice::Shown : DriveChoice::Hidden;
  auto stored = co_await parts_.store->read(device_id);
  if (!stored) {
    log(LogLevel::Warn, "USB drive choice unreadable", {{"device_id", device_id}, {"error", stored.error().display()}});
    // Kept apart from Hidden, so that the caller can tell a failed read from a choice. No document
    // is made, so a later call reads again.
    co_return DriveChoice::Unreadable;
  }
  const Status value{device_id, *stored, false};
  state_doc::DeviceDocCache<Status>::Loader loader =
      [value](const std::string&) -> asio::awaitable<std::expected<Status, std::string>> { co_return value; };
  auto doc = co_await docs_.get_or_load(device_id, std::string(kGet), loader);
  if (!doc) co_return DriveChoice::Unreadable;
  // Answered from the document and not from `stored`, because another caller's document may have
  // been kept with a newer choice.
  co_return (*doc)->snapshot()->value.shown ? DriveChoice::Shown : DriveChoice::Hidden;
}

asio::awaitable<void> DriveChoices::note_drive_removal(std::string device_id, bool failed) {
  auto doc = docs_.get(device_id);
  if (!doc) co_return;  // never loaded: nobody can be following it
  // The choice is read and published again below; without the lock, a set in between would be
  // overwritten with the old one.
  auto guard = co_await (*doc)->lock_for_update();
  const Status current = (*doc)->snapshot()->value;
  // A shown drive never counts as a failed removal.
  (*doc)->publish(Status{current.device_id, current.shown, failed && !current.shown});
}

// ---- The drafting driver's side ----

asio::awaitable<std::optional<bool>> DriveChoices::port_choice_for(std::string device_id) {
  // An empty optional means that the choice couldn't be read, which is not the same as false, the
  // hidden drive.
  auto doc = co_await get_choice_doc(device_id);
  if (doc) co_return (*doc)->snapshot()->value.shown;
  if (doc.error().unknown_device) {
    // A device meeting this computer for the first time: its stored choice (none: hidden) is read
    // without keeping a document for it.
    auto stored = co_await parts_.store->read(device_id);
    if (stored) co_return *stored;
    log(LogLevel::Warn, "USB drive choice unreadable", {{"device_id", device_id}, {"error", stored.error().display()}});
    co_return std::nullopt;
  }
  log(LogLevel::Warn, "USB drive choice unreadable", {{"device_id", device_id}, {"error", doc.error().text}});
  co_return std::nullopt;
}

asio::awaitable<EjectResult> DriveChoices::port_eject(std::string device_id) {
  // In its own task, so that the eject is recorded and its mark cleared even when the caller stops
  // waiting.
  auto task = dd::trace::spawn_traced(run_eject(shared_from_this(), std::move(device_id)));
  auto ended = co_await task.join();
  if (!ended) co_return std::unexpected(EjectFailure{false, "eject task: " + ended.error().message()});
  co_return std::move(*ended);
}

asio::awaitable<EjectResult> DriveChoices::eject_and_record(std::string device_id) {
  // Stays the result when no ejector was given; a held document of a hidden drive then records a
  // failed removal.
  EjectResult result = std::unexpected(EjectFailure{false, "nothing here ejects volumes"});
  if (parts_.ejector) {
    // Marked before the ejector runs, so that a request to show an Ostrel's drive meanwhile is
    // answered with Replug.
    begin_removal(device_id);
    result = co_await parts_.ejector(device_id);
    end_removal(device_id, result.has_value());
  }
  // Only a document that already exists is updated; an eject doesn't create one.
  if (auto doc = docs_.get(device_id)) {
    auto guard = co_await (*doc)->lock_for_update();
    // Read again under the lock, because the choice may have changed while the ejector ran. A
    // removal failure is recorded only for a hidden drive.
    const Status current = (*doc)->snapshot()->value;
    (*doc)->publish(Status{device_id, current.shown, !result && !current.shown});
  }
  co_return result;
}

}  // namespace scrivanta::ipc_server::usb_drive
