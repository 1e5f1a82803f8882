/*
 * Words the keymap and layer rule failures for display; a persistence failure carries its cause
 * along, the others are fixed sentences.
 */
#include "scrivanta/protocol/errors_keymap.hpp"

namespace scrivanta::protocol {

std::string KeymapBusy::display() const {
  return "another change to this keyboard's keymap is still running; try again once it has ended";
}

std::string layer_rules_error::EmptyDeviceId::display() const { return "device id is empty"; }

std::string layer_rules_error::Persistence::display() const { return "layer rules persistence error: " + text; }

}  // namespace scrivanta::protocol
