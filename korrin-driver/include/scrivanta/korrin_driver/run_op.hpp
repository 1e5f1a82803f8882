#pragma once

// The wrapper every keyboard operation that talks to the device runs inside: the caller's trace
// id, the `device_op` span, a time limit, the error text ("label: chain" or "label timed out
// after 5s") and one DEBUG "device op failed" event per failure.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/korrin_host_core/host_error.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::korrin_driver {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;

inline constexpr std::string_view kUsbTarget = "scrivanta_korrin_driver::usb";

// How an exchange fails: with the host library's error, which the runner prefixes, or with a
// finished error of the driver's own, which it passes on unchanged.
using ExchangeError = std::variant<korrin::host::HostError, dd::OperationError>;
template <class T>
using Exchange = asio::awaitable<std::expected<T, ExchangeError>>;

// A limit in the short form error texts use: whole seconds "5s", fractions "1.5s", under a
// second "500ms".
std::string limit_text(std::chrono::nanoseconds limit);

// The text an exchange failure becomes: "prefix: chain", or the driver's own error as it is.
dd::OperationError exchange_failure(std::string_view prefix, ExchangeError error);

// The DEBUG "device op failed" event with the kept trace id ("-" without one).
void log_op_failure(std::string_view label, const dd::trace::TraceId& trace_id, const std::string& error);

// Runs `exchange` under `label` with the time limit `limit` on `clock`. The exchange is started
// at once; when the limit passes first it is abandoned (its request is discarded by the actor).
// `prefix` replaces the label at the head of an exchange failure's text when given.
// The `device_op` span and the limit share one child of the caller: the span is bound in the
// branch the limit races, so no second task step is made for it.
template <class T>
asio::awaitable<dd::OpResult<T>> run_op(std::string label, runtime::Clock::duration limit, runtime::Clock& clock,
                                        Exchange<T> exchange, std::string prefix = {}) {
  // The prefix stays empty unless given: the label stands in for it, and only a failure's text
  // needs either.
  const dd::trace::TraceId trace_id = dd::trace::current_trace_id();
  auto span = dd::trace::make_span("device_op", {{"op", label}});
  auto outcome = co_await dd::trace::in_span_until(std::move(span), clock, clock.now() + limit, std::move(exchange));
  dd::OperationError failure;
  if (!outcome) {
    failure = dd::message_error(label + " timed out after " + limit_text(limit));
  } else if (!*outcome) {
    failure = exchange_failure(prefix.empty() ? label : prefix, std::move(outcome->error()));
  } else {
    if constexpr (std::is_void_v<T>) {
      co_return dd::OpResult<void>();
    } else {
      co_return std::move(**outcome);
    }
  }
  log_op_failure(label, trace_id, failure.text);
  co_return std::unexpected(std::move(failure));
}

// Lifts a host-library command into an exchange.
template <class T>
Exchange<T> host_exchange(asio::awaitable<std::expected<T, korrin::host::HostError>> command) {
  auto result = co_await std::move(command);
  if (!result) co_return std::unexpected(ExchangeError{std::move(result.error())});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, ExchangeError>();
  } else {
    co_return std::move(*result);
  }
}

}  // namespace scrivanta::korrin_driver
