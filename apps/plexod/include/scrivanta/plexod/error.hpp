#pragma once
// Errors of the service program: the platform's chain of messages, one per layer, outermost first
// (see scrivanta/platform/error_chain.hpp). The method families answer the same type, so their
// failures end the start as the service's own do.

#include "scrivanta/platform/error_chain.hpp"

namespace scrivanta::plexod {

using Error = platform::ErrorChain;

template <typename T>
using Result = platform::ChainResult<T>;

using platform::start_failure_reason;

}  // namespace scrivanta::plexod
