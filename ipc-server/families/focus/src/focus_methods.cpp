// The focus.* methods over the focus manager's document and the activation gate.

#include "scrivanta/ipc_server/focus_methods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/api/focus_requests.hpp"
#include "scrivanta/ipc_server/focus_activation.hpp"
#include "scrivanta/ipc_server/focus_wire.hpp"
#include "scrivanta/ipc_server/random.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::focus {
namespace {

namespace sf = scrivanta::focus;
using dispatcher::Access;
using dispatcher::Capability;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using dispatcher::make_handler;
using platform::log_event;
using platform::LogLevel;

// The bound declared to the router for the two toggles. It must be kept in step with the
// activation's own wait, which decides when "still_running" is answered.
constexpr auto kToggleBound = std::chrono::seconds(20);
constexpr std::string_view kCopySuffix = " (copy)";

// focus-profiles.json is rewritten whole by every save, so what a client may store is bounded,
// far above any profile a person makes: the name in characters (code points), the effects by
// their JSON form, and the number of profiles a creation, a copy or the built-in profiles' return
// may reach. A stored document already past them still loads and can be edited back within them.
constexpr std::size_t kMaxNameChars = 1024;
// Counted in bytes of the JSON text, unlike the name: a name of 1024 two-byte characters takes
// 2048 bytes and still passes its own bound.
constexpr std::size_t kMaxEffectsJsonBytes = 4096;
// Checked only when profiles are added, so editing, deleting and choosing work in a document that
// is already larger.
constexpr std::size_t kMaxProfiles = 1000;

using Shared = std::shared_ptr<const FocusMethodContext>;

// "user-" and a fresh version-4 UUID: ids of profiles the user made never meet a built-in one.
std::string new_profile_id() { return "user-" + detail::uuid_v4_hyphenated(); }

// No choice is written as null and the key stays in the answer.
json::Value active_value(const std::optional<std::string>& active_id) {
  return active_id ? json::Value(*active_id) : json::Value(nullptr);
}

// The shared answer of focus.list and focus.restoreDefaults. It reads the document it is given and
// takes no lock, so the caller passes a copy or holds the lock.
json::Value document_result(const sf::FocusProfilesDoc& doc) {
  return json::Value::object({{"profiles", profiles_value(doc.profiles)}, {"active_id", active_value(doc.active_id)}});
}

json::Value profile_result(const sf::FocusProfile& profile) {
  return json::Value::object({{"profile", profile_value(profile)}});
}

// The pointer leads into the document's own vector. It may be used only while the document lock is
// held and no profile is added or removed; null means that no profile has the id.
sf::FocusProfile* find_profile(sf::FocusProfilesDoc& doc, std::string_view id) {
  auto it =
      std::find_if(doc.profiles.begin(), doc.profiles.end(), [&](const sf::FocusProfile& p) { return p.id == id; });
  return it == doc.profiles.end() ? nullptr : &*it;
}

// Goes through error_to_rpc, so every method answers an unknown id with the same code and text.
protocol::JsonRpcError not_found(std::string id) { return error_to_rpc(sf::FocusError::not_found(std::move(id))); }

protocol::JsonRpcError invalid(std::string message) {
  return error_to_rpc(sf::FocusError::invalid(std::move(message)));
}

// The refusal of a name or effects past their bounds, checked on what would be stored.
std::optional<protocol::JsonRpcError> out_of_bounds(std::string_view name, const sf::ProfileEffects& effects) {
  // Counts code points, not bytes, so the limit is the same for every script. Exactly 1024
  // characters are accepted.
  if (protocol::utf8_char_count(name) > kMaxNameChars)
    return invalid(fmt::format("profile name must not be longer than {} characters", kMaxNameChars));
  // The effects are written to JSON just to measure them; the text is then dropped.
  if (json::to_text(effects).size() > kMaxEffectsJsonBytes)
    return invalid(fmt::format("profile effects must not take more than {} bytes of JSON", kMaxEffectsJsonBytes));
  return std::nullopt;
}

// The refusal of `adding` more profiles than the document has room for.
std::optional<protocol::JsonRpcError> no_room(const sf::FocusProfilesDoc& doc, std::size_t adding = 1) {
  // The limit itself is allowed: 999 profiles and one more make 1000 and pass, while 1000 and one
  // more are refused.
  if (doc.profiles.size() + adding <= kMaxProfiles) return std::nullopt;
  return invalid(fmt::format("there must not be more than {} profiles", kMaxProfiles));
}

// Saves the locked document; the failure (the change stays in memory, nothing is broadcast) as
// its JSON-RPC error.
boost::asio::awaitable<std::expected<void, protocol::JsonRpcError>> save(sf::FocusManager& manager,
                                                                         sf::DocumentLock& held) {
  // Takes the lock the caller already holds, so no other request can change the document between
  // the edit and its save.
  auto saved = co_await manager.save_and_broadcast(held);
  if (!saved) co_return std::unexpected(error_to_rpc(saved.error()));
  co_return std::expected<void, protocol::JsonRpcError>();
}

// The lock is held only for the copy; the JSON is built after it is released, so a long list does
// not delay other requests.
boost::asio::awaitable<HandlerResult> focus_list(Shared context) {
  sf::FocusProfilesDoc copy;
  {
    auto held = co_await context->manager->lock_document();
    copy = *held;
  }
  co_return document_result(copy);
}

// Like focus_list, it copies the one profile under the lock and builds the answer, or the refusal,
// without it.
boost::asio::awaitable<HandlerResult> focus_get(Shared context, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<api::FocusGetRequest>(params, "focus.get"));
  std::optional<sf::FocusProfile> found;
  {
    auto held = co_await context->manager->lock_document();
    if (const auto* profile = find_profile(*held, request.id)) found = *profile;
  }
  if (!found) co_return std::unexpected(not_found(std::move(request.id)));
  co_return profile_result(*found);
}

// Checks that need only the request come before the lock; the number of profiles depends on the
// document and is checked under it.
boost::asio::awaitable<HandlerResult> focus_create(Shared context, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<api::FocusCreateRequest>(params, "focus.create"));
  // The result is a view into request.name, so the request must stay alive and unchanged until the
  // name has been copied into the profile.
  const std::string_view name = protocol::trim_unicode_white_space(request.name);
  // Tested after trimming, so a name made only of white space is refused too.
  if (name.empty()) co_return std::unexpected(invalid("profile name must not be empty"));
  sf::FocusProfile profile{new_profile_id(), std::string(name), sf::kProfileSchemaVersion,
                           effects_from_wire(request.effects)};
  // Measures the trimmed name, which is the one stored, so surrounding spaces do not count towards
  // the limit.
  if (auto refused = out_of_bounds(profile.name, profile.effects)) co_return std::unexpected(std::move(*refused));
  auto held = co_await context->manager->lock_document();
  // Checked under the same lock as the push_back; otherwise two creations at once could both take
  // the last free place.
  if (auto refused = no_room(*held)) co_return std::unexpected(std::move(*refused));
  held->profiles.push_back(profile);
  // The first profile made while nothing is chosen becomes the active one; an existing choice is
  // kept.
  if (!held->active_id) held->active_id = profile.id;
  SCRIVANTA_CO_TRY_VOID(co_await save(*context->manager, held));
  // Answers from the local profile, which still holds its values because push_back copied it.
  co_return profile_result(profile);
}

// Replaces a stored profile in place, so its position in the list and the active choice stay as
// they were.
boost::asio::awaitable<HandlerResult> focus_update(Shared context, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<api::FocusUpdateRequest>(params, "focus.update"));
  // The id in the path wins over the one inside the profile; the rest is stored as sent, within
  // the bounds.
  sf::FocusProfile replacement = profile_from_wire(request.profile);
  // Without this, a different id inside the profile would rename the entry and could repeat
  // another profile's id.
  replacement.id = request.id;
  // A profile that is not there is the answer, whatever was sent for it.
  auto held = co_await context->manager->lock_document();
  // The pointer stays valid until the assignment below because nothing is added to or removed from
  // the list in between.
  sf::FocusProfile* stored = find_profile(*held, request.id);
  if (!stored) co_return std::unexpected(not_found(std::move(request.id)));
  // The replacement is measured before it is assigned, so a refusal leaves the stored profile
  // untouched.
  if (auto refused = out_of_bounds(replacement.name, replacement.effects))
    co_return std::unexpected(std::move(*refused));
  *stored = replacement;
  // On failure the error is returned at once, and the client does not get the profile as if it had
  // been saved.
  SCRIVANTA_CO_TRY_VOID(co_await save(*context->manager, held));
  co_return profile_result(replacement);
}

// Source, room and size are checked under one lock, so the copy is made from the profile as it is
// when it is added.
boost::asio::awaitable<HandlerResult> focus_duplicate(Shared context, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<api::FocusDuplicateRequest>(params, "focus.duplicate"));
  auto held = co_await context->manager->lock_document();
  const sf::FocusProfile* source = find_profile(*held, request.id);
  if (!source) co_return std::unexpected(not_found(std::move(request.id)));
  // The copy is complete before push_back, which may move the vector's storage and leave `source`
  // dangling.
  sf::FocusProfile copy{new_profile_id(), source->name + std::string(kCopySuffix), sf::kProfileSchemaVersion,
                        source->effects};
  if (auto refused = no_room(*held)) co_return std::unexpected(std::move(*refused));
  // The suffix counts towards the limit. It has 7 characters, so a name of 1017 can still be
  // copied (1024), while one of 1018 is refused (1025).
  if (auto refused = out_of_bounds(copy.name, copy.effects)) co_return std::unexpected(std::move(*refused));
  // The copy goes to the end of the list and does not become active.
  held->profiles.push_back(copy);
  SCRIVANTA_CO_TRY_VOID(co_await save(*context->manager, held));
  co_return profile_result(copy);
}

// The size before and after the removal tells whether the id existed, which saves a separate
// search.
boost::asio::awaitable<HandlerResult> focus_delete(Shared context, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<api::FocusDeleteRequest>(params, "focus.delete"));
  auto held = co_await context->manager->lock_document();
  auto& profiles = held->profiles;
  const auto before = profiles.size();
  std::erase_if(profiles, [&](const sf::FocusProfile& p) { return p.id == request.id; });
  // Nothing was removed in this case, so leaving without a save keeps the file and the followers
  // as they were.
  if (profiles.size() == before) co_return std::unexpected(not_found(std::move(request.id)));
  // A running focus period of the deleted profile goes on; only the choice moves.
  if (held->active_id == request.id) {
    // Runs after the removal, so front() is a remaining profile. With a, b and c in the list and a
    // active, deleting a makes b active; deleting the last profile leaves no choice.
    held->active_id = profiles.empty() ? std::nullopt : std::optional<std::string>(profiles.front().id);
  }
  SCRIVANTA_CO_TRY_VOID(co_await save(*context->manager, held));
  co_return json::Value::object({{"ok", true}});
}

// Can be called again without harm: once every built-in profile is present and a choice exists, it
// changes nothing and saves nothing.
boost::asio::awaitable<HandlerResult> focus_restore_defaults(Shared context) {
  auto held = co_await context->manager->lock_document();
  // A built-in profile still present keeps the user's edits.
  std::vector<sf::FocusProfile> missing;
  // Only ids are compared, so a built-in profile the user has renamed counts as present and is not
  // added a second time.
  for (sf::FocusProfile& builtin : sf::default_profiles()) {
    if (!find_profile(*held, builtin.id)) missing.push_back(std::move(builtin));
  }
  // The built-in profiles come back together or not at all: the bound holds for them as for the
  // user's own.
  if (!missing.empty()) {
    // Asked only when something is missing. A document already past the limit would otherwise be
    // refused even with nothing to add: 1005 and 0 more is still above 1000.
    if (auto refused = no_room(*held, missing.size())) co_return std::unexpected(std::move(*refused));
  }
  // Read before the loop below moves the profiles out of the list.
  bool changed = !missing.empty();
  for (sf::FocusProfile& builtin : missing) held->profiles.push_back(std::move(builtin));
  // A missing choice is filled in even when no profile had to be added; an existing one is not
  // replaced.
  if (!held->active_id && !held->profiles.empty()) {
    held->active_id = held->profiles.front().id;
    // A choice made here is saved at once, so the file and every follower agree with the answer.
    changed = true;
  }
  // Skipping the save when nothing changed avoids a needless file write, history line and
  // broadcast.
  if (changed) {
    SCRIVANTA_CO_TRY_VOID(co_await save(*context->manager, held));
  }
  // The lock is still held here, so the answer shows exactly the document that was just saved or
  // found.
  co_return document_result(*held);
}

// Unlike the edits above, this takes no document lock of its own and leaves the whole change to
// the manager's set_active.
boost::asio::awaitable<HandlerResult> focus_activate(Shared context, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<api::FocusActivateRequest>(params, "focus.activate"));
  auto made = co_await context->manager->set_active(request.id);
  // Any refusal by the manager goes through the shared mapping, so an unknown id reads the same as
  // in the other methods.
  if (!made) co_return std::unexpected(error_to_rpc(made.error()));
  co_return json::Value::object({{"ok", true}, {"active_id", json::Value(request.id)}});
}

// Absent parameters and an empty profile name both leave the reference unset, which is the same
// request focus.toggle makes.
boost::asio::awaitable<HandlerResult> focus_toggle_profile(Shared context, json::Value params) {
  std::optional<std::string> reference;
  // Null is let through before parsing, because the parameters as a whole are optional for this
  // method.
  if (!params.is_null()) {
    SCRIVANTA_CO_TRY(auto request,
                     dispatcher::parse_params<api::FocusToggleProfileParams>(params, "focus.toggleProfile"));
    if (!request.profile.empty()) reference = std::move(request.profile);
  }
  std::string method = "focus.toggleProfile";
  // The context is passed by value, so the activation gets its own copy while the gate behind it
  // stays shared.
  co_return co_await activate_and_answer(context->activation, std::move(method), std::move(reference));
}

// Ends the focus period in the manager first and then releases the desktop's do-not-disturb. The
// first step is not undone if the second fails.
boost::asio::awaitable<HandlerResult> focus_end_session(Shared context) {
  context->manager->clear_engaged();
  // The release waits for the desktop's answer: off the runtime's workers.
  auto release = [manager = context->manager] { return manager->force_disengage_dnd(); };
  std::expected<void, std::string> released = co_await runtime::spawn_blocking(std::move(release));
  // A failed release is a normal result with "ok" false and a message, not a JSON-RPC error, so
  // clients must read the "ok" member.
  if (!released) {
    log_event(LogLevel::Info, kFocusTarget, "focus.endSession: OS focus-off failed", {{"error", released.error()}});
    co_return json::Value::object({{"ok", false}, {"message", json::Value(released.error())}});
  }
  log_event(LogLevel::Debug, kFocusTarget, "focus.endSession: disengaged");
  co_return json::Value::object({{"ok", true}});
}

}  // namespace

// Each call makes a new gate. Call it once for the service and share the result, or two
// activations could run side by side through different gates.
FocusMethodContext method_context(std::shared_ptr<sf::FocusManager> manager,
                                  std::shared_ptr<input_router::router::StepExecutor> executor,
                                  sf::SharedToastSink toasts, subscription::RegistryHandle registry) {
  FocusMethodContext context;
  // Copied here because the parameter itself is moved into the activation context just below;
  // swapping the two would leave this member null.
  context.manager = manager;
  // The null clock is allowed: activate_and_answer uses the steady clock in its place.
  context.activation = sf::ActivationContext{.manager = std::move(manager),
                                             .executor = std::move(executor),
                                             .toasts = std::move(toasts),
                                             .gate = sf::new_activation_gate(),
                                             .wait = sf::kActivationWait,
                                             .clock = nullptr};
  context.registry = std::move(registry);
  return context;
}

namespace {

// Lets the subscription topic read and follow the document through the FocusSource interface, and
// keeps the manager alive for as long as the topic holds it.
class ManagerFocusSource final : public subscription::FocusSource {
 public:
  explicit ManagerFocusSource(std::shared_ptr<sf::FocusManager> manager) : manager_(std::move(manager)) {}
  // The inner scope releases the lock before the copy is handed back, so a follower never holds up
  // an edit while its event is written.
  boost::asio::awaitable<sf::FocusProfilesDoc> current() override {
    sf::FocusProfilesDoc copy;
    {
      auto held = co_await manager_->lock_document();
      copy = *held;
    }
    co_return copy;
  }
  // Hands out the manager's own broadcast, the one save_and_broadcast feeds, so followers hear of
  // saved changes from every method above.
  runtime::BroadcastReceiver<sf::FocusProfilesDoc> subscribe() override { return manager_->subscribe(); }

 private:
  std::shared_ptr<sf::FocusManager> manager_;
};

}  // namespace

std::shared_ptr<subscription::FocusSource> manager_focus_source(std::shared_ptr<sf::FocusManager> manager) {
  return std::make_shared<ManagerFocusSource>(std::move(manager));
}

// The context is copied once into shared ownership and every handler captures that pointer, so the
// handlers do not depend on the caller's object staying alive.
void register_methods(dispatcher::MethodRouter& router, const FocusMethodContext& given) {
  const Shared context = std::make_shared<const FocusMethodContext>(given);
  // The access shared by every method below that changes the document or the focus state.
  const Access write = Access::Requires(Capability::DeviceWrite);
  // The parameters are ignored, so a client may send anything or nothing here.
  router.register_public("focus.list",
                         make_handler([context](json::Value, const ConnectionInfo&) { return focus_list(context); }));
  router.register_public("focus.get", make_handler([context](json::Value params, const ConnectionInfo&) {
                           return focus_get(context, std::move(params));
                         }));
  router.register_method("focus.create", write, make_handler([context](json::Value params, const ConnectionInfo&) {
                           return focus_create(context, std::move(params));
                         }));
  router.register_method("focus.update", write, make_handler([context](json::Value params, const ConnectionInfo&) {
                           return focus_update(context, std::move(params));
                         }));
  router.register_method("focus.duplicate", write, make_handler([context](json::Value params, const ConnectionInfo&) {
                           return focus_duplicate(context, std::move(params));
                         }));
  router.register_method("focus.delete", write, make_handler([context](json::Value params, const ConnectionInfo&) {
                           return focus_delete(context, std::move(params));
                         }));
  router.register_method("focus.restoreDefaults", write, make_handler([context](json::Value, const ConnectionInfo&) {
                           return focus_restore_defaults(context);
                         }));
  router.register_method("focus.activate", write, make_handler([context](json::Value params, const ConnectionInfo&) {
                           return focus_activate(context, std::move(params));
                         }));
  router
      .register_method("focus.toggle", write, make_handler([context](json::Value, const ConnectionInfo&) {
                         // Passes no reference and ignores the parameters; naming a profile is
                         // what focus.toggleProfile is for.
                         return activate_and_answer(context->activation, "focus.toggle", std::nullopt);
                       }))
      .bound(kToggleBound);
  // Needs the same bound as focus.toggle, as both wait for the activation in the same way.
  router
      .register_method("focus.toggleProfile", write, make_handler([context](json::Value params, const ConnectionInfo&) {
                         return focus_toggle_profile(context, std::move(params));
                       }))
      .bound(kToggleBound);
  router.register_method("focus.endSession", write, make_handler([context](json::Value, const ConnectionInfo&) {
                           return focus_end_session(context);
                         }));
  // Adds the subscription methods last. The registry comes from the context, replacing the one
  // FocusTopic would create by default, so its owner can share it.
  subscription::register_focus_topic(router, subscription::FocusTopic{.source = manager_focus_source(context->manager),
                                                                      .registry = context->registry,
                                                                      .clock = context->clock});
}

}  // namespace scrivanta::ipc_server::focus
