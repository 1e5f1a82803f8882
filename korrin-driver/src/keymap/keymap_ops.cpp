// The keyboard-class keymap operations: reading the keymap (factory model, reshaped to the
// keyboard's layers, with the keyboard's overrides over it), writing one (only the overrides that
// differ, then the document hash), the active layer, the stored document hash and the limits.

#include <fmt/format.h>

#include <algorithm>

#include "scrivanta/korrin_driver/keymap_convert.hpp"
#include "scrivanta/korrin_driver/keymap_defaults.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_wire/debug_text.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;
namespace host = korrin::host;
namespace pr = scrivanta::protocol;

// Bindings go to the keyboard one command at a time and are not rolled back, so those accepted
// before the refused one stay in force.
const std::string_view kPartlySavedText =
    "the Korrin refused one of the key bindings, so the keymap was only partly saved";

namespace {

using Overrides = std::vector<std::pair<kw::KeyId, kw::Binding>>;

// Both helpers turn plain text into an exchange error. prefixed puts the name of the failed
// command in front of the host error, as in "keymap_set: ...", so the message tells which step of
// a long exchange broke.
ExchangeError own(std::string text) { return ExchangeError{dd::message_error(std::move(text))}; }
ExchangeError prefixed(std::string_view prefix, const host::HostError& error) {
  return own(fmt::format("{}: {}", prefix, error.full_display()));
}

// Hands out a clone, so the caller can change its copy without touching the shared one, and the
// mutex is held just while cloning. Empty until a read or a write has stored a keymap.
std::optional<pr::Keymap> cached_keymap(KorrinShared& shared) {
  std::lock_guard lock(shared.keymap.mutex);
  if (!shared.keymap.keymap) return std::nullopt;
  return shared.keymap.keymap->clone_for_driver();
}

// The keyboard's layer count, or the modeled four when it reports none or cannot be asked.
asio::awaitable<std::uint8_t> device_layer_count(const host::ActorHandle& h, std::uint64_t bits) {
  // A keyboard that does not advertise the limits command is not asked at all.
  if (!has_bit(bits, cap_bit::kGetLimits)) co_return kModeledLayerCount;
  auto limits = co_await host::get_limits(h);
  if (!limits) {
    dd::trace::log(platform::LogLevel::Warn, kUsbTarget, "get_limits failed; keeping modeled layer count",
                   {{"error", limits.error().full_display()}});
    // A failed query does not fail the read or write that needed the count; it goes on with the
    // modeled number of layers.
    co_return kModeledLayerCount;
  }
  co_return limits->layer_count;
}

// Makes the model exactly count layers long, working at its end so that the lower layers keep
// their bindings. With four modeled layers, a count of two drops the last two, and a count of six
// adds empty layers with the indices 4 and 5, named "App Layer 4" and "App Layer 5".
void reshape_layers(pr::Keymap& model, std::uint8_t count) {
  if (count == model.layers.size()) return;
  dd::trace::log(platform::LogLevel::Warn, kUsbTarget, "layer-count drift vs factory model; reshaping to device",
                 {{"modeled", static_cast<unsigned>(model.layers.size())}, {"device", static_cast<unsigned>(count)}});
  while (model.layers.size() > count) model.layers.pop_back();
  while (model.layers.size() < count) {
    const auto index = static_cast<std::uint8_t>(std::min<std::size_t>(model.layers.size(), 255));
    model.layers.push_back(pr::Layer::new_empty(index, fmt::format("App Layer {}", index)));
  }
}

// Replaces the whole chain at the position with the one action, so nothing of the factory chain is
// left beside the override. A position the layer has no binding for is passed over without an
// error.
void overlay(pr::Layer& layer, std::uint8_t position, pr::Action action) {
  for (pr::KeyBinding& binding : layer.bindings) {
    if (pr::position_number(binding.position) == position) {
      binding.chain = pr::ActionChain{{}, std::move(action), {}};
      return;
    }
  }
}

// A stored keymap is returned without any device traffic. Otherwise the factory model is the
// starting point and the bindings read from the keyboard are laid over it. The handle and the
// shared state are taken by value, so the coroutine keeps its own copies across its suspensions.
Exchange<pr::Keymap> read_exchange(host::ActorHandle h, std::shared_ptr<KorrinShared> shared, std::string device_id,
                                   std::uint64_t bits) {
  if (auto known = cached_keymap(*shared)) co_return std::move(*known);
  pr::Keymap model = default_layer_names(std::move(device_id));
  // The reshaping comes before the loop below, because the loop asks the keyboard once for each
  // layer of the model.
  if (has_bit(bits, cap_bit::kGetLimits)) reshape_layers(model, co_await device_layer_count(h, bits));

  for (pr::Layer& layer : model.layers) {
    if (has_bit(bits, cap_bit::kKeymapGetAll)) {
      auto pairs = co_await host::keymap_get_all(h, layer.index);
      // Leaving here skips the store at the end, so a model with just some of its layers overlaid
      // is neither cached nor returned.
      if (!pairs) co_return std::unexpected(prefixed("keymap_get_all", pairs.error()));
      for (const auto& [key, binding] : *pairs) {
        const auto position = position_of_key_id(key);
        if (!position) continue;  // a key this keyboard model does not have
        // A binding with no matching action leaves the factory binding of that key in place.
        if (auto action = binding_to_action(binding)) overlay(layer, *position, std::move(*action));
      }
    } else if (layer.index == 0) {
      // One key at a time, the base layer only.
      for (pr::KeyBinding& binding : layer.bindings) {
        const auto key = key_id_of_position(pr::position_number(binding.position));
        // A position without a key id cannot be asked about and keeps its factory binding.
        if (!key) continue;
        auto answer = co_await host::primary_command<kw::KeymapGetResponse>(h, kw::PrimaryEndpoint::KeymapGet,
                                                                            kw::KeymapGetRequest{0, *key});
        // One failed key fails the whole read, as one failed layer does in the branch above.
        if (!answer) co_return std::unexpected(prefixed("keymap_get", answer.error()));
        if (auto action = binding_to_action(answer->binding))
          binding.chain = pr::ActionChain{{}, std::move(*action), {}};
      }
    }
  }

  // The mutex is taken after the last co_await. A std::mutex has to be unlocked by the thread that
  // locked it, so it must not be held while the coroutine is suspended.
  std::lock_guard lock(shared->keymap.mutex);
  // The first keymap stored wins: a read or write that finished meanwhile knows better.
  if (shared->keymap.keymap) co_return shared->keymap.keymap->clone_for_driver();
  // The cache gets a clone and the caller gets the model itself, so later changes by the caller do
  // not reach the cached keymap.
  shared->keymap.keymap = model.clone_for_driver();
  co_return model;
}

bool same_key(const kw::KeyId& a, const kw::KeyId& b) { return a == b; }

// Compiles the keymap to device bindings, finds out what the keyboard holds, sends the
// differences, then stores the document hash and last the cached keymap. The steps are not one
// transaction: an error part way leaves the bindings sent so far on the keyboard.
Exchange<void> write_exchange(host::ActorHandle h, std::shared_ptr<KorrinShared> shared, pr::Keymap keymap,
                              std::uint64_t bits) {
  // The same treatment of Disabled is applied to the wanted bindings and, further down, to the
  // cached ones. Otherwise an unchanged disabled key could look different on the two sides and be
  // sent again.
  const DisabledBinding treatment = disabled_binding_for(bits);
  std::vector<UnboundKey> unbound;
  std::vector<DeviceBindingEntry> entries = compile_keymap(keymap, CompileRules::current(), &unbound);
  apply_disabled_binding(entries, treatment);
  // Keys the compiler could not map do not stop the write. They are logged by layer and position,
  // and the rest of the keymap is still saved.
  for (const UnboundKey& key : unbound) {
    dd::trace::log(platform::LogLevel::Warn, kUsbTarget, "key not in the HID table left unbound on the keyboard",
                   {{"layer", static_cast<unsigned>(key.layer)},
                    {"position", std::string(pr::key_name_text(*pr::key_name_from_position(key.position)))},
                    {"key", key.key}});
  }

  // What the keyboard holds: read back, or the last keymap known to be on it.
  const std::uint8_t layer_count = co_await device_layer_count(h, bits);
  // A key that is missing from this view counts as None, that is, as having no override.
  std::vector<DeviceBindingEntry> device_view;
  // Reading back compares against the keyboard itself rather than the cache, so overrides set by
  // some other means are seen as well.
  if (has_bit(bits, cap_bit::kKeymapGetAll)) {
    for (unsigned layer = 0; layer < layer_count; ++layer) {
      auto pairs = co_await host::keymap_get_all(h, static_cast<std::uint8_t>(layer));
      if (!pairs) co_return std::unexpected(prefixed("keymap_get_all", pairs.error()));
      for (auto& [key, binding] : *pairs)
        device_view.push_back(DeviceBindingEntry{static_cast<std::uint8_t>(layer), key, binding});
    }
    // Overrides on layers the keymap does not hold go back to the factory binding.
    for (const DeviceBindingEntry& held : device_view) {
      // For example, when the keymap holds layers 0 and 1 and the keyboard has an override on
      // layer 2, a None entry for that key is added, and the loop below sends it. Held bindings
      // that are already None need no entry.
      const bool covered = std::any_of(keymap.layers.begin(), keymap.layers.end(),
                                       [&](const pr::Layer& l) { return l.index == held.layer; });
      if (!covered && !std::holds_alternative<kw::Binding::None>(held.binding.v))
        entries.push_back(DeviceBindingEntry{held.layer, held.key, kw::Binding{kw::Binding::None{}}});
    }
  } else {
    // With no cached keymap the view stays empty, and each entry other than None on an existing
    // layer is sent. The lock ends with this block, before the next co_await.
    std::lock_guard lock(shared->keymap.mutex);
    if (shared->keymap.keymap) {
      auto known = compile_keymap(*shared->keymap.keymap, CompileRules::current());
      // The cached keymap is stored as a document, not as device bindings, so it has to go through
      // the same compile steps as the new one before the two can be compared.
      apply_disabled_binding(known, treatment);
      for (auto& entry : known)
        if (!std::holds_alternative<kw::Binding::None>(entry.binding.v)) device_view.push_back(std::move(entry));
    }
  }

  for (const DeviceBindingEntry& entry : entries) {
    // Layers the keyboard does not have cannot hold anything.
    if (entry.layer >= layer_count) continue;
    // None is the default for a key the view does not list, so an entry that is None as well
    // compares equal and costs no command.
    kw::Binding old{kw::Binding::None{}};
    for (const DeviceBindingEntry& held : device_view) {
      if (held.layer == entry.layer && same_key(held.key, entry.key)) {
        old = held.binding;
        break;
      }
    }
    // This comparison keeps the traffic small: if one key out of a whole keymap was changed, one
    // KeymapSet is sent.
    if (kw::binding_eq(entry.binding, old)) continue;
    auto answer = co_await host::primary_command<kw::KeymapSetResponse>(
        h, kw::PrimaryEndpoint::KeymapSet, kw::KeymapSetRequest{entry.layer, entry.key, entry.binding});
    // No usable answer came, so the cause is reported under the name of the command. A refusal by
    // the keyboard is handled separately below.
    if (!answer) co_return std::unexpected(prefixed("keymap_set", answer.error()));
    // The first refusal ends the write before the hash is stored, so the keyboard is not given the
    // digest of a keymap it holds in part.
    if (!answer->ok) {
      dd::trace::log(platform::LogLevel::Warn, kUsbTarget, "firmware rejected keymap_set",
                     {{"key", kw::debug_text(entry.key)}, {"layer", static_cast<unsigned>(entry.layer)}});
      co_return std::unexpected(own(std::string(kPartlySavedText)));
    }
  }

  // The hash goes last, once the needed bindings have all been accepted. The digest covers the
  // full entry list, not just the bindings that were sent, so it does not depend on how many of
  // them differed.
  if (has_bit(bits, cap_bit::kKeymapDocHash)) {
    auto stored = co_await host::keymap_doc_hash_set(h, keymap_digest(entries));
    // The bindings are already on the keyboard at this point, so a failed hash is logged and the
    // write still counts as done.
    if (!stored) {
      dd::trace::log(platform::LogLevel::Warn, kUsbTarget, "keymap doc hash set failed; next read reconciles",
                     {{"error", stored.error().full_display()}});
    }
  }

  std::lock_guard lock(shared->keymap.mutex);
  // A write replaces whatever is cached, unlike a read, which yields to a keymap stored meanwhile.
  // The next read is answered from this one.
  shared->keymap.keymap = std::move(keymap);
  co_return std::expected<void, ExchangeError>();
}

// The layer is not checked against the layer count here. The firmware decides, and its refusal
// becomes an error that names the layer.
Exchange<void> layer_set_exchange(host::ActorHandle h, std::uint8_t layer) {
  SCRIVANTA_CO_TRY(const auto answer, co_await primary<kw::KeymapLayerSetResponse>(
                                          h, kw::PrimaryEndpoint::KeymapLayerSet, kw::KeymapLayerSetRequest{layer}));
  if (!answer.ok)
    co_return std::unexpected(own(fmt::format("firmware rejected keymap_layer_set (layer {} out of range)", layer)));
  co_return std::expected<void, ExchangeError>();
}

// Keeps three cases apart: the capability is missing and nothing is sent, the keyboard answers
// without a hash, or it answers with one. An exchange that fails is an error, not one of these.
Exchange<StoredDocHash> doc_hash_get_exchange(host::ActorHandle h, std::uint64_t bits) {
  if (!has_bit(bits, cap_bit::kKeymapDocHash)) co_return StoredDocHash{};
  SCRIVANTA_CO_TRY(const auto answer,
                   co_await primary<kw::KeymapDocHashResponse>(
                       h, kw::PrimaryEndpoint::KeymapDocHash,
                       kw::KeymapDocHashRequest{kw::KeymapDocHashCommand{kw::KeymapDocHashCommand::Get{}}}));
  if (!answer.hash) co_return StoredDocHash{StoredDocHash::Kind::NoneStored, {}};
  co_return StoredDocHash{StoredDocHash::Kind::Stored, *answer.hash};
}

// Returns the hash from the keyboard's answer rather than echoing the argument. An empty result
// means that the capability is missing or that the answer carried no hash.
Exchange<std::optional<DocHash>> doc_hash_set_exchange(host::ActorHandle h, std::uint64_t bits, DocHash hash) {
  if (!has_bit(bits, cap_bit::kKeymapDocHash)) co_return std::optional<DocHash>();
  SCRIVANTA_CO_TRY(auto answer,
                   co_await primary<kw::KeymapDocHashResponse>(
                       h, kw::PrimaryEndpoint::KeymapDocHash,
                       kw::KeymapDocHashRequest{kw::KeymapDocHashCommand{kw::KeymapDocHashCommand::Set{hash}}}));
  co_return answer.hash;
}

// Unlike device_layer_count, this does not fall back to modeled numbers. A missing capability
// gives an empty result and a failed exchange gives an error.
Exchange<std::optional<DeviceLimits>> limits_exchange(host::ActorHandle h, std::uint64_t bits) {
  if (!has_bit(bits, cap_bit::kGetLimits)) co_return std::optional<DeviceLimits>();
  SCRIVANTA_CO_TRY(const auto answer,
                   co_await primary<kw::GetLimitsResponse>(h, kw::PrimaryEndpoint::GetLimits, kw::GetLimitsRequest{}));
  co_return DeviceLimits{answer.layer_count, answer.macro_max_steps, answer.keymap_overrides_per_layer,
                         answer.keymap_getall_page};
}

}  // namespace

// The capability bits are read once and passed by value, so the whole exchange works from one set
// of capabilities.
dd::AsyncOp<dd::Keymap> KorrinSession::read_keymap() {
  auto h = host_;
  co_return co_await run_op<pr::Keymap>("read_keymap", kKeymapOpLimit, h.clock(),
                                        read_exchange(h, shared_, device_id_, capability_bits()));
}

// The exchange gets a clone of its own, because on success it moves that keymap into the shared
// cache.
dd::AsyncOp<void> KorrinSession::write_keymap(dd::Keymap keymap) {
  auto h = host_;
  co_return co_await run_op<void>("write_keymap", kKeymapOpLimit, h.clock(),
                                  write_exchange(h, shared_, keymap.clone_for_driver(), capability_bits()));
}

dd::AsyncOp<void> KorrinSession::keymap_layer_set(std::uint8_t layer) {
  auto h = host_;
  co_return co_await run_op<void>("keymap_layer_set", kOpLimit, h.clock(), layer_set_exchange(h, layer));
}

dd::AsyncOp<std::uint8_t> KorrinSession::keymap_layer_get() {
  auto h = host_;
  SCRIVANTA_CO_TRY(const auto answer, co_await run_op<kw::KeymapLayerGetResponse>(
                                          "keymap_layer_get", kOpLimit, h.clock(),
                                          primary<kw::KeymapLayerGetResponse>(h, kw::PrimaryEndpoint::KeymapLayerGet,
                                                                              kw::KeymapLayerGetRequest{})));
  co_return answer.layer;
}

dd::AsyncOp<StoredDocHash> KorrinSession::keymap_doc_hash_read() {
  auto h = host_;
  co_return co_await run_op<StoredDocHash>("keymap_doc_hash_get", kOpLimit, h.clock(),
                                           doc_hash_get_exchange(h, capability_bits()));
}

dd::AsyncOp<std::optional<DocHash>> KorrinSession::keymap_doc_hash_store(DocHash hash) {
  auto h = host_;
  co_return co_await run_op<std::optional<DocHash>>("keymap_doc_hash_set", kOpLimit, h.clock(),
                                                    doc_hash_set_exchange(h, capability_bits(), hash));
}

// An empty result covers both a keyboard without the capability and one with no hash stored.
// keymap_doc_hash_state tells the two apart.
dd::AsyncOp<std::optional<std::string>> KorrinSession::keymap_doc_hash_get() {
  SCRIVANTA_CO_TRY(auto stored, co_await keymap_doc_hash_read());
  if (stored.kind != StoredDocHash::Kind::Stored) co_return std::optional<std::string>();
  co_return std::optional<std::string>(pr::hex_lower(stored.hash));
}

dd::AsyncOp<dd::DocumentHashState> KorrinSession::keymap_doc_hash_state() {
  SCRIVANTA_CO_TRY(auto stored, co_await keymap_doc_hash_read());
  switch (stored.kind) {
    case StoredDocHash::Kind::NotAdvertised: co_return dd::DocumentHashState::unsupported();
    case StoredDocHash::Kind::NoneStored: co_return dd::DocumentHashState::absent();
    // Leaves the switch for the return below, the one case that carries a hash.
    case StoredDocHash::Kind::Stored: break;
  }
  co_return dd::DocumentHashState::present(stored.hash);
}

dd::AsyncOp<void> KorrinSession::keymap_doc_hash_set(std::string hash) {
  auto bytes = pr::hex_decode(hash);
  // Bad digits and a wrong length give the same error. Two digits make one byte, so 64 digits
  // decode to 32 bytes, while 62 digits give 31 and are refused before anything is sent.
  if (!bytes || bytes->size() != DocHash{}.size())
    co_return std::unexpected(dd::message_error("keymap_doc_hash_set: the hash must be 64 hexadecimal digits"));
  DocHash value{};
  // The size check above guarantees that the decoded bytes fill the array exactly.
  std::copy(bytes->begin(), bytes->end(), value.begin());
  SCRIVANTA_CO_TRY_VOID(co_await keymap_doc_hash_store(value));
  co_return dd::OpResult<void>();
}

dd::AsyncOp<std::optional<DeviceLimits>> KorrinSession::keymap_limits() {
  auto h = host_;
  co_return co_await run_op<std::optional<DeviceLimits>>("device_limits", kOpLimit, h.clock(),
                                                         limits_exchange(h, capability_bits()), "get_limits");
}

dd::AsyncOp<pr::json::Value> KorrinSession::device_limits() {
  SCRIVANTA_CO_TRY(auto limits, co_await keymap_limits());
  // A keyboard without the limits command yields a default-constructed JSON value instead of an
  // object, so callers have to check before looking up a field.
  if (!limits) co_return pr::json::Value();
  // The braces allow widening but reject a narrowing conversion at compile time, so a limit that
  // no longer fits unsigned cannot be cut off silently.
  co_return pr::json::Value::object({{"layer_count", unsigned{limits->layer_count}},
                                     {"macro_max_steps", unsigned{limits->macro_max_steps}},
                                     {"keymap_overrides_per_layer", unsigned{limits->keymap_overrides_per_layer}},
                                     {"keymap_getall_page", unsigned{limits->keymap_getall_page}}});
}

}  // namespace scrivanta::korrin_driver
