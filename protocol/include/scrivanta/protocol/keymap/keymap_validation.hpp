#pragma once

// The limits a keymap must respect before the service accepts it, and the check of its internal
// references (layer numbers, macro ids, launch targets, URL schemes).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace scrivanta::protocol {

struct Action;

inline constexpr std::uint32_t kMaxStepDelayMs = 300000;

struct KeymapValidationError {
  enum class Kind {
    DelayTooLong,             // value: the delay; max: 300000
    BadLaunchTarget,          // text: the target
    SchemeNeverLaunchable,    // text: the URL
    SchemeNeedsConfirmation,  // text: the URL
    TooMany,                  // text: the field; value: the count; max: the maximum
    TooLong,                  // text: the field; value: the length; max: the maximum
    UnknownLayer,             // value: the target layer; max: the number of layers
    DuplicateLayerIndex,      // value: the index
    UnknownMacro,             // text: the macro id
    BadLaunchUrl,             // text: the URL (control characters, or a leading "-")
  };

  Kind kind = Kind::TooMany;
  std::string text;
  std::uint64_t value = 0;
  std::uint64_t max = 0;

  static KeymapValidationError too_many(std::string_view field, std::uint64_t count, std::uint64_t max) {
    return {Kind::TooMany, std::string(field), count, max};
  }
  static KeymapValidationError too_long(std::string_view field, std::uint64_t length, std::uint64_t max) {
    return {Kind::TooLong, std::string(field), length, max};
  }

  std::string message() const;
  bool operator==(const KeymapValidationError&) const = default;
};

// Checks one action of a keymap: its lengths, that a layer-mod targets one of `layer_numbers`, that
// a macro action names one of `macro_ids`, the launch target and the URL policy.
std::expected<void, KeymapValidationError> validate_action(const Action& action,
                                                           std::span<const std::uint8_t> layer_numbers,
                                                           std::span<const std::string> macro_ids);

}  // namespace scrivanta::protocol
