/*
 * Converts between keymap documents and the bindings a keyboard stores, and hashes the compiled
 * result. compile_keymap finds the device key for each binding's position and asks compile_binding
 * for the entry, which depends on the factory keymap and a set of CompileRules. Actions the device
 * cannot perform alone become host chain entries where the position allows it. The hash functions
 * compile under the current or earlier rules, replace Disabled where the treatment asks for it,
 * and digest the encoded entries. binding_to_action and position_of_key_id go the other way, from
 * device to keymap.
 */
#include "scrivanta/korrin_driver/keymap_convert.hpp"

#include <algorithm>

#include "scrivanta/korrin_driver/keymap_defaults.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/keymap/factory_keymap.hpp"
#include "scrivanta/protocol/keymap/key_table.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;
namespace pr = scrivanta::protocol;

namespace {

using Cell = std::pair<std::uint8_t, std::uint8_t>;

// Row 5 and the navigation block, positions 70 to 87 (76, the function key, has no cell).
constexpr std::array<std::optional<Cell>, 18> kLowerCells = {{
    Cell{5, 0},
    Cell{5, 2},
    Cell{5, 1},
    Cell{5, 3},
    Cell{5, 7},
    Cell{5, 4},
    std::nullopt,
    Cell{5, 6},
    Cell{1, 14},
    Cell{2, 14},
    Cell{1, 15},
    Cell{2, 15},
    Cell{1, 16},
    Cell{2, 16},
    Cell{4, 12},
    Cell{5, 9},
    Cell{5, 8},
    Cell{5, 10},
}};

// The special keys, positions 88 to 97: their device key and matrix cell.
struct SpecialKey {
  kw::KeyId key;
  std::optional<Cell> cell;
};
// The index is the position minus kFirstSpecialPosition, so the order of the rows is part of the
// mapping. The two rotations have no matrix cell, and under aux_key_chains that leaves them unable
// to hold a chain.
const std::array<SpecialKey, 10>& special_keys() {
  static const std::array<SpecialKey, 10> table = {{
      {kw::KeyId{kw::KeyId::JoystickClick{}}, Cell{5, 16}},
      {kw::KeyId{kw::KeyId::JoystickRotateCw{}}, std::nullopt},
      {kw::KeyId{kw::KeyId::JoystickRotateCcw{}}, std::nullopt},
      {kw::KeyId{kw::KeyId::JoystickDirection{kw::JoystickDirection::Up}}, Cell{5, 14}},
      {kw::KeyId{kw::KeyId::JoystickDirection{kw::JoystickDirection::Down}}, Cell{5, 12}},
      {kw::KeyId{kw::KeyId::JoystickDirection{kw::JoystickDirection::Left}}, Cell{5, 15}},
      {kw::KeyId{kw::KeyId::JoystickDirection{kw::JoystickDirection::Right}}, Cell{5, 13}},
      {kw::KeyId{kw::KeyId::TimerToggle{}}, Cell{3, 14}},
      {kw::KeyId{kw::KeyId::TimerReset{}}, Cell{3, 15}},
      {kw::KeyId{kw::KeyId::TallyglassToggle{}}, Cell{3, 13}},
  }};
  return table;
}

// The matrix rows of positions 0 to 69: first position of each row.
std::optional<Cell> upper_cell(std::uint8_t position) {
  // Each row subtracts its first position: 17 gives {1, 0}, 44 gives {2, 13} and 69 gives {4, 11}.
  // The last return has no upper test, so the caller must pass a position below 70, as
  // matrix_cell_of_position does.
  if (position <= 16) return Cell{0, position};
  if (position <= 30) return Cell{1, static_cast<std::uint8_t>(position - 17)};
  if (position <= 44) return Cell{2, static_cast<std::uint8_t>(position - 31)};
  if (position <= 57) return Cell{3, static_cast<std::uint8_t>(position - 45)};
  return Cell{4, static_cast<std::uint8_t>(position - 58)};
}

struct WriterCode {
  std::string_view id;
  std::uint16_t code;
};
// Searched in both directions, with the first match winning, so ids and codes must each stay
// unique. The codes go into device bindings, so changing one changes what a stored binding means
// when it is read back.
constexpr std::array<WriterCode, 22> kWriterCodes = {{
    {"writer.escape", 1},         {"writer.navigateBack", 2},   {"writer.navigateForward", 3},
    {"writer.find", 4},           {"writer.replace", 5},        {"writer.reload", 6},
    {"writer.documentTop", 7},    {"writer.documentBottom", 8}, {"writer.paragraphUp", 9},
    {"writer.paragraphDown", 10}, {"writer.print", 11},         {"writer.undo", 12},
    {"writer.redo", 13},          {"writer.focus.toggle", 14},  {"writer.bold", 20},
    {"writer.italic", 21},        {"writer.underline", 22},     {"writer.cut", 23},
    {"writer.copy", 24},          {"writer.paste", 25},         {"writer.save", 26},
    {"writer.open", 27},
}};

struct MediaUsage {
  pr::MediaKey key;
  std::uint16_t usage;
};
constexpr std::array<MediaUsage, 12> kMediaUsages = {{
    {pr::MediaKey::play_pause, 0xCD},
    {pr::MediaKey::stop, 0xB7},
    {pr::MediaKey::next_track, 0xB5},
    {pr::MediaKey::prev_track, 0xB6},
    {pr::MediaKey::fast_forward, 0xB3},
    {pr::MediaKey::rewind, 0xB4},
    {pr::MediaKey::eject, 0xB8},
    {pr::MediaKey::mute, 0xE2},
    {pr::MediaKey::volume_up, 0xE9},
    {pr::MediaKey::volume_down, 0xEA},
    {pr::MediaKey::brightness_up, 0x6F},
    {pr::MediaKey::brightness_down, 0x70},
}};

// Longer delays are cut to this value, not refused: a step of 5000 ms is sent with 2000.
constexpr std::uint16_t kMaxMacroDelay = 2000;
// A macro with more steps is refused whole instead of being shortened.
constexpr std::size_t kMaxMacroSteps = 4;

// The name of the first HID table entry with that usage.
std::optional<std::string_view> key_name_of_usage(std::uint8_t usage) {
  // If several names share a usage, the earlier table entry decides, so a key converted to a
  // device binding and back can return under another name.
  for (const pr::KeyDef& def : pr::hid_key_table()) {
    if (def.usage == usage) return def.name;
  }
  return std::nullopt;
}

// A missing macro, one without legacy steps, one that is too long or one with an unknown key gives
// no binding; compile_binding then uses a host chain where the position can hold one. Step slots
// past len keep their initial values.
std::optional<kw::Binding> macro_binding(const pr::Action::Macro& macro, std::span<const pr::MacroDefinition> macros) {
  const auto found =
      std::find_if(macros.begin(), macros.end(), [&](const pr::MacroDefinition& m) { return m.id == macro.macro_id; });
  if (found == macros.end()) return std::nullopt;
  const auto steps = found->to_legacy_steps();
  if (!steps || steps->size() > kMaxMacroSteps) return std::nullopt;
  kw::Binding::Macro out{};
  out.len = static_cast<std::uint8_t>(steps->size());
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const pr::MacroStep& step = (*steps)[i];
    const pr::KeyDef* def = pr::lookup_key(step.keycode);
    if (!def) return std::nullopt;
    // The minimum is taken on 32 bits before narrowing to 16: 70000 becomes 2000, where narrowing
    // first would leave 4464.
    out.steps[i] = kw::MacroStep{modifier_bits(step.modifiers), def->usage,
                                 static_cast<std::uint16_t>(std::min<std::uint32_t>(step.delay_ms, kMaxMacroDelay))};
  }
  return kw::Binding{out};
}

// tap_hold would land in the default and become Momentary, so action_to_binding turns it away
// before calling this.
kw::LayerMode device_layer_mode(pr::LayerMode mode) {
  switch (mode) {
    case pr::LayerMode::toggle: return kw::LayerMode::Toggle;
    case pr::LayerMode::one_shot: return kw::LayerMode::OneShot;
    default: return kw::LayerMode::Momentary;
  }
}

pr::LayerMode keymap_layer_mode(kw::LayerMode mode) {
  switch (mode) {
    case kw::LayerMode::Toggle: return pr::LayerMode::toggle;
    case kw::LayerMode::OneShot: return pr::LayerMode::one_shot;
    case kw::LayerMode::Momentary: break;
  }
  return pr::LayerMode::momentary;
}

// Bits 0 to 3 as names or modifiers, in that order.
std::vector<std::string> modifier_names_of(std::uint8_t bits) {
  // Reverses modifier_bits for these four bits: 10 gives shift and cmd. Higher bits are ignored,
  // and aliases that modifier_bits accepts, such as control or win, come back as the one name
  // listed here.
  static constexpr std::array<std::string_view, 4> kNames = {"ctrl", "shift", "alt", "cmd"};
  std::vector<std::string> out;
  for (unsigned i = 0; i < kNames.size(); ++i)
    if (bits & (1u << i)) out.emplace_back(kNames[i]);
  return out;
}
std::vector<pr::Modifier> modifiers_of(std::uint8_t bits) {
  static constexpr std::array<pr::Modifier, 4> kModifiers = {pr::Modifier::Ctrl, pr::Modifier::Shift, pr::Modifier::Alt,
                                                             pr::Modifier::Cmd};
  std::vector<pr::Modifier> out;
  for (unsigned i = 0; i < kModifiers.size(); ++i)
    if (bits & (1u << i)) out.push_back(kModifiers[i]);
  return out;
}

bool steps_equal(const std::vector<pr::ChainStep>& a, const std::vector<pr::ChainStep>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].delay_ms != b[i].delay_ms || !pr::action_eq(a[i].action, b[i].action)) return false;
  }
  return true;
}

bool chains_equal(const pr::ActionChain& a, const pr::ActionChain& b) {
  if (!steps_equal(a.pre, b.pre) || !steps_equal(a.post, b.post)) return false;
  if (a.primary.has_value() != b.primary.has_value()) return false;
  return !a.primary || pr::action_eq(*a.primary, *b.primary);
}

// Returns a pointer into the chain, so it is valid only while that chain lives unchanged. A pre or
// post step rules the chain out, which limits the looser comparison by id to bare writer actions.
const pr::Action::WriterAction* lone_writer(const pr::ActionChain& chain) {
  if (!chain.pre.empty() || !chain.post.empty() || !chain.primary) return nullptr;
  return chain.primary->get_if<pr::Action::WriterAction>();
}

// What positions 14, 15, 16 and 74 of the Base layer held before the current factory defaults.
std::optional<pr::Action> earlier_default(std::uint8_t position) {
  switch (position) {
    case 14: return pr::Action::WriterAction{"scrivanta.zap", std::nullopt};
    case 15: return pr::Action::WriterAction{"scrivanta.pow", std::nullopt};
    case 16: return pr::Action::WriterAction{"scrivanta.bam", std::nullopt};
    case 74: return pr::Action::Keycode{"right-meta", {}};
    default: return std::nullopt;
  }
}

// A None binding still becomes an entry, unlike an empty optional from compile_binding, for which
// compile_keymap writes nothing.
kw::Binding none_binding() { return kw::Binding{kw::Binding::None{}}; }
// Uses the writer action form with the reserved code kHostChainCode, which writer_action_id reads
// back as the chain placeholder. Modifiers and key are the fallback, and key 0 reads back as no
// fallback.
kw::Binding host_chain(std::uint8_t modifiers, std::uint8_t key) {
  return kw::Binding{kw::Binding::WriterAction{kHostChainCode, modifiers, key}};
}

const pr::Layer* layer_with_index(const pr::Keymap& keymap, std::uint8_t index) {
  for (const pr::Layer& layer : keymap.layers)
    if (layer.index == index) return &layer;
  return nullptr;
}
const pr::KeyBinding* binding_at(const pr::Layer& layer, pr::KeyName position) {
  for (const pr::KeyBinding& binding : layer.bindings)
    if (binding.position == position) return &binding;
  return nullptr;
}

// The device binding of one keymap binding; none when it leaves no entry.
std::optional<kw::Binding> compile_binding(const pr::Keymap& keymap, const pr::Layer& layer,
                                           const pr::KeyBinding& binding, const pr::Layer* factory_layer,
                                           const CompileRules& rules, std::vector<UnboundKey>* unbound) {
  const std::uint8_t position = pr::position_number(binding.position);
  const bool special = position >= kFirstSpecialPosition;
  bool chain_capable = !special;
  pr::ActionChain working = binding.chain;
  // Under aux_key_chains the matrix cell decides whether a key can hold a chain, so special keys
  // with a cell, such as position 88, can. Without that rule special keys cannot, and their pre
  // and post steps are removed from the working copy, so only the primary action is compared and
  // converted.
  if (rules.aux_key_chains) {
    chain_capable = matrix_cell_of_position(position).has_value();
  } else if (special) {
    working.pre.clear();
    working.post.clear();
  }

  // Applies only to layer 0 of keymaps with factory revision 0: a key that still holds its old
  // default counts as unchanged and gets None instead of the old action. With a pre or post step
  // it is converted like any other binding.
  bool holds_earlier_default = false;
  if (keymap.factory_revision == 0 && layer.index == 0) {
    if (auto earlier = earlier_default(position)) {
      holds_earlier_default =
          working.pre.empty() && working.post.empty() && working.primary && pr::action_eq(*working.primary, *earlier);
    }
  }

  const pr::KeyBinding* factory = factory_layer ? binding_at(*factory_layer, binding.position) : nullptr;
  if (factory) {
    bool equal = chains_equal(working, factory->chain);
    // Without strict_writer_match, two bare writer actions with the same id count as equal even
    // when their fallbacks differ.
    if (!equal && !rules.strict_writer_match) {
      const auto* mine = lone_writer(working);
      const auto* theirs = lone_writer(factory->chain);
      equal = mine && theirs && mine->id == theirs->id;
    }
    if (equal) {
      // A key equal to its factory binding gets None, with one exception: the focus toggle becomes
      // a host chain with a fallback key when the rules ask for it.
      const auto* writer = working.primary ? working.primary->get_if<pr::Action::WriterAction>() : nullptr;
      if (rules.focus_toggle_host_chain && writer && writer->id == pr::kFocusToggleWriterAction) {
        return host_chain(0, kFocusToggleFallbackKey);
      }
      return none_binding();
    }
  }
  if (holds_earlier_default) return none_binding();

  // General conversion.
  const bool complex = !working.pre.empty() || !working.post.empty();
  if (!working.primary && !complex) return none_binding();
  const auto leave_unexpressed = [&]() -> std::optional<kw::Binding> {
    if (rules.aux_key_chains && !chain_capable) return std::nullopt;
    return none_binding();
  };
  // A key the HID table lacks cannot be sent, nor typed by the host for it: the key keeps the
  // firmware's binding, which on its own position is the key's native function.
  if (const auto* keycode = working.primary ? working.primary->get_if<pr::Action::Keycode>() : nullptr;
      keycode && !pr::lookup_key(keycode->key)) {
    // A key assigned to the position that already bears its name is not reported, even if the
    // assignment uses capitals. unbound may be null when the caller wants no report; the returned
    // binding is the same either way.
    if (unbound && pr::ascii_lower(keycode->key) != pr::key_name_text(binding.position)) {
      unbound->push_back(UnboundKey{layer.index, position, keycode->key});
    }
    return leave_unexpressed();
  }
  std::optional<kw::Binding> converted;
  // An empty result is not final: a launcher, for example, runs on the computer and still becomes
  // a host chain below if the position can hold one.
  if (working.primary) converted = action_to_binding(*working.primary, keymap.macros);
  if (!complex && converted) return converted;
  if (!chain_capable) return leave_unexpressed();
  if (converted) {
    // A LayerMod is returned unchanged even when steps surround it. A keycode passes on its own
    // key, so ctrl+c with a pre step gives host_chain(1, usage of c), and a writer action passes
    // on its fallback. Macros, media keys and Disabled have no such key and end in host_chain(0,
    // 0).
    if (std::holds_alternative<kw::Binding::LayerMod>(converted->v)) return converted;
    if (const auto* keycode = std::get_if<kw::Binding::Keycode>(&converted->v))
      return host_chain(keycode->modifiers, keycode->key);
    if (const auto* writer = std::get_if<kw::Binding::WriterAction>(&converted->v))
      return host_chain(writer->fallback_modifiers, writer->fallback_key);
  }
  return host_chain(0, 0);
}

constexpr std::array<CompileRules, 4> kEarlierRules = {{
    {true, false, false},
    {true, false, true},
    {true, true, true},
    {false, true, true},
}};

DisabledBinding opposite(DisabledBinding treatment) {
  return treatment == DisabledBinding::Native ? DisabledBinding::AsEmptyMacro : DisabledBinding::Native;
}

// Takes the entries by value because the replacement edits them. It must run before the hash, or
// the treatment would have no effect on the digest.
DocHash digest_of(std::vector<DeviceBindingEntry> entries, DisabledBinding treatment) {
  apply_disabled_binding(entries, treatment);
  return keymap_digest(entries);
}

}  // namespace

std::optional<Cell> matrix_cell_of_position(std::uint8_t position) {
  // Position 80 reads kLowerCells[10], which is {1, 15}, and position 91 reads special_keys()[3],
  // the joystick's up direction at {5, 14}. Positions past 97 have no cell.
  if (position < 70) return upper_cell(position);
  if (position < kFirstSpecialPosition) return kLowerCells[position - 70];
  if (position < kFirstSpecialPosition + special_keys().size())
    return special_keys()[position - kFirstSpecialPosition].cell;
  return std::nullopt;
}

std::optional<kw::KeyId> key_id_of_position(std::uint8_t position) {
  // Special keys are identified by function even when they have a cell: position 88 gives
  // JoystickClick, not Matrix{5, 16}. This test must come before the matrix lookup, which would
  // also succeed for that position.
  if (position >= kFirstSpecialPosition) {
    const std::size_t index = position - kFirstSpecialPosition;
    if (index < special_keys().size()) return special_keys()[index].key;
    return std::nullopt;
  }
  const auto cell = matrix_cell_of_position(position);
  if (!cell) return std::nullopt;
  return kw::KeyId{kw::KeyId::Matrix{cell->first, cell->second}};
}

std::optional<std::uint8_t> position_of_key_id(const kw::KeyId& key) {
  // Scans the forward mapping instead of a second table, so the two directions cannot disagree. A
  // position without a key id, such as 76, compares unequal to every key and is passed over.
  for (std::uint8_t position = 0; position < pr::kKeyNameCount; ++position) {
    if (key_id_of_position(position) == key) return position;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> writer_action_code(std::string_view id) {
  for (const WriterCode& row : kWriterCodes)
    if (row.id == id) return row.code;
  return std::nullopt;
}

std::optional<std::string_view> writer_action_id(std::uint16_t code) {
  if (code == kHostChainCode) return pr::kChainPlaceholderWriterAction;
  for (const WriterCode& row : kWriterCodes)
    if (row.code == code) return row.id;
  return std::nullopt;
}

std::uint16_t media_key_usage(pr::MediaKey key) {
  for (const MediaUsage& row : kMediaUsages)
    if (row.key == key) return row.usage;
  return 0;
}

std::optional<pr::MediaKey> media_key_of_usage(std::uint16_t usage) {
  for (const MediaUsage& row : kMediaUsages)
    if (row.usage == usage) return row.key;
  return std::nullopt;
}

std::uint8_t modifier_bits(std::span<const std::string> names) {
  // Aliases share one bit, so a repeated name changes nothing: ctrl, shift and option give 1 + 2 +
  // 4 = 7. Unknown names are skipped without an error.
  std::uint8_t bits = 0;
  for (const std::string& name : names) {
    if (name == "ctrl" || name == "control")
      bits |= 1;
    else if (name == "shift")
      bits |= 2;
    else if (name == "alt" || name == "option")
      bits |= 4;
    else if (name == "meta" || name == "super" || name == "cmd" || name == "gui" || name == "win")
      bits |= 8;
  }
  return bits;
}

std::uint8_t keystroke_modifier_bits(std::span<const pr::Modifier> modifiers) {
  std::uint8_t bits = 0;
  for (pr::Modifier m : modifiers) {
    switch (m) {
      // Cmd and Meta share one bit, so a keystroke with Meta comes back from modifiers_of as Cmd.
      case pr::Modifier::Cmd:
      case pr::Modifier::Meta: bits |= 8; break;
      case pr::Modifier::Ctrl: bits |= 1; break;
      case pr::Modifier::Alt: bits |= 4; break;
      case pr::Modifier::Shift: bits |= 2; break;
    }
  }
  return bits;
}

std::optional<kw::Binding> action_to_binding(const pr::Action& action, std::span<const pr::MacroDefinition> macros) {
  if (const auto* keycode = action.get_if<pr::Action::Keycode>()) {
    const pr::KeyDef* def = pr::lookup_key(keycode->key);
    if (!def) return std::nullopt;
    return kw::Binding{kw::Binding::Keycode{modifier_bits(keycode->modifiers), def->usage}};
  }
  if (const auto* macro = action.get_if<pr::Action::Macro>()) return macro_binding(*macro, macros);
  if (const auto* layer = action.get_if<pr::Action::LayerMod>()) {
    if (layer->mode == pr::LayerMode::tap_hold) return std::nullopt;
    return kw::Binding{kw::Binding::LayerMod{layer->layer, device_layer_mode(layer->mode)}};
  }
  if (const auto* writer = action.get_if<pr::Action::WriterAction>()) {
    const auto code = writer_action_code(writer->id);
    if (!code) return std::nullopt;
    if (!writer->fallback) return kw::Binding{kw::Binding::WriterAction{*code, 0, 0}};
    // An unknown fallback key does not reject the action: the writer code is kept and the key is
    // stored as 0.
    const pr::KeyDef* def = pr::lookup_key(writer->fallback->key);
    return kw::Binding{kw::Binding::WriterAction{*code, keystroke_modifier_bits(writer->fallback->modifiers),
                                                 static_cast<std::uint8_t>(def ? def->usage : 0)}};
  }
  if (const auto* media = action.get_if<pr::Action::MediaKey>()) {
    return kw::Binding{kw::Binding::Consumer{media_key_usage(media->usage)}};
  }
  if (action.get_if<pr::Action::Disabled>()) return kw::Binding{kw::Binding::Disabled{}};
  return std::nullopt;  // launchers, timer and word-count actions run on the computer only
}

// Only partly reverses action_to_binding. A macro with steps gives nothing, as the binding holds
// no macro id to refer to, and a None binding gives nothing because it names no action.
std::optional<pr::Action> binding_to_action(const kw::Binding& binding) {
  if (const auto* keycode = std::get_if<kw::Binding::Keycode>(&binding.v)) {
    const auto name = key_name_of_usage(keycode->key);
    if (!name) return std::nullopt;
    return pr::Action::Keycode{std::string(*name), modifier_names_of(keycode->modifiers)};
  }
  if (const auto* writer = std::get_if<kw::Binding::WriterAction>(&binding.v)) {
    std::optional<pr::Keystroke> fallback;
    // Key 0 means no fallback, and the modifiers are then ignored. A fallback key with an unknown
    // usage rejects the whole binding instead of being dropped silently.
    if (writer->fallback_key != 0) {
      const auto name = key_name_of_usage(writer->fallback_key);
      if (!name) return std::nullopt;
      fallback = pr::Keystroke{modifiers_of(writer->fallback_modifiers), std::string(*name)};
    }
    const auto id = writer_action_id(writer->id);
    if (!id) return std::nullopt;
    return pr::Action::WriterAction{std::string(*id), std::move(fallback)};
  }
  if (const auto* macro = std::get_if<kw::Binding::Macro>(&binding.v)) {
    // An empty macro is how keyboards without the Disabled binding hold one.
    if (macro->len == 0) return pr::Action::Disabled{};
    return std::nullopt;
  }
  if (const auto* layer = std::get_if<kw::Binding::LayerMod>(&binding.v)) {
    return pr::Action::LayerMod{layer->layer, keymap_layer_mode(layer->mode)};
  }
  if (const auto* consumer = std::get_if<kw::Binding::Consumer>(&binding.v)) {
    const auto key = media_key_of_usage(consumer->usage_id);
    if (!key) return std::nullopt;
    return pr::Action::MediaKey{*key};
  }
  if (std::holds_alternative<kw::Binding::Disabled>(binding.v)) return pr::Action::Disabled{};
  return std::nullopt;
}

std::span<const CompileRules> earlier_compile_rules() { return kEarlierRules; }

std::vector<DeviceBindingEntry> compile_keymap(const pr::Keymap& keymap, const CompileRules& rules,
                                               std::vector<UnboundKey>* unbound) {
  // The defaults do not depend on the device id; the model is built once.
  static const pr::Keymap factory = default_layer_names({});
  std::vector<DeviceBindingEntry> entries;
  for (const pr::Layer& layer : keymap.layers) {
    // Null for a layer the factory keymap lacks; its bindings are then converted without a factory
    // default to compare with.
    const pr::Layer* factory_layer = layer_with_index(factory, layer.index);
    for (const pr::KeyBinding& binding : layer.bindings) {
      const auto key = key_id_of_position(pr::position_number(binding.position));
      if (!key) continue;  // the function key is never written
      auto compiled = compile_binding(keymap, layer, binding, factory_layer, rules, unbound);
      if (compiled) entries.push_back(DeviceBindingEntry{layer.index, *key, std::move(*compiled)});
    }
  }
  return entries;
}

DisabledBinding disabled_binding_for(std::uint64_t capability_bits) {
  return has_bit(capability_bits, cap_bit::kKeymapDisabled) ? DisabledBinding::Native : DisabledBinding::AsEmptyMacro;
}

kw::Binding empty_macro_binding() { return kw::Binding{kw::Binding::Macro{0, {}}}; }

void apply_disabled_binding(std::vector<DeviceBindingEntry>& entries, DisabledBinding treatment) {
  // The Native treatment keeps Disabled as it is. The empty macro used otherwise still reads back
  // as Disabled through binding_to_action.
  if (treatment == DisabledBinding::Native) return;
  const kw::Binding disabled{kw::Binding::Disabled{}};
  for (DeviceBindingEntry& entry : entries) {
    if (kw::binding_eq(entry.binding, disabled)) entry.binding = empty_macro_binding();
  }
}

DocHash keymap_digest(std::span<const DeviceBindingEntry> entries) {
  auto forms = encode_binding_entries(entries);
  // GCC 12 bounds the memcmp of two byte vectors' comparison by a length it cannot prove below
  // the largest object (-Wstringop-overread); the length is the shorter vector's size, so the
  // report is false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  // Sorting the encoded forms makes the hash independent of entry order: the same bindings listed
  // in reverse give the same digest.
  std::sort(forms.begin(), forms.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  std::vector<std::uint8_t> joined;
  for (const auto& form : forms) joined.insert(joined.end(), form.begin(), form.end());
  DocHash out{};
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, joined);
  // SHA-256 over memory cannot fail short of a broken crypto library, which the service's start
  // already checks; an all-zero hash would then match no stored document.
  if (sum && sum->size() == out.size()) std::copy(sum->begin(), sum->end(), out.begin());
  return out;
}

std::vector<RuleHashCandidate> earlier_rule_hash_candidates(const pr::Keymap& keymap, DisabledBinding treatment) {
  std::vector<RuleHashCandidate> out;
  for (const CompileRules& rules : kEarlierRules) {
    // Four rule sets in two ways give eight candidates, the given treatment first for each set.
    // Hashes may repeat: if the compiled entries hold no Disabled binding, both ways of one rule
    // set give the same hash.
    for (DisabledBinding way : {treatment, opposite(treatment)}) {
      out.push_back(RuleHashCandidate{rules, way, digest_of(compile_keymap(keymap, rules), way)});
    }
  }
  return out;
}

DocHash compiled_doc_hash(const pr::Keymap& keymap, DisabledBinding treatment) {
  return digest_of(compile_keymap(keymap, CompileRules::current()), treatment);
}

std::vector<DocHash> earlier_rule_doc_hashes(const pr::Keymap& keymap, DisabledBinding treatment) {
  const DocHash current = compiled_doc_hash(keymap, treatment);
  std::vector<DocHash> out;
  for (const RuleHashCandidate& candidate : earlier_rule_hash_candidates(keymap, treatment)) {
    // Leaving out the current hash means that a match in this list points to earlier rules or the
    // other Disabled treatment. The first occurrence of each hash is kept, in candidate order.
    if (candidate.hash != current && std::find(out.begin(), out.end(), candidate.hash) == out.end())
      out.push_back(candidate.hash);
  }
  return out;
}

}  // namespace scrivanta::korrin_driver
