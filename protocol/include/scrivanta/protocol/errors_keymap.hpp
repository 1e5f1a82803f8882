#pragma once
// Errors of the keymap transaction lock and the layer-rules methods.

#include <string>
#include <variant>

#include "scrivanta/protocol/error_cases.hpp"

namespace scrivanta::protocol {

// Another keymap change of the same keyboard holds its keymap transaction. The API answers it
// with kKeymapBusyCode.
struct KeymapBusy {
  static constexpr int kKeymapBusyCode = -32013;
  // "another change to this keyboard's keymap is still running; try again once it has ended"
  std::string display() const;
  std::string diagnostic() const { return "KeymapBusy"; }
  bool operator==(const KeymapBusy&) const = default;
};

namespace layer_rules_error {
struct EmptyDeviceId {
  std::string display() const;  // "device id is empty"
  bool operator==(const EmptyDeviceId&) const = default;
};
struct Persistence {
  std::string text;
  std::string display() const;  // "layer rules persistence error: {}"
  bool operator==(const Persistence&) const = default;
};
}  // namespace layer_rules_error

// Shown by display text only.
struct LayerRulesError : ErrorCases<layer_rules_error::EmptyDeviceId, layer_rules_error::Persistence> {
  using EmptyDeviceId = layer_rules_error::EmptyDeviceId;
  using Persistence = layer_rules_error::Persistence;
};

}  // namespace scrivanta::protocol
