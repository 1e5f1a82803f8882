/*
 * Remembers that a Korrin has been seen, publishes the fact and stores it. Both a client's declare
 * and the device watcher end in `record_known`, which changes the flag and the state document
 * under the document's update lock and then asks the save gate whether to start a save. The save
 * runs as its own task, so callers get their snapshot without waiting for the disk, and it reports
 * back to the gate when it ends. The flag only goes from false to true, which makes repeated
 * marking harmless. Background work holds the context weakly and stops or skips its last step once
 * the context is gone.
 */
#include "scrivanta/ipc_server/known_devices.hpp"

#include <utility>
#include <variant>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/ipc_server/start_read.hpp"
#include "scrivanta/ipc_server/state_doc_values.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/diagnostic.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::known_devices {

namespace {

namespace dd = device_driver;
namespace persistence = platform::persistence;
using platform::log_event;
using platform::LogLevel;

constexpr std::string_view kDeclareMethod = "devices.known.declare";

// Gives the start-up's read and both timeouts in `save_known` the same wording for a file that was
// too slow.
std::string slow_text(const std::filesystem::path& path, std::chrono::nanoseconds wait) {
  return platform::PersistenceStatus(platform::PersistenceStatus::Slow{path, wait}).display();
}

// Passes the call on to `declare` with a shared pointer to the context, so a registered handler
// keeps the context alive.
class DeclareHandler final : public dispatcher::MethodHandler {
 public:
  explicit DeclareHandler(std::shared_ptr<KnownDevicesContext> ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<dispatcher::HandlerResult> call(json::Value params, const dispatcher::ConnectionInfo&) override {
    return declare(ctx_, std::move(params));
  }

 private:
  std::shared_ptr<KnownDevicesContext> ctx_;
};

}  // namespace

const json::Type& json_type(json::TypeTag<KnownDevicesDeclareRequest>) {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const json::RecordType type = json::record<KnownDevicesDeclareRequest>("KnownDevicesDeclareRequest")
                                           .field("family", &KnownDevicesDeclareRequest::family)
                                           .refuse_unknown_keys();
  return type;
}

// Example: a change at 0 s answers yes. A declare at 2 s gets no, as the save is in flight. The
// save fails at 5 s and the value stays dirty. An attach at 20 s gets no, since only 20 of the 30
// seconds have passed; one at 30 s gets yes.
bool KnownDevicesSaveGate::request_save(bool changed) {
  std::lock_guard lock(mutex_);
  dirty_ = dirty_ || changed;
  if (!dirty_ || in_flight_) return false;
  const auto now = clock_.now();
  // The cast drops fractions, so 29.9 s counts as 29 and is not yet due. With no earlier attempt a
  // retry is due at once.
  const bool retry_due =
      !last_attempt_ || std::chrono::duration_cast<std::chrono::seconds>(now - *last_attempt_) >= kRetryAfter;
  if (!changed && !retry_due) return false;
  in_flight_ = true;
  // Stamped at the start of the save, not at its end: a save that takes 5 s to fail can be retried
  // 25 s after the failure.
  last_attempt_ = now;
  return true;
}

// A failure leaves the value dirty, which is what lets a later request without a change start a
// retry. The time of the last attempt is kept either way.
void KnownDevicesSaveGate::save_ended(bool succeeded) {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
  if (succeeded) dirty_ = false;
}

bool KnownDevicesSaveGate::dirty() const {
  std::lock_guard lock(mutex_);
  return dirty_;
}

bool KnownDevicesSaveGate::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool request_save(KnownDevicesSaveGate& gate, bool changed) { return gate.request_save(changed); }

// Members are initialised in the order of their declaration, so `parts_` is filled before `gate_`
// reads the clock from it. The parameter `parts` has been moved from by then and must not be used.
// A null clock falls back to the steady clock.
KnownDevicesContext::KnownDevicesContext(KnownDevicesParts parts, bool known,
                                         std::pair<permission::KeyboardKnownWriter, permission::KeyboardKnownFlag> cell)
    : parts_(std::move(parts)),
      doc_(KnownDevicesDoc::create(KnownDevicesValue{.korrin = known})),
      writer_(std::move(cell.first)),
      flag_(std::move(cell.second)),
      gate_(parts_.clock ? *parts_.clock : runtime::steady_clock()) {}

// The constructor is private, so `std::make_shared` cannot be used. Creating the object inside a
// shared pointer is also what makes `shared_from_this` in `spawn_save` valid.
std::shared_ptr<KnownDevicesContext> KnownDevicesContext::create(KnownDevicesParts parts, bool known) {
  return std::shared_ptr<KnownDevicesContext>(
      new KnownDevicesContext(std::move(parts), known, permission::KeyboardKnownFlag::create(known)));
}

// The writer answers whether the value changed; this method answers the opposite, and
// `record_known` turns it round again.
bool KnownDevicesContext::set_known() { return !writer_.set(true); }

std::expected<StartRead, platform::MigrationError> read_known_for_start(const std::filesystem::path& path,
                                                                        std::chrono::milliseconds wait) {
  using Read = std::expected<std::optional<bool>, platform::MigrationError>;
  // The path is captured by value because the reading thread may still run after this function has
  // returned.
  auto read = start_read::read_within<Read>([path] { return platform::known_devices::read_known_devices(path); }, wait);
  if (!read) {
    log_event(LogLevel::Warn, kStoreTarget, "known devices couldn't be read in time; nothing known yet",
              {{"error", slow_text(path, wait)}});
    return StartRead{.known = false, .in_time = false};
  }
  // `read` has two layers: the optional is empty when no answer came, while the inner result can
  // carry the reader's own error, which is handed to the caller instead of being taken for "not
  // known".
  if (!*read) return std::unexpected(std::move(read->error()));
  return StartRead{.known = read->value().value_or(false), .in_time = true};
}

asio::awaitable<std::shared_ptr<const state_doc::StateSnapshot<KnownDevicesValue>>> record_known(
    std::shared_ptr<KnownDevicesContext> ctx) {
  KnownDevicesDoc::Snapshot snapshot;
  bool changed = false;
  {
    // The flag and the document change under one lock, so of two concurrent callers only one sees
    // the change and publishes it, and the other gets the snapshot that already includes it.
    auto guard = co_await ctx->doc()->lock_for_update();
    changed = !ctx->set_known();
    // An unchanged flag keeps the current snapshot: publish() only raises the version on a change.
    snapshot = changed ? ctx->doc()->publish(KnownDevicesValue{.korrin = ctx->flag().get()}) : ctx->doc()->snapshot();
  }
  if (changed) platform::log_stored_change(LogLevel::Info, kTarget, "a Korrin is known on this computer", {});
  // Also without a change: a declare or attach is how a save that failed earlier is retried.
  if (ctx->stored() && request_save(ctx->gate(), changed)) spawn_save(*ctx);
  co_return snapshot;
}

asio::awaitable<void> mark_keyboard_known(std::shared_ptr<KnownDevicesContext> ctx, protocol::DeviceFamily family) {
  if (family != protocol::DeviceFamily::korrin) co_return;
  (void)co_await record_known(std::move(ctx));
}

asio::awaitable<dispatcher::HandlerResult> declare(std::shared_ptr<KnownDevicesContext> ctx, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<KnownDevicesDeclareRequest>(params, kDeclareMethod));
  // Parsing accepts any known family name; this check refuses the others before the flag is
  // touched.
  if (request.family != protocol::DeviceFamily::korrin) {
    co_return std::unexpected(dispatcher::rpc_error(
        dispatcher::kInvalidParams,
        std::string(kDeclareMethod) + ": only a Korrin can be declared, not " + protocol::diag::name(request.family)));
  }
  auto snapshot = co_await record_known(std::move(ctx));
  // By now the flag is set and a save may be running, so an error while writing the snapshot fails
  // the reply but does not undo the declare.
  auto written = state_doc::known_devices_snapshot(*snapshot);
  if (!written) co_return std::unexpected(dispatcher::serialize_response_error(written.error()));
  co_return std::move(*written);
}

asio::awaitable<SaveOutcome> save_known(std::weak_ptr<KnownDevicesContext> weak, std::shared_ptr<KnownDevicesDoc> doc,
                                        std::shared_ptr<KnownDevicesDocument> stored) {
  const auto wait = std::chrono::duration_cast<runtime::Clock::duration>(kSaveWait);
  // One deadline covers all the steps: if getting the lock takes 2 s, only 3 s are left for the
  // load and the write together. It is measured on the stored document's clock, not on the gate's.
  const auto deadline = stored->clock().now() + wait;
  // Captures by reference, which is sound because the closure lives in this coroutine's frame and
  // is awaited before the frame ends. With the steps in a lambda, every early return still passes
  // through the warning and the gate report below.
  auto attempt = [&]() -> asio::awaitable<SaveOutcome> {
    // This is the lock of the stored document, not the context's save gate, despite the name.
    auto gate = co_await stored->lock_within(deadline, wait);
    if (!gate) co_return std::unexpected(gate.error().display());
    auto loaded = co_await stored->load_until(deadline, wait, persistence::WithReceipt::yes);
    if (!loaded) co_return std::unexpected(loaded.error().display());
    // What the file holds; none when it is not known (a write on its way failed).
    std::optional<bool> on_disk = loaded->value.value_or(false);
    // A receipt means that the loaded value belongs to a write that has not been confirmed yet. If
    // that write failed, the file's content is unknown and the comparison below is skipped; if it
    // is still pending at the deadline, this save fails too.
    if (loaded->receipt) {
      auto written = co_await stored->await_answer_until(std::move(*loaded->receipt), deadline);
      if (!written) {
        on_disk.reset();
      } else if (std::holds_alternative<persistence::PendingSave>(*written)) {
        co_return std::unexpected(slow_text(stored->path(), wait));
      }
    }
    // Read only now, after the waits, so the latest published flag is compared and not the one
    // from when the task was started.
    const bool korrin = doc->snapshot()->value.korrin;
    // Spares a needless write. Example: the start-up's read was too slow and the flag began as
    // false, though the file holds true; the first attach then counts as a change, but file and
    // document agree here.
    if (on_disk && *on_disk == korrin) co_return SaveOutcome{};
    auto answer = stored->submit(korrin);
    // Submitted under the lock, so no other holder of it can come between the comparison and the
    // submit. It is released before the wait so that a slow disk does not block them.
    gate->unlock();
    auto written = co_await stored->await_answer_until(std::move(answer), deadline);
    if (!written) co_return std::unexpected(written.error().display());
    // A write still pending at the deadline counts as failed, so the value stays dirty, although
    // the write may yet succeed. A later save then sees what the file really holds.
    if (std::holds_alternative<persistence::PendingSave>(*written))
      co_return std::unexpected(slow_text(stored->path(), wait));
    co_return SaveOutcome{};
  };
  SaveOutcome outcome = co_await attempt();
  if (!outcome) {
    log_event(LogLevel::Warn, kTarget, "could not save the known devices; the next attach tries again",
              {{"error", outcome.error()}});
  }
  // A service that is stopping has dropped the context: its gate is left alone.
  if (auto ctx = weak.lock()) ctx->gate().save_ended(outcome.has_value());
  co_return outcome;
}

void spawn_save(const KnownDevicesContext& ctx) {
  if (!ctx.stored() || !ctx.parts().executor) return;
  // The cast is needed because the save later changes the gate, while this function sees the
  // context as const. The strong pointer ends with this function; the task gets only a weak one.
  auto self = std::const_pointer_cast<KnownDevicesContext>(ctx.shared_from_this());
  // The lambda has no captures: its arguments are copied into the coroutine's frame and outlive
  // the temporary closure.
  auto task = runtime::spawn(ctx.parts().executor,
                             [](std::weak_ptr<KnownDevicesContext> weak, std::shared_ptr<KnownDevicesDoc> doc,
                                std::shared_ptr<KnownDevicesDocument> stored) -> asio::awaitable<void> {
                               (void)co_await save_known(std::move(weak), std::move(doc), std::move(stored));
                             }(self, ctx.doc(), ctx.stored()));
  if (ctx.parts().follow_saves) {
    ctx.parts().follow_saves(std::move(task));
  } else {
    std::move(task).detach();
  }
}

asio::awaitable<void> known_devices_watcher(std::weak_ptr<KnownDevicesContext> weak,
                                            runtime::BroadcastReceiver<dd::DeviceEvent> events) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) {
      // A closed channel ends the loop, while any other error, such as a lag, only skips to the
      // next event.
      if (event.error().status == runtime::BroadcastStatus::Closed) co_return;
      continue;  // what was missed is not made up for
    }
    const dd::DeviceSnapshot* snapshot = nullptr;
    if (auto* attached = std::get_if<dd::DeviceAttached>(&*event)) snapshot = &attached->snapshot;
    if (auto* updated = std::get_if<dd::DeviceUpdated>(&*event)) snapshot = &updated->snapshot;
    if (!snapshot) continue;
    // The strong pointer is taken for one event only, so the watcher does not keep the context
    // alive while it waits for the next.
    auto ctx = weak.lock();
    if (!ctx) co_return;
    co_await mark_keyboard_known(std::move(ctx), snapshot->family);
  }
}

asio::awaitable<void> run_attach_watcher(std::shared_ptr<KnownDevicesContext> ctx,
                                         std::shared_ptr<dd::DeviceManager> manager) {
  // Subscribing before listing leaves no gap: a keyboard that attaches in between shows up as an
  // event. If it is seen both ways, the second marking changes nothing.
  auto events = manager->subscribe();
  for (const dd::DeviceSnapshot& device : co_await manager->list_devices()) {
    if (device.family != protocol::DeviceFamily::korrin) continue;
    co_await mark_keyboard_known(ctx, device.family);
    break;  // once is enough: the flag never goes back
  }
  std::weak_ptr<KnownDevicesContext> weak = ctx;
  // Without this reset the coroutine's own pointer would keep the context alive, and the watcher's
  // weak pointer would never expire. The manager is let go for the same reason, so the wait for
  // events does not prolong its life.
  ctx.reset();
  manager.reset();
  co_await known_devices_watcher(std::move(weak), std::move(events));
}

void register_methods(dispatcher::MethodRouter& router, std::shared_ptr<KnownDevicesContext> ctx,
                      std::shared_ptr<subscription::SubscriptionRegistry> registry) {
  const state_doc::StateTopic& topic = state_doc::kKnownDevicesTopic;
  // The same function writes the snapshot for get, subscribe and `declare`, so clients see one
  // form of the state everywhere.
  state_doc::SnapshotWriter<KnownDevicesValue> writer = state_doc::known_devices_snapshot;
  router.register_method(topic.get, topic.access, state_doc::StateDocGetHandler<KnownDevicesValue>(ctx->doc(), writer));
  router.register_method(kDeclareMethod, dispatcher::Access::Requires(dispatcher::Capability::AppSettings),
                         DeclareHandler(ctx));
  // Subscribe and unsubscribe must be given the same registry, or a subscription made by one could
  // not be found by the other.
  router.register_method(topic.subscribe, topic.access,
                         state_doc::StateDocSubscribeHandler<KnownDevicesValue>(ctx->doc(), registry, topic, writer));
  router.register_method(topic.unsubscribe, topic.access,
                         subscription::UnsubscribeHandler(registry, std::string(topic.unsubscribe)));
}

}  // namespace scrivanta::ipc_server::known_devices
