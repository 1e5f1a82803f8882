#pragma once
// Shared by the server tests: the captured log under the names these tests use.

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::testing {

using CapturedLine = ::scrivanta::testing::CapturedEvent;
using ::scrivanta::testing::LogCapture;

}  // namespace scrivanta::ipc_server::testing
