/*
 * Makes a new strand directly over the executor beneath a task's own, so work on it is not
 * serialized with that task's steps.
 */
#include "scrivanta/runtime/socket_strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "scrivanta/runtime/task_executor.hpp"

namespace scrivanta::runtime {

boost::asio::any_io_executor socket_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  const asio::any_io_executor base = base_executor(executor);
  using Plain = asio::io_context::executor_type;
  using Tracked =
      std::decay_t<decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
  // target() matches the exact type only, so the work-tracking variant needs a try of its own.
  if (const auto* plain = base.target<Plain>()) return asio::make_strand(*plain);
  if (const auto* tracked = base.target<Tracked>()) return asio::make_strand(*tracked);
  return asio::make_strand(base);
}

}  // namespace scrivanta::runtime
