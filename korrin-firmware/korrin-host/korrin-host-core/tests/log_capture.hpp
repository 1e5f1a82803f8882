#pragma once
// The host tests use the shared log capture under their own namespace.

#include "scrivanta/testing/log_capture.hpp"

namespace korrin::host::testing {
using ::scrivanta::testing::CapturedEvent;
using ::scrivanta::testing::LogCapture;
}  // namespace korrin::host::testing
