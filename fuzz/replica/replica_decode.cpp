// Hostile replica frames and poll bodies. Whatever decodes must encode to a frame that decodes
// to the same message; a value text is parsed the way the engine parses it.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "scrivanta/replica_client/codec.hpp"

namespace codec = scrivanta::replica_client::codec;

namespace {

void check_message(const codec::Message& m) {
  auto again = codec::decode_message(codec::encode_message(m));
  if (!again || !(*again == m)) std::abort();
  if (const auto* c = std::get_if<codec::Changes>(&m)) {
    for (const auto& e : c->entries) {
      auto v = codec::parse_value_text(e.value);
      // A parsed value's canonical text is itself JSON that reads back to the same text.
      if (v) {
        auto canon = codec::canonical_value_text(*v);
        auto back = codec::parse_value_text(canon);
        if (!back || codec::canonical_value_text(*back) != canon) std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = codec::decode_message(bytes)) check_message(*m);
  if (auto batch = codec::decode_batch(bytes)) {
    for (const auto& m : *batch) check_message(m);
    if (codec::encode_batch(*batch) != bytes && batch->empty()) std::abort();
  }
  return 0;
}
