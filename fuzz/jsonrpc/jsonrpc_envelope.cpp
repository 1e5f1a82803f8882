// Arbitrary message text through the request and response readers. A request that reads must
// write back (as a client would send it) into text that reads again to the same method, id and
// trace; an answer built from its id must be readable by the client side. The request reader's
// own road for the common shape must agree with the typed record reader on every text: the same
// members when it reads, the same error text when it does not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scrivanta/protocol/jsonrpc.hpp"

namespace protocol = scrivanta::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  {
    const auto fast = protocol::read_request(text);
    const auto typed = scrivanta::protocol::json::from_text<protocol::JsonRpcRequest>(text);
    if (fast.has_value() != typed.has_value()) std::abort();
    if (!typed) {
      if (fast.error().text() != typed.error().text()) std::abort();
    } else if (fast->jsonrpc != typed->jsonrpc || fast->id != typed->id || fast->method != typed->method ||
               fast->params != typed->params || fast->trace != typed->trace) {
      std::abort();
    }
  }

  if (auto request = protocol::read_request(text)) {
    const std::string written = protocol::write_request(*request);
    auto again = protocol::read_request(written);
    if (!again) std::abort();
    if (again->method != request->method || again->trace != request->trace) std::abort();
    const protocol::RequestId id = request->id.value_or(protocol::RequestId::null());
    if ((again->id.value_or(protocol::RequestId::null())) != id) std::abort();

    const auto answer = protocol::write_response(protocol::JsonRpcResponse::failure(
        id, protocol::JsonRpcError{-32601, "unknown method: " + request->method, {}}));
    auto read_back = protocol::read_response(answer);
    if (!read_back || !read_back->is_error() || read_back->id != id) std::abort();
  } else {
    // Every refusal carries a message for the -32700 answer.
    if (request.error().text().empty()) std::abort();
  }

  (void)protocol::read_response(text);
  return 0;
}
