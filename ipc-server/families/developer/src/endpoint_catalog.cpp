#include "scrivanta/ipc_server/endpoint_catalog.hpp"

#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoint_catalogue.hpp"
#include "scrivanta/korrin_wire/endpoint_types.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/json_request.hpp"
#include "scrivanta/korrin_wire/json_response.hpp"
#include "scrivanta/korrin_wire/remote_error_code.hpp"
#include "scrivanta/korrin_wire/wire_error.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::ipc_server::developer {

namespace kw = korrin::wire;

std::string_view mcu_text(Mcu mcu) { return mcu == Mcu::motor ? "motor" : "primary"; }

const json::Type& json_type(json::TypeTag<Mcu>) {
  static const auto type = json::unit_enum<Mcu>({"primary", "motor"});
  return type;
}

namespace {

// The wire types nest a few levels; anything deeper is a description gone wrong, and the bound
// keeps the walk off the call stack's limit.
constexpr std::size_t kMaxShapeDepth = 64;

class ShapeWalker {
 public:
  std::expected<api::TypeShape, std::string> walk(const kw::TypeDesc& t, std::size_t depth) {
    if (depth > kMaxShapeDepth) return std::unexpected(fmt::format("type nests deeper than {} levels", kMaxShapeDepth));
    using K = kw::Kind;
    switch (t.kind) {
      case K::Unit: return api::TypeShape::unit();
      case K::Bool: return api::TypeShape::boolean();
      case K::U8: return api::TypeShape::integer(false, 8);
      case K::I8: return api::TypeShape::integer(true, 8);
      case K::U16: return api::TypeShape::integer(false, 16);
      case K::I16: return api::TypeShape::integer(true, 16);
      case K::U32: return api::TypeShape::integer(false, 32);
      case K::I32: return api::TypeShape::integer(true, 32);
      case K::U64: return api::TypeShape::integer(false, 64);
      case K::Text:
      case K::BoundedText: return api::TypeShape::str();
      case K::Bytes: return api::TypeShape::bytes();
      case K::Option:
      case K::Array:
      case K::BoundedSeq: {
        if (t.element == nullptr) return std::unexpected(fmt::format("{} has no element type", describe_name(t)));
        auto inner = walk(*t.element, depth + 1);
        if (!inner) return inner;
        if (t.kind == K::Option) return api::TypeShape::option(std::move(*inner));
        if (t.kind == K::BoundedSeq) return api::TypeShape::seq(std::move(*inner));
        if (t.count > UINT32_MAX) return std::unexpected(fmt::format("array length {} exceeds u32", t.count));
        return api::TypeShape::array(std::move(*inner), static_cast<std::uint32_t>(t.count));
      }
      case K::Tuple: {
        std::vector<api::TypeShape> items;
        for (const kw::FieldDesc& f : t.fields) {
          auto item = walk(*f.type, depth + 1);
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        return api::TypeShape::tuple(std::move(items));
      }
      case K::Struct:
      case K::Enum: return named(t, depth);
    }
    return std::unexpected(fmt::format("{} has an unknown kind", describe_name(t)));
  }

 private:
  static std::string describe_name(const kw::TypeDesc& t) { return t.name.empty() ? "a type" : std::string(t.name); }

  std::expected<std::vector<api::ShapeField>, std::string> fields(std::span<const kw::FieldDesc> list,
                                                                  std::size_t depth) {
    std::vector<api::ShapeField> out;
    for (const kw::FieldDesc& f : list) {
      auto schema = walk(*f.type, depth + 1);
      if (!schema) return std::unexpected(std::move(schema.error()));
      out.push_back(api::ShapeField{std::string(f.name), std::move(*schema)});
    }
    return out;
  }

  std::expected<api::TypeShape, std::string> named(const kw::TypeDesc& t, std::size_t depth) {
    const std::string name(t.name);
    for (const std::string& open : visiting_) {
      if (open == name) return api::TypeShape::reference(name);
    }
    visiting_.push_back(name);
    auto shape = named_content(t, depth);
    visiting_.pop_back();
    return shape;
  }

  std::expected<api::TypeShape, std::string> named_content(const kw::TypeDesc& t, std::size_t depth) {
    const std::string name(t.name);
    if (t.kind == kw::Kind::Struct) {
      auto list = fields(t.fields, depth);
      if (!list) return std::unexpected(std::move(list.error()));
      return api::TypeShape::structure(name, std::move(*list));
    }
    std::vector<api::ShapeVariant> variants;
    for (const kw::VariantDesc& v : t.variants) {
      api::ShapeVariant variant{std::string(v.name), api::ShapePayload::unit()};
      if (v.shape != kw::VariantShape::Unit) {
        if (v.content == nullptr) return std::unexpected(fmt::format("{}::{} has no content type", name, v.name));
        auto list = fields(v.content->fields, depth + 1);
        if (!list) return std::unexpected(std::move(list.error()));
        if (v.shape == kw::VariantShape::Newtype) {
          if (list->size() != 1) return std::unexpected(fmt::format("{}::{} is not a newtype", name, v.name));
          variant.payload = api::ShapePayload::newtype(std::move(list->front().schema));
        } else {
          variant.payload = api::ShapePayload::structure(std::move(*list));
        }
      }
      variants.push_back(std::move(variant));
    }
    return api::TypeShape::enumeration(name, std::move(variants));
  }

  std::vector<std::string> visiting_;
};

// One endpoint the catalogue knows, with what the translations need.
struct Entry {
  EndpointDescriptor descriptor;
  const kw::TypeDesc* request = nullptr;  // as the payload JSON is read
  const kw::TypeDesc* response = nullptr;
};

const kw::TypeDesc* request_reader(kw::PrimaryEndpoint e) {
  const kw::TypeDesc* t = kw::json_request_type(e);
  return t ? t : kw::endpoint_types(e).request;
}
const kw::TypeDesc* request_reader(kw::MotorEndpoint e) {
  const kw::TypeDesc* t = kw::json_request_type(e);
  return t ? t : kw::endpoint_types(e).request;
}

template <class Endpoint>
std::expected<Entry, std::string> entry_of(Mcu mcu, Endpoint e) {
  const kw::EndpointTypes types = kw::endpoint_types(e);
  Entry entry;
  entry.descriptor.mcu = mcu;
  entry.descriptor.id = kw::wire_id(e);
  entry.descriptor.name = std::string(kw::name(e));
  entry.request = request_reader(e);
  entry.response = types.response;
  auto request = type_shape(*types.request);
  if (!request)
    return std::unexpected(fmt::format("schema extraction failed: {} request: {}", kw::name(e), request.error()));
  auto response = type_shape(*types.response);
  if (!response) {
    return std::unexpected(fmt::format("schema extraction failed: {} response: {}", kw::name(e), response.error()));
  }
  entry.descriptor.request_schema = request->to_value();
  entry.descriptor.response_schema = response->to_value();
  return entry;
}

// Endpoints without a layout (the radio compliance tests) cannot be described nor carried, so
// they are not listed.
template <class Endpoint, std::size_t Count>
std::expected<std::vector<Entry>, std::string> entries_of(Mcu mcu) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < Count; ++i) {
    const auto e = static_cast<Endpoint>(i);
    const kw::EndpointTypes types = kw::endpoint_types(e);
    if (types.request == nullptr || types.response == nullptr) continue;
    auto entry = entry_of(mcu, e);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

class EndpointRegistryAdapter final : public EndpointCatalog {
 public:
  EndpointRegistryAdapter()
      : catalogue_([this] { return build(Mcu::primary); }, [this] { return build(Mcu::motor); }) {}

  std::expected<std::vector<EndpointDescriptor>, std::string> descriptors() const override {
    const auto* entries = built();
    if (!entries) return std::unexpected(failure());
    std::vector<EndpointDescriptor> out;
    out.reserve(entries->size());
    for (const Entry& e : *entries) out.push_back(e.descriptor);
    return out;
  }

  std::expected<std::vector<std::uint8_t>, EndpointError> build_request(Mcu mcu, std::string_view endpoint,
                                                                        const json::Value& payload) const override {
    const auto* entries = built();
    if (!entries) return std::unexpected(EndpointError{EndpointErrorKind::Internal, failure()});
    const Entry* entry = find(*entries, mcu, endpoint);
    if (entry == nullptr) {
      return std::unexpected(EndpointError{EndpointErrorKind::EndpointNotFound,
                                           fmt::format("unknown endpoint {} on the {} MCU", endpoint, mcu_text(mcu))});
    }
    // The payload is read as text by the wire types' own JSON reader, which knows their forms.
    const std::string text = json::to_text(payload);
    auto value = kw::read_request_json(*entry->request, text);
    if (!value) {
      return std::unexpected(
          EndpointError{EndpointErrorKind::PayloadMismatch,
                        fmt::format("payload does not match the request schema: {}", value.error().text())});
    }
    std::vector<std::uint8_t> payload_bytes(kw::kExplorerFrameBufferSize);
    auto encoded = kw::encode_described(*entry->request, value->get(), payload_bytes);
    if (!encoded) return std::unexpected(marshal_failed(encoded.error()));
    kw::FrameHeader header;
    header.dst = mcu == Mcu::motor ? kw::kMotorNode : kw::kPrimaryNode;
    header.src = kw::kHostNode;
    header.endpoint = entry->descriptor.id;
    header.seq = 0;  // the session puts the request on its own sequence
    header.kind = kw::FrameKind::Request;
    header.payload = *encoded;
    std::vector<std::uint8_t> frame(kw::kExplorerFrameBufferSize);
    auto written = header.encode(frame);
    if (!written) return std::unexpected(marshal_failed(written.error()));
    frame.resize(written->size());
    return frame;
  }

  std::expected<json::Value, std::string> decode_response(Mcu mcu, std::string_view endpoint,
                                                          std::span<const std::uint8_t> frame) const override {
    const auto* entries = built();
    if (!entries) return std::unexpected(failure());
    const Entry* entry = find(*entries, mcu, endpoint);
    if (entry == nullptr)
      return std::unexpected(fmt::format("unknown endpoint {} on the {} MCU", endpoint, mcu_text(mcu)));
    auto header = kw::FrameHeader::decode(frame);
    if (!header) return std::unexpected(fmt::format("frame did not parse: {}", kw::name(header.error())));
    if (header->endpoint != entry->descriptor.id) {
      return std::unexpected(fmt::format("the answer is for endpoint {}, not {} ({})", header->endpoint,
                                         entry->descriptor.id, entry->descriptor.name));
    }
    if (header->kind == kw::FrameKind::Error) {
      return std::unexpected(
          fmt::format("the keyboard refused the request: {}", kw::RemoteErrorCode::decode(header->payload).debug()));
    }
    if (header->kind != kw::FrameKind::Response) return std::unexpected(std::string("the answer frame is a request"));
    if (entry->response->make == nullptr) {
      return std::unexpected(fmt::format("{} response type cannot be held", entry->descriptor.name));
    }
    kw::ErasedValue value = entry->response->make();
    if (auto decoded = kw::decode_described(*entry->response, value.get(), header->payload); !decoded) {
      return std::unexpected(fmt::format("payload did not decode: {}", kw::name(decoded.error())));
    }
    auto shown = kw::to_json(*entry->response, value.get());
    if (!shown) return std::unexpected(shown.error().text());
    return std::move(*shown);
  }

 private:
  static EndpointError marshal_failed(kw::WireError error) {
    return EndpointError{EndpointErrorKind::Internal, fmt::format("marshal failed: {}", kw::name(error))};
  }

  static const Entry* find(const std::vector<Entry>& entries, Mcu mcu, std::string_view name) {
    for (const Entry& e : entries) {
      if (e.descriptor.mcu == mcu && e.descriptor.name == name) return &e;
    }
    return nullptr;
  }

  // The wire catalogue keeps names and type descriptions; the entries with processor, id and
  // schemas are kept beside it, built in the same once-only step.
  kw::CatalogueResult build(Mcu mcu) {
    auto list = mcu == Mcu::primary ? entries_of<kw::PrimaryEndpoint, kw::kPrimaryEndpointCount>(mcu)
                                    : entries_of<kw::MotorEndpoint, kw::kMotorEndpointCount>(mcu);
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<kw::CatalogueEntry> names;
    for (Entry& e : *list) {
      names.push_back(kw::CatalogueEntry{e.descriptor.name, e.request, e.response});
      entries_.push_back(std::move(e));
    }
    return names;
  }

  const std::vector<Entry>* built() const {
    const kw::CatalogueResult& outcome = catalogue_.get();
    return outcome ? &entries_ : nullptr;
  }
  std::string failure() const { return catalogue_.get().error(); }

  mutable kw::EndpointCatalogue catalogue_;
  std::vector<Entry> entries_;  // written only inside the catalogue's once-only build
};

}  // namespace

std::expected<api::TypeShape, std::string> type_shape(const kw::TypeDesc& type) { return ShapeWalker{}.walk(type, 0); }

std::shared_ptr<EndpointCatalog> make_endpoint_registry_adapter() {
  return std::make_shared<EndpointRegistryAdapter>();
}

}  // namespace scrivanta::ipc_server::developer
