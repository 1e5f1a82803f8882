#pragma once
// The explorer's catalogue of keyboard endpoints: the 54 listed primary-wire endpoints (every
// one up to WireInfo; the radio compliance tests are not listed), then the 16 motor-wire
// endpoints, each with its request and response schema traced from the wire types. Built once
// per process on first use, all or nothing, and kept: a failed build is kept too and never
// retried.
//
//   auto list = endpoint_registry();   // a view of the stored list, or a copy of the error

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "scrivanta/korrin_driver/command_builder/invoke_error.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"

namespace scrivanta::korrin_driver::command_builder {

using DescriptorList = std::vector<EndpointDescriptor>;
using DescriptorsResult = std::expected<DescriptorList, InvokeError>;

// The primary endpoints the explorer lists and invokes, in their ordinal order.
inline constexpr std::size_t kListedPrimaryEndpoints = 54;

DescriptorsResult build_primary_descriptors();
DescriptorsResult build_motor_descriptors();

// One once-built registry over two builders: the primary one first; the motor one only after the
// primary one succeeded. Concurrent first callers wait for the single build; a builder that
// throws fails the build with SchemaExtraction.
class EndpointRegistry {
 public:
  using Builder = std::function<DescriptorsResult()>;
  EndpointRegistry(Builder primary, Builder motor) : primary_(std::move(primary)), motor_(std::move(motor)) {}

  std::expected<const DescriptorList*, InvokeError> get();

 private:
  Builder primary_;
  Builder motor_;
  std::once_flag once_;
  std::optional<DescriptorsResult> outcome_;
};

// The process-wide registry over the two builders above.
std::expected<const DescriptorList*, InvokeError> endpoint_registry();

}  // namespace scrivanta::korrin_driver::command_builder
