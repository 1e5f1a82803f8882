#include "scrivanta/ipc_server/developer.hpp"

#include <chrono>

#include <fmt/format.h>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/ipc_server/access.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/json/messages.hpp"

namespace scrivanta::ipc_server::developer {
namespace {

namespace asio = boost::asio;
using ipc_server::dispatcher::Access;
using ipc_server::dispatcher::Capability;
using ipc_server::dispatcher::ConnectionInfo;
using ipc_server::dispatcher::HandlerResult;
using ipc_server::dispatcher::rpc_error;

constexpr std::string_view kDebugTarget = "scrivanta_plexod::debug";
using dispatcher::kDeveloperModeOff;
constexpr auto kSyntheticInterval = std::chrono::seconds(2);

std::uint64_t wall_clock_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text, std::string& problem) {
  if (text.size() % 2 != 0) {
    problem = "Odd number of digits";
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const std::size_t at = hi < 0 ? i : i + 1;
      problem = fmt::format("Invalid character '{}' at position {}", text[at], at);
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<protocol::JsonRpcError> require_developer_mode(const DeveloperModeStore& store, std::string_view method) {
  if (store.get()) return std::nullopt;
  return rpc_error(
      kDeveloperModeOff,
      fmt::format("{} requires Developer Mode (set `system.developerMode.set {{ enabled: true }}` first)", method));
}

const std::string* string_member(const json::Value& params, std::string_view name) { return params[name].as_string(); }

protocol::JsonRpcError params_problem(std::string_view method, std::string_view text) {
  return rpc_error(ipc_server::dispatcher::kInvalidParams, fmt::format("{} params: {}", method, text));
}

struct DeveloperModeSetParams {
  bool enabled = false;
};
const json::Type& json_type(json::TypeTag<DeveloperModeSetParams>) {
  static const json::RecordType type =
      json::record<DeveloperModeSetParams>("DeveloperModeSetParams").field("enabled", &DeveloperModeSetParams::enabled);
  return type;
}

class MissingRegistry final : public EndpointRegistryAdapter {
 public:
  std::expected<std::vector<EndpointDescriptor>, EndpointError> list() const override {
    return std::unexpected(error());
  }
  std::expected<std::vector<std::uint8_t>, EndpointError> encode(std::string_view, std::string_view,
                                                                 std::string_view) const override {
    return std::unexpected(error());
  }
  std::expected<json::Value, EndpointError> decode(std::string_view, std::span<const std::uint8_t>) const override {
    return std::unexpected(error());
  }

 private:
  static EndpointError error() {
    return EndpointError{EndpointErrorKind::Internal, "the keyboard endpoint registry is not part of this build"};
  }
};

}  // namespace

// ---- Developer mode ----

bool DeveloperModeStore::get() const {
  auto read = platform::settings::UserSettings::read_file(dirs_);
  if (read) return read->settings.developer_mode;
  if (read.error().is_missing_file()) return false;
  platform::log_event(platform::LogLevel::Warn, kDebugTarget,
                      "failed to load UserSettings for developer_mode read; defaulting off",
                      {{"error", read.error().display()}});
  return false;
}

std::expected<void, DeveloperModeError> DeveloperModeStore::set(bool enabled) const {
  auto failed = [](const std::string& error) {
    platform::log_event(platform::LogLevel::Warn, kDebugTarget, "failed to persist developer_mode to UserSettings",
                        {{"error", error}});
    return std::unexpected(
        DeveloperModeError{fmt::format("failed to persist developer_mode to UserSettings: {}", error)});
  };
  if (auto created = dirs_.create_all(); !created) return failed(created.error().text);
  auto updated = platform::settings::UserSettings::update(
      dirs_, [enabled](platform::settings::UserSettings& settings) { settings.developer_mode = enabled; });
  if (!updated) return failed(updated.error().display());
  return {};
}

// ---- Debug frames ----

json::Value debug_frame_json(const DebugFrame& frame) {
  auto encoded = ipc_server::subscription::encode_debug_frame(frame);
  return encoded ? std::move(*encoded) : json::Value();
}

DebugFrame synthetic_frame(std::uint64_t n, std::uint64_t now_ms) {
  static constexpr std::string_view kEndpoints[] = {"ping", "battery.read", "motor.state.update", "keymap.layer.set"};
  static constexpr DebugAddress kAddresses[] = {DebugAddress::primary, DebugAddress::motor, DebugAddress::host};
  DebugFrame frame;
  frame.timestamp_ms = static_cast<std::int64_t>(now_ms);
  frame.direction = n % 2 == 1 ? DebugDirection::in : DebugDirection::out;
  frame.address = kAddresses[n % 3];
  frame.endpoint = std::string(kEndpoints[n % 4]);
  frame.hex = fmt::format("{:08x}", n);
  frame.payload_json = json::Value::object({{"synthetic", true}, {"counter", n}});
  return frame;
}

bool carries_bond_secrets(std::uint16_t endpoint_id) { return endpoint_id == 90 || endpoint_id == 91; }

DebugFrame tapped_frame(const korrin::host::FrameTapEvent& event) {
  DebugFrame frame;
  frame.timestamp_ms = static_cast<std::int64_t>(event.at_seconds * 1000 + event.at_nanoseconds / 1000000);
  frame.direction = event.direction == korrin::host::FrameDirection::Inbound ? DebugDirection::in : DebugDirection::out;
  frame.trace = event.context;
  frame.tap_order = event.id;
  frame.payload_json = json::Value::object({{"bytes", static_cast<std::uint64_t>(event.bytes.size())}});
  auto header = korrin::wire::FrameHeader::decode(event.bytes);
  if (!header) {
    frame.endpoint = "unparsed";
    frame.address = DebugAddress::primary;
    frame.hex = lower_hex(event.bytes);
    return frame;
  }
  frame.endpoint = korrin::wire::frame_label(header->endpoint);
  frame.address = (header->dst == korrin::wire::kMotorNode || header->src == korrin::wire::kMotorNode)
                      ? DebugAddress::motor
                      : DebugAddress::primary;
  if (!carries_bond_secrets(header->endpoint) || header->payload.empty()) {
    frame.hex = lower_hex(event.bytes);
    return frame;
  }
  // The pairing secret and the bond proof never leave the process in clear: the payload bytes
  // are zeroed (the frame keeps its length), and the frame's CRC is zeroed with them since it
  // would otherwise be a checksum over the secret.
  std::vector<std::uint8_t> masked = event.bytes;
  const auto offset = static_cast<std::size_t>(header->payload.data() - event.bytes.data());
  for (std::size_t i = offset; i < masked.size(); ++i) masked[i] = 0;
  frame.hex = lower_hex(masked);
  frame.payload_json.set("masked", true);
  return frame;
}

void DebugFrameTap::record(const korrin::host::FrameTapEvent& event) {
  if (channel_.receiver_count() == 0) return;
  channel_.send(tapped_frame(event));
}

korrin::host::TapContext TraceContextProvider::current_context() const {
  return device_driver::trace::current_trace_id();
}

asio::awaitable<void> synthetic_frame_task(DebugFrameChannel channel, runtime::Clock& clock) {
  std::uint64_t n = 0;
  for (;;) {
    co_await runtime::sleep_for(clock, kSyntheticInterval);
    if (channel.receiver_count() == 0) continue;
    channel.send(synthetic_frame(n, wall_clock_ms()));
    ++n;
  }
}

std::shared_ptr<EndpointRegistryAdapter> missing_endpoint_registry() { return std::make_shared<MissingRegistry>(); }

// ---- Methods ----

void register_developer_mode_methods(ipc_server::dispatcher::MethodRouter& router,
                                     std::shared_ptr<const DeveloperModeStore> store) {
  router.register_public("system.developerMode.get",
                         ipc_server::dispatcher::make_handler(
                             [store](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
                               co_return json::Value::object({{"enabled", store->get()}});
                             }));
  router.register_method(
      "system.developerMode.set", Access::Requires(Capability::Developer),
      ipc_server::dispatcher::make_handler([store](json::Value params,
                                                   const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
        auto request = ipc_server::dispatcher::parse_params<DeveloperModeSetParams>(params, "system.developerMode.set");
        if (!request) co_return std::unexpected(request.error());
        // A flag that was not stored is not in force: the caller hears why instead of the value.
        if (auto stored = store->set(request->enabled); !stored) {
          co_return std::unexpected(rpc_error(ipc_server::dispatcher::kInternalError, stored.error().text()));
        }
        co_return json::Value::object({{"enabled", request->enabled}});
      }));
}

void register_developer_methods(ipc_server::dispatcher::MethodRouter& router, DeveloperMethodState state) {
  auto shared = std::make_shared<DeveloperMethodState>(std::move(state));
  const Access developer = Access::Requires(Capability::Developer);

  router.register_method(
      "debug.passthrough", developer,
      ipc_server::dispatcher::make_handler(
          [shared](json::Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
            constexpr std::string_view kMethod = "debug.passthrough";
            if (auto off = require_developer_mode(*shared->developer_mode, kMethod)) co_return std::unexpected(*off);
            const std::string* device_id = string_member(params, "device_id");
            const std::string* frame_hex = string_member(params, "frame_hex");
            if (!device_id) co_return std::unexpected(params_problem(kMethod, "missing field `device_id`"));
            if (!frame_hex) co_return std::unexpected(params_problem(kMethod, "missing field `frame_hex`"));
            std::string problem;
            auto frame = parse_hex(*frame_hex, problem);
            if (!frame) {
              co_return std::unexpected(rpc_error(ipc_server::dispatcher::kInvalidParams,
                                                  fmt::format("debug.passthrough frame_hex: {}", problem)));
            }
            auto reply = co_await shared->devices->debug_passthrough(*device_id, *frame);
            if (!reply) {
              co_return std::unexpected(ipc_server::dispatcher::device_error_to_rpc(
                  "debug.passthrough", ipc_server::dispatcher::OperationError::other(reply.error().display())));
            }
            if (!*reply) {
              co_return std::unexpected(rpc_error(ipc_server::dispatcher::kInternalError,
                                                  fmt::format("debug.passthrough: no device {}", *device_id)));
            }
            co_return json::Value::object({{"frame_hex", lower_hex(**reply)}});
          }));

  router.register_method(
      "debug.endpoints.list", developer,
      ipc_server::dispatcher::make_handler(
          [shared](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
            if (auto off = require_developer_mode(*shared->developer_mode, "debug.endpoints.list")) {
              co_return std::unexpected(*off);
            }
            auto listed = shared->endpoints->list();
            if (!listed) {
              co_return std::unexpected(
                  rpc_error(ipc_server::dispatcher::kInternalError,
                            fmt::format("debug.endpoints.list: descriptors: {}", listed.error().message)));
            }
            json::Array out;
            for (const EndpointDescriptor& d : *listed) {
              out.push_back(json::Value::object(
                  {{"name", d.name}, {"request_schema", d.request_schema}, {"response_schema", d.response_schema}}));
            }
            co_return json::Value(std::move(out));
          }));

  router.register_method(
      "debug.endpoints.invoke", developer,
      ipc_server::dispatcher::make_handler(
          [shared](json::Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
            constexpr std::string_view kMethod = "debug.endpoints.invoke";
            if (auto off = require_developer_mode(*shared->developer_mode, kMethod)) co_return std::unexpected(*off);
            for (std::string_view field : {"device_id", "mcu", "endpoint", "payload_json"}) {
              if (!string_member(params, field)) {
                co_return std::unexpected(params_problem(kMethod, fmt::format("missing field `{}`", field)));
              }
            }
            const std::string& mcu = *string_member(params, "mcu");
            if (mcu != "primary" && mcu != "motor") {
              co_return std::unexpected(
                  params_problem(kMethod, fmt::format("unknown variant `{}`, expected `primary` or `motor`", mcu)));
            }
            const std::string& endpoint = *string_member(params, "endpoint");
            auto request = shared->endpoints->encode(mcu, endpoint, *string_member(params, "payload_json"));
            if (!request) {
              const auto code = request.error().kind == EndpointErrorKind::Internal
                                    ? ipc_server::dispatcher::kInternalError
                                    : ipc_server::dispatcher::kInvalidParams;
              co_return std::unexpected(rpc_error(code, fmt::format("{}: {}", kMethod, request.error().message)));
            }
            const auto started = std::chrono::steady_clock::now();
            auto reply = co_await shared->devices->debug_passthrough(*string_member(params, "device_id"), *request);
            const auto elapsed = std::chrono::steady_clock::now() - started;
            if (!reply) {
              co_return std::unexpected(ipc_server::dispatcher::device_error_to_rpc(
                  kMethod, ipc_server::dispatcher::OperationError::other(reply.error().display())));
            }
            if (!*reply) {
              co_return std::unexpected(
                  rpc_error(ipc_server::dispatcher::kInternalError,
                            fmt::format("{}: no device {}", kMethod, *string_member(params, "device_id"))));
            }
            auto decoded = shared->endpoints->decode(endpoint, **reply);
            if (!decoded) {
              co_return std::unexpected(rpc_error(ipc_server::dispatcher::kInternalError,
                                                  fmt::format("{}: {}", kMethod, decoded.error().message)));
            }
            co_return json::Value::object(
                {{"request_hex", lower_hex(*request)},
                 {"response_hex", lower_hex(**reply)},
                 {"response_json", json::to_text(*decoded)},
                 {"duration_ms",
                  static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())}});
          }));
}

}  // namespace scrivanta::ipc_server::developer
