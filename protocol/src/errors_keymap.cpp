#include "scrivanta/protocol/errors_keymap.hpp"

namespace scrivanta::protocol {

std::string KeymapBusy::display() const {
  return "another change to this keyboard's keymap is still running; try again once it has ended";
}

std::string LayerRulesError::display() const {
  if (const auto* p = std::get_if<Persistence>(&value)) return "layer rules persistence error: " + p->text;
  return "device id is empty";
}

}  // namespace scrivanta::protocol
