#include "scrivanta/korrin_driver/keymap_defaults.hpp"

namespace scrivanta::korrin_driver {

// The keyboard's factory keymap is the protocol's factory default; one definition serves both.
protocol::Keymap default_layer_names(std::string device_id) {
  return protocol::Keymap::factory_default(std::move(device_id));
}

}  // namespace scrivanta::korrin_driver
