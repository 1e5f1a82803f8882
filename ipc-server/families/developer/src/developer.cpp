#include "scrivanta/ipc_server/developer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/ipc_server/access.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/korrin_driver/command_builder/frame_naming.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/jsonrpc_trace.hpp"
#include "scrivanta/runtime/try.hpp"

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

std::optional<protocol::JsonRpcError> require_developer_mode(const DeveloperModeStore& store, std::string_view method) {
  if (store.get()) return std::nullopt;
  return rpc_error(
      kDeveloperModeOff,
      fmt::format("{} requires Developer Mode (set `system.developerMode.set {{ enabled: true }}` first)", method));
}

struct DeveloperModeSetParams {
  bool enabled = false;
};
const json::Type& json_type(json::TypeTag<DeveloperModeSetParams>) {
  static const json::RecordType type =
      json::record<DeveloperModeSetParams>("DeveloperModeSetParams").field("enabled", &DeveloperModeSetParams::enabled);
  return type;
}

struct DebugPassthroughRequest {
  std::string device_id;
  std::string frame_hex;
};
const json::Type& json_type(json::TypeTag<DebugPassthroughRequest>) {
  static const json::RecordType type = json::record<DebugPassthroughRequest>("DebugPassthroughRequest")
                                           .field("device_id", &DebugPassthroughRequest::device_id)
                                           .field("frame_hex", &DebugPassthroughRequest::frame_hex);
  return type;
}

struct DebugEndpointsInvokeRequest {
  std::string device_id;
  Mcu mcu = Mcu::primary;
  std::string endpoint;
  json::Value payload_json;
};
const json::Type& json_type(json::TypeTag<DebugEndpointsInvokeRequest>) {
  static const json::RecordType type = json::record<DebugEndpointsInvokeRequest>("DebugEndpointsInvokeRequest")
                                           .field("device_id", &DebugEndpointsInvokeRequest::device_id)
                                           .field("mcu", &DebugEndpointsInvokeRequest::mcu)
                                           .field("endpoint", &DebugEndpointsInvokeRequest::endpoint)
                                           .field("payload_json", &DebugEndpointsInvokeRequest::payload_json);
  return type;
}

DebugAddress mcu_address(Mcu mcu) { return mcu == Mcu::motor ? DebugAddress::motor : DebugAddress::primary; }

// The request's trace scope (set by the dispatcher around every handler); a device task's own
// scope otherwise; null outside both.
std::shared_ptr<const std::string> request_trace_id() {
  if (auto trace = protocol::current_trace_id()) return trace;
  return device_driver::trace::current_trace_id();
}

void publish_frame(const DebugFrameChannel& channel, DebugFrame frame, std::string_view target,
                   std::string_view dropped) {
  frame.timestamp_ms = static_cast<std::int64_t>(wall_clock_ms());
  if (auto trace = request_trace_id()) frame.trace = *trace;
  // Sending never waits; with nobody listening the frame is simply gone.
  DebugFrameChannel sender = channel;
  if (sender.send(std::move(frame)) == 0) {
    platform::log_event(platform::LogLevel::Trace, target, dropped, {{"error", "no debug.frames subscriber"}});
  }
}

// Milliseconds, whole, capped at what the answer's unsigned 32-bit member holds.
std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms <= 0) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace

// ---- Developer mode ----

namespace {

using FileIdentity = DeveloperModeStore::FileIdentity;

// Coarser than any file system's timestamps (the kernel stamps files with its coarse clock, one
// tick of at most 10 ms): a file last changed more recently than this before it was read may be
// changed again without its times moving.
constexpr std::int64_t kTimestampTickNs = 50'000'000;

std::int64_t nanoseconds(const statx_timestamp& t) { return t.tv_sec * 1'000'000'000 + t.tv_nsec; }

std::int64_t wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000 + now.tv_nsec;
}

enum class Looked { Found, Missing, Unknown };

Looked look_at(const std::filesystem::path& path, FileIdentity& identity) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Looked::Missing : Looked::Unknown;
  }
  identity = FileIdentity{(std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino, st.stx_size,
                          nanoseconds(st.stx_mtime), nanoseconds(st.stx_ctime)};
  return Looked::Found;
}

}  // namespace

DeveloperModeStore::DeveloperModeStore(platform::ServiceDirs dirs)
    : dirs_(std::move(dirs)), path_(platform::settings::settings_path(dirs_)) {}

bool DeveloperModeStore::get() const {
  FileIdentity before;
  const Looked looked = look_at(path_, before);
  if (looked == Looked::Missing) return false;
  if (looked == Looked::Found) {
    std::lock_guard lock(mutex_);
    if (cached_ && cached_->identity == before) return cached_->developer_mode;
  }
  const std::int64_t read_at = wall_clock_ns();
  auto read = platform::settings::UserSettings::read_file(dirs_);
  if (read) {
    // Kept only when the file read is the one looked at, and old enough that a later change
    // shows in its times.
    FileIdentity after;
    const bool same = looked == Looked::Found && look_at(path_, after) == Looked::Found && after == before;
    std::lock_guard lock(mutex_);
    if (same && before.modified_ns < read_at - kTimestampTickNs) {
      cached_ = Cached{before, read->settings.developer_mode};
    } else {
      cached_.reset();
    }
    return read->settings.developer_mode;
  }
  {
    std::lock_guard lock(mutex_);
    cached_.reset();
  }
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
  auto named = korrin_driver::command_builder::debug_frame_endpoint_name(event.bytes);
  auto header = korrin::wire::FrameHeader::decode(event.bytes);
  if (!named || !header) {
    frame.endpoint = "unparsed";
    frame.address = DebugAddress::primary;
    frame.hex = protocol::hex_lower(event.bytes);
    return frame;
  }
  frame.endpoint = std::move(named->name);
  frame.address = named->motor ? DebugAddress::motor : DebugAddress::primary;
  if (!carries_bond_secrets(header->endpoint) || header->payload.empty()) {
    frame.hex = protocol::hex_lower(event.bytes);
    return frame;
  }
  // The pairing secret and the bond proof never leave the process in clear: the payload bytes
  // are zeroed (the frame keeps its length), and the frame's CRC is zeroed with them since it
  // would otherwise be a checksum over the secret.
  std::vector<std::uint8_t> masked = event.bytes;
  const auto offset = static_cast<std::size_t>(header->payload.data() - event.bytes.data());
  for (std::size_t i = offset; i < masked.size(); ++i) masked[i] = 0;
  frame.hex = protocol::hex_lower(masked);
  frame.payload_json.set("masked", true);
  return frame;
}

void DebugFrameTap::record(const korrin::host::FrameTapEvent& event) {
  if (channel_.receiver_count() == 0) return;
  channel_.send(tapped_frame(event));
}

korrin::host::TapContext TraceContextProvider::current_context() const { return request_trace_id(); }

asio::awaitable<void> synthetic_frame_task(DebugFrameChannel channel, runtime::Clock& clock) {
  std::uint64_t n = 0;
  for (;;) {
    co_await runtime::sleep_for(clock, kSyntheticInterval);
    if (channel.receiver_count() == 0) continue;
    channel.send(synthetic_frame(n, wall_clock_ms()));
    ++n;
  }
}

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
      ipc_server::dispatcher::make_handler(
          [store](json::Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
            SCRIVANTA_CO_TRY(auto request, ipc_server::dispatcher::parse_params<DeveloperModeSetParams>(
                                               params, "system.developerMode.set"));
            // A flag that was not stored is not in force: the caller hears why instead of the value.
            if (auto stored = store->set(request.enabled); !stored) {
              co_return std::unexpected(rpc_error(ipc_server::dispatcher::kInternalError, stored.error().text()));
            }
            co_return json::Value::object({{"enabled", request.enabled}});
          }));
}

// ---- Publishing ----

void publish_passthrough_frame(const DebugFrameChannel& channel, DebugDirection direction, std::string hex,
                               std::size_t bytes) {
  DebugFrame frame;
  frame.direction = direction;
  frame.address = DebugAddress::passthrough;
  frame.endpoint = "passthrough";
  frame.hex = std::move(hex);
  frame.payload_json = json::Value::object({{"bytes", static_cast<std::uint64_t>(bytes)}, {"passthrough", true}});
  publish_frame(channel, std::move(frame), "scrivanta_ipc_server::passthrough",
                "no debug subscribers; dropped passthrough frame");
}

void publish_command_frame(const DebugFrameChannel& channel, DebugDirection direction, Mcu mcu,
                           std::string_view endpoint, std::string hex, json::Value payload) {
  DebugFrame frame;
  frame.direction = direction;
  frame.address = mcu_address(mcu);
  frame.endpoint = std::string(endpoint);
  frame.hex = std::move(hex);
  frame.payload_json = std::move(payload);
  publish_frame(channel, std::move(frame), "scrivanta_ipc_server::command_builder",
                "no debug subscribers; dropped command-builder frame");
}

// ---- Methods ----

namespace {

asio::awaitable<HandlerResult> debug_passthrough_handler(std::shared_ptr<DeveloperMethodState> state,
                                                         json::Value params) {
  constexpr std::string_view kMethod = "debug.passthrough";
  // Developer Mode is asked before the params are read: with it off nothing else is told.
  if (auto off = require_developer_mode(*state->developer_mode, kMethod)) co_return std::unexpected(*off);
  SCRIVANTA_CO_TRY(auto request, ipc_server::dispatcher::parse_params<DebugPassthroughRequest>(params, kMethod));
  auto bytes = protocol::hex_decode(request.frame_hex);
  if (!bytes) {
    co_return std::unexpected(rpc_error(ipc_server::dispatcher::kInvalidParams,
                                        fmt::format("{} frame_hex: {}", kMethod, bytes.error().message())));
  }
  // Firmware is written only by the firmware update, which checks the image's signature and the
  // device's state first; a raw transfer would bypass both. Both wires number Dfu alike.
  if (auto header = korrin::wire::FrameHeader::decode(*bytes);
      header && header->endpoint == korrin::wire::wire_id(korrin::wire::PrimaryEndpoint::Dfu)) {
    co_return std::unexpected(rpc_error(
        ipc_server::dispatcher::kInvalidParams,
        fmt::format("{}: frames to endpoint Dfu are refused; firmware is installed with firmware.update", kMethod)));
  }
  // The request is shown as the client wrote it, letter case kept.
  publish_passthrough_frame(state->debug_frames, DebugDirection::out, request.frame_hex, bytes->size());
  std::string device_id = request.device_id;
  std::vector<std::uint8_t> frame = std::move(*bytes);
  auto reply = co_await state->devices->debug_passthrough(device_id, std::move(frame));
  if (!reply)
    co_return std::unexpected(ipc_server::dispatcher::device_operation_failed(kMethod, device_id, reply.error()));
  if (!*reply) co_return std::unexpected(ipc_server::dispatcher::no_such_device(device_id));
  std::string answer = protocol::hex_lower(**reply);
  publish_passthrough_frame(state->debug_frames, DebugDirection::in, answer, (*reply)->size());
  co_return json::Value::object({{"frame_hex", std::move(answer)}});
}

asio::awaitable<HandlerResult> endpoints_list_handler(std::shared_ptr<DeveloperMethodState> state) {
  if (auto off = require_developer_mode(*state->developer_mode, "debug.endpoints.list"))
    co_return std::unexpected(*off);
  auto listed = state->endpoints->descriptors();
  if (!listed) {
    co_return std::unexpected(rpc_error(ipc_server::dispatcher::kInternalError,
                                        fmt::format("debug.endpoints.list: descriptors: {}", listed.error())));
  }
  json::Array out;
  out.reserve(listed->size());
  for (EndpointDescriptor& d : *listed) {
    out.push_back(json::Value::object({{"mcu", mcu_text(d.mcu)},
                                       {"id", static_cast<std::uint64_t>(d.id)},
                                       {"name", d.name},
                                       {"request_schema", std::move(d.request_schema)},
                                       {"response_schema", std::move(d.response_schema)}}));
  }
  co_return json::Value::object({{"endpoints", json::Value(std::move(out))}});
}

asio::awaitable<HandlerResult> endpoints_invoke_handler(std::shared_ptr<DeveloperMethodState> state,
                                                        json::Value params) {
  constexpr std::string_view kMethod = "debug.endpoints.invoke";
  if (auto off = require_developer_mode(*state->developer_mode, kMethod)) co_return std::unexpected(*off);
  SCRIVANTA_CO_TRY(auto request, ipc_server::dispatcher::parse_params<DebugEndpointsInvokeRequest>(params, kMethod));
  // The payload is checked against the request type before anything is published or sent.
  auto built = state->endpoints->build_request(request.mcu, request.endpoint, request.payload_json);
  if (!built) {
    const auto code = built.error().kind == EndpointErrorKind::Internal ? ipc_server::dispatcher::kInternalError
                                                                        : ipc_server::dispatcher::kInvalidParams;
    co_return std::unexpected(rpc_error(code, fmt::format("{}: {}", kMethod, built.error().message)));
  }
  std::string request_hex = protocol::hex_lower(*built);
  publish_command_frame(state->debug_frames, DebugDirection::out, request.mcu, request.endpoint, request_hex,
                        request.payload_json);

  std::string device_id = request.device_id;
  std::vector<std::uint8_t> frame = *built;
  const auto started = std::chrono::steady_clock::now();
  auto reply = co_await state->devices->debug_passthrough(device_id, std::move(frame));
  const std::uint64_t duration_ms = whole_ms(std::chrono::steady_clock::now() - started);
  if (!reply) {
    co_return std::unexpected(ipc_server::dispatcher::device_error_to_rpc(
        fmt::format("{} {} on {}", kMethod, protocol::echoed(request.endpoint), protocol::echoed(device_id)),
        reply.error()));
  }
  if (!*reply) co_return std::unexpected(ipc_server::dispatcher::no_such_device(device_id));
  std::string response_hex = protocol::hex_lower(**reply);
  auto decoded = state->endpoints->decode_response(request.mcu, request.endpoint, **reply);
  if (!decoded) {
    co_return std::unexpected(rpc_error(
        ipc_server::dispatcher::kInternalError,
        fmt::format("{} {}: response decode: {}", kMethod, protocol::echoed(request.endpoint), decoded.error())));
  }
  std::string response_json = json::to_text(*decoded);
  publish_command_frame(state->debug_frames, DebugDirection::in, request.mcu, request.endpoint, response_hex,
                        std::move(*decoded));
  co_return json::Value::object({{"request_hex", std::move(request_hex)},
                                 {"response_hex", std::move(response_hex)},
                                 {"response_json", std::move(response_json)},
                                 {"duration_ms", duration_ms}});
}

}  // namespace

void register_developer_methods(ipc_server::dispatcher::MethodRouter& router, DeveloperMethodState state) {
  auto shared = std::make_shared<DeveloperMethodState>(std::move(state));
  const Access developer = Access::Requires(Capability::Developer);
  router.register_method("debug.passthrough", developer,
                         ipc_server::dispatcher::make_handler(
                             [shared](json::Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
                               return debug_passthrough_handler(shared, std::move(params));
                             }));
  router.register_method("debug.endpoints.list", developer,
                         ipc_server::dispatcher::make_handler(
                             [shared](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
                               return endpoints_list_handler(shared);
                             }));
  router.register_method("debug.endpoints.invoke", developer,
                         ipc_server::dispatcher::make_handler(
                             [shared](json::Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
                               return endpoints_invoke_handler(shared, std::move(params));
                             }));
}

}  // namespace scrivanta::ipc_server::developer
