// The transaction bodies: each takes its keyboard's lock, does one piece of work, releases the
// lock and only then answers, so a starter that has the answer finds the lock free. An answer
// nobody waits for any more is dropped; the work already done stands.

#include "scrivanta/ipc_server/keymap_transaction.hpp"

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/platform/stores/slot_records.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_server::keymap {

namespace trace = device_driver::trace;
using platform::LogLevel;

namespace {

// The result of the send is discarded on purpose: the starter may have stopped waiting, and that
// must not turn finished work into a failure. A body calls this once on each path, after its guard
// is released or when it never got one.
template <class T>
void answer(runtime::OneshotSender<T>& reply, T value) {
  (void)reply.send(std::move(value));
}

// What a writing body answers for an id the lock refuses: the manager holds no such keyboard.
PersistResult not_registered() {
  // The refusal sits in the value side of `write`, not its error side, so a caller testing
  // `!result.write` sees no failed write and has to look at the outcome's kind. The empty braces
  // leave the host copy at its default, NotAttempted.
  return PersistResult{dd::KeymapWriteOutcome{dd::KeymapWriteOutcome::Kind::NotRegistered, std::nullopt}, {}};
}

// Shared by the bodies that only write a keymap; they differ in the expected version and the
// reason. The parameters are taken by value because the coroutine can outlive the starter that
// supplied them.
asio::awaitable<void> persist_body(KeymapContext context, std::string device_id, KeymapWriteRequest request,
                                   std::string reason, runtime::OneshotSender<PersistAnswer> reply) {
  auto guard = co_await lock_device_keymap(context, device_id);
  if (!guard) {
    // Only a timeout is reported as busy, which tells the client that trying again can help. An
    // invalid or unknown id would be refused again, so it gets the not-registered outcome instead.
    if (guard.error() == LockFailure::TimedOut)
      answer(reply, PersistAnswer(std::unexpected(KeymapBusy{})));
    else
      answer(reply, PersistAnswer(not_registered()));
    co_return;
  }
  // The lock is held across both the keyboard write and the save of the host copy, so no other
  // transaction for this keyboard can run between them and leave the two out of step.
  PersistResult result = co_await persist_host_copy(context, std::move(request), device_id, std::move(reason));
  guard->release();
  answer(reply, PersistAnswer(std::move(result)));
}

// True only when a set flag was actually cleared, so callers can count the changes. Any action
// other than a launcher URL is left untouched and gives false.
bool clear_unsafe(protocol::Action& action) {
  auto* url = action.get_if<protocol::Action::LauncherUrl>();
  if (!url || !url->confirmed_unsafe_scheme) return false;
  url->confirmed_unsafe_scheme = false;
  return true;
}

std::size_t clear_unsafe(std::vector<protocol::ChainStep>& steps) {
  std::size_t cleared = 0;
  for (auto& step : steps) cleared += clear_unsafe(step.action) ? 1 : 0;
  return cleared;
}

}  // namespace

// ---- Attach sync ------------------------------------------------------------------------------

asio::awaitable<void> attach_sync_transaction(KeymapContext context, std::string device_id,
                                              runtime::OneshotSender<AttachSyncAnswer> reply) {
  auto guard = co_await lock_device_keymap(context, device_id);
  if (!guard) {
    // Two different refusals stay apart here: an empty answer means the wait timed out, while an
    // id the lock refuses gets a real outcome, unknown. The starter logs a skipped sync for the
    // first but not for the second.
    answer(reply, guard.error() == LockFailure::TimedOut ? AttachSyncAnswer()
                                                         : AttachSyncAnswer(AttachSyncOutcome::unknown()));
    co_return;
  }
  AttachSyncOutcome outcome = co_await reconcile_keymap_document_at_attach(context, device_id);
  guard->release();
  answer(reply, AttachSyncAnswer(std::move(outcome)));
}

asio::awaitable<AttachSyncOutcome> sync_keymap_at_attach(asio::any_io_executor executor, KeymapContext context,
                                                         std::string device_id) {
  // Named, not a temporary of the awaited call: the compiler mishandles those across a suspension.
  KeymapBody<AttachSyncAnswer> body = [context, device_id](runtime::OneshotSender<AttachSyncAnswer> reply) {
    return attach_sync_transaction(context, device_id, std::move(reply));
  };
  auto answered = co_await run_keymap_transaction<AttachSyncAnswer>(executor, std::move(body));
  // Two layers are checked: `answered` is false when the body ended without replying, and
  // `*answered` is empty when the lock timed out. Both end in the same warning and in unknown, and
  // the next line picks the error text that tells them apart.
  if (answered && *answered) co_return std::move(**answered);
  const std::string error = answered ? KeymapBusy{}.display() : TransactionLost{}.display();
  trace::log(LogLevel::Warn, kKeymapTarget, "keymap: stored-document sync skipped",
             {{"device_id", device_id}, {"error", error}});
  co_return AttachSyncOutcome::unknown();
}

// ---- Reading and writing ----------------------------------------------------------------------

asio::awaitable<void> reconcile_body(KeymapContext context, std::string device_id,
                                     runtime::OneshotSender<ReconcileAnswer> reply) {
  auto guard = co_await lock_device_keymap(context, device_id);
  if (!guard) {
    // The answer nests three levels: the outer error is a busy lock, the inner error is a failed
    // read, and an empty optional inside a successful read means there is no such device. A
    // refused id takes the last form.
    if (guard.error() == LockFailure::TimedOut)
      answer(reply, ReconcileAnswer(std::unexpected(KeymapBusy{})));
    else
      answer(reply, ReconcileAnswer(LiveKeymap(std::nullopt)));
    co_return;
  }
  LiveKeymap live = co_await read_live_keymap(context, device_id);
  guard->release();
  answer(reply, ReconcileAnswer(std::move(live)));
}

asio::awaitable<void> set_body(KeymapContext context, std::string device_id, KeymapWriteRequest request,
                               runtime::OneshotSender<PersistAnswer> reply) {
  std::string reason = "keymap.set";
  co_await persist_body(std::move(context), std::move(device_id), std::move(request), std::move(reason),
                        std::move(reply));
}

asio::awaitable<void> firmware_auto_restore_body(KeymapContext context, std::string device_id, protocol::Keymap keymap,
                                                 runtime::OneshotSender<PersistAnswer> reply) {
  // Braced temporaries stay out of awaited calls: the compiler mishandles them across a suspension.
  KeymapWriteRequest request{std::move(keymap), std::nullopt};
  std::string reason = "firmware auto-restore";
  co_await persist_body(std::move(context), std::move(device_id), std::move(request), std::move(reason),
                        std::move(reply));
}

// ---- Adopting the account's keymap ------------------------------------------------------------

std::optional<protocol::json::Value> keymap_to_value(const protocol::Keymap& keymap) {
  // A keymap that cannot be turned into JSON becomes none instead of an exception escaping into a
  // transaction body. The adoption below treats none as not matching, so nothing is written in
  // that case.
  try {
    return protocol::json::to_value(keymap);
  } catch (...) {
    return std::nullopt;
  }
}

// Drops null object members at every depth but keeps null array elements, since removing those
// would shift the positions of the others. For example {"a":null,"b":[null,{"c":null}]} becomes
// {"b":[null,{}]}: "a" and "c" go, the array keeps its two elements, and the emptied object stays.
protocol::json::Value strip_null_members(const protocol::json::Value& value) {
  // Iterative, so that no depth of nesting can exhaust the stack: each work item copies one
  // container of the source into its place in the result.
  struct Item {
    const protocol::json::Value* from;
    protocol::json::Value* to;
  };
  protocol::json::Value result;
  // Items hold raw pointers into `result`, so a container must have its final size before pointers
  // to its children are pushed. The order in which items are popped does not matter, because each
  // one fills a separate place.
  std::vector<Item> work{{&value, &result}};
  while (!work.empty()) {
    Item item = work.back();
    work.pop_back();
    if (const auto* object = item.from->as_object()) {
      *item.to = protocol::json::Value::empty_object();
      protocol::json::Object* out = item.to->as_object();
      // Every member first, then their places: inserting moves the members already there.
      for (const auto& member : *object)
        if (!member.value.is_null()) out->set(member.key, protocol::json::Value());
      for (const auto& member : *object)
        if (!member.value.is_null()) work.push_back({&member.value, out->find(member.key)});
    } else if (const auto* array = item.from->as_array()) {
      *item.to = protocol::json::Value(protocol::json::Array(array->size()));
      protocol::json::Array* out = item.to->as_array();
      for (std::size_t i = 0; i < array->size(); ++i) work.push_back({&(*array)[i], &(*out)[i]});
    } else {
      *item.to = *item.from;
    }
  }
  return result;
}

// Covers the pre steps, the primary and the post steps of every binding, and the chains of macros.
// One flagged pre step, a flagged primary and a macro with two flagged steps return 1 + 1 + 2 = 4.
std::size_t clear_confirmed_unsafe_schemes(protocol::Keymap& keymap) {
  std::size_t cleared = 0;
  for (auto& layer : keymap.layers) {
    for (auto& binding : layer.bindings) {
      cleared += clear_unsafe(binding.chain.pre) + clear_unsafe(binding.chain.post);
      if (binding.chain.primary && clear_unsafe(*binding.chain.primary)) ++cleared;
    }
  }
  for (auto& macro : keymap.macros)
    if (macro.chain) cleared += clear_unsafe(*macro.chain);
  return cleared;
}

asio::awaitable<void> adopt_account_keymap_body(KeymapContext context, std::string device_id, AdoptRequest request,
                                                runtime::OneshotSender<AdoptAnswer> reply) {
  // The review runs before the lock: it reads nothing of the keyboard and needs no exclusion.
  clear_confirmed_unsafe_schemes(request.account_keymap);
  // The flags are cleared before this call, so the review judges exactly the keymap that may be
  // written later. A missing review leaves the count at 0, which is why the condition below tests
  // for it separately instead of relying on the count.
  const std::size_t flags = request.review ? request.review(request.account_keymap) : 0;
  if (!request.review || flags > 0) {
    trace::log(LogLevel::Warn, kKeymapTarget,
               "keymap: the account's keymap was not adopted; the import review flagged it",
               {{"device_id", device_id}, {"flag_count", flags}});
    answer(reply, AdoptAnswer(AdoptOutcome{AdoptOutcome::Kind::Flagged, std::nullopt, flags, std::nullopt}));
    co_return;
  }

  auto guard = co_await lock_device_keymap(context, device_id);
  if (!guard) {
    if (guard.error() == LockFailure::TimedOut)
      answer(reply, AdoptAnswer(std::unexpected(KeymapBusy{})));
    else
      answer(reply, AdoptAnswer(AdoptOutcome{}));
    co_return;
  }
  LiveKeymap live = co_await read_live_keymap(context, device_id);
  AdoptOutcome outcome;
  if (!live) {
    outcome.kind = AdoptOutcome::Kind::ReadFailed;
    outcome.error = std::move(live.error());
  } else if (!*live) {
    outcome.kind = AdoptOutcome::Kind::NotAttached;
  } else {
    // The base is compared under the lock, and the lock stays held through the write, so no other
    // keymap transaction can make the comparison stale in between.
    const auto value = keymap_to_value(**live);
    // Stripping both sides makes an absent member equal to a null one: {"x":1,"y":null} matches
    // {"x":1}. Without an expected base there is nothing to confirm, so the result is Diverged and
    // the keyboard keeps its keymap.
    const bool matches =
        value && request.expected_base && strip_null_members(*value) == strip_null_members(*request.expected_base);
    if (!matches) {
      outcome.kind = AdoptOutcome::Kind::Diverged;
    } else {
      // Persisted means the write was attempted, not that the keyboard took it; the caller must
      // read `persisted->write` for that. No version is expected, as the base comparison has
      // already decided whether to write.
      outcome.kind = AdoptOutcome::Kind::Persisted;
      KeymapWriteRequest write{std::move(request.account_keymap), std::nullopt};
      outcome.persisted = co_await persist_host_copy(context, std::move(write), device_id, request.label);
    }
  }
  guard->release();
  answer(reply, AdoptAnswer(std::move(outcome)));
}

// ---- Settings rollback ------------------------------------------------------------------------

asio::awaitable<RollbackResult> restore_snapshot_slot_profiles(const KeymapContext& context, std::string device_id,
                                                               std::string slot_profiles) {
  using rollback::RestoreError;
  // The store is optional in the context, and its root folder is needed below, so a null one ends
  // here with an error rather than being dereferenced.
  if (!context.store)
    co_return std::unexpected(
        RestoreError{RestoreError::Kind::Other, "no device store to restore the slot profiles into"});
  auto restored =
      co_await platform::slot_records::restore_slot_profiles(context.store->root(), device_id, slot_profiles);
  if (!restored) co_return std::unexpected(RestoreError{RestoreError::Kind::Other, restored.error().display()});
  co_return RollbackResult();
}

asio::awaitable<void> rollback_write_transaction(KeymapContext context, std::string device_id, KeymapSnapshot snapshot,
                                                 runtime::OneshotSender<RollbackResult> reply) {
  using rollback::RestoreError;
  auto guard = co_await lock_device_keymap(context, device_id);
  // Only a timeout ends the rollback at this point. For an id the lock refuses, the keymap write
  // is skipped and control goes on to the slot profiles without a guard.
  if (!guard && guard.error() == LockFailure::TimedOut) {
    answer(reply,
           RollbackResult(std::unexpected(RestoreError{RestoreError::Kind::KeymapBusy, KeymapBusy{}.display()})));
    co_return;
  }
  if (guard && snapshot.keymap) {
    KeymapWriteRequest write{std::move(*snapshot.keymap), std::nullopt};
    std::string reason = "settings rollback";
    PersistResult persisted = co_await persist_host_copy(context, std::move(write), device_id, std::move(reason));
    // Returning here keeps the slot profiles from being restored next to a keymap that was not
    // rolled back.
    if (!persisted.write) {
      guard->release();
      // A keyboard that lacks the operation answers as unsupported, with the device's own text.
      const dd::OperationError& refused = persisted.write.error();
      RestoreError error = refused.kind == dd::OperationErrorKind::Unsupported
                               ? RestoreError{RestoreError::Kind::FirmwareUnsupported, refused.text}
                               : RestoreError{RestoreError::Kind::Other, "apply settings to firmware: " + refused.text};
      answer(reply, RollbackResult(std::unexpected(std::move(error))));
      co_return;
    }
    // Written, conflict or not registered: persist_host_copy logged the host copy's outcome.
  }
  // Starts as success, so a snapshot without slot profiles ends well once its keymap step has
  // passed. When there is a guard, it is kept until the slot profiles are done, so both halves
  // finish under one lock.
  RollbackResult result;
  if (snapshot.slot_profiles)
    result = co_await restore_snapshot_slot_profiles(context, device_id, std::move(*snapshot.slot_profiles));
  if (guard) guard->release();
  answer(reply, std::move(result));
}

}  // namespace scrivanta::ipc_server::keymap
