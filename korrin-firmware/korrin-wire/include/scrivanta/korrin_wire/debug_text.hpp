#pragma once

// Diagnostic text of a wire value, as log lines show it: `Matrix { row: 2, col: 4 }`,
// `JoystickDirection(Up)`, `Serial(SerialNumberString("A1B2"))`. Not JSON. The expanded form puts
// every field, wrapped value and list element on a line of its own:
//
//   Halted {
//       halt_gen: 7,
//   }

#include <string>

#include "scrivanta/korrin_wire/type_desc.hpp"

namespace korrin::wire {

std::string debug_text(const TypeDesc& type, const void* value);

std::string debug_text_expanded(const TypeDesc& type, const void* value);

template <class T>
std::string debug_text(const T& value) {
  return debug_text(describe(&value), &value);
}

template <class T>
std::string debug_text_expanded(const T& value) {
  return debug_text_expanded(describe(&value), &value);
}

}  // namespace korrin::wire
