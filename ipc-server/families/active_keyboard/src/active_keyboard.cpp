/*
 * Derives the active keyboard from the registered devices and the user's choice, publishes the two
 * as one versioned value and saves the choice in the background. A set and a device event both
 * take the document's update lock, list the devices under it and publish a fresh pick, so neither
 * puts back a stale value. A save starts after the publish and reads the choice from the document
 * again, so it writes the newest one. The watcher holds its context weakly, so it doesn't keep the
 * context alive while it waits.
 */
#include "scrivanta/ipc_server/active_keyboard.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "scrivanta/api/device_params.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/ipc_server/start_read.hpp"
#include "scrivanta/ipc_server/state_doc_values.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::active_keyboard {

namespace {

namespace dd = device_driver;
namespace persistence = platform::persistence;
using platform::log_event;
using platform::LogLevel;

// Both the registered name and the prefix of parameter errors, so a refusal names the method the
// client called.
constexpr std::string_view kSetMethod = "devices.activeKeyboard.set";

std::string id_field(const std::optional<std::string>& id) { return id.value_or(""); }

// Without a manager the list is empty, so a pick finds no keyboard and nothing dereferences null.
asio::awaitable<std::vector<dd::DeviceSnapshot>> registered_devices(const ActiveKeyboardContext& ctx) {
  if (!ctx.manager()) co_return std::vector<dd::DeviceSnapshot>{};
  co_return co_await ctx.manager()->list_devices();
}

std::optional<std::string> picked_id(std::span<const dd::DeviceSnapshot> devices,
                                     const std::optional<std::string>& chosen) {
  auto picked = pick_active_keyboard(devices, chosen);
  if (!picked) return std::nullopt;
  return std::move(picked->device_id);
}

// The text a failed save warns with.
std::string save_error_text(const persistence::SaveResult& result, const std::filesystem::path& path) {
  // Callers pass either an error or a save still pending at its deadline, so a result with a value
  // is described as slow. Don't call it with a finished save.
  if (!result) return result.error().display();
  return platform::PersistenceStatus(
             platform::PersistenceStatus::Slow{path, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         std::chrono::duration<std::int64_t>(kSaveWait))})
      .display();
}

class SetHandler final : public dispatcher::MethodHandler {
 public:
  explicit SetHandler(std::shared_ptr<ActiveKeyboardContext> ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<dispatcher::HandlerResult> call(json::Value params, const dispatcher::ConnectionInfo&) override {
    return set_active_keyboard(ctx_, std::move(params));
  }

 private:
  std::shared_ptr<ActiveKeyboardContext> ctx_;
};

}  // namespace

// Refusing unknown keys matters here because an absent device_id clears the choice: a mistyped
// {"device": ...} would otherwise pass as a request to clear it.
const json::Type& json_type(json::TypeTag<ActiveKeyboardSetRequest>) {
  static const json::RecordType type = json::record<ActiveKeyboardSetRequest>("ActiveKeyboardSetRequest")
                                           .field("device_id", &ActiveKeyboardSetRequest::device_id)
                                           .refuse_unknown_keys();
  return type;
}

// Ids are ordered as text, not by number: "korrin:K10" comes before "korrin:K2" because '1' is
// less than '2'.
bool device_id_before(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned bytes, and a proper prefix is the smaller.
  return a.compare(b) < 0;
}

// The choice wins only while a registered korrin device has exactly that id; otherwise the
// smallest korrin id is taken. With K3 and K4 listed and K0 chosen, the answer is K3. No korrin
// device means no answer, whatever is chosen.
std::optional<dd::DeviceSnapshot> pick_active_keyboard(std::span<const dd::DeviceSnapshot> devices,
                                                       const std::optional<std::string>& chosen) {
  auto eligible = [](const dd::DeviceSnapshot& d) { return d.family == dd::DeviceFamily::korrin; };
  if (chosen) {
    for (const dd::DeviceSnapshot& d : devices) {
      if (eligible(d) && d.device_id == *chosen) return d;
    }
  }
  // Points into the caller's span, so only the winner is copied, at the return.
  const dd::DeviceSnapshot* candidate = nullptr;
  for (const dd::DeviceSnapshot& d : devices) {
    if (!eligible(d)) continue;
    // Only a strictly smaller id replaces the candidate: the first listed wins among equals.
    if (!candidate || device_id_before(d.device_id, candidate->device_id)) candidate = &d;
  }
  if (!candidate) return std::nullopt;
  return *candidate;
}

std::shared_ptr<ActiveKeyboardContext> ActiveKeyboardContext::create(ActiveKeyboardParts parts, ActiveChoice chosen,
                                                                     std::span<const dd::DeviceSnapshot> devices) {
  // chosen is copied, not moved, because the pick in the next initializer still reads it.
  ActiveKeyboardValue value{.chosen = chosen, .active = picked_id(devices, chosen)};
  return std::shared_ptr<ActiveKeyboardContext>(
      new ActiveKeyboardContext(std::move(parts), ActiveKeyboardDoc::create(std::move(value))));
}

// Blocks the caller for at most about wait. The lambda copies path because a read that overruns
// the wait can still be running after this function has returned.
ActiveChoice read_chosen_for_start(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  // The reader itself logs and answers "no document" for a file it cannot use.
  auto read = start_read::read_within<std::optional<ActiveChoice>>(
      [path] { return platform::active_keyboard::read_active_keyboard(path); }, wait);
  // The result has two layers: an empty outer one means the time ran out, an empty inner one means
  // there is no usable document. Only the first is logged here. The choice inside may itself be
  // empty, for a document that chooses nothing.
  if (!read) {
    const auto slow = platform::PersistenceStatus(
        platform::PersistenceStatus::Slow{path, std::chrono::duration_cast<std::chrono::nanoseconds>(wait)});
    log_event(LogLevel::Warn, kStoreTarget, "the chosen keyboard couldn't be read; no keyboard chosen",
              {{"error", slow.display()}});
    return std::nullopt;
  }
  if (!*read) return std::nullopt;  // no document
  return std::move(**read);
}

// Checks first, then publishes under the lock, then starts the save and answers without waiting
// for it. ctx is taken by value so that the coroutine frame keeps the context alive across its
// awaits.
asio::awaitable<dispatcher::HandlerResult> set_active_keyboard(std::shared_ptr<ActiveKeyboardContext> ctx,
                                                               json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<ActiveKeyboardSetRequest>(params, kSetMethod));
  const std::optional<std::string> chosen = std::move(request.device_id);
  // No id means clearing the choice, so there is nothing to check and the pick falls back to the
  // smallest id.
  if (chosen) {
    auto refuse = [](api::ActiveKeyboardChoiceError error) {
      return std::unexpected(dispatcher::rpc_error(dispatcher::kInvalidParams, error.method_message()));
    };
    if (chosen->empty())
      co_return refuse(api::ActiveKeyboardChoiceError{api::ActiveKeyboardChoiceError::EmptyDeviceId{}});
    // A device that is not registered is accepted: the choice takes effect when it attaches.
    for (const dd::DeviceSnapshot& d : co_await registered_devices(*ctx)) {
      // Refuses only an id that is registered now under another family. This happens before the
      // lock and the save, so a refusal leaves the snapshot and the file as they were.
      if (d.device_id == *chosen && d.family != dd::DeviceFamily::korrin)
        co_return refuse(api::ActiveKeyboardChoiceError{api::ActiveKeyboardChoiceError::NotKorrin{*chosen}});
    }
  }

  // Declared outside the block so that the answer shows the state this set published, even if
  // another change follows once the lock is released.
  ActiveKeyboardDoc::Snapshot snapshot;
  {
    auto guard = co_await ctx->doc()->lock_for_update();
    // Listed again under the lock: a device that came or went since the check counts.
    const auto devices = co_await registered_devices(*ctx);
    ActiveKeyboardValue next{.chosen = chosen, .active = picked_id(devices, chosen)};
    // The user's choice is what is stored: a set that repeats it changes nothing.
    const auto log_line =
        ctx->doc()->snapshot()->value.chosen != next.chosen ? platform::log_stored_change : platform::log_event;
    // Must run before the publish, which moves next away; the comparison above likewise needs the
    // choice that is being replaced.
    log_line(LogLevel::Info, kTarget, "active keyboard chosen",
             {{"chosen", id_field(next.chosen)}, {"active", id_field(next.active)}});
    snapshot = ctx->doc()->publish(std::move(next));
  }
  // After every accepted set, also an unchanged one: the save writes only what the file lacks.
  spawn_save(*ctx);

  // The choice is already published and its save requested, so an error here changes only the
  // answer.
  auto written = state_doc::active_keyboard_snapshot(*snapshot);
  if (!written) co_return std::unexpected(dispatcher::serialize_response_error(written.error()));
  co_return std::move(*written);
}

// Brings the file in line with the published choice, or logs why it couldn't. The gate is held
// from the load to the submit, so no other save taking it can slip between comparing and writing.
asio::awaitable<SaveOutcome> save_chosen(std::shared_ptr<ActiveKeyboardDoc> doc,
                                         std::shared_ptr<ActiveKeyboardDocument> stored) {
  auto fail = [](std::string error) -> SaveOutcome {
    log_event(LogLevel::Warn, kTarget, "could not save the chosen keyboard; it holds until the daemon restarts",
              {{"error", error}});
    return std::unexpected(std::move(error));
  };
  const auto wait = std::chrono::duration_cast<runtime::Clock::duration>(kSaveWait);
  // One deadline covers every step: time spent waiting for the gate is taken from the load and the
  // write.
  const auto deadline = stored->clock().now() + wait;
  auto gate = co_await stored->lock_within(deadline, wait);
  if (!gate) co_return fail(gate.error().display());
  // A missing document counts as an empty choice, so clearing the choice when there is no file
  // writes nothing. The receipt belongs to a write that may still be on its way.
  auto loaded = co_await stored->load_until(deadline, wait, persistence::WithReceipt::yes);
  if (!loaded) co_return fail(loaded.error().display());
  // What the file holds; none when it is not known (a write on its way failed).
  std::optional<ActiveChoice> on_disk = loaded->value.value_or(ActiveChoice{});
  if (loaded->receipt) {
    auto written = co_await stored->await_answer_until(std::move(*loaded->receipt), deadline);
    if (!written) {
      // Forgetting the loaded value makes the comparison below fail, so the choice is written
      // again even if it equals the one whose write failed.
      on_disk.reset();
    } else if (std::holds_alternative<persistence::PendingSave>(*written)) {
      co_return fail(save_error_text(written, stored->path()));
    }
  }
  // Read only now, so overlapping saves agree: after quick sets of K2 and K0 the first save may
  // already write K0, and the second then finds nothing to do.
  const ActiveChoice chosen = doc->snapshot()->value.chosen;
  if (on_disk && *on_disk == chosen) co_return SaveOutcome{};
  auto answer = stored->submit(chosen);
  // Released once the write is submitted, so the next save can load while this one waits for its
  // answer.
  gate->unlock();
  auto written = co_await stored->await_answer_until(std::move(answer), deadline);
  if (!written || std::holds_alternative<persistence::PendingSave>(*written))
    co_return fail(save_error_text(written, stored->path()));
  co_return SaveOutcome{};
}

void spawn_save(const ActiveKeyboardContext& ctx) {
  if (!ctx.stored() || !ctx.parts().executor) return;
  // The lambda captures nothing and takes the pointers as parameters, which live in the coroutine
  // frame; captures would be gone with the temporary closure. It gets the document and not the
  // context, so a running save doesn't keep the watcher's context alive.
  auto task = runtime::spawn(ctx.parts().executor,
                             [](std::shared_ptr<ActiveKeyboardDoc> doc,
                                std::shared_ptr<ActiveKeyboardDocument> stored) -> asio::awaitable<void> {
                               (void)co_await save_chosen(std::move(doc), std::move(stored));
                             }(ctx.doc(), ctx.stored()));
  if (ctx.parts().follow_saves) {
    ctx.parts().follow_saves(std::move(task));
  } else {
    std::move(task).detach();
  }
}

// Picks from the devices listed now instead of the published active id, which can lag behind an
// attach or detach. It publishes nothing.
asio::awaitable<std::optional<dd::DeviceSnapshot>> current_active_keyboard(const ActiveKeyboardContext& ctx) {
  const std::optional<std::string> chosen = ctx.doc()->snapshot()->value.chosen;
  const auto devices = co_await registered_devices(ctx);
  co_return pick_active_keyboard(devices, chosen);
}

asio::awaitable<void> active_keyboard_watcher(std::weak_ptr<ActiveKeyboardContext> weak,
                                              runtime::BroadcastReceiver<dd::DeviceEvent> events) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event && event.error().status == runtime::BroadcastStatus::Closed) co_return;
    // An update changes neither the registered set nor an id; a lag may hide an attach or detach.
    if (event && std::holds_alternative<dd::DeviceUpdated>(*event)) continue;
    // The strong pointer lasts for one round only; held across the receive above, it would keep
    // the context alive and the watcher would never see it go.
    auto ctx = weak.lock();
    if (!ctx) co_return;
    co_await recompute_active(*ctx);
  }
}

// The choice must be read under the lock: read earlier, it could undo a set that published in
// between. When the pick comes out the same, the version stays and subscribers get no event.
asio::awaitable<void> recompute_active(ActiveKeyboardContext& ctx) {
  auto guard = co_await ctx.doc()->lock_for_update();
  const std::optional<std::string> chosen = ctx.doc()->snapshot()->value.chosen;
  const auto devices = co_await registered_devices(ctx);
  ctx.doc()->publish(ActiveKeyboardValue{.chosen = chosen, .active = picked_id(devices, chosen)});
}

// The receiver has to be subscribed before this runs, so that a device attaching during the first
// pick still leaves an event to handle.
asio::awaitable<void> run_active_tracker(std::shared_ptr<ActiveKeyboardContext> ctx,
                                         runtime::BroadcastReceiver<dd::DeviceEvent> events) {
  co_await recompute_active(*ctx);
  std::weak_ptr<ActiveKeyboardContext> weak = ctx;
  // Without this the coroutine's own parameter would hold the context for as long as the watcher
  // runs.
  ctx.reset();
  co_await active_keyboard_watcher(std::move(weak), std::move(events));
}

// The handlers share the context's document, so a set shows up in get and in the subscriptions.
// Subscribe and unsubscribe share one registry. Only set asks for AppSettings; the others use the
// topic's access.
void register_methods(dispatcher::MethodRouter& router, std::shared_ptr<ActiveKeyboardContext> ctx,
                      std::shared_ptr<subscription::SubscriptionRegistry> registry) {
  const state_doc::StateTopic& topic = state_doc::kActiveKeyboardTopic;
  state_doc::SnapshotWriter<ActiveKeyboardValue> writer = state_doc::active_keyboard_snapshot;
  router.register_method(topic.get, topic.access,
                         state_doc::StateDocGetHandler<ActiveKeyboardValue>(ctx->doc(), writer));
  router.register_method(kSetMethod, dispatcher::Access::Requires(dispatcher::Capability::AppSettings),
                         SetHandler(ctx));
  router.register_method(topic.subscribe, topic.access,
                         state_doc::StateDocSubscribeHandler<ActiveKeyboardValue>(ctx->doc(), registry, topic, writer));
  router.register_method(topic.unsubscribe, topic.access,
                         subscription::UnsubscribeHandler(registry, std::string(topic.unsubscribe)));
}

}  // namespace scrivanta::ipc_server::active_keyboard
