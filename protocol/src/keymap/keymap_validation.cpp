#include "scrivanta/protocol/keymap/keymap_validation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::protocol {

std::string KeymapValidationError::message() const {
  switch (kind) {
    case Kind::DelayTooLong: return fmt::format("inter-step delay {}ms exceeds the {}ms maximum", value, max);
    case Kind::BadLaunchTarget: return fmt::format("launch-app target `{}` is empty or flag-shaped", text);
    case Kind::SchemeNeverLaunchable:
      return fmt::format("URL `{}` uses a scheme that is never launchable (even when confirmed)", text);
    case Kind::SchemeNeedsConfirmation:
      return fmt::format("URL `{}` uses a dangerous scheme that requires explicit per-binding confirmation", text);
    case Kind::TooMany: return fmt::format("too many {}: {} exceeds the maximum of {}", text, value, max);
    case Kind::TooLong: return fmt::format("{} length {} exceeds the maximum of {}", text, value, max);
    case Kind::UnknownLayer:
      return fmt::format("layer-mod targets layer {} but the keymap defines only {} layer(s)", value, max);
    case Kind::DuplicateLayerIndex: return fmt::format("two layers share index {}", value);
    case Kind::UnknownMacro: return fmt::format("binding references macro `{}` which is not defined", text);
    case Kind::BadLaunchUrl: return fmt::format("launch URL `{}` holds a control character or is flag-shaped", text);
  }
  return {};
}

namespace {

using Result = std::expected<void, KeymapValidationError>;

constexpr std::size_t kMaxLayers = 64;
constexpr std::size_t kMaxLayerName = 256;
constexpr std::size_t kMaxBindings = 512;
constexpr std::size_t kMaxMacros = 256;
constexpr std::size_t kMaxMacroId = 128;
constexpr std::size_t kMaxMacroSteps = 256;
constexpr std::size_t kMaxStepKeycode = 64;
constexpr std::size_t kMaxModifiers = 16;
constexpr std::size_t kMaxModifierText = 32;
constexpr std::size_t kMaxMacroChainSteps = 256;
constexpr std::size_t kMaxChainSteps = 64;
constexpr std::size_t kMaxKeycode = 64;
constexpr std::size_t kMaxWriterActionId = 64;
constexpr std::size_t kMaxLaunchTarget = 4096;
constexpr std::size_t kMaxLaunchUrl = 8192;

std::unexpected<KeymapValidationError> fail(KeymapValidationError e) { return std::unexpected(std::move(e)); }

Result at_most(std::string_view field, std::size_t count, std::size_t max) {
  if (count > max) return fail(KeymapValidationError::too_many(field, count, max));
  return {};
}

Result length_at_most(std::string_view field, std::string_view text, std::size_t max) {
  if (text.size() > max) return fail(KeymapValidationError::too_long(field, text.size(), max));
  return {};
}

Result delay_ok(std::uint32_t delay_ms) {
  if (delay_ms > kMaxStepDelayMs) {
    return fail({KeymapValidationError::Kind::DelayTooLong, {}, delay_ms, kMaxStepDelayMs});
  }
  return {};
}

Result modifiers_ok(const std::vector<std::string>& modifiers) {
  SCRIVANTA_TRY(at_most("modifiers", modifiers.size(), kMaxModifiers));
  for (const auto& m : modifiers) {
    SCRIVANTA_TRY(length_at_most("modifier", m, kMaxModifierText));
  }
  return {};
}

Result launch_url_ok(const Action::LauncherUrl& a) {
  SCRIVANTA_TRY(length_at_most("launch URL", a.url, kMaxLaunchUrl));
  if (is_unsafe_scheme(a.url)) return fail({KeymapValidationError::Kind::SchemeNeverLaunchable, a.url});
  // A control character can hide a scheme from url_scheme ("java\tscript:"), and a leading "-"
  // reads as an option to the program that opens the URL.
  if (!is_well_formed_launch_url(a.url)) return fail({KeymapValidationError::Kind::BadLaunchUrl, a.url});
  if (!url_scheme(a.url) || a.confirmed_unsafe_scheme) return {};
  if (scheme_needs_confirmation(a.url)) return fail({KeymapValidationError::Kind::SchemeNeedsConfirmation, a.url});
  return {};
}

Result steps_ok(const std::vector<ChainStep>& steps, std::span<const std::uint8_t> layers,
                std::span<const std::string> macro_ids) {
  for (const auto& step : steps) {
    SCRIVANTA_TRY(delay_ok(step.delay_ms));
    SCRIVANTA_TRY(validate_action(step.action, layers, macro_ids));
  }
  return {};
}

}  // namespace

Result validate_action(const Action& action, std::span<const std::uint8_t> layer_numbers,
                       std::span<const std::string> macro_ids) {
  return std::visit(
      [&](const auto& a) -> Result {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Action::Keycode>) {
          SCRIVANTA_TRY(length_at_most("keycode", a.key, kMaxKeycode));
          return modifiers_ok(a.modifiers);
        } else if constexpr (std::is_same_v<T, Action::Macro>) {
          SCRIVANTA_TRY(length_at_most("macro id", a.macro_id, kMaxMacroId));
          if (std::find(macro_ids.begin(), macro_ids.end(), a.macro_id) == macro_ids.end()) {
            return fail({KeymapValidationError::Kind::UnknownMacro, a.macro_id});
          }
          return {};
        } else if constexpr (std::is_same_v<T, Action::LayerMod>) {
          if (std::find(layer_numbers.begin(), layer_numbers.end(), a.layer) == layer_numbers.end()) {
            return fail({KeymapValidationError::Kind::UnknownLayer, {}, a.layer, layer_numbers.size()});
          }
          return {};
        } else if constexpr (std::is_same_v<T, Action::WriterAction>) {
          return length_at_most("writer-action id", a.id, kMaxWriterActionId);
        } else if constexpr (std::is_same_v<T, Action::LauncherApp>) {
          SCRIVANTA_TRY(length_at_most("launch target", a.target, kMaxLaunchTarget));
          if (!is_acceptable_launch_target(a.target))
            return fail({KeymapValidationError::Kind::BadLaunchTarget, a.target});
          return {};
        } else if constexpr (std::is_same_v<T, Action::LauncherUrl>) {
          return launch_url_ok(a);
        } else {
          return {};
        }
      },
      action.value);
}

Result Keymap::validate() const {
  SCRIVANTA_TRY(at_most("layers", layers.size(), kMaxLayers));
  std::vector<std::uint8_t> layer_numbers;
  layer_numbers.reserve(layers.size());
  for (const auto& layer : layers) {
    if (std::find(layer_numbers.begin(), layer_numbers.end(), layer.index) != layer_numbers.end()) {
      return fail({KeymapValidationError::Kind::DuplicateLayerIndex, {}, layer.index, 0});
    }
    layer_numbers.push_back(layer.index);
    SCRIVANTA_TRY(length_at_most("layer name", layer.name, kMaxLayerName));
    SCRIVANTA_TRY(at_most("bindings", layer.bindings.size(), kMaxBindings));
  }

  SCRIVANTA_TRY(at_most("macros", macros.size(), kMaxMacros));
  std::vector<std::string> macro_ids;
  macro_ids.reserve(macros.size());
  for (const auto& m : macros) macro_ids.push_back(m.id);

  for (const auto& m : macros) {
    SCRIVANTA_TRY(length_at_most("macro id", m.id, kMaxMacroId));
    SCRIVANTA_TRY(at_most("macro steps", m.steps.size(), kMaxMacroSteps));
    for (const auto& step : m.steps) {
      SCRIVANTA_TRY(delay_ok(step.delay_ms));
      SCRIVANTA_TRY(length_at_most("macro step keycode", step.keycode, kMaxStepKeycode));
      SCRIVANTA_TRY(modifiers_ok(step.modifiers));
    }
    if (m.chain) {
      SCRIVANTA_TRY(at_most("macro chain steps", m.chain->size(), kMaxMacroChainSteps));
      // No macro ids: macros cannot call macros.
      SCRIVANTA_TRY(steps_ok(*m.chain, layer_numbers, {}));
    }
  }

  for (const auto& layer : layers) {
    for (const auto& binding : layer.bindings) {
      const auto& chain = binding.chain;
      SCRIVANTA_TRY(at_most("chain", chain.step_count(), kMaxChainSteps));
      SCRIVANTA_TRY(steps_ok(chain.pre, layer_numbers, macro_ids));
      SCRIVANTA_TRY(steps_ok(chain.post, layer_numbers, macro_ids));
      if (chain.primary) {
        SCRIVANTA_TRY(validate_action(*chain.primary, layer_numbers, macro_ids));
      }
    }
  }
  return {};
}

}  // namespace scrivanta::protocol
