// The active-document methods in the real service, over its Unix socket: get answers the
// placeholder application, a subscription delivers it once, unsubscribing twice answers the
// second time that the id is unknown, another connection cannot end a subscription it does not
// own, and an id of another family is unknown here.

#include <gtest/gtest.h>

#include <string>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace {

namespace json = scrivanta::protocol::json;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;

// "ok <result>" or "error <code> <message>".
std::string answer_text(const json::Value& answer) {
  if (answer["result"].is_object()) return "ok " + json::to_text(answer["result"]);
  const std::string* message = answer["error"]["message"].as_string();
  return "error " + json::to_text(answer["error"]["code"]) + " " + (message ? *message : json::to_text(answer));
}

std::string unsubscribe_params(const std::string& id) { return R"({"subscription_id":")" + id + R"(","also":1})"; }

TEST(ActiveDocumentService, PlaceholderOnceAndUnsubscribeAnswers) {
  ServiceHome home("active-document");
  ServiceProcess service(home, {});
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  RpcClient owner(home.socket());
  RpcClient other(home.socket());
  for (RpcClient* c : {&owner, &other}) {
    ASSERT_TRUE(c->connection.connected());
    ASSERT_TRUE(c->handshake());
  }

  const json::Value got = owner.call("documents.activeDocument.get");
  EXPECT_EQ(answer_text(got), R"(ok {"focused_app":{"name":"unknown","pid":0}})");

  const json::Value subscribed = owner.call("documents.activeDocument.subscribe");
  const std::string* id = subscribed["result"]["subscription_id"].as_string();
  ASSERT_TRUE(id) << json::to_text(subscribed);
  EXPECT_TRUE(id->starts_with("doc-active-")) << *id;
  EXPECT_EQ(id->size(), 47u);
  auto event = owner.next_notification_of("documents.activeDocument.event");
  ASSERT_TRUE(event) << owner.seen();
  EXPECT_EQ(json::to_text((*event)["params"]), R"({"focused_app":{"name":"unknown","pid":0}})");
  EXPECT_EQ((*event)["subscription"], json::Value(*id));

  // Another family's id (the devices family's bare UUID) is unknown here.
  const json::Value devices = owner.call("devices.subscribe");
  const std::string* foreign = devices["result"]["subscription_id"].as_string();
  ASSERT_TRUE(foreign) << json::to_text(devices);
  EXPECT_EQ(answer_text(owner.call("documents.activeDocument.unsubscribe", unsubscribe_params(*foreign))),
            "error -32602 no such subscription: " + *foreign);

  // The other connection is refused with the owner's connection number; the owner keeps it.
  const std::string refused = answer_text(other.call("documents.activeDocument.unsubscribe", unsubscribe_params(*id)));
  EXPECT_TRUE(refused.starts_with("error -32602 subscription " + *id + " belongs to a different connection (owned by "))
      << refused;
  EXPECT_EQ(answer_text(owner.call("documents.activeDocument.unsubscribe", unsubscribe_params(*id))), "ok {}");
  EXPECT_EQ(answer_text(owner.call("documents.activeDocument.unsubscribe", unsubscribe_params(*id))),
            "error -32602 no such subscription: " + *id);
  // Exactly one event arrived for the subscription, before it ended.
  std::size_t events = 1;
  while (auto more = owner.next_notification_where(
             [&](const json::Value& n) {
               return n["method"].as_string() && *n["method"].as_string() == "documents.activeDocument.event";
             },
             std::chrono::milliseconds(0))) {
    ++events;
  }
  EXPECT_EQ(events, 1u) << owner.seen();
}

}  // namespace
