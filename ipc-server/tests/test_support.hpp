#pragma once
// Shared by the server tests: the captured log under the names these tests use, and one message
// served the way a connection serves it.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/task_local.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::testing {

using CapturedLine = ::scrivanta::testing::CapturedEvent;
using ::scrivanta::testing::LogCapture;

// Reads `text` and serves it in a task of its own that starts with the request's trace scope and
// span, as a connection does. Aborting the caller aborts the request.
inline boost::asio::awaitable<std::optional<std::string>> serve_text(const dispatcher::MethodRouter& router,
                                                                     std::string text,
                                                                     const dispatcher::ConnectionInfo& connection) {
  dispatcher::PreparedRequest prepared = dispatcher::prepare_request(text);
  runtime::TaskLocalValues locals = prepared.task_locals();
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::Task<std::optional<std::string>> task =
      runtime::spawn(executor, dispatcher::serve(router, std::move(prepared), connection), std::move(locals));
  std::expected<std::optional<std::string>, runtime::TaskError> served;
  try {
    served = co_await task.join();
  } catch (...) {
    task.abort();
    throw;
  }
  if (!served) served.error().rethrow();
  co_return std::move(*served);
}

}  // namespace scrivanta::ipc_server::testing
