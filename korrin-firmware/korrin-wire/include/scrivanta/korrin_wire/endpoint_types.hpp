#pragma once

// Which request and response type each endpoint carries. Answers carry no type tag, so whoever
// decodes one must know the endpoint it asked.

#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/type_desc.hpp"

namespace korrin::wire {

struct EndpointTypes {
  const TypeDesc* request = nullptr;  // null for the compliance endpoints, which have no layout
  const TypeDesc* response = nullptr;
};

EndpointTypes endpoint_types(PrimaryEndpoint endpoint);
EndpointTypes endpoint_types(MotorEndpoint endpoint);

}  // namespace korrin::wire
