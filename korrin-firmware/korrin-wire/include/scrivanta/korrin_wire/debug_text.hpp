#pragma once

// Diagnostic text of a wire value, as log lines show it: `Matrix { row: 2, col: 4 }`,
// `JoystickDirection(Up)`, `Serial(SerialNumberString("A1B2"))`. Not JSON.

#include <string>

#include "scrivanta/korrin_wire/type_desc.hpp"

namespace korrin::wire {

std::string debug_text(const TypeDesc& type, const void* value);

template <class T>
std::string debug_text(const T& value) {
  return debug_text(describe(&value), &value);
}

}  // namespace korrin::wire
