/*
 * Sends JSON-RPC text through a MethodRouter and compares the answers, log lines and grants that
 * result, mostly word for word. DispatchTest registers handlers that echo, fail, throw or report
 * their trace id, and dispatch() runs one request to its end on a small runtime.
 * AtOnceDispatchTest adds a handler that never waits and holds serve_at_once() against serve().
 * Credential and grant live in the ConnectionInfo that is passed in, so they carry over between
 * requests that share one. The last tests cover registration rules and the mapping of errors to
 * RPC codes.
 */
#include "scrivanta/ipc_server/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "scrivanta/ipc_server/handshake.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/jsonrpc_trace.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::dispatcher {
namespace {

namespace asio = boost::asio;
using protocol::ClientKind;
using testing::LogCapture;

// Gives each test a fresh router with the system methods and a few handlers of known behaviour.
// Two of those need a capability and count their runs in runs_, so a test can prove that a refused
// request never reached its handler.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : router_(register_system(HandshakeSettings::current_release("abc1234"))) {
    router_->register_method(
        "keymap.set", Access::Requires(Capability::DeviceWrite),
        make_handler([this](json::Value params, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
          ++runs_;
          co_return json::Value::object({{"echo", std::move(params)}});
        }));
    router_->register_method("system.prepareForLifecycle", Access::Requires(Capability::Lifecycle),
                             make_handler([this](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
                               ++runs_;
                               co_return json::Value::object({{"ok", true}});
                             }));
    router_->register_public(
        "test.fail", make_handler([](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
          // The data members are given as z, then a, while the expected answer has a first:
          // objects are written with their keys sorted.
          co_return std::unexpected(rpc_error(-32031, "refused", json::Value::object({{"z", 1}, {"a", 2}})));
        }));
    router_->register_public("test.throw",
                             make_handler([](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
                               // The co_return after the throw is never reached, but it makes the
                               // lambda a coroutine, so the exception comes out when the handler
                               // is awaited and not when it is called.
                               throw std::runtime_error("boom");
                               co_return json::Value();
                             }));
    router_->register_public("test.trace",
                             make_handler([](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
                               auto id = protocol::current_trace_id();
                               // The text "none" tells a missing trace scope apart from an id, so
                               // a test can see the difference in the answer.
                               co_return json::Value(id ? *id : std::string("none"));
                             }));
  }

  // Two layers come back: serving itself must succeed, which is checked here, and the optional
  // inside is empty when the request gets no answer, as for a notification.
  std::optional<std::string> dispatch(const std::string& text, const ConnectionInfo& info) {
    auto result = runtime_.block_on(testing::serve_text(*router_, text, info));
    EXPECT_TRUE(result);
    return result ? *result : std::nullopt;
  }
  // Uses the fixture's own connection, which starts with no credential and no handshake.
  std::optional<std::string> dispatch(const std::string& text) { return dispatch(text, uds_); }

  runtime::Runtime runtime_{{.worker_threads = 2}};
  std::unique_ptr<MethodRouter> router_;
  // Atomic because handlers run on the runtime's worker threads while the test reads the count
  // from its own.
  std::atomic<int> runs_{0};
  ConnectionInfo uds_;
};

struct Case {
  const char* request;
  // Empty when nothing may be sent back.
  std::optional<const char*> answer;
};

TEST_F(DispatchTest, EveryEnvelopeErrorPath) {
  // A request whose id is absent or null gets no answer, even for an unknown method. A wrong
  // jsonrpc field is answered all the same, with a null id if none was given, and "2.0" with a
  // blank after it counts as wrong. A method that was not registered is reported as not found,
  // also in the factory namespace. Ids come back as they were sent, be they negative numbers or
  // strings, and a line break after the request does no harm.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"system.version"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"system.version"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"no.such"})", std::nullopt},
      {R"({"jsonrpc":"1.0","id":1,"method":"system.version"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"jsonrpc field must be \"2.0\""}})"},
      {R"({"jsonrpc":"1.0","method":"system.version"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"jsonrpc field must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0 ","id":"s","method":"system.version"})",
       R"({"jsonrpc":"2.0","id":"s","error":{"code":-32600,"message":"jsonrpc field must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"no.such"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: no.such"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"factory.burn"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: factory.burn"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"keymap.set"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32004,"message":"method `keymap.set` requires capability DeviceWrite"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"test.fail"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32031,"message":"refused","data":{"a":2,"z":1}}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"test.throw"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"internal error: boom"}})"},
      {R"({"jsonrpc":"2.0","id":-7,"method":"system.version","params":[1,2]})",
       R"({"jsonrpc":"2.0","id":-7,"result":{"channel":"release","daemon_version":"1.0.1","protocol_version":1}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"abc\",\"method\":\"system.version\"}\n",
       R"({"jsonrpc":"2.0","id":"abc","result":{"channel":"release","daemon_version":"1.0.1","protocol_version":1}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"system.handshake"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"system.handshake params: invalid type: unit value, expected struct HandshakeRequest"}})"},
  };
  for (const auto& c : cases) {
    auto answer = dispatch(c.request);
    if (!c.answer) {
      EXPECT_FALSE(answer) << c.request;
    } else {
      EXPECT_EQ(answer.value_or("<none>"), *c.answer) << c.request;
    }
  }
  // The keymap.set request above was refused for its missing capability, so its handler must not
  // have run.
  EXPECT_EQ(runs_, 0);
}

TEST_F(DispatchTest, UnreadableTextIsInvalidJsonWithNullId) {
  // Some of these are valid JSON and still fail as a request: an array, a missing method, and an
  // id that is no 64-bit integer. 9223372036854775808 is 2 to the power of 63, one more than the
  // largest signed value. Although several carry a readable id, the answer has null.
  for (const char* text : {"{", "[]", R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", R"({"jsonrpc":"2.0","id":1})",
                           R"({"jsonrpc":"2.0","id":1.5,"method":"system.version"})",
                           R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"system.version"})",
                           R"({"jsonrpc":"2.0","id":1,"method":"system.version"}x)"}) {
    auto answer = dispatch(text);
    ASSERT_TRUE(answer) << text;
    EXPECT_THAT(*answer,
                ::testing::StartsWith(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON: )"))
        << text;
    EXPECT_THAT(*answer, ::testing::Not(::testing::HasSubstr("\"data\""))) << text;
  }
}

// The failures of one client are logged within its window: a burst of lines, then only a count
// of those held back, given with the first line of the next window. A message that a builder did
// not keep short is cut as it is answered and logged; an unknown method's name is echoed cut.
TEST_F(DispatchTest, AClientsFailuresAreLoggedWithinItsWindowAndEveryMessageIsBounded) {
  // Time moves only when the test advances it, so the 500 failures below fall into a single window
  // however slowly they run.
  runtime::ManualClock clock;
  ConnectionInfo client;
  client.client_lines = std::make_shared<transport::LogWindow>(clock, transport::LogWindow::kDefaultWindow,
                                                               ClientLineWindows::kLinesPerWindow);
  LogCapture log;
  constexpr std::uint64_t kCalls = 500;
  for (std::uint64_t i = 0; i < kCalls; ++i) dispatch(R"({"jsonrpc":"2.0","id":7,"method":"test.fail"})", client);
  auto failed = log.with_message("IPC method failed");
  ASSERT_EQ(failed.size(), ClientLineWindows::kLinesPerWindow);
  // Nothing had been held back when the last line of the burst was written; the calls after it are
  // only counted.
  EXPECT_EQ(failed.back().field("suppressed"), "0");
  clock.advance(transport::LogWindow::kDefaultWindow);
  // Call 501 opens the next window, so it is logged and brings the count of the held back lines:
  // 500 less the kLinesPerWindow that were written.
  dispatch(R"({"jsonrpc":"2.0","id":7,"method":"test.fail"})", client);
  failed = log.with_message("IPC method failed");
  ASSERT_EQ(failed.size(), ClientLineWindows::kLinesPerWindow + 1);
  EXPECT_EQ(failed.back().field("suppressed"), std::to_string(kCalls - ClientLineWindows::kLinesPerWindow));

  router_->register_public("test.long",
                           make_handler([](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
                             co_return std::unexpected(rpc_error(-32602, "long: " + std::string(5000, 'x')));
                           }));
  const auto parsed =
      json::from_text<json::Value>(dispatch(R"({"jsonrpc":"2.0","id":8,"method":"test.long"})").value_or("<none>"));
  ASSERT_TRUE(parsed);
  const std::string* message = (*parsed)["error"]["message"].as_string();
  ASSERT_TRUE(message);
  // The limit covers the whole message, with the note about its full size included.
  EXPECT_LE(message->size(), 2048u);
  EXPECT_TRUE(message->starts_with("long: xxxx")) << *message;
  // The note gives the size before the cut: 6 bytes for "long: " and 5000 for the rest make 5006.
  EXPECT_TRUE(message->ends_with("x…(5006 bytes)")) << *message;
  // The log line and the answer carry the same cut text, so one can be found from the other.
  EXPECT_EQ(log.with_message("IPC method failed").back().field("error"), *message);
  const std::string method(60000, 'm');
  // An unknown name is cut much earlier than a message: 256 of the 60000 bytes are echoed,
  // followed by the full size.
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","id":9,"method":")" + method + "\"}").value_or("<none>"),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: )" + std::string(256, 'm') +
                "…(60000 bytes)\"}}");
}

// A client token's failures are held to its window by method: one method failing over and over
// hides none of the others' first failures.
TEST_F(DispatchTest, AClientTokensFailuresOfEachMethodAreLoggedWithinItsWindow) {
  runtime::ManualClock clock;
  ConnectionInfo client;
  client.token_transfers = std::make_shared<const platform::http::TransferShare>(kMaxTransfersPerClientToken);
  client.client_lines = std::make_shared<const transport::LinesByKind>(clock);
  LogCapture log;
  // Three failures of one method mixed with two of another. Each method gets one line in the
  // window, so two lines are left, and the first test.throw is not lost behind the two test.fail
  // calls before it.
  for (const char* method : {"test.fail", "test.fail", "test.throw", "test.fail", "test.throw"}) {
    dispatch(R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + R"("})", client);
  }
  std::vector<std::string> methods;
  for (const auto& line : log.with_message("IPC method failed")) methods.push_back(line.field("method"));
  EXPECT_THAT(methods, ::testing::ElementsAre("test.fail", "test.throw"));
}

TEST_F(DispatchTest, OnlyHandlerFailuresAreLogged) {
  LogCapture log;
  // These three fail before a handler runs: a missing capability, an unknown method and unreadable
  // text. The client gets an error for each, but the log stays empty.
  dispatch(R"({"jsonrpc":"2.0","id":6,"method":"keymap.set"})");
  dispatch(R"({"jsonrpc":"2.0","id":5,"method":"no.such"})");
  dispatch("{");
  EXPECT_TRUE(log.with_message("IPC method failed").empty());
  dispatch(
      R"({"jsonrpc":"2.0","id":7,"method":"test.fail","trace":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"})");
  auto failed = log.with_message("IPC method failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(failed[0].target, "scrivanta_ipc_server::dispatcher");
  EXPECT_EQ(failed[0].field("method"), "test.fail");
  // The request carried the trace in its long form, with a version, a parent id and flags around
  // it. Only the 32 digits of the trace id are kept.
  EXPECT_EQ(failed[0].field("trace_id"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(failed[0].field("code"), "-32031");
  // The code is logged as a number, not as its text, although field() gives it back as text above.
  EXPECT_EQ(failed[0].field_kind("code"), platform::LogValueKind::Number);
  EXPECT_EQ(failed[0].field("error"), "refused");
  ASSERT_EQ(failed[0].spans.size(), 1u);
  EXPECT_EQ(failed[0].spans[0].name, "ipc");
  // The span's fields are read by place: the method first, the trace id second.
  ASSERT_EQ(failed[0].spans[0].fields.size(), 2u);
  EXPECT_EQ(failed[0].spans[0].fields[0].text(), "test.fail");
  EXPECT_EQ(failed[0].spans[0].fields[1].text(), "4bf92f3577b34da6a3ce929d0e0e4736");
}

TEST_F(DispatchTest, HandlerRunsInTheRequestsTraceScope) {
  // A bare id is accepted too; the blanks around it are trimmed and its letters put into lower
  // case.
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","id":1,"method":"test.trace","trace":" 4BF92F3577B34DA6A3CE929D0E0E4736 "})"),
            R"({"jsonrpc":"2.0","id":1,"result":"4bf92f3577b34da6a3ce929d0e0e4736"})");
  // An id of only zeros, a missing one and null all count as no trace id, so a new one is made for
  // the request.
  for (const char* trace : {R"(,"trace":"00000000000000000000000000000000")", "", R"(,"trace":null)"}) {
    auto answer = dispatch(std::string(R"({"jsonrpc":"2.0","id":1,"method":"test.trace")") + trace + "}");
    ASSERT_TRUE(answer);
    auto parsed = protocol::read_response(*answer);
    ASSERT_TRUE(parsed);
    const std::string id = *parsed->result()->as_string();
    EXPECT_EQ(id.size(), 32u) << trace;
    // A made id has the form of a version 4 UUID without hyphens, whose 13th digit is the version.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(id, "00000000000000000000000000000000");
  }
  // The scope belongs to the request alone, so the test's own thread has no trace id afterwards.
  EXPECT_EQ(protocol::current_trace_id(), nullptr);
}

TEST_F(DispatchTest, LifecycleBeforeHandshakeOnlyForTheAppOrNoCredential) {
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"system.prepareForLifecycle"})";
  const std::string refused =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32004,"message":"method `system.prepareForLifecycle` requires capability Lifecycle"}})";
  // Three connections without a handshake: uds_ has no credential, app has the UI's and tool has
  // another client's. The first two may call the method, the third is refused.
  ConnectionInfo app;
  app.credential = ClientKind::plexo_ui;
  ConnectionInfo tool;
  tool.credential = ClientKind::plexoctl;
  EXPECT_EQ(dispatch(request, uds_), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  EXPECT_EQ(dispatch(request, app), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  EXPECT_EQ(dispatch(request, tool), refused);
  // After a handshake the granted set decides, also for Lifecycle.
  ConnectionInfo plugin;
  ASSERT_TRUE(dispatch(
      R"({"jsonrpc":"2.0","id":2,"method":"system.handshake","params":{"client_version":"1.0.1","client_kind":"plugin"}})",
      plugin));
  // This connection has no credential either and would have been let in before its handshake. The
  // plugin grant lacks Lifecycle, and from then on that grant decides.
  EXPECT_EQ(dispatch(request, plugin), refused);
  EXPECT_EQ(
      dispatch(R"({"jsonrpc":"2.0","id":6,"method":"keymap.set"})", plugin),
      R"({"jsonrpc":"2.0","id":6,"error":{"code":-32004,"message":"method `keymap.set` requires capability DeviceWrite"}})");
}

// Takes params as raw JSON text, so refused forms such as null or a short array can be sent as
// well.
std::string handshake_text(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":"system.handshake","params":)" + params + "}";
}

TEST_F(DispatchTest, HandshakeAnswersAndGrants) {
  ConnectionInfo info;
  EXPECT_EQ(
      dispatch(handshake_text(R"({"client_version":"1.0.1","client_kind":"plexoctl"})"), info),
      R"({"jsonrpc":"2.0","id":1,"result":{"build_id":"abc1234","channel":"release","daemon_version":"1.0.1","session_token":"cvvsohgxdx-yqcwym","supported_client_range":{"max":"1.0.1","min":"1.0.1"}}})");
  // This kind of client gets everything but Pairing.
  CapabilitySet expected = all_capabilities();
  expected.erase(Capability::Pairing);
  EXPECT_EQ(info.capabilities->granted(), expected);
  // Later handshakes only narrow.
  dispatch(handshake_text(R"(["1.0.1","plugin"])"), info);
  // Params by position work as well. The grant shrinks from nearly all capabilities to Documents.
  EXPECT_EQ(info.capabilities->granted(), CapabilitySet{Capability::Documents});
  dispatch(handshake_text(R"({"client_version":"1.0.1","client_kind":"plexo-ui"})"), info);
  // Claiming a stronger kind later does not widen the grant: once at Documents, it stays there.
  EXPECT_EQ(info.capabilities->granted(), CapabilitySet{Capability::Documents});
}

struct HandshakeCase {
  const char* params;
  std::optional<ClientKind> credential;
  // Only the start of the error object, for cases where the parser's own words follow that the
  // test does not pin down.
  const char* error_start;  // nullptr: accepted
};

TEST_F(DispatchTest, HandshakeRefusals) {
  // A kind must match the connection's credential if there is one. Versions follow semver:
  // 1.0.1-beta.1 sorts below 1.0.1 and falls outside the range, while 1.0.1+local passes because
  // build metadata does not count in the order. 1.0, v1.0.1, an empty text and 01.0.1 (leading
  // zero) are not semver at all. An array of params may be neither too short nor too long, and the
  // kind's spelling is case-sensitive.
  const HandshakeCase cases[] = {
      {R"({"client_version":"1.0.1","client_kind":"plugin"})", ClientKind::plexo_ui,
       R"({"code":-32602,"message":"client_kind does not match the authenticated transport credential"})"},
      {R"({"client_version":"1.0.1","client_kind":"plexoctl"})", ClientKind::nordelle,
       R"({"code":-32602,"message":"client_kind does not match the authenticated transport credential"})"},
      {R"({"client_version":"1.0.1","client_kind":"nordelle"})", ClientKind::nordelle, nullptr},
      {R"({"client_version":"1.0.0","client_kind":"plexoctl"})", std::nullopt,
       R"({"code":-32001,"message":"client v1.0.0 (Plexoctl) outside supported range >=1.0.1, <=1.0.1; restart Plexo to apply update"})"},
      {R"({"client_version":"1.0.1-beta.1","client_kind":"plexoctl"})", std::nullopt,
       R"({"code":-32001,"message":"client v1.0.1-beta.1 (Plexoctl) outside supported range >=1.0.1, <=1.0.1; restart Plexo to apply update"})"},
      {R"({"client_version":"1.0.1+local","client_kind":"plexoctl","build_id":null})", std::nullopt, nullptr},
      {R"({"client_version":"1.0","client_kind":"plexoctl"})", std::nullopt,
       R"({"code":-32602,"message":"client_version `1.0` is not valid semver: )"},
      {R"({"client_version":"v1.0.1","client_kind":"plexoctl"})", std::nullopt,
       R"({"code":-32602,"message":"client_version `v1.0.1` is not valid semver: )"},
      {R"({"client_version":"","client_kind":"plexoctl"})", std::nullopt,
       R"({"code":-32602,"message":"client_version `` is not valid semver: )"},
      {R"({"client_version":"01.0.1","client_kind":"plexoctl"})", std::nullopt,
       R"({"code":-32602,"message":"client_version `01.0.1` is not valid semver: )"},
      {R"(["1.0.1"])", std::nullopt, R"({"code":-32602,"message":"system.handshake params: )"},
      {R"(["1.0.1","plugin",null,1])", std::nullopt, R"({"code":-32602,"message":"system.handshake params: )"},
      {R"({"client_version":"1.0.1","client_kind":"Plugin"})", std::nullopt,
       R"({"code":-32602,"message":"system.handshake params: unknown variant `Plugin`, expected one of `plexo-ui`, `plexoctl`, `nordelle`, `plugin`)"},
      {"null", std::nullopt, R"({"code":-32602,"message":"system.handshake params: )"},
  };
  for (const auto& c : cases) {
    // A new record for each row, since a grant left by an accepted row would change what the next
    // one shows.
    ConnectionInfo info;
    info.credential = c.credential;
    auto answer = dispatch(handshake_text(c.params), info);
    ASSERT_TRUE(answer) << c.params;
    if (!c.error_start) {
      EXPECT_THAT(*answer, ::testing::HasSubstr("\"result\"")) << c.params;
      EXPECT_TRUE(info.capabilities->granted()) << c.params;
    } else {
      EXPECT_THAT(*answer, ::testing::HasSubstr(std::string("\"error\":") + c.error_start))
          << c.params << " -> " << *answer;
      // A refused handshake leaves the connection as it was, with no grant at all, which is not
      // the same as an empty set.
      EXPECT_FALSE(info.capabilities->granted()) << c.params;
    }
  }
}

TEST_F(DispatchTest, FailedHandshakeKeepsEarlierGrant) {
  ConnectionInfo info;
  dispatch(handshake_text(R"({"client_version":"1.0.1","client_kind":"nordelle"})"), info);
  dispatch(handshake_text(R"({"client_version":"2.0.0","client_kind":"plugin"})"), info);
  // The second handshake names a version out of range. Had its plugin kind been applied before
  // that check, DeviceWrite would be gone from the grant.
  EXPECT_EQ(info.capabilities->granted(), (CapabilitySet{Capability::DeviceWrite, Capability::Documents}));
}

// The caller has made no handshake, and still the list has names it may not call, such as
// keymap.set: the list says what exists, not what is allowed. The order is by name, not by
// registration.
TEST_F(DispatchTest, CapabilitiesListsEveryNameSortedForAnyCaller) {
  auto answer = dispatch(R"({"jsonrpc":"2.0","id":1,"method":"system.capabilities"})");
  EXPECT_EQ(
      answer,
      R"({"jsonrpc":"2.0","id":1,"result":{"methods":["keymap.set","system.capabilities","system.handshake","system.prepareForLifecycle","system.version","test.fail","test.throw","test.trace"]}})");
}

// A result whose wire text the handler writes itself (members in declared order): a success goes
// out as that text, a failure and a result it has no text for as usual.
TEST_F(DispatchTest, AHandlerMayWriteItsResultText) {
  struct Ordered final : MethodHandler {
    asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
      if (params.is_null()) co_return std::unexpected(rpc_error(-32602, "params required"));
      co_return params;
    }
    std::optional<std::string> result_text(const json::Value& result) const override {
      // Returning nothing leaves the writing of the result to the dispatcher; here that happens
      // when z is missing or not a number.
      if (!result["z"].is_number()) return std::nullopt;
      return R"({"z":)" + json::to_text(result["z"]) + R"(,"a":)" + json::to_text(result["a"]) + "}";
    }
  };
  router_->register_public("test.ordered", Ordered{});
  // The params are echoed as the result. Written the usual way it would be a, then z, so z in
  // front proves that the handler's own text was sent.
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","id":"q","method":"test.ordered","params":{"a":1,"z":2}})"),
            R"({"jsonrpc":"2.0","id":"q","result":{"z":2,"a":1}})");
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","id":7,"method":"test.ordered","params":{"a":1}})"),
            R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})");
  // Without params the handler fails, so there is no result to write and the error goes out in the
  // usual form.
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","id":8,"method":"test.ordered"})"),
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"params required"}})");
}

// A handler that never waits, as a connection serves it in the step that read the request.
class AtOnceDispatchTest : public DispatchTest {
 protected:
  // The member "what" in params selects how the handler ends; anything else, or no params, gives
  // an echo. Being no coroutine, it can be run to its end by serve_at_once().
  struct Now final : AtOnceHandler {
    HandlerResult answer(json::Value params, const ConnectionInfo&) override {
      const auto* what_text = params.is_null() ? nullptr : params["what"].as_string();
      const std::string what = what_text ? *what_text : std::string();
      if (what == "fail") return std::unexpected(rpc_error(-32031, "refused"));
      if (what == "throw") throw std::runtime_error("boom");
      // Asio reports cancellation with this code. It is kept apart from the ordinary exception
      // above, which becomes an internal error answer.
      if (what == "abort") throw boost::system::system_error(asio::error::operation_aborted);
      if (what == "trace") {
        // Writes a line from within the call, so that a test can look at the span the handler ran
        // in.
        platform::log_event(platform::LogLevel::Info, "test", "inside");
        auto id = protocol::current_trace_id();
        return json::Value(id ? *id : std::string("none"));
      }
      return json::Value::object({{"echo", std::move(params)}});
    }
  };

  AtOnceDispatchTest() { router_->register_public("test.now", Now{}); }

  // Prepares and serves a request on the calling thread, without the runtime, so whatever escapes
  // from the handler reaches the test directly.
  ServedAtOnce at_once(const std::string& text, const ConnectionInfo& info) {
    PreparedRequest prepared = prepare_request(text);
    return serve_at_once(*router_, prepared, info);
  }
};

// Everything that needs no waiting is answered at once, word for word as serve() answers it;
// a handler that may wait is left to serve(), with the request still whole.
TEST_F(AtOnceDispatchTest, AnswersAsServeDoesOrLeavesTheRequest) {
  ConnectionInfo app;
  app.credential = ClientKind::plexo_ui;
  // The last column says whether the request can be answered without waiting. keymap.set has a
  // handler that may wait but counts as answered at once, because it is refused before that
  // handler matters. The two rows with false get as far as such a handler. The trace row brings
  // its own id, as fresh ones would differ between the two ways of serving.
  const struct {
    const char* request;
    const ConnectionInfo* info;
    bool at_once;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"system.version"})", &uds_, true},
      {R"({"jsonrpc":"2.0","id":"v\"1","method":"system.version","params":{"x":[1]}})", &uds_, true},
      {R"({"jsonrpc":"2.0","id":2,"method":"system.capabilities"})", &uds_, true},
      {R"({"jsonrpc":"2.0","id":3,"method":"no.such"})", &uds_, true},
      {R"({"jsonrpc":"2.0","id":4,"method":"keymap.set"})", &uds_, true},  // refused before the handshake
      {R"({"jsonrpc":"2.0","id":"n","method":"test.now","params":{"a":[1,2]}})", &uds_, true},
      {R"({"jsonrpc":"2.0","id":6,"method":"test.now","params":{"what":"fail"}})", &uds_, true},
      {R"({"jsonrpc":"2.0","id":7,"method":"test.now","params":{"what":"throw"}})", &uds_, true},
      {R"({"jsonrpc":"2.0","id":8,"method":"test.now","params":{"what":"trace"},"trace":"4bf92f3577b34da6a3ce929d0e0e4736"})",
       &uds_, true},
      {R"({"jsonrpc":"2.0","id":9,"method":"system.prepareForLifecycle"})", &app, false},
      {R"({"jsonrpc":"2.0","id":10,"method":"test.fail"})", &uds_, false},
  };
  for (const auto& c : cases) {
    PreparedRequest prepared = prepare_request(c.request);
    // Takes the prepared request by reference. If it is not served here, the same object is moved
    // into serve() below, so it must not have lost anything.
    ServedAtOnce served = serve_at_once(*router_, prepared, *c.info);
    EXPECT_EQ(served.served, c.at_once) << c.request;
    // The answer of the waiting way, made from the same text, is the measure for both branches.
    const auto expected = dispatch(c.request, *c.info);
    ASSERT_TRUE(expected) << c.request;
    if (served.served) {
      EXPECT_EQ(served.answer, expected) << c.request;
      continue;
    }
    EXPECT_EQ(runtime_.block_on(serve(*router_, std::move(prepared), *c.info)).value(), expected) << c.request;
  }
  // A third run would mean that serve_at_once() had started the handler and then still left the
  // request to serve().
  EXPECT_EQ(runs_.load(), 2);  // the lifecycle call, once through each road
}

// The handler runs in the request's trace scope and span, which are gone after the call; a
// failure is logged as serve() logs it; the request's own cancellation escapes.
TEST_F(AtOnceDispatchTest, RunsInTheRequestsScopeOnlyAndLogsAsServeDoes) {
  LogCapture log;
  at_once(
      R"({"jsonrpc":"2.0","id":1,"method":"test.now","params":{"what":"trace"},"trace":"4BF92F3577B34DA6A3CE929D0E0E4736"})",
      uds_);
  // The call ran on this thread, so a scope left behind would be seen here and would leak into the
  // next request.
  EXPECT_EQ(protocol::current_trace_id(), nullptr);
  at_once(
      R"({"jsonrpc":"2.0","id":2,"method":"test.now","params":{"what":"fail"},"trace":"00f067aa0ba902b700f067aa0ba902b7"})",
      uds_);
  for (const auto& [message, trace] : {std::pair{"inside", "4bf92f3577b34da6a3ce929d0e0e4736"},
                                       std::pair{"IPC method failed", "00f067aa0ba902b700f067aa0ba902b7"}}) {
    auto lines = log.with_message(message);
    ASSERT_EQ(lines.size(), 1u) << message;
    // Exactly one span per line: the second request's line must not sit inside a span left over
    // from the first.
    ASSERT_EQ(lines[0].spans.size(), 1u) << message;
    EXPECT_EQ(lines[0].spans[0].name, "ipc");
    ASSERT_EQ(lines[0].spans[0].fields.size(), 2u);
    EXPECT_EQ(lines[0].spans[0].fields[0].text(), "test.now");
    EXPECT_EQ(lines[0].spans[0].fields[1].text(), trace);
  }
  EXPECT_EQ(log.with_message("IPC method failed")[0].field("code"), "-32031");
  // Unlike the ordinary exception, which turns into an answer, a cancellation has to reach the
  // caller.
  EXPECT_THROW(at_once(R"({"jsonrpc":"2.0","id":3,"method":"test.now","params":{"what":"abort"}})", uds_),
               boost::system::system_error);
}

// A request that carries no trace id gets a fresh one only when something reads it, and then one
// id everywhere: the handler's trace scope, the span of its log lines and the failure line's
// trace_id field. The next request gets another.
TEST_F(AtOnceDispatchTest, AFreshTraceIdIsTheSameWhereverItIsRead) {
  LogCapture log;
  // The first request shows the id its handler sees, the other two show it in their failure lines.
  // The third has a trace that cannot be read and is treated like one without.
  const auto traced = at_once(R"({"jsonrpc":"2.0","id":1,"method":"test.now","params":{"what":"trace"}})", uds_);
  at_once(R"({"jsonrpc":"2.0","id":2,"method":"test.now","params":{"what":"fail"}})", uds_);
  at_once(R"({"jsonrpc":"2.0","id":3,"method":"test.now","params":{"what":"fail"},"trace":"not a trace id"})", uds_);
  ASSERT_TRUE(traced.answer);
  const auto answer = json::parse(*traced.answer);
  ASSERT_TRUE(answer && (*answer)["result"].as_string()) << *traced.answer;
  const std::string handler_saw = *(*answer)["result"].as_string();
  EXPECT_THAT(handler_saw, ::testing::MatchesRegex("[0-9a-f]{32}"));
  const auto inside = log.with_message("inside");
  ASSERT_EQ(inside.size(), 1u);
  ASSERT_EQ(inside[0].spans.size(), 1u);
  // The span of the line written inside the handler must carry the very id that the handler
  // returned.
  EXPECT_EQ(inside[0].spans[0].fields[1].text(), handler_saw);
  const auto failed = log.with_message("IPC method failed");
  ASSERT_EQ(failed.size(), 2u);
  // A set keeps equal ids once, so the size of 3 at the end holds only if the three requests had
  // three different ids.
  std::set<std::string> ids{handler_saw};
  for (const auto& line : failed) {
    ASSERT_EQ(line.spans.size(), 1u);
    EXPECT_EQ(line.spans[0].fields[1].text(), line.field("trace_id"));
    EXPECT_THAT(line.field("trace_id"), ::testing::MatchesRegex("[0-9a-f]{32}"));
    ids.insert(line.field("trace_id"));
  }
  EXPECT_EQ(ids.size(), 3u);  // a fresh id per request
}

TEST(MethodRouter, LaterRegistrationWinsAndKeepsFirstPosition) {
  auto router = register_system(HandshakeSettings::current_release(std::nullopt));
  auto one = make_handler(
      [](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> { co_return json::Value(1); });
  auto two = make_handler(
      [](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> { co_return json::Value(2); });
  // Registered first as public with a bound, then again with a capability and none, so that
  // whatever is left of the first registration would show.
  router->register_public("a.x", one).bound(std::chrono::seconds(5));
  router->register_method("a.x", Access::Requires(Capability::Account), two);
  EXPECT_EQ(router->method_names()->snapshot(),
            (std::vector<std::string>{"system.handshake", "system.version", "system.capabilities", "a.x"}));
  const MethodRoute* route = router->find("a.x");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->access(), Access::Requires(Capability::Account));
  // The bound belonged to the replaced registration and must not pass to the new one.
  EXPECT_FALSE(route->declared_bound());
  router->register_method("factory.burn", Access::Requires(Capability::Factory), one);
  // Only names that begin with "factory." fall under the factory rule. One with that part in the
  // middle and one with a longer first word may be public.
  router->register_public("x.factory.y", one);
  router->register_public("factoryx.y", one);
  // One nanosecond is the shortest bound accepted; zero stops the process, as the death test below
  // shows.
  router->register_public("b.x", one).bound(std::chrono::nanoseconds(1));
  // Connection ids count up from 1.
  EXPECT_EQ(router->next_connection_id(), 1u);
  EXPECT_EQ(router->next_connection_id(), 2u);
}

TEST(MethodRouterDeathTest, RegistrationMistakesStopStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto handler = make_handler(
      [](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> { co_return json::Value(); });
  auto router = register_system(HandshakeSettings::current_release(std::nullopt));
  // The expected text is a regular expression, hence the escaped star and brackets. Each
  // EXPECT_DEATH runs its statement in a child process, so the router here stays as it was made.
  EXPECT_DEATH(router->register_public("factory.burn", handler),
               "method `factory.burn` is in the factory.\\* namespace and must be registered with "
               "Access::Requires\\(Capability::Factory\\), not Public");
  // Needing some capability is not enough for a factory method; it has to be the Factory one.
  EXPECT_DEATH(router->register_method("factory.burn", Access::Requires(Capability::DeviceWrite), handler),
               "not Requires\\(DeviceWrite\\)");
  EXPECT_DEATH(router->register_public("a.b", handler).bound(std::chrono::milliseconds(0)),
               "a declared method bound must be longer than zero");
  // One tick past the largest duration stops the process, where plain signed arithmetic would
  // overflow.
  EXPECT_DEATH(checked_add(Duration::max(), Duration(1)), "overflow when adding durations");
}

TEST(ErrorMapping, OperationErrorsByType) {
  // The message is the caller's context, a colon and the error's own text; data stays empty unless
  // the kind of error has something to add.
  EXPECT_EQ(device_error_to_rpc("device.x for d1", OperationError::unsupported("no LEDs")),
            (JsonRpcError{-32032, "device.x for d1: no LEDs", std::nullopt}));
  EXPECT_EQ(device_error_to_rpc("c", OperationError::draft_changed("s1")).code, -32033);
  EXPECT_EQ(
      device_error_to_rpc("c", OperationError::keymap_busy()),
      (JsonRpcError{-32013, "c: another change to this keyboard's keymap is still running; try again once it has ended",
                    std::nullopt}));
  // With no slug known, data is still sent and holds null, so a client can count on the member
  // being there.
  auto unconfirmed = device_error_to_rpc("c", OperationError::draft_put_unconfirmed(std::nullopt, "timeout"));
  EXPECT_EQ(unconfirmed.code, -32030);
  EXPECT_EQ(protocol::json::to_text(*unconfirmed.data), R"({"slug":null})");
  EXPECT_EQ(protocol::json::to_text(*device_error_to_rpc("c", OperationError::draft_put_unconfirmed("s", "t")).data),
            R"({"slug":"s"})");
  auto refused = device_error_to_rpc("c", OperationError::draft_refused("n", DeviceRefusal::busy, ""));
  EXPECT_EQ(refused.code, -32031);
  // With an empty detail the message ends after the refusal's name. In data, that name is written
  // in lower case and detail stays as an empty string.
  EXPECT_EQ(refused.message, "c: draft n refused (Busy)");
  EXPECT_EQ(protocol::json::to_text(*refused.data), R"({"detail":"","refusal":"busy"})");
  // This variant builds the context from a format string and its arguments: "{} for {}" becomes
  // "device.led.set for k1".
  EXPECT_EQ(device_error_to_rpc_fmt(OperationError::other("link lost"), "{} for {}", "device.led.set", "k1"),
            (JsonRpcError{-32603, "device.led.set for k1: link lost", std::nullopt}));
  EXPECT_EQ(rollback::restore_error_to_rpc({rollback::RestoreError::Kind::Other, "no snapshot at timestamp 17"},
                                           "device.rollback.restore", "k1"),
            (JsonRpcError{-32603, "device.rollback.restore for k1: no snapshot at timestamp 17", std::nullopt}));
  // A restore that meets a busy keymap gives the same code as any other operation that does, so
  // clients need to know only one.
  EXPECT_EQ(
      rollback::restore_error_to_rpc({rollback::RestoreError::Kind::KeymapBusy, ""}, "device.rollback.restore", "k1")
          .code,
      -32013);
}

// The drivers' operation errors keep their display text; the kind picks the code and the draft
// fields fill the data.
TEST(ErrorMapping, DriverOperationErrorsByKind) {
  namespace dd = device_driver;
  struct Case {
    dd::OperationError error;
    std::int32_t code;
    std::string message;
    std::optional<std::string> data;
  };
  dd::DraftErrorFields refused_fields;
  // Refusals arrive as plain numbers. 3 becomes not_found in the data, and 200, which names no
  // refusal, becomes failed instead of being read as one.
  refused_fields.refusal = 3;
  refused_fields.detail = "gone";
  dd::DraftErrorFields bad_index;
  bad_index.refusal = 200;
  dd::DraftErrorFields slugged;
  slugged.slug = "n-1";
  slugged.detail = "timed out";
  dd::DraftErrorFields no_slug;
  no_slug.detail = "timed out";
  // Each message is the context, a colon and the driver's text unchanged. A refusal gives -32031
  // with detail and refusal, an unconfirmed write -32030 with a slug or null, a changed draft
  // -32033 and an unsupported call -32032. The last three rows have no code of their own and fall
  // to -32603.
  const std::vector<Case> cases = {
      {{dd::OperationErrorKind::DraftRefused, "draft archive refused (NotFound): gone", refused_fields},
       -32031,
       "device.drafts.archive for d1: draft archive refused (NotFound): gone",
       R"({"detail":"gone","refusal":"not_found"})"},
      {{dd::OperationErrorKind::DraftRefused, "draft get refused (Failed)", bad_index},
       -32031,
       "device.drafts.archive for d1: draft get refused (Failed)",
       R"({"detail":"","refusal":"failed"})"},
      {{dd::OperationErrorKind::DraftWriteUnconfirmed, "unconfirmed (timed out)", slugged},
       -32030,
       "device.drafts.archive for d1: unconfirmed (timed out)",
       R"({"slug":"n-1"})"},
      {{dd::OperationErrorKind::DraftWriteUnconfirmed, "unconfirmed (timed out)", no_slug},
       -32030,
       "device.drafts.archive for d1: unconfirmed (timed out)",
       R"({"slug":null})"},
      {{dd::OperationErrorKind::DraftChanged, "draft n-1 changed on the device while it was read", slugged},
       -32033,
       "device.drafts.archive for d1: draft n-1 changed on the device while it was read",
       std::nullopt},
      {{dd::OperationErrorKind::Unsupported, "device firmware does not advertise drafts"},
       -32032,
       "device.drafts.archive for d1: device firmware does not advertise drafts",
       std::nullopt},
      {dd::message_error("draft archive: stopped after 180 s, not finished; nothing more was sent"), -32603,
       "device.drafts.archive for d1: draft archive: stopped after 180 s, not finished; nothing more was sent",
       std::nullopt},
      {dd::device_error("link lost"), -32603, "device.drafts.archive for d1: link lost", std::nullopt},
      {dd::opening_error(true, "denied"), -32603, "device.drafts.archive for d1: denied", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto rpc = device_error_to_rpc("device.drafts.archive for d1", c.error);
    EXPECT_EQ(rpc.code, c.code);
    EXPECT_EQ(rpc.message, c.message);
    // Stops the test here if only one side has data, so that the comparison below never reads an
    // empty optional.
    ASSERT_EQ(rpc.data.has_value(), c.data.has_value());
    if (c.data) {
      EXPECT_EQ(protocol::json::to_text(*rpc.data), *c.data);
    }
  }
}

TEST(ErrorMapping, ParamsReadersAndAnswers) {
  // The extra member x is ignored, not refused.
  EXPECT_EQ(
      parse_params_usb_drive(json::Value::object({{"device_id", "d"}, {"x", 1}}), "device.usbDrive.get")->device_id,
      "d");
  EXPECT_EQ(parse_params_usb_drive(json::Value::array({"d"}), "device.usbDrive.get")->device_id, "d");
  // No params at all and an object without device_id fail alike, and the message names the method
  // so that the client can tell which call was wrong.
  for (const json::Value& bad : {json::Value(), json::Value::empty_object()}) {
    auto r = parse_params_usb_drive(bad, "device.usbDrive.get");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_THAT(r.error().message, ::testing::StartsWith("device.usbDrive.get params: "));
  }
  EXPECT_EQ(protocol::json::to_text(*response_value_ok()), R"({"ok":true})");
  // The three flags are ok, pending and reconflicted, in this order; the middle one is false so
  // that a mix-up with a neighbour would show.
  EXPECT_EQ(protocol::json::to_text(*response_value_resolve({true, false, true})),
            R"({"ok":true,"pending":false,"reconflicted":true})");
  EXPECT_EQ(protocol::json::to_text(*subscription::subscription_id_result("toast-1")),
            R"({"subscription_id":"toast-1"})");
}

}  // namespace
}  // namespace scrivanta::ipc_server::dispatcher
