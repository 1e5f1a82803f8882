// The family's subscribe and unsubscribe methods through the real server and real Unix-socket
// connections, over scriptable keyboard and drafting sessions registered with a real device
// manager: params and device refusals, the key-switch matrix test lasting exactly as long as its
// subscriptions, aux buttons, key codes, draft progress, streams that end, and the registry
// emptying behind every forwarder that ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <set>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/stream_draft_progress.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "subscription_server.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::devices {
namespace {

using protocol::json::Value;
using scrivanta::testing::eventually;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using testing::Client;
using testing::LogCapture;
using testing::parse;
using testing::ServerHarness;
using testing::Transport;
namespace dd = device_driver;
namespace asio = boost::asio;

// An id here is a family prefix, a colon and the second name given to the fake session, "S1" or
// "D1" in StreamServer. Changing one side alone turns the subscribes into "no such device"
// refusals. Detaching uses the other name, "KB-1" or "DR-1".
const std::string kKeyboard = "korrin:S1";
const std::string kDrafting = "sarnetor:D1";

// Folds code and message into one string, such as "-32602 no such device: korrin:ZZ", so a single
// comparison covers both. An answer without an error object comes back as its whole text behind
// "no error: ", which makes a failed comparison show what really arrived. Every error passing
// through here is also checked to carry no data member.
std::string error_of(const Value& answer) {
  if (!answer["error"].as_object()) return "no error: " + protocol::json::to_text(answer);
  EXPECT_FALSE(answer["error"].as_object()->contains("data")) << protocol::json::to_text(answer);
  return fmt::format("{} {}", answer["error"]["code"].as_i64().value_or(0), *answer["error"]["message"].as_string());
}

// The doubled braces are fmt's escapes for literal ones. The id is pasted in without JSON
// escaping, so it must hold no quotes or backslashes.
std::string device_params(std::string_view device_id) { return fmt::format(R"({{"device_id":"{}"}})", device_id); }
std::string id_params(std::string_view id) { return fmt::format(R"({{"subscription_id":"{}"}})", id); }

// The server with the family's stream methods (all admitted: the access classes are the
// registration's business), a keyboard and a drafting device.
class StreamServer {
 public:
  // The setup lambda reads registry and progress and fills methods through this, while server
  // itself is still being built. That works because server is the last member: the ones declared
  // above it already exist by then.
  StreamServer()
      : server([this](dispatcher::MethodRouter& router, runtime::Runtime& runtime) {
          methods.manager = dd::DeviceManager::create(
              {.capacity = 64, .executor = runtime.executor(), .clock = nullptr, .wall_clock_ms = {}});
          methods.registry = registry;
          methods.draft_progress = progress;
          // All three fields of methods are filled in before the handlers are made from it; keep
          // that order when adding a field.
          for (auto& entry : stream_handlers(methods)) {
            router.register_method(entry.name, dispatcher::Access::Public, entry.handler);
          }
        }) {
    // Registering needs a running runtime, so it happens in the body, after server is complete.
    // Once the constructor returns, both devices can be subscribed to.
    run(methods.manager->register_session(keyboard));
    run(methods.manager->register_session(drafting));
  }

  // Runs a coroutine on the server's runtime and blocks the test thread until its value is there,
  // so a registration, a detach or a registry count is finished before the next line of the test.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = server.runtime().block_on(std::move(op));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::size_t registered() { return run(registry->size()); }
  std::unique_ptr<Client> connect() { return testing::connect(server, Transport::UnixSocket); }
  // The subscription id of a successful subscribe.
  std::string subscribe(Client& client, int id, std::string_view method, std::string_view device_id) {
    // Waits for the answer, so when this returns the server has accepted the subscription and a
    // test can fire device events at once. A refusal fails the expectation and yields an empty id,
    // not a null dereference.
    const Value answer = parse(client.call(id, method, device_params(device_id)));
    const auto* sub = answer["result"]["subscription_id"].as_string();
    EXPECT_TRUE(sub) << method << " " << protocol::json::to_text(answer);
    return sub ? *sub : std::string();
  }
  // One chunk number drives two fields: chunk 2 gives chunk_index 2 and bytes_received 200. The
  // total is the largest unsigned 32-bit value, which would show up as -1 if it were ever written
  // as a signed 32-bit number. The optional fields stay unset.
  void publish_progress(std::string device_id, std::string slug, std::uint32_t chunk) {
    DraftProgressEvent report;
    report.device_id = std::move(device_id);
    report.slug = std::move(slug);
    report.text = "chunk";
    report.bytes_received = chunk * 100;
    report.bytes_total = 4294967295u;
    report.chunk_index = chunk;
    (void)progress->send(std::make_shared<const DraftProgressEvent>(std::move(report)));
  }

  // The test keeps its own handle to each session besides registering it with the manager. Through
  // it a test plays the hardware, and can register the same keyboard again after a detach.
  std::shared_ptr<FakeSession> keyboard = FakeSession::create(FakeSessionConfig::keyboard("KB-1", "S1"));
  std::shared_ptr<FakeSession> drafting =
      FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::sarnetor, "DR-1", "D1"));
  // The same registry object the handlers use, so its size tells a test how many forwarders are
  // still entered.
  subscription::RegistryHandle registry = std::make_shared<subscription::SubscriptionRegistry>();
  std::shared_ptr<DraftProgressSender> progress = std::make_shared<DraftProgressSender>(kDraftProgressCapacity);
  DeviceMethods methods;
  // Must stay the last member: it is built after everything its setup lambda touches and destroyed
  // before any of it.
  ServerHarness server;
};

// Builds the exact text expected on the wire. Params are inserted verbatim and compared as
// strings, so their keys must be written in the order the server emits them, which is alphabetical
// in the payloads expected here (col, pressed, row).
std::string notification(std::string_view method, std::string_view params, std::string_view id) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"subscription":"{}"}})", method, params, id);
}

// ---- Refusals ----

TEST(StreamSubscriptions, RefusedParamsAndDevicesLeaveNothingBehind) {
  StreamServer s;
  // The reader's own wording of what it found ("unit value" for null, "number").
  struct Case {
    // params is raw JSON text sent as it stands, so it can be null, a bare number or an array;
    // error is compared with the result of error_of.
    std::string method, params, error;
  };
  // The rows go through wrong kinds of params, arrays of the wrong length, missing members and
  // members of the wrong type, then devices. A device that exists but lacks the stream gets the
  // same wording as one that is absent: key switches on the drafting device read "no such device".
  // Key codes have their own wording, "no such drafting device".
  const std::vector<Case> cases = {
      {"device.keyswitch.subscribe", "null",
       "-32602 device.keyswitch.subscribe params: invalid type: unit value, expected struct KeyswitchSubscribeRequest"},
      {"device.keyswitch.subscribe", R"({"device_id":5})",
       "-32602 device.keyswitch.subscribe params: invalid type: number, expected a string"},
      {"device.keyswitch.subscribe", R"(["korrin:S1","x"])",
       "-32602 device.keyswitch.subscribe params: invalid length 2, expected fewer elements in array"},
      {"device.keyswitch.subscribe", "[]",
       "-32602 device.keyswitch.subscribe params: invalid length 0, expected struct KeyswitchSubscribeRequest with 1 "
       "element"},
      {"device.keyPresses.subscribe", "{}", "-32602 device.keyPresses.subscribe params: missing field `device_id`"},
      {"device.keyPresses.subscribe", "1.5",
       "-32602 device.keyPresses.subscribe params: invalid type: number, expected struct KeyPressesSubscribeRequest"},
      {"device.auxButton.subscribe", "true",
       "-32602 device.auxButton.subscribe params: invalid type: boolean `true`, expected struct "
       "AuxButtonSubscribeRequest"},
      {"device.drafts.progress.subscribe", R"("x")",
       "-32602 device.drafts.progress.subscribe params: invalid type: string \"x\", expected struct "
       "DraftProgressSubscribeRequest"},
      {"device.keycodes.subscribe", R"(["sarnetor:D1","x"])",
       "-32602 device.keycodes.subscribe params: invalid length 2, expected fewer elements in array"},
      {"device.keycodes.subscribe", R"({"device_id":null})",
       "-32602 device.keycodes.subscribe params: invalid type: unit value, expected a string"},
      {"device.keyswitch.unsubscribe", "{}",
       "-32602 device.keyswitch.unsubscribe params: missing field `subscription_id`"},
      {"device.keyswitch.unsubscribe", "[[]]",
       "-32602 device.keyswitch.unsubscribe params: invalid type: sequence, expected a string"},
      // Devices without the stream, and devices that are not there.
      {"device.keyswitch.subscribe", device_params(kDrafting), "-32602 no such device: " + kDrafting},
      {"device.keyswitch.subscribe", device_params("korrin:ZZ"), "-32602 no such device: korrin:ZZ"},
      {"device.keyPresses.subscribe", device_params(kDrafting), "-32602 no such device: " + kDrafting},
      {"device.auxButton.subscribe", device_params("korrin:ZZ"), "-32602 no such device: korrin:ZZ"},
      {"device.drafts.progress.subscribe", device_params("sarnetor:ZZ"), "-32602 no such device: sarnetor:ZZ"},
      {"device.keycodes.subscribe", device_params(kKeyboard), "-32602 no such drafting device: " + kKeyboard},
      {"device.keycodes.subscribe", device_params("sarnetor:ZZ"), "-32602 no such drafting device: sarnetor:ZZ"},
  };
  // One connection carries all the refusals, so the test also shows that a refused call leaves the
  // connection usable for the next one.
  auto client = s.connect();
  int id = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse(client->call(id++, c.method, c.params))), c.error) << c.method << " " << c.params;
  }
  // Ids that could not key a store never reach the manager.
  for (const std::string method :
       {"device.keyswitch.subscribe", "device.keyPresses.subscribe", "device.auxButton.subscribe",
        "device.keycodes.subscribe", "device.drafts.progress.subscribe"}) {
    for (const std::string bad : {"", "x:..", "a/b"}) {
      // Only the start of the message is fixed, as the reason after the colon depends on the id.
      // The start is enough to tell this refusal from "no such device", which would mean that the
      // id had got as far as a lookup.
      EXPECT_THAT(error_of(parse(client->call(id++, method, device_params(bad)))),
                  ::testing::StartsWith("-32602 " + method + ": invalid device id: "))
          << method << " " << bad;
    }
  }
  EXPECT_EQ(s.registered(), 0u);
  EXPECT_EQ(s.progress->receiver_count(), 0u) << "a refused progress subscription takes no receiver";
  // switch_key returns how many open matrix-test streams took the event. Zero therefore shows that
  // the device side was never touched, which the registry count alone could not show.
  EXPECT_EQ(s.keyboard->switch_key({.key = 1, .closed = true, .row = 0, .col = 1}), 0u) << "no matrix test started";
}

// Both forms of params name the device; other members are ignored.
TEST(StreamSubscriptions, ArrayAndObjectParamsNameTheDevice) {
  StreamServer s;
  auto client = s.connect();
  for (const std::string params : {R"(["korrin:S1"])", R"({"other":1,"device_id":"korrin:S1"})"}) {
    const Value answer = parse(client->call(1, "device.auxButton.subscribe", params));
    // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and
    // the fourth with 8, 9, a or b.
    EXPECT_THAT(*answer["result"]["subscription_id"].as_string(),
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << params;
  }
  // Both calls name the same device on the same connection, and the second adds an entry without
  // replacing the first.
  EXPECT_EQ(s.registered(), 2u);
}

// ---- The key-switch matrix test ----

TEST(StreamSubscriptions, MatrixTestModeLastsExactlyAsLongAsItsSubscriptions) {
  // The capture outlives the server, whose forwarders log until they end.
  LogCapture logs;
  StreamServer s;
  auto first = s.connect();
  auto second = s.connect();
  const std::string a = s.subscribe(*first, 1, "device.keyswitch.subscribe", kKeyboard);
  const std::string b = s.subscribe(*second, 1, "device.keyswitch.subscribe", kKeyboard);
  EXPECT_NE(a, b);
  // The line is logged once for each subscription, not once for each device: two entries here,
  // although the keyboard runs a single test.
  EXPECT_EQ(logs.count("keyswitch matrix-test mode entered (HID suspended)"), 2u);
  const auto entered = logs.with_message("keyswitch matrix-test mode entered (HID suspended)");
  EXPECT_EQ(entered.at(0).field("device_id"), kKeyboard);
  EXPECT_EQ(entered.at(0).target, "scrivanta_ipc_server::devices");

  // One matrix-test session on the keyboard; every event reaches both.
  EXPECT_EQ(s.keyboard->switch_key({.key = 0x0305, .closed = true, .row = 3, .col = 5}), 1u);
  // Row, column and the closed state, sent as "pressed", make up the whole payload. The key value
  // 0x0305 is not passed on.
  EXPECT_EQ(first->receive(), notification("device.keyswitch.event", R"({"col":5,"pressed":true,"row":3})", a));
  EXPECT_EQ(second->receive(), notification("device.keyswitch.event", R"({"col":5,"pressed":true,"row":3})", b));

  // The first leaves: the keyboard stays in the test for the second.
  EXPECT_EQ(first->call(2, "device.keyswitch.unsubscribe", id_params(a)),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  // The log is read straight after the answer without waiting, so the handler has to write this
  // line before it replies.
  EXPECT_EQ(
      logs.with_message("keyswitch matrix-test mode exit requested (HID restoring)").at(0).field("subscription_id"), a);
  // Still 1 after the first unsubscribe: the device stream is shared, and is held until its last
  // subscriber has gone.
  EXPECT_EQ(s.keyboard->switch_key({.key = 0x0102, .closed = false, .row = 1, .col = 2}), 1u);
  EXPECT_EQ(second->receive(), notification("device.keyswitch.event", R"({"col":2,"pressed":false,"row":1})", b));

  // The last one leaves: the keyboard's source is released, which ends its matrix test.
  EXPECT_EQ(second->call(2, "device.keyswitch.unsubscribe", id_params(b)),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  // The source is released some time after the unsubscribe is answered, so this polls. Each poll
  // sends a real event into the fake keyboard, and the wait ends when no stream takes it.
  EXPECT_TRUE(eventually([&] { return s.keyboard->switch_key({.key = 9, .closed = true, .col = 9}) == 0; }));
  EXPECT_EQ(s.registered(), 0u);

  // A new subscription starts a new test; closing its connection ends it as an unsubscribe would.
  auto third = s.connect();
  const std::string c = s.subscribe(*third, 1, "device.keyswitch.subscribe", kKeyboard);
  EXPECT_EQ(s.keyboard->switch_key({.key = 4, .closed = true, .col = 4}), 1u);
  // The event leaves row unset, and it arrives as 0.
  EXPECT_EQ(third->receive(), notification("device.keyswitch.event", R"({"col":4,"pressed":true,"row":0})", c));
  // Destroying the client closes its socket with no unsubscribe sent. The server notices in its
  // own time, hence the polling that follows.
  third.reset();
  EXPECT_TRUE(eventually([&] { return s.registered() == 0; }));
  const auto closed = logs.with_message("subscriber connection closed; ending stream");
  // The first two subscriptions ended by unsubscribing while their connections stayed open, so
  // this message belongs to the third alone. The assert also guards the indexing below.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].field("subscription_id"), c);
  EXPECT_EQ(closed[0].field("method"), "device.keyswitch.event");
  EXPECT_TRUE(eventually([&] { return s.keyboard->switch_key({.key = 9, .closed = true, .col = 9}) == 0; }));
}

// Two subscriptions of one connection are two forwarders: each event comes once under each id.
TEST(StreamSubscriptions, TwoSubscriptionsOnOneConnectionEachGetEveryEvent) {
  StreamServer s;
  auto client = s.connect();
  const std::string a = s.subscribe(*client, 1, "device.keyswitch.subscribe", kKeyboard);
  const std::string b = s.subscribe(*client, 2, "device.keyswitch.subscribe", kKeyboard);
  // One device stream takes the event even though two notifications come out of it; the fan-out
  // happens behind that stream.
  EXPECT_EQ(s.keyboard->switch_key({.key = 0x0203, .closed = true, .row = 2, .col = 3}), 1u);
  // The two forwarders run independently, so either notification may come first. A multiset
  // ignores the order but still fails if one id is served twice and the other not at all.
  std::multiset<std::string> received{client->receive(), client->receive()};
  EXPECT_EQ(received, (std::multiset<std::string>{
                          notification("device.keyswitch.event", R"({"col":3,"pressed":true,"row":2})", a),
                          notification("device.keyswitch.event", R"({"col":3,"pressed":true,"row":2})", b)}));
}

TEST(StreamSubscriptions, KeyswitchUnsubscribeAnswersAsTheSharedOneAndLogsEveryReadableId) {
  // The capture outlives the server, whose forwarders log until they end.
  LogCapture logs;
  StreamServer s;
  auto owner = s.connect();
  auto other = s.connect();
  const std::string aux = s.subscribe(*owner, 1, "device.auxButton.subscribe", kKeyboard);
  const std::string presses = s.subscribe(*owner, 2, "device.keyPresses.subscribe", kKeyboard);
  struct Case {
    Client* caller;
    std::string id;
    std::string answer;  // the result, or the error
  };
  // The order matters. The third row really ends the aux subscription, so the fourth, with the
  // same id, finds nothing and gets false. An id that is unknown or already ended is a result with
  // ok false; an id owned by another connection is an error.
  const std::vector<Case> cases = {
      {owner.get(), "00000000-0000-4000-8000-000000000000", R"({"ok":false})"},
      {other.get(), presses, "-32602 subscription " + presses + " belongs to a different connection"},
      {owner.get(), aux, R"({"ok":true})"},  // another stream of the family
      {owner.get(), aux, R"({"ok":false})"},
  };
  int id = 10;
  for (const auto& c : cases) {
    const Value answer = parse(c.caller->call(id++, "device.keyswitch.unsubscribe", id_params(c.id)));
    // Results must match in full, while errors are matched by their start, which leaves room for
    // further text after the message.
    if (answer["result"].as_object()) {
      EXPECT_EQ(protocol::json::to_text(answer["result"]), c.answer) << c.id;
    } else {
      EXPECT_THAT(error_of(answer), ::testing::StartsWith(c.answer)) << c.id;
    }
  }
  // All four calls count, including the unknown id and the refused one: the line is logged for the
  // request, not for a subscription that was found.
  EXPECT_EQ(logs.count("keyswitch matrix-test mode exit requested (HID restoring)"), cases.size());
  EXPECT_EQ(s.registered(), 1u) << "the key-press subscription of the owner goes on";
  // The refused unsubscribe from the other connection left this stream working, which the event
  // shows from device to client.
  EXPECT_EQ(s.keyboard->press_key({.down = true, .row = 2, .col = 7}), 1u);
  EXPECT_EQ(owner->receive(), notification("device.keyPresses.event", R"({"col":7,"pressed":true,"row":2})", presses));
}

// ---- Aux buttons, key codes ----

TEST(StreamSubscriptions, AuxButtonsOfTheSubscribedDeviceOnly) {
  StreamServer s;
  auto client = s.connect();
  const std::string id = s.subscribe(*client, 1, "device.auxButton.subscribe", kKeyboard);
  const std::string drafting = s.subscribe(*client, 2, "device.auxButton.subscribe", kDrafting);
  // Aux events enter through the manager, addressed by device id, not through a session. The event
  // for a device nobody subscribed to goes first, so if it leaked through it would use up one of
  // the three reads below and spoil the lists.
  s.methods.manager->publish_aux_event({"korrin:OTHER", {.button = 0}});
  // The action byte is read as signed, so 0xFF becomes "dir":-1, and extra 3 becomes "ticks":3.
  s.methods.manager->publish_aux_event({kKeyboard, {.button = 5, .action = 0xFF, .extra = 3}});
  s.methods.manager->publish_aux_event({kKeyboard, {.button = 4, .action = 2}});
  s.methods.manager->publish_aux_event({kDrafting, {.button = 7, .action = 1}});
  // Notifications of two subscriptions interleave; each one's own order holds.
  std::vector<std::string> keyboard_events, drafting_events;
  // Four events were published and one had no subscriber, which leaves three to read.
  for (int i = 0; i < 3; ++i) {
    const std::string text = client->receive();
    (text.find(drafting) != std::string::npos ? drafting_events : keyboard_events).push_back(text);
  }
  // A vector, not a set: the rotation was published before the tilt and must arrive in that order.
  EXPECT_EQ(keyboard_events,
            (std::vector<std::string>{
                notification("device.auxButton.event", R"({"dir":-1,"kind":"joystick-rotate","ticks":3})", id),
                notification("device.auxButton.event", R"({"direction":"left","kind":"joystick-tilt"})", id)}));
  EXPECT_EQ(drafting_events, (std::vector<std::string>{notification(
                                 "device.auxButton.event", R"({"gesture":"tap-back","kind":"special"})", drafting)}));

  // Not tied to the keyboard's presence: unplugged and plugged in again, it is heard again.
  ASSERT_TRUE(s.run(s.methods.manager->detach_session("KB-1")));
  (void)s.run(s.methods.manager->register_session(s.keyboard));
  // Nobody subscribed again after the keyboard came back; the event must arrive under the id from
  // before the detach.
  s.methods.manager->publish_aux_event({kKeyboard, {.button = 6}});
  EXPECT_EQ(client->receive(), notification("device.auxButton.event", R"({"kind":"power-button"})", id));
}

TEST(StreamSubscriptions, KeyCodesShareOneDeviceStream) {
  StreamServer s;
  auto first = s.connect();
  auto second = s.connect();
  const std::string a = s.subscribe(*first, 1, "device.keycodes.subscribe", kDrafting);
  const std::string b = s.subscribe(*second, 1, "device.keycodes.subscribe", kDrafting);
  EXPECT_EQ(s.drafting->send_keycode({.code = 30, .down = false}), 1u) << "the device's stream is opened once";
  EXPECT_EQ(first->receive(), notification("device.keycodes.event", R"({"code":30,"pressed":false})", a));
  EXPECT_EQ(second->receive(), notification("device.keycodes.event", R"({"code":30,"pressed":false})", b));
  EXPECT_EQ(first->call(2, "device.keycodes.unsubscribe", id_params(a)),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  EXPECT_EQ(second->call(2, "device.keycodes.unsubscribe", id_params(b)),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  // As with the matrix test, the device stream closes shortly after the last unsubscribe. Waiting
  // for zero here is what makes the 1 below proof of a new stream and not of the old one
  // lingering.
  EXPECT_TRUE(eventually([&] { return s.drafting->send_keycode({.code = 1, .down = true}) == 0; }));
  // Subscribing again opens a fresh device stream.
  const std::string c = s.subscribe(*first, 3, "device.keycodes.subscribe", kDrafting);
  EXPECT_EQ(s.drafting->send_keycode({.code = 31, .down = true}), 1u);
  EXPECT_EQ(first->receive(), notification("device.keycodes.event", R"({"code":31,"pressed":true})", c));
}

TEST(StreamSubscriptions, KeyPressesCallTheManagersListenerForEveryPress) {
  StreamServer s;
  // Atomic because the hook may run on a runtime thread while the test thread reads the count.
  std::atomic<int> presses{0};
  // Set before the subscription exists, so no press can be forwarded without being counted.
  s.methods.manager->set_activity_hook([&] { ++presses; });
  auto client = s.connect();
  const std::string id = s.subscribe(*client, 1, "device.keyPresses.subscribe", kKeyboard);
  // Five events of which three are presses, so the hook must count 3 while the client receives all
  // five.
  for (bool down : {true, false, true, false, true}) {
    ASSERT_EQ(s.keyboard->press_key({.down = down, .row = 1, .col = 1}), 1u);
  }
  // Releases are not presses; every press counts once, whatever the connection does.
  EXPECT_TRUE(eventually([&] { return presses.load() == 3; }));
  // Read only after the count was reached, which shows that counting does not wait for the client.
  // Releases are forwarded too, and the order is that of the keys.
  for (bool down : {true, false, true, false, true}) {
    EXPECT_EQ(client->receive(),
              notification("device.keyPresses.event", fmt::format(R"({{"col":1,"pressed":{},"row":1}})", down), id));
  }
  EXPECT_EQ(presses.load(), 3);
}

// devices.subscribe answers from the same list: the attached devices, then their changes.
TEST(StreamSubscriptions, DevicesSubscribeListsTheDevicesThenFollowsThem) {
  StreamServer s;
  auto client = s.connect();
  // Sent without waiting for the answer, because the attached events may arrive around it and have
  // to be collected as well.
  client->send(1, "devices.subscribe");
  std::string id;
  std::vector<Value> events;
  // Goes on until both the answer and two events are in, whichever comes first. A message with a
  // subscription id in its result is the answer; anything else is taken as an event and checked
  // below.
  while (id.empty() || events.size() < 2) {
    Value message = parse(client->receive());
    if (const auto* answer = message["result"]["subscription_id"].as_string()) {
      id = *answer;
    } else {
      events.push_back(std::move(message));
    }
  }
  // A set, since the order in which the two devices are listed is not part of the contract tested
  // here.
  std::set<std::string> attached;
  for (const auto& e : events) {
    EXPECT_EQ(*e["method"].as_string(), "devices.event");
    EXPECT_EQ(*e["params"]["kind"].as_string(), "attached");
    EXPECT_EQ(*e["subscription"].as_string(), id);
    attached.insert(*e["params"]["device"]["device_id"].as_string());
  }
  EXPECT_EQ(attached, (std::set<std::string>{kKeyboard, kDrafting}));
  ASSERT_TRUE(s.run(s.methods.manager->detach_session("DR-1")));
  EXPECT_EQ(client->receive(), notification("devices.event", R"({"device_id":"sarnetor:D1","kind":"detached"})", id));
  EXPECT_EQ(client->call(2, "devices.unsubscribe", id_params(id)), R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  // Read at once after the answer, with no polling: the entry must be gone from the registry
  // before the unsubscribe is answered.
  EXPECT_EQ(s.registered(), 0u);
}

// A client that stops reading loses key presses (the connection's queue is bounded and drops
// rather than grows), keeps its subscription, and gets later presses once it reads again.
TEST(StreamSubscriptions, ASlowSubscriberLosesEventsNotTheSubscription) {
  // The capture outlives the server, whose forwarders log until they end.
  LogCapture logs;
  StreamServer s;
  auto slow = testing::connect(s.server, Transport::UnixSocket, 4096);
  const std::string id = s.subscribe(*slow, 1, "device.keyPresses.subscribe", kKeyboard);  // then it stops reading
  constexpr int kPresses = 20000;
  // The flood stops at the first logged drop, so the test does not depend on how much the queue
  // and the socket hold; kPresses is only the upper limit.
  for (int i = 0; i < kPresses && logs.count("notification dropped (slow client)") == 0; ++i) {
    // Row and column follow the counter: press 300 is row 1, column 44. The row stays below 200,
    // so no press of the flood can be mistaken for the marker at row 250.
    const dd::KeyPressEvent press{
        .down = true, .row = static_cast<std::uint8_t>(i / 256 % 200), .col = static_cast<std::uint8_t>(i % 256)};
    // Repeats the press until the device stream takes it, so what gets lost is lost on the way to
    // the client and not at the keyboard.
    ASSERT_TRUE(eventually([&] { return s.keyboard->press_key(press) == 1; }));
  }
  // A drop may be logged just after the loop has used up its presses, so it is waited for once
  // more.
  ASSERT_TRUE(eventually([&] { return logs.count("notification dropped (slow client)") > 0; }));
  const auto dropped = logs.with_message("notification dropped (slow client)");
  EXPECT_EQ(dropped.at(0).field("method"), "device.keyPresses.event");
  // Reading again: a press made now arrives, under the same subscription.
  const std::string marker = notification("device.keyPresses.event", R"({"col":250,"pressed":true,"row":250})", id);
  bool arrived = false;
  // Each read is paired with a fresh marker press, because a marker sent while the queue is still
  // full may itself be dropped. The backlog is read off first, and a marker gets through once
  // there is room. The limit of 80000 reads keeps a failure from looping forever.
  for (int read = 0; read < 4 * kPresses && !arrived; ++read) {
    (void)s.keyboard->press_key({.down = true, .row = 250, .col = 250});
    const std::string message = slow->receive();
    // The client returns this text when the connection has ended, which would mean that the server
    // had cut off the slow reader instead of dropping events.
    ASSERT_NE(message, "<closed>");
    arrived = message == marker;
  }
  EXPECT_TRUE(arrived);
  EXPECT_EQ(s.registered(), 1u);
}

// ---- Draft progress ----

TEST(StreamSubscriptions, DraftProgressOfTheSubscribedDeviceOnlyAndItOutlivesTheDetach) {
  StreamServer s;
  auto client = s.connect();
  const std::string id = s.subscribe(*client, 1, "device.drafts.progress.subscribe", kDrafting);
  // The receiver is taken before the subscribe is answered, so progress published right after it
  // is not missed.
  EXPECT_EQ(s.progress->receiver_count(), 1u);
  // Published first, so if the device filter failed, this report would be what the next receive
  // returns.
  s.publish_progress("sarnetor:OTHER", "elsewhere", 1);
  s.publish_progress(kDrafting, "chapter-1", 2);
  EXPECT_EQ(client->receive(),
            notification("device.drafts.progress.event",
                         R"({"bytes_received":200,"bytes_total":4294967295,"chunk_count":null,"chunk_index":2,)"
                         R"("device_id":"sarnetor:D1","folder":null,"slug":"chapter-1","text":"chunk","title":null})",
                         id));
  ASSERT_TRUE(s.run(s.methods.manager->detach_session("DR-1")));
  // Progress comes from its own channel and not from the device session, so a report still gets
  // through after the detach.
  s.publish_progress(kDrafting, "chapter-1", 3);
  EXPECT_THAT(client->receive(), ::testing::HasSubstr(R"("chunk_index":3)"));
  EXPECT_EQ(s.registered(), 1u);
  EXPECT_EQ(client->call(2, "device.drafts.progress.unsubscribe", id_params(id)),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  // The bridge lets go of its receiver once the forwarder is gone.
  EXPECT_TRUE(eventually([&] { return s.progress->receiver_count() == 0; }));
}

// ---- Ends ----

TEST(StreamSubscriptions, AnEndedDeviceStreamEndsItsSubscriptionsButNotDraftProgress) {
  // The capture outlives the server, whose forwarders log until they end.
  LogCapture logs;
  StreamServer s;
  auto client = s.connect();
  const std::string keyswitch = s.subscribe(*client, 1, "device.keyswitch.subscribe", kKeyboard);
  const std::string presses = s.subscribe(*client, 2, "device.keyPresses.subscribe", kKeyboard);
  const std::string keycodes = s.subscribe(*client, 3, "device.keycodes.subscribe", kDrafting);
  // Of the four streams this is the one not fed by a device session, so it must survive when the
  // sessions end theirs.
  const std::string progress = s.subscribe(*client, 4, "device.drafts.progress.subscribe", kDrafting);
  EXPECT_EQ(s.registered(), 4u);
  s.keyboard->end_streams();
  s.drafting->end_streams();
  // Three of the four entries have to go without any unsubscribe from the client.
  EXPECT_TRUE(eventually([&] { return s.registered() == 1; }));
  std::set<std::string> ended;
  // The lines are collected once the registry is down to one entry, so each forwarder must log its
  // end before it removes itself.
  for (const auto& line : logs.with_message("stream closed by driver; ending subscription")) {
    ended.insert(line.field("subscription_id"));
  }
  EXPECT_EQ(ended, (std::set<std::string>{keyswitch, presses, keycodes}));
  int id = 10;
  for (const auto& gone : ended) {
    // The key-press method is used for all three ids, also those of other streams. A subscription
    // that ended by itself is answered with ok false, not with an error.
    EXPECT_EQ(parse(client->call(id, "device.keyPresses.unsubscribe", id_params(gone)))["result"]["ok"].as_bool(),
              false)
        << gone;
    ++id;
  }
  s.publish_progress(kDrafting, "after", 7);
  // The next message on the connection must carry the surviving id, so the ended streams have left
  // no late notification in front of it.
  EXPECT_THAT(client->receive(), ::testing::HasSubstr(progress));
}

// Connections that go away while their subscribe is being answered: every forwarder finds its
// own entry and removes it, so nothing stays registered.
TEST(StreamSubscriptions, NoFinishedForwarderStaysRegistered) {
  StreamServer s;
  // One pair for each kind of stream, with a device that offers it, so that the accepting path of
  // every subscribe handler is raced against the close.
  const std::vector<std::pair<std::string, std::string>> subscribes = {
      {"device.keyswitch.subscribe", kKeyboard},       {"device.keyPresses.subscribe", kKeyboard},
      {"device.auxButton.subscribe", kKeyboard},       {"device.keycodes.subscribe", kDrafting},
      {"device.drafts.progress.subscribe", kDrafting},
  };
  // Eight rounds of five connections give forty chances for the close to land at a different point
  // of the subscribe.
  for (int round = 0; round < 8; ++round) {
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& [method, device] : subscribes) {
      clients.push_back(s.connect());
      // Sent without reading the answer, so the server may still be working on it when the clients
      // are destroyed.
      clients.back()->send(1, method, device_params(device));
    }
    clients.clear();  // gone before, while or after their answer is written
  }
  // An empty registry alone is not enough: the progress receiver and the matrix test are separate
  // resources, released by the forwarders' ends, and each is checked by itself.
  EXPECT_TRUE(eventually([&] { return s.registered() == 0; }));
  EXPECT_TRUE(eventually([&] { return s.progress->receiver_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return s.keyboard->switch_key({.key = 1, .closed = true, .col = 1}) == 0; }));
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices
