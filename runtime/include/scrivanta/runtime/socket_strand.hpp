#pragma once
// The strand that serialises the operations on one socket.

#include <boost/asio/any_io_executor.hpp>

namespace scrivanta::runtime {

// A fresh strand over the runtime's own io_context executor when there is one (unwrapped from a
// task's executor, whose context a socket that outlives the task must not carry). That strand
// fits inside an any_io_executor; a strand over an any_io_executor does not, and the
// any_io_executor then keeps it on the heap behind a reference count released with a memory
// fence, which ThreadSanitizer does not follow (it reports every such release as a race).
boost::asio::any_io_executor socket_strand(const boost::asio::any_io_executor& executor);

}  // namespace scrivanta::runtime
