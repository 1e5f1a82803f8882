// The keymap hashes the keyboard-class surface answers at once, without device traffic, for this
// keyboard's handling of Disabled.

#include "scrivanta/korrin_driver/keymap_convert.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"

namespace scrivanta::korrin_driver {

std::optional<DocHash> KorrinSession::compiled_doc_hash(const dd::Keymap& keymap) const {
  return korrin_driver::compiled_doc_hash(keymap, disabled_binding_for(capability_bits()));
}

std::vector<DocHash> KorrinSession::earlier_rule_doc_hashes(const dd::Keymap& keymap) const {
  return korrin_driver::earlier_rule_doc_hashes(keymap, disabled_binding_for(capability_bits()));
}

}  // namespace scrivanta::korrin_driver
