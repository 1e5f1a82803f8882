/*
 * Builds the descriptors of the listed primary and motor endpoints: name, id, controller and the
 * shapes of request and response. Each endpoint's wire types are traced into two root formats and
 * a registry of named containers, which describe_format then expands. EndpointRegistry runs both
 * builders on the first get, puts the motor endpoints behind the primary ones and keeps the
 * outcome, good or bad, for later callers.
 */
#include "scrivanta/korrin_driver/command_builder/endpoint_registry.hpp"

#include <exception>

#include <fmt/format.h>

#include "scrivanta/korrin_driver/command_builder/describe_format.hpp"
#include "scrivanta/korrin_driver/command_builder/endpoint_tracer.hpp"
#include "scrivanta/korrin_wire/endpoint_types.hpp"
#include "scrivanta/platform/log/panic_hook.hpp"

namespace scrivanta::korrin_driver::command_builder {

namespace kw = korrin::wire;

namespace {

// Takes a root format out of its slot; a tracer that reported success has filled both.
TracedFormat take(FormatSlot& slot, std::string_view what) {
  if (!slot) platform::logs::panic(what);
  TracedFormat f = std::move(*slot);
  // A moved-from optional still counts as filled. The reset empties the slot, so taking it twice
  // ends in the panic above.
  slot.reset();
  return f;
}

template <class Endpoint>
std::expected<EndpointDescriptor, InvokeError> describe_endpoint(Endpoint endpoint, Mcu mcu) {
  const kw::EndpointTypes types = kw::endpoint_types(endpoint);
  // Both pointers are dereferenced for the trace below, so this check has to come first.
  if (types.request == nullptr || types.response == nullptr) {
    return std::unexpected(InvokeError::schema_extraction(fmt::format("{}: no wire types", kw::name(endpoint))));
  }
  FormatSlot request_slot, response_slot;
  auto registry =
      trace_endpoint_formats(kw::name(endpoint), *types.request, *types.response, request_slot, response_slot);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const TracedFormat request = take(request_slot, "request format traced");
  const TracedFormat response = take(response_slot, "response format traced");
  EndpointDescriptor d;
  d.name = std::string(kw::name(endpoint));
  d.id = kw::wire_id(endpoint);
  d.mcu = mcu;
  // One stack serves both schemas. describe_format leaves it as it found it, so the response
  // starts with an empty path again.
  std::vector<std::string> stack;
  auto request_schema = describe_format(request, *registry, stack);
  if (!request_schema) return std::unexpected(InvokeError::schema_extraction(std::move(request_schema.error())));
  auto response_schema = describe_format(response, *registry, stack);
  if (!response_schema) return std::unexpected(InvokeError::schema_extraction(std::move(response_schema.error())));
  d.request_schema = std::move(*request_schema);
  d.response_schema = std::move(*response_schema);
  return d;
}

// Endpoint values must run from 0 to count - 1 without gaps. The first endpoint that fails
// discards the whole list, so callers get a full set or an error.
template <class Endpoint>
DescriptorsResult describe_all(std::size_t count, Mcu mcu) {
  DescriptorList out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto d = describe_endpoint(static_cast<Endpoint>(i), mcu);
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

DescriptorsResult build_primary_descriptors() {
  return describe_all<kw::PrimaryEndpoint>(kListedPrimaryEndpoints, Mcu::primary);
}

DescriptorsResult build_motor_descriptors() {
  return describe_all<kw::MotorEndpoint>(kw::kMotorEndpointCount, Mcu::motor);
}

// Concurrent first callers wait in call_once until the build is done; afterwards outcome_ is only
// read, which needs no lock. The pointer leads into this object, so it is valid no longer than the
// registry itself.
std::expected<const DescriptorList*, InvokeError> EndpointRegistry::get() {
  std::call_once(once_, [this] {
    // A builder that throws fails the build like one that returns an error: the outcome is
    // stored either way, so no caller ever runs the build a second time.
    try {
      DescriptorsResult primary = primary_();
      // A primary failure ends the build here, and the motor builder is then never called.
      if (!primary) {
        outcome_ = std::move(primary);
        return;
      }
      DescriptorsResult motor = motor_();
      if (!motor) {
        outcome_ = std::move(motor);
        return;
      }
      for (EndpointDescriptor& d : *motor) primary->push_back(std::move(d));
      outcome_ = std::move(primary);
    } catch (const std::exception& e) {
      outcome_ = std::unexpected(InvokeError::schema_extraction(fmt::format("descriptor build aborted: {}", e.what())));
    } catch (...) {
      outcome_ = std::unexpected(InvokeError::schema_extraction("descriptor build aborted"));
    }
  });
  if (!*outcome_) return std::unexpected(outcome_->error());
  // The first star opens the optional, which each path through the build has filled; the second
  // opens the expected, just checked to hold a list.
  return &**outcome_;
}

std::expected<const DescriptorList*, InvokeError> endpoint_registry() {
  // A function-local static is initialised once even with several threads, and it lives until the
  // program exits, so callers may keep the pointer.
  static EndpointRegistry registry(build_primary_descriptors, build_motor_descriptors);
  return registry.get();
}

}  // namespace scrivanta::korrin_driver::command_builder
