#pragma once

// The translation between a keymap document and the overrides a Korrin keyboard holds over its
// firmware's own keymap: one device binding per layer and key. Everything here is pure: what the
// keyboard cannot hold becomes no override (the firmware's binding applies), a host-chain binding
// (the keyboard signals the key and the service runs the chain) or no entry at all.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/korrin_driver/key_encoding.hpp"
#include "scrivanta/korrin_wire/shared_types.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::korrin_driver {

// The writer code of a binding the keyboard reports to the host instead of running it.
inline constexpr std::uint16_t kHostChainCode = 0xF000;
// The fallback key of the focus-toggle host chain: F13.
inline constexpr std::uint8_t kFocusToggleFallbackKey = 0x68;

// The first and last special key (joystick, timer and word-count keys); the function key has no
// device key at all.
inline constexpr std::uint8_t kFirstSpecialPosition = 88;
inline constexpr std::uint8_t kFunctionPosition = 76;

// The key-matrix cell of a position; none for the function key and the two joystick rotations.
std::optional<std::pair<std::uint8_t, std::uint8_t>> matrix_cell_of_position(std::uint8_t position);
// The device key of a position; none for the function key (it is never written).
std::optional<korrin::wire::KeyId> key_id_of_position(std::uint8_t position);
// The first position whose device key is `key`; none when no position has it.
std::optional<std::uint8_t> position_of_key_id(const korrin::wire::KeyId& key);

// The device code of a writer action id, compared byte for byte; none for ids without one (the
// host-chain placeholder included).
std::optional<std::uint16_t> writer_action_code(std::string_view id);
// The id a device writer code reads back as: the writer ids, and the host-chain placeholder for
// the host-chain code; none for unassigned codes.
std::optional<std::string_view> writer_action_id(std::uint16_t code);

// The HID consumer-page usage of a media key, and back.
std::uint16_t media_key_usage(protocol::MediaKey key);
std::optional<protocol::MediaKey> media_key_of_usage(std::uint16_t usage);

// The modifier bit set of a keycode action's modifier names: ctrl/control 1, shift 2,
// alt/option 4, meta/super/cmd/gui/win 8; exact lower-case names only, others ignored.
std::uint8_t modifier_bits(std::span<const std::string> names);
// The bit set of a keystroke's modifiers: cmd 8, ctrl 1, alt 4, shift 2, meta 8.
std::uint8_t keystroke_modifier_bits(std::span<const protocol::Modifier> modifiers);

// The device binding of one action, with the keymap's macros for macro references; none when the
// keyboard cannot hold the action by itself.
std::optional<korrin::wire::Binding> action_to_binding(const protocol::Action& action,
                                                       std::span<const protocol::MacroDefinition> macros);
// The keymap form of a device binding; none when it has none (no override, a device macro with
// steps, keys missing from the HID table, unassigned writer codes, unknown consumer usages).
std::optional<protocol::Action> binding_to_action(const korrin::wire::Binding& binding);

// The switches between the current way of compiling a keymap and the ways earlier releases did,
// whose document hashes a keyboard may still hold.
struct CompileRules {
  // A key left at a focus-toggle default becomes a host chain with fallback F13.
  bool focus_toggle_host_chain = true;
  // Special keys keep their chain steps and may become host chains where they have a matrix cell;
  // what they cannot express leaves no entry instead of no override.
  bool aux_key_chains = false;
  // A lone writer action with its default's id but another fallback is no longer the default.
  bool strict_writer_match = false;

  static constexpr CompileRules current() { return {}; }
  bool operator==(const CompileRules&) const = default;
};

// The earlier rule sets, in the order their hashes are tried: the current one (with the other
// handling of Disabled), then three of earlier releases.
std::span<const CompileRules> earlier_compile_rules();

// A key left unbound because its keycode names a key the HID table lacks.
struct UnboundKey {
  std::uint8_t layer = 0;
  std::uint8_t position = 0;
  std::string key;
  bool operator==(const UnboundKey&) const = default;
};

// The keymap's device bindings, in keymap order (layers, then bindings within each layer). A
// keycode whose key the HID table lacks is never pushed: the key keeps the firmware's binding, and
// when the keycode is not the position's own native key it is listed in `unbound` (when given).
std::vector<DeviceBindingEntry> compile_keymap(const protocol::Keymap& keymap, const CompileRules& rules,
                                               std::vector<UnboundKey>* unbound = nullptr);

// Keyboards without the Disabled binding get an empty macro (length 0, four zero steps) instead.
enum class DisabledBinding : std::uint8_t { Native, AsEmptyMacro };
DisabledBinding disabled_binding_for(std::uint64_t capability_bits);
korrin::wire::Binding empty_macro_binding();
void apply_disabled_binding(std::vector<DeviceBindingEntry>& entries, DisabledBinding treatment);

using DocHash = std::array<std::uint8_t, 32>;

// SHA-256 over the byte forms of the entries that are not None, sorted ascending and joined: the
// same for any order of layers, bindings or entries.
DocHash keymap_digest(std::span<const DeviceBindingEntry> entries);

// One hash `earlier_rule_doc_hashes` weighs: a rule set, a Disabled handling and the digest of
// the keymap compiled so.
struct RuleHashCandidate {
  CompileRules rules;
  DisabledBinding treatment = DisabledBinding::Native;
  DocHash hash{};
};
// For each earlier rule set in order, the keyboard's own Disabled handling, then the other one:
// eight compiles and digests.
std::vector<RuleHashCandidate> earlier_rule_hash_candidates(const protocol::Keymap& keymap, DisabledBinding treatment);

// The hash the keyboard stores after a write of `keymap` under today's rules.
DocHash compiled_doc_hash(const protocol::Keymap& keymap, DisabledBinding treatment);
// The hashes under the earlier rule sets and both Disabled handlings, first found first, without
// repeats and without the current hash: at most seven.
std::vector<DocHash> earlier_rule_doc_hashes(const protocol::Keymap& keymap, DisabledBinding treatment);

}  // namespace scrivanta::korrin_driver
