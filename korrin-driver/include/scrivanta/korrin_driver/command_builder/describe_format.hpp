#pragma once
// Renders a traced format as the type shape the endpoint list shows: references expanded in
// place from the trace's registry, a type met again inside its own expansion written as a
// reference to its name, newtype wrappers left out.
//
//   std::vector<std::string> stack;   // one per endpoint, shared by request and response
//   auto shape = describe_format(*request_slot, registry, stack);

#include <expected>
#include <string>
#include <vector>

#include "scrivanta/korrin_driver/command_builder/traced_format.hpp"
#include "scrivanta/protocol/type_shape.hpp"

namespace scrivanta::korrin_driver::command_builder {

// Fails with "unresolved format variable after normalization", "128-bit integers are not
// representable on this wire", "array length {} exceeds u32", "type {} missing from trace
// registry" or "unresolved variant format in {}". After a success `expansion_stack` is as it was.
std::expected<protocol::TypeShape, std::string> describe_format(const TracedFormat& format,
                                                                const TraceRegistry& registry,
                                                                std::vector<std::string>& expansion_stack);

}  // namespace scrivanta::korrin_driver::command_builder
