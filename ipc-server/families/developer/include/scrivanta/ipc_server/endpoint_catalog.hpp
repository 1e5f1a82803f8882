#pragma once
// The keyboard endpoints as the developer endpoint methods see them: which processor serves an
// endpoint, its id and name, the shapes of its request and response types, and the two
// translations between a JSON payload and a whole keyboard frame.
//
//   auto catalog = make_endpoint_registry_adapter();
//   auto listed = catalog->descriptors();                       // primary endpoints, then motor
//   auto frame = catalog->build_request(Mcu::primary, "BleEnterPairing",
//                                       json::Value::object({{"slot_index", 2}}));
//   auto answer = catalog->decode_response(Mcu::primary, "BleEnterPairing", reply_bytes);

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::ipc_server::developer {

namespace json = protocol::json;

// The keyboard processor an endpoint lives on; its JSON form is "primary" or "motor".
enum class Mcu : std::uint8_t { primary, motor };
std::string_view mcu_text(Mcu mcu);
const json::Type& json_type(json::TypeTag<Mcu>);

// Why a request could not be built: the class decides the error code the caller answers with.
enum class EndpointErrorKind : std::uint8_t { EndpointNotFound, PayloadMismatch, Internal };
struct EndpointError {
  EndpointErrorKind kind = EndpointErrorKind::Internal;
  std::string message;
};

struct EndpointDescriptor {
  Mcu mcu = Mcu::primary;
  std::uint16_t id = 0;
  std::string name;
  json::Value request_schema;  // the JSON form of the request type's shape
  json::Value response_schema;
};

class EndpointCatalog {
 public:
  virtual ~EndpointCatalog() = default;
  // Every endpoint of both processors, primary first; the same list whether or not a keyboard
  // is attached.
  virtual std::expected<std::vector<EndpointDescriptor>, std::string> descriptors() const = 0;
  // The whole request frame (host to the processor, before the link's COBS encoding) carrying
  // `payload` read as the endpoint's request type.
  virtual std::expected<std::vector<std::uint8_t>, EndpointError> build_request(Mcu mcu, std::string_view endpoint,
                                                                                const json::Value& payload) const = 0;
  // The answer frame's payload, read as the endpoint's response type, in its JSON form.
  virtual std::expected<json::Value, std::string> decode_response(Mcu mcu, std::string_view endpoint,
                                                                  std::span<const std::uint8_t> frame) const = 0;
};

// The catalogue over the keyboard command builder: its endpoint registry (built once per process,
// on first use, and kept, a failed build too), its request builders and its answer renderers.
std::shared_ptr<EndpointCatalog> make_endpoint_registry_adapter();

}  // namespace scrivanta::ipc_server::developer
