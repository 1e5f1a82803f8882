#pragma once
// The platform tests use the shared log capture under their own namespace.

#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::platform::test {
using ::scrivanta::testing::CapturedEvent;
using ::scrivanta::testing::LogCapture;
}  // namespace scrivanta::platform::test
