// debug.passthrough, debug.endpoints.list and debug.endpoints.invoke over a device manager that
// holds a scripted keyboard and a session without the pass-through (as a drafting device's), with
// Developer Mode in settings.json of a temporary folder: the error table, what is sent to the
// device, and the debug frames published in each direction (and those not published).

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/ipc_server/developer.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/jsonrpc_trace.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::ipc_server::developer {
namespace {

namespace asio = boost::asio;
namespace dd = device_driver;
namespace kw = korrin::wire;
namespace steps = scrivanta::testing::steps;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;

constexpr std::string_view kModeOff =
    " requires Developer Mode (set `system.developerMode.set { enabled: true }` first)";

// A device session that offers only what every session must: the pass-through is the default
// refusal, as on a drafting device.
class PlainSession final : public dd::DeviceSession {
 public:
  std::string wire_id() const override { return "PLAIN-1"; }
  dd::DeviceFamily family() const override { return dd::DeviceFamily::ostrel; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  dd::Transport transport() const override { return dd::Transport::Usb; }
  std::string display_name() const override { return "Plain"; }
  dd::AsyncOp<dd::DeviceInfo> snapshot() override {
    dd::DeviceInfo info;
    info.serial = "PLAIN-1";
    co_return info;
  }
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification>) override { return {}; }
};

std::vector<std::uint8_t> frame_bytes(std::uint32_t dst, std::uint32_t src, std::uint16_t endpoint, kw::FrameKind kind,
                                      std::span<const std::uint8_t> payload) {
  kw::FrameHeader header{dst, src, endpoint, 1, kind, payload};
  std::vector<std::uint8_t> out(kw::kExplorerFrameBufferSize);
  auto written = header.encode(out);
  EXPECT_TRUE(written);
  if (written) out.resize(written->size());
  return out;
}

template <class T>
std::vector<std::uint8_t> payload_of(const T& value) {
  std::array<std::uint8_t, kw::kPayloadBufferSize> buffer{};
  auto encoded = kw::encode(value, buffer);
  EXPECT_TRUE(encoded);
  return encoded ? std::vector<std::uint8_t>(encoded->begin(), encoded->end()) : std::vector<std::uint8_t>{};
}

// The keyboard's answer to BleEnterPairing (or an answer that names another endpoint).
std::vector<std::uint8_t> pairing_answer(std::uint16_t endpoint = kw::wire_id(kw::PrimaryEndpoint::BleEnterPairing)) {
  return frame_bytes(kw::kHostNode, kw::kPrimaryNode, endpoint, kw::FrameKind::Response,
                     payload_of(kw::BleEnterPairingResponse{true}));
}

struct Outcome {
  std::optional<json::Value> result;
  std::int32_t code = 0;
  std::string message;
};

class DeveloperMethods : public ::testing::Test {
 public:
  DeveloperMethods() {
    dd::ManagerOptions options;
    options.executor = rt.executor();
    manager = dd::DeviceManager::create(std::move(options));
    keyboard_id = rt.block_on(manager->register_session(keyboard))->device_id;
    plain_id = rt.block_on(manager->register_session(plain))->device_id;
    register_developer_methods(router, DeveloperMethodState{manager, mode, frames, make_endpoint_registry_adapter()});
  }
  ~DeveloperMethods() override {
    manager.reset();
    rt.shutdown();
  }

  // Calls the method inside a trace scope, as the dispatcher runs a request.
  Outcome call(std::string_view method, json::Value params) {
    const auto* route = router.find(method);
    EXPECT_NE(route, nullptr) << method;
    Outcome out;
    if (route == nullptr) return out;
    auto done = rt.block_on(
        protocol::in_trace_scope(trace, route->handler()->call(std::move(params), dispatcher::ConnectionInfo{})));
    if (!done) {
      ADD_FAILURE() << method << " did not finish";
      return out;
    }
    if (*done) {
      out.result = **done;
    } else {
      out.code = done->error().code;
      out.message = done->error().message;
    }
    return out;
  }

  // The frames published since the last look.
  std::vector<DebugFrame> published() {
    std::vector<DebugFrame> out;
    while (auto frame = watcher.try_receive()) out.push_back(std::move(*frame));
    return out;
  }

  scrivanta::testing::TempDir dir;
  platform::ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "cache/logs"};
  runtime::Runtime rt;
  std::shared_ptr<dd::DeviceManager> manager;
  std::shared_ptr<FakeSession> keyboard = FakeSession::create(FakeSessionConfig::keyboard("KB-1", "KB-0001"));
  std::shared_ptr<PlainSession> plain = std::make_shared<PlainSession>();
  std::string keyboard_id;
  std::string plain_id;
  std::shared_ptr<DeveloperModeStore> mode = std::make_shared<DeveloperModeStore>(dirs);
  DebugFrameChannel frames{kDebugFrameChannelCapacity};
  runtime::BroadcastReceiver<DebugFrame> watcher = frames.subscribe();
  dispatcher::MethodRouter router{dispatcher::HandshakeSettings::current_release("test")};
  std::shared_ptr<const std::string> trace = std::make_shared<const std::string>("0123456789abcdef0123456789abcdef");
};

json::Value invoke_params(std::string device, std::string mcu, std::string endpoint, json::Value payload) {
  return json::Value::object(
      {{"device_id", device}, {"mcu", mcu}, {"endpoint", endpoint}, {"payload_json", std::move(payload)}});
}
json::Value pass_params(std::string device, std::string hex) {
  return json::Value::object({{"device_id", device}, {"frame_hex", hex}});
}

TEST_F(DeveloperMethods, RefusedCallsSendAndPublishNothing) {
  struct Case {
    const char* name;
    bool developer_mode;
    std::string method;
    json::Value params;
    std::int32_t code;
    std::string message;
    std::size_t frames_out = 0;  // published before the refusal
  };
  const json::Value pairing = json::Value::object({{"slot_index", 1}});
  const std::string long_hex(protocol::kMaxHexTextLength + 2, '0');
  const std::vector<Case> cases = {
      // Developer Mode is asked first: bad params are not even read.
      {"passthrough, mode off", false, "debug.passthrough", json::Value(true), -32003,
       "debug.passthrough" + std::string(kModeOff)},
      {"list, mode off", false, "debug.endpoints.list", json::Value(), -32003,
       "debug.endpoints.list" + std::string(kModeOff)},
      {"invoke, mode off", false, "debug.endpoints.invoke",
       invoke_params(keyboard_id, "primary", "BleEnterPairing", pairing), -32003,
       "debug.endpoints.invoke" + std::string(kModeOff)},
      {"passthrough without frame_hex", true, "debug.passthrough", json::Value::object({{"device_id", keyboard_id}}),
       -32602, "debug.passthrough params: missing field `frame_hex`"},
      {"passthrough params of the wrong type", true, "debug.passthrough", json::Value("x"), -32602,
       "debug.passthrough params: invalid type: string \"x\", expected struct DebugPassthroughRequest"},
      {"odd hex", true, "debug.passthrough", pass_params(keyboard_id, "abc"), -32602,
       "debug.passthrough frame_hex: hex string has odd length"},
      {"a letter that is no digit", true, "debug.passthrough", pass_params(keyboard_id, "0g"), -32602,
       "debug.passthrough frame_hex: invalid hex character: 'g'"},
      {"hex over the maximum", true, "debug.passthrough", pass_params(keyboard_id, long_hex), -32602,
       "debug.passthrough frame_hex: hex string length 1048578 exceeds the 1048576-character maximum"},
      {"invoke with an unknown mcu", true, "debug.endpoints.invoke",
       invoke_params(keyboard_id, "radio", "Version", json::Value()), -32602,
       "debug.endpoints.invoke params: unknown variant `radio`, expected"},
      {"invoke without payload_json", true, "debug.endpoints.invoke",
       json::Value::object({{"device_id", keyboard_id}, {"mcu", "primary"}, {"endpoint", "Version"}}), -32602,
       "debug.endpoints.invoke params: missing field `payload_json`"},
      {"unknown endpoint", true, "debug.endpoints.invoke",
       invoke_params(keyboard_id, "motor", "BleEnterPairing", pairing), -32602,
       "debug.endpoints.invoke: unknown endpoint BleEnterPairing on the motor MCU"},
      {"schema mismatch", true, "debug.endpoints.invoke",
       invoke_params(keyboard_id, "primary", "BleEnterPairing", json::Value::object({{"slot_index", "one"}})), -32602,
       "debug.endpoints.invoke: payload does not match the request schema: invalid type: string \"one\""},
      // Firmware reaches a keyboard only through the firmware update.
      {"passthrough of a primary Dfu frame", true, "debug.passthrough", pass_params(keyboard_id, "0103010100020107e8"),
       -32602, "debug.passthrough: frames to endpoint Dfu are refused; firmware is installed with firmware.update"},
      {"passthrough of a motor Dfu frame", true, "debug.passthrough", pass_params(keyboard_id, "0203010100020107dd"),
       -32602, "debug.passthrough: frames to endpoint Dfu are refused; firmware is installed with firmware.update"},
      {"invoke of Dfu", true, "debug.endpoints.invoke", invoke_params(keyboard_id, "motor", "Dfu", json::Value("Done")),
       -32602,
       "debug.endpoints.invoke: endpoint Dfu is not invoked here on the motor MCU; firmware is installed with "
       "firmware.update"},
      // The device is looked up only after the request was published.
      {"passthrough to no device", true, "debug.passthrough", pass_params("korrin:NOPE", "0A0b"), -32602,
       "no such device: korrin:NOPE", 1},
      {"invoke on no device", true, "debug.endpoints.invoke",
       invoke_params("korrin:NOPE", "primary", "BleEnterPairing", pairing), -32602, "no such device: korrin:NOPE", 1},
      {"passthrough to a device without it", true, "debug.passthrough", pass_params(plain_id, "00"), -32032,
       "debug.passthrough for " + plain_id + ": this device does not implement debug.passthrough", 1},
      {"invoke on a device without it", true, "debug.endpoints.invoke",
       invoke_params(plain_id, "primary", "BleEnterPairing", pairing), -32032,
       "debug.endpoints.invoke BleEnterPairing on " + plain_id + ": this device does not implement debug.passthrough",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mode->set(c.developer_mode));
    Outcome out = call(c.method, c.params);
    EXPECT_FALSE(out.result) << json::to_text(*out.result);
    EXPECT_EQ(out.code, c.code);
    EXPECT_TRUE(out.message.starts_with(c.message)) << out.message;
    auto seen = published();
    EXPECT_EQ(seen.size(), c.frames_out);
    for (const DebugFrame& f : seen) EXPECT_EQ(f.direction, DebugDirection::out);
  }
  EXPECT_EQ(keyboard->passthrough_frames().size(), 0u) << "nothing reached the keyboard";
}

TEST_F(DeveloperMethods, PassthroughCarriesTheBytesAndPublishesBothDirections) {
  ASSERT_TRUE(mode->set(true));
  keyboard->passthrough_script.push(steps::value(std::vector<std::uint8_t>{0xAB, 0x0c, 0xff}));
  Outcome out = call("debug.passthrough", pass_params(keyboard_id, "0A0b"));
  ASSERT_TRUE(out.result) << out.message;
  EXPECT_EQ(*out.result, json::Value::object({{"frame_hex", "ab0cff"}}));
  ASSERT_EQ(keyboard->passthrough_frames().size(), 1u);
  EXPECT_EQ(keyboard->passthrough_frames()[0], (std::vector<std::uint8_t>{0x0a, 0x0b}));

  auto seen = published();
  ASSERT_EQ(seen.size(), 2u);
  const struct {
    DebugDirection direction;
    std::string hex;
    std::uint64_t bytes;
  } expected[] = {{DebugDirection::out, "0A0b", 2}, {DebugDirection::in, "ab0cff", 3}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].direction, expected[i].direction);
    EXPECT_EQ(seen[i].address, DebugAddress::passthrough);
    EXPECT_EQ(seen[i].endpoint, "passthrough");
    EXPECT_EQ(seen[i].hex, expected[i].hex) << "the request keeps its letter case; the answer is lower case";
    EXPECT_EQ(seen[i].payload_json, json::Value::object({{"bytes", expected[i].bytes}, {"passthrough", true}}));
    EXPECT_EQ(seen[i].trace, std::optional<std::string>(*trace));
    EXPECT_FALSE(seen[i].tap_order);
    EXPECT_GT(seen[i].timestamp_ms, 0);
  }

  // An empty frame is handed to the device too; a device failure publishes nothing coming in.
  keyboard->passthrough_script.push(steps::error<std::vector<std::uint8_t>>(
      dd::device_error("passthrough: passthrough frame did not parse: The frame ended early")));
  out = call("debug.passthrough", json::Value::array({keyboard_id, ""}));
  EXPECT_EQ(out.code, -32603);
  EXPECT_EQ(out.message, "debug.passthrough for " + keyboard_id +
                             ": passthrough: passthrough frame did not parse: The frame ended early");
  ASSERT_EQ(keyboard->passthrough_frames().size(), 2u);
  EXPECT_TRUE(keyboard->passthrough_frames()[1].empty());
  seen = published();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].direction, DebugDirection::out);
  EXPECT_EQ(seen[0].payload_json["bytes"].as_u64(), 0u);
}

TEST_F(DeveloperMethods, InvokeSendsTheBuiltFrameAndAnswersTheDecodedReply) {
  ASSERT_TRUE(mode->set(true));
  const json::Value payload = json::Value::object({{"slot_index", 2}});
  const std::vector<std::uint8_t> answer = pairing_answer();
  keyboard->passthrough_script.push(steps::value(answer));
  Outcome out =
      call("debug.endpoints.invoke", json::Value::array({keyboard_id, "primary", "BleEnterPairing", payload}));
  ASSERT_TRUE(out.result) << out.message;

  ASSERT_EQ(keyboard->passthrough_frames().size(), 1u);
  const std::vector<std::uint8_t> sent = keyboard->passthrough_frames()[0];
  auto header = kw::FrameHeader::decode(sent);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->dst, kw::kPrimaryNode);
  EXPECT_EQ(header->endpoint, kw::wire_id(kw::PrimaryEndpoint::BleEnterPairing));
  auto request = kw::decode<kw::BleEnterPairingRequest>(header->payload);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->slot_index, 2);

  const json::Value& r = *out.result;
  EXPECT_EQ(*r["request_hex"].as_string(), protocol::hex_lower(sent));
  EXPECT_EQ(*r["response_hex"].as_string(), protocol::hex_lower(answer));
  EXPECT_EQ(*r["response_json"].as_string(), R"({"ok":true})");
  ASSERT_TRUE(r["duration_ms"].as_u64());
  EXPECT_LT(*r["duration_ms"].as_u64(), 60000u);
  EXPECT_EQ(r.as_object()->size(), 4u);

  auto seen = published();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].direction, DebugDirection::out);
  EXPECT_EQ(seen[0].hex, protocol::hex_lower(sent));
  EXPECT_EQ(seen[0].payload_json, payload);
  EXPECT_EQ(seen[1].direction, DebugDirection::in);
  EXPECT_EQ(seen[1].hex, protocol::hex_lower(answer));
  EXPECT_EQ(seen[1].payload_json, json::Value::object({{"ok", true}}));
  for (const DebugFrame& f : seen) {
    EXPECT_EQ(f.address, DebugAddress::primary);
    EXPECT_EQ(f.endpoint, "BleEnterPairing");
    EXPECT_EQ(f.trace, std::optional<std::string>(*trace));
  }

  // An answer of another endpoint: the request was shown, the answer is not.
  keyboard->passthrough_script.push(steps::value(pairing_answer(kw::wire_id(kw::PrimaryEndpoint::Battery))));
  out = call("debug.endpoints.invoke", json::Value::array({keyboard_id, "primary", "BleEnterPairing", payload}));
  EXPECT_EQ(out.code, -32603);
  EXPECT_TRUE(out.message.starts_with("debug.endpoints.invoke BleEnterPairing: response decode: ")) << out.message;
  seen = published();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].direction, DebugDirection::out);

  // A device error goes through the device-error mapping with the endpoint and the device.
  keyboard->passthrough_script.push(steps::error<std::vector<std::uint8_t>>(dd::device_error("link lost")));
  out = call("debug.endpoints.invoke", json::Value::array({keyboard_id, "primary", "BleEnterPairing", payload}));
  EXPECT_EQ(out.code, -32603);
  EXPECT_EQ(out.message, "debug.endpoints.invoke BleEnterPairing on " + keyboard_id + ": link lost");
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(DeveloperMethods, ListDescribesEveryEndpointWithoutADevice) {
  ASSERT_TRUE(mode->set(true));
  Outcome first = call("debug.endpoints.list", json::Value());
  ASSERT_TRUE(first.result) << first.message;
  const json::Value& endpoints = (*first.result)["endpoints"];
  ASSERT_TRUE(endpoints.as_array());
  ASSERT_FALSE(endpoints.as_array()->empty());
  const json::Value& head = endpoints.as_array()->front();
  EXPECT_EQ(*head["mcu"].as_string(), "primary");
  EXPECT_EQ(head["id"].as_u64(), 0u);
  EXPECT_EQ(*head["name"].as_string(), "Echo");
  EXPECT_TRUE(head["request_schema"]["kind"].as_string());
  EXPECT_TRUE(head["response_schema"]["kind"].as_string());
  EXPECT_EQ(*endpoints.as_array()->back()["mcu"].as_string(), "motor");

  // The same list with no device at all.
  dd::ManagerOptions options;
  options.executor = rt.executor();
  DeveloperMethodState empty{dd::DeviceManager::create(std::move(options)), mode, frames,
                             make_endpoint_registry_adapter()};
  dispatcher::MethodRouter other{dispatcher::HandshakeSettings::current_release("test")};
  register_developer_methods(other, std::move(empty));
  auto second = rt.block_on(other.find("debug.endpoints.list")->handler()->call(json::Value(), {}));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, *first.result);
  EXPECT_TRUE(published().empty());
}

// A catalogue whose build failed answers that failure, and an internal failure to build a
// request is -32603.
class FailingCatalog final : public EndpointCatalog {
 public:
  std::expected<std::vector<EndpointDescriptor>, std::string> descriptors() const override {
    return std::unexpected(std::string("Echo: request: no layout"));
  }
  std::expected<std::vector<std::uint8_t>, EndpointError> build_request(Mcu, std::string_view,
                                                                        const json::Value&) const override {
    return std::unexpected(EndpointError{EndpointErrorKind::Internal, "marshal failed: SerializeBufferFull"});
  }
  std::expected<json::Value, std::string> decode_response(Mcu, std::string_view,
                                                          std::span<const std::uint8_t>) const override {
    return std::unexpected(std::string("unused"));
  }
};

TEST_F(DeveloperMethods, CatalogueFailuresAreInternalErrors) {
  dispatcher::MethodRouter failing{dispatcher::HandshakeSettings::current_release("test")};
  register_developer_methods(failing, DeveloperMethodState{manager, mode, frames, std::make_shared<FailingCatalog>()});
  ASSERT_TRUE(mode->set(true));
  auto list = rt.block_on(failing.find("debug.endpoints.list")->handler()->call(json::Value(), {}));
  ASSERT_TRUE(list && !*list);
  EXPECT_EQ(list->error().code, -32603);
  EXPECT_EQ(list->error().message, "debug.endpoints.list: descriptors: Echo: request: no layout");
  auto invoke = rt.block_on(failing.find("debug.endpoints.invoke")
                                ->handler()
                                ->call(json::Value::array({keyboard_id, "primary", "Version", json::Value()}), {}));
  ASSERT_TRUE(invoke && !*invoke);
  EXPECT_EQ(invoke->error().code, -32603);
  EXPECT_EQ(invoke->error().message, "debug.endpoints.invoke: marshal failed: SerializeBufferFull");
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(keyboard->passthrough_frames().empty());
}

// The context the keyboard host library puts on tapped frames is the trace id of the request
// whose handler sent them, as the dispatcher scopes it; a device task's own id otherwise.
TEST(TraceContext, TappedFramesCarryTheRequestsTraceId) {
  runtime::Runtime rt;
  const TraceContextProvider provider;
  auto current = [&provider]() -> asio::awaitable<std::shared_ptr<const std::string>> {
    co_return provider.current_context();
  };
  const auto request = std::make_shared<const std::string>("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const auto device = dd::trace::make_trace_id("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  struct Case {
    const char* name;
    std::shared_ptr<const std::string> request;
    dd::trace::TraceId device;
    std::optional<std::string> seen;
  };
  const Case cases[] = {
      {"outside every scope", nullptr, nullptr, std::nullopt},
      {"a request", request, nullptr, *request},
      {"a device task", nullptr, device, *device},
      {"a request's device task", request, device, *request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::awaitable<std::shared_ptr<const std::string>> op = current();
    if (c.device) op = dd::trace::in_trace_scope(c.device, std::move(op));
    if (c.request) op = protocol::in_trace_scope(c.request, std::move(op));
    auto got = rt.block_on(std::move(op));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got ? std::optional<std::string>(**got) : std::nullopt, c.seen);
  }
  rt.shutdown();
}

}  // namespace
}  // namespace scrivanta::ipc_server::developer
