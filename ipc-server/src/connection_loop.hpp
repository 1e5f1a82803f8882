#pragma once
// The connection loop both transports share: take inbound messages (while fewer than the
// in-flight limit run), collect finished requests and write their answers, write queued
// notifications, and reap the connection when idle. The transport supplies the inbound queue
// (fed by its reader on the connection's strand) and the writer.

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/platform/log_event.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task_set.hpp"

namespace scrivanta::ipc_server::transport::detail {

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::transport";

// What a transport's reader hands the loop.
struct Inbound {
  enum class Kind { Message, End, Closed, Error };
  Kind kind = Kind::Message;
  std::string text;
  std::optional<ConnectionError> error;
};

enum class LoopEnd { EndOfInput, ClientClosed, Idle, Revoked };

template <typename T>
asio::awaitable<T> pending_forever() {
  co_await runtime::never();
  throw std::logic_error("never() completed");
}

// Sleeps, then calls `expire` (which breaks the stream so that the raced operation ends).
// `expire` is taken by reference: the caller keeps it in a named variable, because temporaries
// with destructors inside a co_await expression are not handled reliably by GCC 12.
template <typename F>
asio::awaitable<void> expire_after(runtime::Clock& clock, runtime::Clock::duration limit, F& expire) {
  co_await runtime::sleep_for(clock, limit);
  expire();
}

// `op` unless `limit` passes first; then `expire` is called and none is returned.
template <typename T, typename F>
asio::awaitable<std::optional<T>> within(runtime::Clock& clock, runtime::Clock::duration limit, asio::awaitable<T> op,
                                         F& expire) {
  auto outcome = co_await runtime::select_biased(std::move(op), expire_after(clock, limit, expire));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

using RequestOutcome = std::optional<std::string>;
using Finished = std::optional<std::expected<RequestOutcome, runtime::TaskError>>;

// A branch of the loop's select that a pass may disable: it then never completes.
inline asio::awaitable<std::optional<Inbound>> next_inbound(bool enabled, runtime::Receiver<Inbound>& inbound) {
  if (!enabled) co_return co_await pending_forever<std::optional<Inbound>>();
  co_return co_await inbound.receive();
}
inline asio::awaitable<Finished> next_finished(bool enabled, runtime::TaskSet<RequestOutcome>& requests) {
  if (!enabled) co_return co_await pending_forever<Finished>();
  co_return co_await requests.join_next();
}

// Writer: asio::awaitable<ConnectionResult> write(std::string text).
template <typename Writer>
asio::awaitable<std::expected<LoopEnd, ConnectionError>> run_connection_loop(
    const ServerContext& server, ConnectionInfo& info, runtime::Receiver<Inbound>& inbound,
    runtime::Receiver<Notification>& outbound, Writer& writer, std::string_view idle_message,
    std::atomic<bool>* activity, const runtime::Event& revoked) {
  const ConnectionLimits& limits = server.limits;
  auto executor = co_await asio::this_coro::executor;
  runtime::TaskSet<RequestOutcome> requests(executor);
  for (;;) {
    const bool take_inbound = requests.size() < limits.max_in_flight;
    const bool collect = !requests.empty();
    if (activity) activity->store(false, std::memory_order_relaxed);
    auto event = co_await runtime::select(
        next_inbound(take_inbound, inbound), next_finished(collect, requests),
        outbound.receive(), runtime::sleep_for(*limits.clock, limits.idle_timeout), revoked.wait());
    switch (event.index()) {
      case 0: {
        auto& item = std::get<0>(event);
        if (!item || item->kind == Inbound::Kind::End) {
          requests.abort_all();
          co_return LoopEnd::EndOfInput;
        }
        if (item->kind == Inbound::Kind::Closed) {
          requests.abort_all();
          co_return LoopEnd::ClientClosed;
        }
        if (item->kind == Inbound::Kind::Error) co_return std::unexpected(std::move(*item->error));
        requests.spawn(request_task(std::move(item->text), info, server.router));
        break;
      }
      case 1: {
        auto& done = std::get<1>(event);
        if (!done) break;
        if (!*done) {
          if (done->error().kind == runtime::TaskErrorKind::Failed) {
            platform::log_event(platform::LogLevel::Warn, kTarget, "request task failed",
                                {{"error", done->error().message()}});
          }
          break;
        }
        if (**done) {
          if (auto written = co_await writer.write(std::move(***done)); !written) {
            co_return std::unexpected(std::move(written.error()));
          }
        }
        break;
      }
      case 2: {
        auto& notification = std::get<2>(event);
        if (!notification) break;
        auto text = permission::notification_frame(*notification);
        if (!text) {
          platform::log_event(platform::LogLevel::Warn, kTarget, "drop unencodable notification",
                              {{"error", "params cannot be written"}, {"method", notification->method}});
          break;
        }
        if (auto written = co_await writer.write(std::move(*text)); !written) {
          co_return std::unexpected(std::move(written.error()));
        }
        break;
      }
      case 3:
        // Pings and pongs the library answers by itself count as activity too.
        if (activity && activity->load(std::memory_order_relaxed)) break;
        platform::log_event(platform::LogLevel::Debug, kTarget, idle_message);
        requests.abort_all();
        co_return LoopEnd::Idle;
      case 4:
        requests.abort_all();
        co_return LoopEnd::Revoked;
    }
  }
}

}  // namespace scrivanta::ipc_server::transport::detail
