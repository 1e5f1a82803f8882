#pragma once
// Errors of the keymap transaction lock and the layer-rules methods.

#include <string>
#include <variant>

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

struct LayerRulesError {
  struct EmptyDeviceId {
    bool operator==(const EmptyDeviceId&) const = default;
  };
  struct Persistence {
    std::string text;
    bool operator==(const Persistence&) const = default;
  };
  std::variant<EmptyDeviceId, Persistence> value;

  // "device id is empty", "layer rules persistence error: {}". Shown by display text only.
  std::string display() const;
  bool operator==(const LayerRulesError&) const = default;
};

}  // namespace scrivanta::protocol
