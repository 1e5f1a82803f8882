#pragma once
// Derives the formats of one endpoint's request and response types, with the table of every named
// type they reach. A type tracer records what it meets while walking a type; enums it could only
// partly explore stay marked, and the settle loop below repeats passes (clearing the marks of the
// enums it watches) and generations (starting over with a fresh tracer once new unfinished enums
// were reported) until nothing is left unfinished, within fixed bounds.
//
// The tracer the registry uses walks the wire codecs' own type descriptions, so a schema cannot
// drift from what the codec sends, and it records every enum with all its variants at their wire
// indices when it first meets it; the loop then settles in one generation. Other tracers (tests
// script one) plug in through `TypeTracer`.
//
//   FormatSlot request, response;
//   auto table = trace_endpoint_formats("UsbPd", describe_type<UsbPdRequest>(),
//                                       describe_type<UsbPdResponse>(), request, response);

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/korrin_driver/command_builder/invoke_error.hpp"
#include "scrivanta/korrin_driver/command_builder/traced_format.hpp"
#include "scrivanta/korrin_wire/type_desc.hpp"

namespace scrivanta::korrin_driver::command_builder {

inline constexpr std::size_t kMaxTracePasses = 64;
inline constexpr std::size_t kMaxTraceGenerations = 64;

// The enums a finished tracer still holds marked, by name in ascending order.
struct MissingVariants {
  std::vector<std::string> names;
};
// The registry, the enums left unfinished, or another failure's text.
using TakeOutcome = std::variant<TraceRegistry, MissingVariants, std::string>;

class TypeTracer {
 public:
  virtual ~TypeTracer() = default;
  // Walks `type`, records every named type it reaches and returns the type's format (a reference
  // for a named type), or a description of why it cannot.
  virtual std::expected<TracedFormat, std::string> trace_one_type(const korrin::wire::TypeDesc& type) = 0;
  // Forgets the unfinished mark of the enum; whether it carried one.
  virtual bool clear_mark(std::string_view enum_name) = 0;
  // Ends the trace: the normalised registry, or what kept it from finishing.
  virtual TakeOutcome take_registry() = 0;
};

using TracerFactory = std::function<std::unique_ptr<TypeTracer>()>;

// The tracer over the wire codecs' type descriptions.
std::unique_ptr<TypeTracer> make_description_tracer();

// The formats of a finished registry: a tuple of two or more equal formats becomes an array of
// that format with the tuple's length, everywhere in every container.
void normalise_registry(TraceRegistry& registry);

// Traces the request type, then the response type, until settled; on success both slots hold the
// root formats of the last pass. Failures are SchemaExtraction: "<endpoint>: request: <why>",
// "<endpoint>: response: <why>", "enum tracing did not settle after 64 passes (stuck on: {...})",
// "enum tracing did not settle after 64 generations", or the tracer's own finishing failure.
std::expected<TraceRegistry, InvokeError> trace_endpoint_formats(
    std::string_view endpoint_name, const korrin::wire::TypeDesc& request, const korrin::wire::TypeDesc& response,
    FormatSlot& request_slot, FormatSlot& response_slot, const TracerFactory& make_tracer = make_description_tracer);

}  // namespace scrivanta::korrin_driver::command_builder
