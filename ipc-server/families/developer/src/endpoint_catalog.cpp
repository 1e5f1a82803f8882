#include "scrivanta/ipc_server/endpoint_catalog.hpp"

#include <fmt/format.h>

#include "scrivanta/korrin_driver/command_builder/answers.hpp"
#include "scrivanta/korrin_driver/command_builder/endpoint_registry.hpp"
#include "scrivanta/korrin_driver/command_builder/requests.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::ipc_server::developer {

std::string_view mcu_text(Mcu mcu) { return mcu == Mcu::motor ? "motor" : "primary"; }

const json::Type& json_type(json::TypeTag<Mcu>) {
  static const auto type = json::unit_enum<Mcu>({"primary", "motor"});
  return type;
}

namespace {

namespace cb = korrin_driver::command_builder;

cb::Mcu wire_mcu(Mcu mcu) { return mcu == Mcu::motor ? cb::Mcu::motor : cb::Mcu::primary; }

// The explorer over the command builder: its once-built registry, its request builders and its
// answer renderers. The payload is handed over as JSON text, which the wire types' reader reads.
class EndpointRegistryAdapter final : public EndpointCatalog {
 public:
  std::expected<std::vector<EndpointDescriptor>, std::string> descriptors() const override {
    auto listed = cb::endpoint_registry();
    if (!listed) return std::unexpected(listed.error().display());
    std::vector<EndpointDescriptor> out;
    out.reserve((*listed)->size());
    for (const cb::EndpointDescriptor& d : **listed) {
      out.push_back(EndpointDescriptor{d.mcu == cb::Mcu::motor ? Mcu::motor : Mcu::primary, d.id, d.name,
                                       d.request_schema.to_value(), d.response_schema.to_value()});
    }
    return out;
  }

  std::expected<std::vector<std::uint8_t>, EndpointError> build_request(Mcu mcu, std::string_view endpoint,
                                                                        const json::Value& payload) const override {
    // Firmware is written only by the firmware update, which checks the image's signature and
    // the device's state first; a raw transfer from here would bypass both.
    if (endpoint == korrin::wire::name(korrin::wire::PrimaryEndpoint::Dfu)) {
      return std::unexpected(EndpointError{
          EndpointErrorKind::EndpointNotFound,
          fmt::format("endpoint Dfu is not invoked here on the {} MCU; firmware is installed with firmware.update",
                      mcu_text(mcu))});
    }
    const std::string text = json::to_text(payload);
    auto frame =
        mcu == Mcu::motor ? cb::build_motor_request(endpoint, text) : cb::build_primary_request(endpoint, text);
    if (frame) return std::move(*frame);
    const cb::InvokeError& e = frame.error();
    EndpointErrorKind kind = EndpointErrorKind::Internal;
    if (e.kind() == cb::InvokeError::Kind::UnknownEndpoint) kind = EndpointErrorKind::EndpointNotFound;
    if (e.kind() == cb::InvokeError::Kind::PayloadMismatch) kind = EndpointErrorKind::PayloadMismatch;
    return std::unexpected(EndpointError{kind, e.display()});
  }

  std::expected<json::Value, std::string> decode_response(Mcu mcu, std::string_view endpoint,
                                                          std::span<const std::uint8_t> frame) const override {
    auto shown = cb::render_answer(wire_mcu(mcu), endpoint, frame);
    if (!shown) return std::unexpected(shown.error().display());
    return std::move(*shown);
  }
};

}  // namespace

std::shared_ptr<EndpointCatalog> make_endpoint_registry_adapter() {
  return std::make_shared<EndpointRegistryAdapter>();
}

}  // namespace scrivanta::ipc_server::developer
