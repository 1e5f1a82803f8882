// Bringing the keyboard, the manager's cache and this computer's copy back into step: the
// document-hash sync run at attach, and the live read behind keymap.get and the other readers.

#include "scrivanta/ipc_server/keymap_transaction.hpp"

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/protocol/keymap/factory_keymap.hpp"

#include <algorithm>
#include <functional>

namespace scrivanta::ipc_server::keymap {

namespace trace = device_driver::trace;
using platform::LogLevel;
using Kind = AttachSyncOutcome::Kind;
using WriteKind = dd::KeymapWriteOutcome::Kind;

namespace {

bool is_plexo_chain(const protocol::KeyBinding& binding) {
  if (!binding.chain.primary) return false;
  const auto* writer = binding.chain.primary->get_if<protocol::Action::WriterAction>();
  return writer && writer->id == protocol::kChainPlaceholderWriterAction;
}

template <class Range, class Pred>
auto find_in(const Range& range, Pred pred) -> decltype(&*std::begin(range)) {
  auto it = std::find_if(std::begin(range), std::end(range), pred);
  return it == std::end(range) ? nullptr : &*it;
}

// The keyboard-class interface of the device's preferred session, or the error telling why there is none.
asio::awaitable<std::optional<dd::OpResult<std::shared_ptr<dd::KeyboardClassSurface>>>> keyboard_of(
    dd::DeviceManager& manager, const std::string& device_id) {
  auto session = co_await manager.primary_session(device_id);
  if (!session) co_return std::nullopt;
  co_return dd::keyboard_class(**session);
}

void warn_hash_unreadable(const std::string& device_id, const std::string& error) {
  trace::log(LogLevel::Warn, kKeymapTarget, "keymap: the keyboard's document hash couldn't be read",
             {{"device_id", device_id}, {"error", error}});
}

// A fresh keyboard: establish the factory document when the keyboard holds exactly its layers.
asio::awaitable<AttachSyncOutcome> establish_factory_document(const KeymapContext& context,
                                                              const std::string& device_id) {
  protocol::Keymap factory = factory_keymap_document(device_id);
  auto current = co_await context.manager->keymap_cached(device_id);
  if (!current || !*current || (*current)->layers != factory.layers) co_return AttachSyncOutcome::no_store();
  auto written = co_await context.manager->write_keymap(device_id, std::move(factory), std::nullopt);
  if (!written || written->kind != WriteKind::Written || !written->keymap) co_return AttachSyncOutcome::no_store();
  if (context.store) {
    std::string source = "factory document";
    auto saved = co_await save_host_copy(*context.store, device_id, *written->keymap, std::move(source));
    if (saved.failed())
      trace::log(LogLevel::Warn, kKeymapTarget, "keymap: saving the factory document failed",
                 {{"device_id", device_id}, {"error", saved.error}});
  }
  trace::log_stored_change(LogLevel::Info, kKeymapTarget,
                           "keymap: established the factory document on a fresh keyboard", {{"device_id", device_id}});
  co_return AttachSyncOutcome::with_keymap(Kind::Established, std::move(*written->keymap));
}

}  // namespace

std::string_view AttachSyncOutcome::label() const {
  switch (kind) {
    case Kind::NoStore: return "no-store";
    case Kind::Trusted: return "trusted";
    case Kind::Reapplied: return "reapplied";
    case Kind::Established: return "established";
    case Kind::Diverged: return loud ? "diverged" : "diverged-quietly";
    case Kind::Unknown: break;
  }
  return "unknown";
}

protocol::Keymap factory_keymap_document(std::string device_id) {
  return protocol::Keymap::factory_default(std::move(device_id));
}

asio::awaitable<AttachSyncOutcome> reconcile_keymap_document_at_attach(const KeymapContext& context,
                                                                       std::string device_id) {
  dd::DeviceManager& manager = *context.manager;
  auto keyboard = co_await keyboard_of(manager, device_id);
  if (!keyboard) co_return AttachSyncOutcome::unknown();
  if (!*keyboard) {
    warn_hash_unreadable(device_id, keyboard->error().text);
    co_return AttachSyncOutcome::unknown();
  }
  auto state = co_await (**keyboard)->keymap_doc_hash_state();
  if (!state) {
    warn_hash_unreadable(device_id, state.error().text);
    co_return AttachSyncOutcome::unknown();
  }
  if (state->kind == dd::DocumentHashState::Kind::Unsupported) co_return AttachSyncOutcome::unknown();

  std::optional<protocol::Keymap> copy;
  if (context.store) {
    auto loaded = co_await load_host_copy(*context.store, device_id);
    if (!loaded && is_read_timeout(loaded.error())) {
      trace::log(LogLevel::Warn, kKeymapTarget, "keymap: stored-document sync skipped",
                 {{"device_id", device_id}, {"error", loaded.error().display()}});
      co_return AttachSyncOutcome::unknown();
    }
    // Any other load error counts as no copy.
    if (loaded) copy = std::move(*loaded);
  }

  if (!copy) {
    if (state->kind == dd::DocumentHashState::Kind::Present) co_return AttachSyncOutcome::no_store();
    co_return co_await establish_factory_document(context, device_id);
  }

  // The keyboard may have gone since: then there is no compiled hash and no earlier-rule hash.
  auto again = co_await keyboard_of(manager, device_id);
  std::shared_ptr<dd::KeyboardClassSurface> surface = again && *again ? **again : nullptr;
  const auto compiled = surface ? surface->compiled_doc_hash(*copy) : std::nullopt;

  if (state->kind == dd::DocumentHashState::Kind::Absent) co_return AttachSyncOutcome::diverged(compiled.has_value());

  if (compiled && *compiled == state->hash) {
    trace::log(LogLevel::Debug, kKeymapTarget,
               "keymap: device hash matches stored doc \u2014 trusting host store (no entry reads)",
               {{"device_id", device_id}});
    std::function<bool(dd::RegisteredDevice&)> fill_cache = [&copy](dd::RegisteredDevice& device) {
      device.cached_keymap = *copy;
      return false;  // the snapshot did not change
    };
    co_await manager.modify_device(device_id, std::move(fill_cache));
    co_return AttachSyncOutcome::with_keymap(Kind::Trusted, std::move(*copy));
  }

  const auto earlier = surface ? surface->earlier_rule_doc_hashes(*copy) : std::vector<std::array<std::uint8_t, 32>>{};
  if (std::find(earlier.begin(), earlier.end(), state->hash) == earlier.end())
    co_return AttachSyncOutcome::diverged(true);

  auto written = co_await manager.write_keymap(device_id, std::move(*copy), std::nullopt);
  if (!written) {
    trace::log(LogLevel::Warn, kKeymapTarget, "keymap: re-applying the stored doc failed",
               {{"device_id", device_id}, {"error", written.error().text}});
    co_return AttachSyncOutcome::diverged(false);
  }
  if (written->kind != WriteKind::Written || !written->keymap) co_return AttachSyncOutcome::diverged(false);
  trace::log_stored_change(LogLevel::Info, kKeymapTarget,
                           "keymap: device held the stored doc under earlier compile rules; re-applied",
                           {{"device_id", device_id}});
  co_return AttachSyncOutcome::with_keymap(Kind::Reapplied, std::move(*written->keymap));
}

void reconcile_with_host_store(protocol::Keymap& live, const protocol::Keymap& stored) {
  for (auto& layer : live.layers) {
    const protocol::Layer* stored_layer =
        find_in(stored.layers, [&](const protocol::Layer& l) { return l.index == layer.index; });
    if (!stored_layer) continue;
    for (auto& binding : layer.bindings) {
      const protocol::KeyBinding* stored_binding = find_in(
          stored_layer->bindings, [&](const protocol::KeyBinding& b) { return b.position == binding.position; });
      if (!stored_binding) continue;
      if (is_plexo_chain(binding)) {
        binding = *stored_binding;
      } else if (binding.chain.pre.empty() && binding.chain.post.empty() &&
                 binding.chain.primary == stored_binding->chain.primary) {
        binding.chain.pre = stored_binding->chain.pre;
        binding.chain.post = stored_binding->chain.post;
      }
    }
  }
  if (live.macros.empty()) live.macros = stored.macros;
}

asio::awaitable<LiveKeymap> read_live_keymap(const KeymapContext& context, std::string device_id) {
  dd::DeviceManager& manager = *context.manager;
  bool write_back = false;
  std::optional<protocol::Keymap> cached;
  if (context.store) cached = co_await manager.peek_cached_keymap(device_id);
  if (context.store && !cached) {
    AttachSyncOutcome synced = co_await reconcile_keymap_document_at_attach(context, device_id);
    if (synced.keymap &&
        (synced.kind == Kind::Trusted || synced.kind == Kind::Reapplied || synced.kind == Kind::Established))
      co_return LiveKeymap(std::move(synced.keymap));
    write_back = synced.kind == Kind::Diverged && synced.loud;
  }

  auto read = co_await manager.keymap_cached(device_id);
  if (!read || !*read) co_return read;
  protocol::Keymap keymap = std::move(**read);

  if (!context.store) {
    keymap.restore_focus_toggle_placeholders();
    co_return LiveKeymap(std::move(keymap));
  }

  auto loaded = co_await load_host_copy(*context.store, device_id);
  if (!loaded) {
    if (is_read_timeout(loaded.error())) co_return std::unexpected(dd::message_error(loaded.error().display()));
    trace::log(LogLevel::Warn, kKeymapTarget,
               "keymap: the stored document couldn't be read; no host-only chains to overlay",
               {{"device_id", device_id}, {"error", loaded.error().display()}});
  } else if (*loaded) {
    reconcile_with_host_store(keymap, **loaded);
  }

  if (const std::uint32_t unresolved = keymap.restore_focus_toggle_placeholders(); unresolved > 0)
    trace::log(LogLevel::Warn, kKeymapTarget,
               "device reports plexo-chain bindings this computer's keymap store can't fill in (written by another "
               "Plexo, or the store was lost); they run nothing here until the keymap is saved from this computer",
               {{"device_id", device_id}, {"unresolved", unresolved}});

  if (!write_back) co_return LiveKeymap(std::move(keymap));

  auto written = co_await manager.write_keymap(device_id, keymap, std::nullopt);
  if (!written) {
    trace::log(LogLevel::Warn, kKeymapTarget,
               "keymap: writing the reconciled document failed; the next read reconciles again",
               {{"device_id", device_id}, {"error", written.error().text}});
  } else if (written->kind == WriteKind::Written && written->keymap) {
    keymap = std::move(*written->keymap);
  }
  std::string source = "keymap.get reconcile";
  auto saved = co_await save_host_copy(*context.store, device_id, keymap, std::move(source));
  if (saved.failed())
    trace::log(LogLevel::Warn, kKeymapTarget, "reconcile save failed",
               {{"device_id", device_id}, {"error", saved.error}});
  co_return LiveKeymap(std::move(keymap));
}

}  // namespace scrivanta::ipc_server::keymap
