// Notification frames, the event bus and the toast methods.

#include "scrivanta/ipc_server/toast.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "scrivanta/ipc_server/notification.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server {
namespace {

using testing::RouterHarness;
using ::testing::StartsWith;
namespace json = protocol::json;

TEST(NotificationFrame, MembersInOrderAndSubscriptionBesideParams) {
  Notification with{"system.toast.event", "toast-1",
                    json::Value::object({{"title", "T\x1f\"q\n"}, {"severity", "info"}})};
  EXPECT_EQ(
      *permission::notification_frame(with),
      R"({"jsonrpc":"2.0","method":"system.toast.event","params":{"severity":"info","title":"T\u001f\"q\n"},"subscription":"toast-1"})");
  // Without a subscription id the frame leaves the member out instead of writing null, and params
  // may be an array as well as an object.
  Notification without{"devices.event", std::nullopt, json::Value::array({1, "a"})};
  EXPECT_EQ(*permission::notification_frame(without), R"({"jsonrpc":"2.0","method":"devices.event","params":[1,"a"]})");
}

TEST(EventBus, RingSizes) {
  struct Case {
    std::size_t requested;
    std::optional<std::size_t> ring;
    const char* error;
  };
  // Sizes round up to a power of two: 33 becomes 64, while 32 and 1 are powers already and stay as
  // they are. The last row is one more than half the largest size_t, the first value past the
  // limit.
  const Case cases[] = {
      {32, 32, ""},
      {1, 1, ""},
      {33, 64, ""},
      {0, std::nullopt, "broadcast channel capacity cannot be zero"},
      {std::numeric_limits<std::size_t>::max() / 2 + 1, std::nullopt,
       "broadcast channel capacity exceeded `usize::MAX / 2`"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each row starts from an empty string; the rows that succeed
    // thereby check that no error text is written.
    std::string error;
    EXPECT_EQ(event_bus::broadcast_ring_size(c.requested, &error), c.ring) << c.requested;
    EXPECT_EQ(error, c.error) << c.requested;
  }
  EXPECT_EQ(event_bus::EventBus::create(32).capacity(), 32u);
  // create has no error to return, so a zero capacity ends the process. The death test runs the
  // call in a child process and matches what it prints.
  EXPECT_DEATH(event_bus::EventBus::create(0), "broadcast channel capacity cannot be zero");
}

TEST(EventBus, EveryCopyPublishesIntoOneChannelAndNobodyListeningIsFine) {
  auto bus = event_bus::EventBus::create();
  // publish returns how many receivers the toast reached. Zero is an ordinary result, which is why
  // the show handler can discard it and still answer ok.
  EXPECT_EQ(bus.publish({.title = "lost", .body = {}, .action_url = {}}), 0u);
  // A receiver sees only what is published after it subscribed, so its first toast below is "one"
  // and not "lost".
  auto receiver = bus.subscribe();
  auto copy = bus;
  EXPECT_EQ(copy.publish({.title = "one", .body = {}, .action_url = {}}), 1u);
  auto got = receiver.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "one");
  // One toast went in and one was taken out, so the queue reports Empty; a copy with a channel of
  // its own would have failed on the count above.
  EXPECT_EQ(receiver.try_receive().error().status, runtime::BroadcastStatus::Empty);
}

// Gives each test a router with the toast methods on it and a connection allowed to call show. The
// bus stays within reach, so a test can listen on it directly without going through
// system.toast.subscribe.
class ToastMethods : public ::testing::Test {
 protected:
  ToastMethods() {
    dispatcher::register_toast(dispatcher::ToastContext{bus}, *h.router);
    // show is registered with Requires(DeviceWrite); without this grant each call would be
    // answered with the capability error before its params were looked at.
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite});
  }
  std::string show(std::string_view params) { return h.call("system.toast.show", params); }

  RouterHarness h;
  // Members are initialised before the constructor body runs, so registration copies a finished
  // bus, and that copy shares its channel with this one.
  event_bus::EventBus bus = event_bus::EventBus::create();
};

TEST_F(ToastMethods, ShowPublishesWhatWasSentOrRefusesIt) {
  // One receiver serves all the rows. Each row must leave it empty, or a leftover toast would turn
  // up in the next row and fail it.
  auto receiver = bus.subscribe();
  struct Case {
    const char* params;
    const char* answer;  // the start of the answer
    const char* event;   // the toast's event params, or "" when nothing may be published
  };
  // The title is trimmed only to test for emptiness, so " T " is published with its spaces while "
  // \t " is refused. An empty body is dropped from the event. A null action_url counts as absent,
  // but a null body is an error. An unknown object member is ignored, whereas a fifth array
  // element is refused.
  const Case cases[] = {
      {R"({"title":"T"})", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", R"({"severity":"info","title":"T"})"},
      {R"(["T"])", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", R"({"severity":"info","title":"T"})"},
      {R"({"title":" T ","body":"b","severity":"warning","action_url":null,"extra":1})",
       R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", R"({"body":"b","severity":"warning","title":" T "})"},
      {R"(["T","","error","https://example.com/help"])", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})",
       R"({"action_url":"https://example.com/help","severity":"error","title":"T"})"},
      {R"({"title":"T","action_url":"scrivanta-plexo://settings/devices"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})",
       R"({"action_url":"scrivanta-plexo://settings/devices","severity":"info","title":"T"})"},
      {R"({"title":" \t "})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"system.toast.show: title must not be empty"}})",
       ""},
      {"[]", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"system.toast.show params: )", ""},
      {R"(["T","b","info","https://x",5])",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"system.toast.show params: )", ""},
      {R"({"body":"b"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"system.toast.show params: missing field `title`)",
       ""},
      {R"({"title":"T","body":null})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"system.toast.show params: )", ""},
      {R"({"title":"T","severity":"fatal"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"system.toast.show params: )", ""},
      {"null", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"system.toast.show params: )", ""},
      {"7", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"system.toast.show params: )", ""},
  };
  for (const auto& c : cases) {
    // Only the start is compared, so the rows for malformed params pin the code and the method
    // prefix but leave the parser's wording free.
    EXPECT_THAT(show(c.params), StartsWith(c.answer)) << c.params;
    auto published = receiver.try_receive();
    // Tests the first character: an empty expected event means the refusal must not have put
    // anything on the bus.
    if (*c.event) {
      ASSERT_TRUE(published) << c.params;
      EXPECT_EQ(json::to_text(toast::toast_to_value(*published)), c.event) << c.params;
    } else {
      EXPECT_FALSE(published) << c.params;
    }
  }
}

TEST_F(ToastMethods, ActionUrlsOnlyOverTlsOrTheApplicationsOwnScheme) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://example.com", true}, {"HTTPS://example.com", true},   {"scrivanta-plexo://open", true},
      {"http://example.com", false}, {"javascript:alert(1)", false},  {"file:///etc/passwd", false},
      {"nordelle://doc", false},     {" https://example.com", false}, {"https://exa\tmple.com", false},
      {"-https://x", false},         {"example.com", false},          {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toast::acceptable_action_url(c.url), c.accepted) << c.url;
    // The params are built as a value and then written out, so the tab in one of the URLs is
    // escaped and reaches the handler as part of the string.
    json::Value params = json::Value::object({{"title", "T"}, {"action_url", c.url}});
    const std::string answer = show(json::to_text(params));
    if (c.accepted) {
      EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})") << c.url;
    } else {
      // The empty URL belongs here too: only null means absent, so an empty string is checked like
      // any other link and refused.
      EXPECT_EQ(
          answer,
          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"system.toast.show: action_url must use the https: or scrivanta-plexo: scheme"}})")
          << c.url;
    }
  }
}

TEST_F(ToastMethods, ShowNeedsDeviceWriteAndSubscribersGetTheEvent) {
  RouterHarness other;  // a second connection without DeviceWrite, on its own router
  // Both routers publish on the same bus, but this context gets a default registry of its own, so
  // subscription ids are not shared between the two.
  dispatcher::register_toast(dispatcher::ToastContext{bus}, *other.router);
  other.info.capabilities->grant_or_narrow({dispatcher::Capability::Documents});
  EXPECT_EQ(
      other.call("system.toast.show", R"({"title":"T"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32004,"message":"method `system.toast.show` requires capability DeviceWrite"}})");

  // Subscribing has to come before the show below, since earlier toasts are not replayed. The
  // unknown member in the params does no harm.
  const auto subscribed = h.result("system.toast.subscribe", R"({"ignored":true})");
  const std::string id = *subscribed["subscription_id"].as_string();
  // MatchesRegex must match the whole string: the prefix and then the 36 characters of a uuid with
  // its hyphens.
  EXPECT_THAT(id, ::testing::MatchesRegex("toast-[0-9a-f-]{36}"));
  EXPECT_EQ(show(R"({"title":"Saved","body":"All good"})"), R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  auto event = h.next_notification();
  ASSERT_TRUE(event);
  // The id stands beside params and equals the one subscribe answered, which is how a client with
  // several subscriptions tells their events apart.
  EXPECT_EQ(
      *permission::notification_frame(*event),
      R"({"jsonrpc":"2.0","method":"system.toast.event","params":{"body":"All good","severity":"info","title":"Saved"},"subscription":")" +
          id + R"("})");
  // Passing the id as a one-element array exercises the positional form of the params.
  EXPECT_EQ(json::to_text(h.result("system.toast.unsubscribe", "[\"" + id + "\"]")), R"({"ok":true})");
}

}  // namespace
}  // namespace scrivanta::ipc_server
