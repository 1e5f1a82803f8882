// Hostile explorer payload texts: the first byte picks one of the request types that are read
// from JSON, the rest is the text. Whatever reads must render, read back from its rendering and
// encode to the same bytes; whatever is refused must say where.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/json_request.hpp"
#include "scrivanta/korrin_wire/json_response.hpp"
#include "scrivanta/protocol/json/writer.hpp"

using namespace korrin::wire;

namespace {

std::vector<const TypeDesc*> request_types() {
  std::vector<const TypeDesc*> out;
  for (int i = 0; i <= static_cast<int>(PrimaryEndpoint::ComplianceRadioStop); ++i) {
    if (const TypeDesc* t = json_request_type(static_cast<PrimaryEndpoint>(i))) out.push_back(t);
  }
  for (int i = 0; i <= static_cast<int>(MotorEndpoint::MotionOutcome); ++i) {
    if (const TypeDesc* t = json_request_type(static_cast<MotorEndpoint>(i))) out.push_back(t);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<const TypeDesc*> types = request_types();
  if (size == 0) return 0;
  const TypeDesc& type = *types[data[0] % types.size()];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto value = read_request_json(type, text);
  if (!value) {
    if (!value.error().has_position() || value.error().message().empty()) std::abort();
    return 0;
  }
  auto shown = to_json(type, value->get());
  if (!shown) std::abort();
  std::string again_text = scrivanta::protocol::json::to_text(*shown);
  auto again = read_request_json(type, again_text);
  if (!again) std::abort();

  std::uint8_t first[kPayloadBufferSize], second[kPayloadBufferSize];
  auto a = encode_described(type, value->get(), first);
  auto b = encode_described(type, again->get(), second);
  if (!a || !b || a->size() != b->size()) std::abort();
  for (std::size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i] != (*b)[i]) std::abort();
  }
  return 0;
}
