// The service body's own state: the work gates under the lifecycle preparation, debug frames and
// the lifecycle client's answer reading.

#include <gtest/gtest.h>

#include "scrivanta/ipc_server/developer.hpp"
#include "scrivanta/ipc_server/lifecycle.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/plexod/lifecycle_client.hpp"
#include "scrivanta/plexod/work_gate.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace {

using namespace scrivanta::plexod;
using namespace scrivanta::ipc_server::developer;
using namespace std::chrono_literals;
namespace json = scrivanta::protocol::json;
namespace runtime = scrivanta::runtime;
namespace ipc = scrivanta::ipc_server;

// The work gates as the update coordinators of the server's lifecycle preparation.
class GatedPreparation : public ::testing::Test {
 protected:
  // The gates are declared after the router, so they do not exist yet when it is built.
  // Registering in the constructor's body, not in the initializer list, means both shared pointers
  // are set by the time they are handed over.
  GatedPreparation() : router(ipc::dispatcher::HandshakeSettings::current_release("test")) {
    // One slot is enough: the tests below expect a second accepted request to leave the first stop
    // alone in the queue.
    auto [tx, rx] = runtime::make_queue<ipc::lifecycle::StopRequest>(1);
    // The fixture holds the receiving end so that the queue stays open until a test closes it on
    // purpose.
    stop_rx.emplace(std::move(rx));
    ipc::dispatcher::register_lifecycle(router, {firmware, tx, offline});
  }
  // Calls the registered handler directly, with no socket between. An accepted or refused
  // preparation comes back as its JSON text, a method error as "error: " plus its message, and a
  // call that gave no answer at all as an empty string.
  std::string prepare(std::string_view operation) {
    const ipc::dispatcher::MethodRoute* route = router.find("system.prepareForLifecycle");
    EXPECT_NE(route, nullptr);
    auto params = json::Value::object({{"operation", std::string(operation)}});
    auto answer = rt.block_on(route->handler()->call(std::move(params), ipc::dispatcher::ConnectionInfo{}));
    EXPECT_TRUE(answer.has_value());
    // Two levels are unwrapped here: the outer one says whether the call ran to an answer, the
    // inner one whether that answer is a result or an error.
    if (!answer || !*answer) return answer && !*answer ? "error: " + answer->error().message : "";
    return json::to_text(**answer);
  }

  runtime::Runtime rt;
  ipc::dispatcher::MethodRouter router;
  // The handler is given these same two objects, so a ticket a test takes here is work the handler
  // counts.
  std::shared_ptr<WorkGate> firmware = WorkGate::create();
  std::shared_ptr<WorkGate> offline = WorkGate::create();
  std::optional<runtime::Receiver<ipc::lifecycle::StopRequest>> stop_rx;
};

TEST_F(GatedPreparation, RunningWorkRefusesAndKeepsTheGatesOpen) {
  struct Case {
    int installs;
    int updates;
    const char* answer;
  };
  const Case cases[] = {
      {1, 0, R"({"accepted":false,"activeFirmwareInstalls":1,"activeOfflineUpdates":0})"},
      {0, 2, R"({"accepted":false,"activeFirmwareInstalls":0,"activeOfflineUpdates":2})"},
      {1, 1, R"({"accepted":false,"activeFirmwareInstalls":1,"activeOfflineUpdates":1})"},
  };
  for (const Case& c : cases) {
    // Each ticket stands for one running job for as long as it lives. The vector belongs to the
    // loop body, so a case's tickets are gone before the next case starts: {0, 2} holds two
    // offline tickets and must not see the install of {1, 0}.
    std::vector<WorkGate::Ticket> running;
    for (int i = 0; i < c.installs; ++i) running.push_back(*firmware->try_begin());
    for (int i = 0; i < c.updates; ++i) running.push_back(*offline->try_begin());
    EXPECT_EQ(prepare("update"), c.answer);
    // A refusal must not leave a stop behind, or the service would end under the running work.
    EXPECT_EQ(stop_rx->size(), 0u);
    // Refused: both kinds of work may still start, so the client can ask again later.
    EXPECT_TRUE(firmware->is_accepting());
    EXPECT_TRUE(offline->is_accepting());
  }
  // With the last case's tickets destroyed, both counts must be back at zero.
  EXPECT_EQ(firmware->active(), 0u);
  EXPECT_EQ(offline->active(), 0u);
}

TEST_F(GatedPreparation, AcceptedClosesBothGatesAndQueuesOneStop) {
  EXPECT_EQ(prepare("restart"), R"({"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0})");
  // No install or offline update may start before the stop.
  EXPECT_FALSE(firmware->try_begin());
  EXPECT_FALSE(offline->try_begin());
  // Asking again while the gates are already closed is accepted too, not refused, and adds no
  // second stop.
  EXPECT_EQ(prepare("update"), R"({"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0})");
  ASSERT_EQ(stop_rx->size(), 1u);
  // The stop that was queued first is the one kept: "restart" comes out and the later "update"
  // left nothing. Taking it out also empties the queue before it is closed.
  EXPECT_EQ(stop_rx->try_receive().value().operation, scrivanta::protocol::LifecycleOperation::restart);

  // The body no longer listens: an error, and the gates open again.
  stop_rx->close();
  // The gates were still closed from the accepted calls above, so this failure must undo that as
  // well; otherwise no install or update could start again in a service that is not going to stop.
  EXPECT_EQ(prepare("repair"), "error: daemon shutdown coordinator is unavailable");
  EXPECT_TRUE(firmware->is_accepting());
  EXPECT_TRUE(offline->is_accepting());
}

// The rows fit three independent cycles over the counter: four endpoints, two directions and three
// addresses. For 5 that gives 5 % 4 = 1, battery.read; odd, so "in"; and 5 % 3 = 2, host. The hex
// is padded to eight digits but not cut to them, which the last row shows with nine.
TEST(DebugFrames, SyntheticCycle) {
  struct Case {
    std::uint64_t n;
    const char* endpoint;
    const char* direction;
    const char* address;
    const char* hex;
  };
  const Case cases[] = {{0, "ping", "out", "primary", "00000000"},
                        {1, "battery.read", "in", "motor", "00000001"},
                        {2, "motor.state.update", "out", "host", "00000002"},
                        {3, "keymap.layer.set", "in", "primary", "00000003"},
                        {5, "battery.read", "in", "host", "00000005"},
                        {0x1234abcd5, "battery.read", "in", "motor", "1234abcd5"}};
  for (const Case& c : cases) {
    const json::Value v = debug_frame_json(synthetic_frame(c.n, 77));
    EXPECT_EQ(*v["endpoint"].as_string(), c.endpoint) << c.n;
    EXPECT_EQ(*v["direction"].as_string(), c.direction) << c.n;
    EXPECT_EQ(*v["address"].as_string(), c.address) << c.n;
    EXPECT_EQ(*v["hex"].as_string(), c.hex) << c.n;
    EXPECT_EQ(v["payload_json"], json::Value::object({{"synthetic", true}, {"counter", c.n}}));
    EXPECT_EQ(v["timestamp_ms"].as_u64(), 77u);
    EXPECT_TRUE(v["trace"].is_null());
    // Checked with contains because the member has to be absent, not just null.
    EXPECT_FALSE(v.as_object()->contains("tap_order"));
  }
}

TEST(DebugFrames, TappedFramesKeepLengthAndMaskBondSecrets) {
  // Three bytes that do not parse as a frame are still reported: the hex shows them whole, while
  // the payload gives only their count.
  korrin::host::FrameTapEvent unparsed;
  unparsed.bytes = {0x01, 0xab, 0xff};
  // Seconds and nanoseconds join into one millisecond value: 2 s is 2000 ms and 5000000 ns is 5
  // ms, so 2005.
  unparsed.at_seconds = 2;
  unparsed.at_nanoseconds = 5000000;
  unparsed.id = 9;
  unparsed.direction = korrin::host::FrameDirection::Inbound;
  unparsed.context = "0af7651916cd43dd8448eb211c80319c";
  const json::Value u = debug_frame_json(tapped_frame(unparsed));
  EXPECT_EQ(*u["hex"].as_string(), "01abff");
  EXPECT_EQ(u["payload_json"], json::Value::object({{"bytes", 3}}));
  EXPECT_EQ(*u["endpoint"].as_string(), "unparsed");
  EXPECT_EQ(*u["direction"].as_string(), "in");
  EXPECT_EQ(u["timestamp_ms"].as_u64(), 2005u);
  EXPECT_EQ(u["tap_order"].as_u64(), 9u);
  EXPECT_EQ(*u["trace"].as_string(), "0af7651916cd43dd8448eb211c80319c");

  // A bond proof (endpoint 91) carrying a MAC: the payload never shows in clear.
  const std::vector<std::uint8_t> secret = {0xde, 0xad, 0xbe, 0xef, 0x42, 0x42, 0x42, 0x42};
  // The expectation for each endpoint is taken from carries_bond_secrets, so the loop checks that
  // the hex and the payload both follow that one predicate.
  for (std::uint16_t endpoint : {std::uint16_t{90}, std::uint16_t{91}, std::uint16_t{5}}) {
    korrin::wire::FrameHeader header{
        korrin::wire::kHostNode, korrin::wire::kPrimaryNode, endpoint, 3, korrin::wire::FrameKind::Request, secret};
    std::vector<std::uint8_t> buffer(128);
    auto encoded = header.encode(buffer);
    ASSERT_TRUE(encoded);
    korrin::host::FrameTapEvent event;
    // Only the part that encode reports as written is copied; the rest of the 128-byte buffer is
    // not frame data.
    event.bytes.assign(encoded->begin(), encoded->end());
    const DebugFrame frame = tapped_frame(event);
    // Masked or not, the hex keeps two digits per byte, so a reader still sees the frame's true
    // length.
    ASSERT_EQ(frame.hex.size(), event.bytes.size() * 2);
    const bool has_secret = frame.hex.find("deadbeef") != std::string::npos;
    EXPECT_EQ(has_secret, !carries_bond_secrets(endpoint)) << endpoint;
    // A frame that is not masked may leave the member out, which counts as false here.
    EXPECT_EQ(frame.payload_json["masked"].as_bool().value_or(false), carries_bond_secrets(endpoint));
  }
}

TEST(DebugFrames, TappedFramesAreNamedOnTheirWire) {
  // An endpoint number has a name only together with the node it is used with: 5 is "Tallyglass"
  // towards the motor, but towards the primary it falls back to its number in four hex digits. The
  // address is the end that is not the host, whether that is the source or the destination.
  const struct {
    std::uint32_t dst, src;
    std::uint16_t endpoint;
    const char* name;
    const char* address;
  } cases[] = {
      {korrin::wire::kHostNode, korrin::wire::kMotorNode, 10, "Health", "motor"},
      {korrin::wire::kMotorNode, korrin::wire::kHostNode, 5, "Tallyglass", "motor"},
      {korrin::wire::kPrimaryNode, korrin::wire::kHostNode, 5, "endpoint:0x0005", "primary"},
      {korrin::wire::kHostNode, korrin::wire::kPrimaryNode, 183, "TallyglassSet", "primary"},
      {korrin::wire::kHostNode, korrin::wire::kPrimaryNode, 0xfffb, "DEVICE_STATE push", "primary"},
  };
  for (const auto& c : cases) {
    const std::uint8_t payload[] = {0x00};
    korrin::wire::FrameHeader header{c.dst, c.src, c.endpoint, 1, korrin::wire::FrameKind::Response, payload};
    std::vector<std::uint8_t> buffer(64);
    auto encoded = header.encode(buffer);
    ASSERT_TRUE(encoded);
    korrin::host::FrameTapEvent event;
    event.bytes.assign(encoded->begin(), encoded->end());
    const json::Value v = debug_frame_json(tapped_frame(event));
    EXPECT_EQ(*v["endpoint"].as_string(), c.name);
    EXPECT_EQ(*v["address"].as_string(), c.address) << c.name;
  }
}

TEST(LifecycleClient, ReadsTheAnswerStrictly) {
  struct Case {
    std::string text;
    bool ok;
    bool prepared;
    // Both counts added up: one install and two updates read as 3. Rows that fail leave it at 0,
    // and it is not compared there.
    std::uint32_t active;
    std::string cause = {};  // the innermost text of a refusal
  };
  // Unknown members such as "extra" are let through, but a missing count, a text in place of a
  // boolean, a repeated member or another request's id makes the whole answer fail.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0,"extra":[1]}})",
       true, true, 0},
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":false,"activeFirmwareInstalls":1,"activeOfflineUpdates":2}})",
       true, false, 3},
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":false,"activeFirmwareInstalls":1}})", false, false, 0},
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":"yes","activeFirmwareInstalls":0,"activeOfflineUpdates":0}})",
       false, false, 0},
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":true,"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0}})",
       false, false, 0},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32004,"message":"missing capability"}})", false, false, 0,
       "daemon returned error: -32004 missing capability"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"x"}})", false, false, 0,
       "daemon returned error: -32603 x"},
      {R"({"jsonrpc":"2.0","id":5,"result":{"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0}})",
       false, false, 0},
  };
  for (const Case& c : cases) {
    // The request is taken to have had id 4, so the last row, answered with id 5, must not be
    // accepted.
    auto outcome = read_prepare_result(c.text, 4);
    ASSERT_EQ(outcome.has_value(), c.ok) << c.text << (outcome ? "" : outcome.error().report());
    if (!outcome) {
      // All failures share this outer text; what went wrong is found at the root of the error,
      // compared only for rows that name a cause.
      EXPECT_EQ(outcome.error().text(), "request daemon lifecycle preparation");
      // The service's refusal reads as the client library writes it.
      if (!c.cause.empty()) {
        EXPECT_EQ(outcome.error().root_text(), c.cause) << c.text;
      }
      continue;
    }
    EXPECT_EQ(outcome->prepared, c.prepared);
    EXPECT_EQ(outcome->active, c.active);
  }
  // Compared as text, so member order and spacing count too.
  EXPECT_EQ(prepare_request_text(LifecycleOperation::Restart, 7),
            R"({"jsonrpc":"2.0","id":7,"method":"system.prepareForLifecycle","params":{"operation":"restart"}})");
}

}  // namespace
