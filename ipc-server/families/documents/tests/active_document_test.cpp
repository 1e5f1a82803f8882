// The active-document methods driven through their handlers with an in-memory outbound queue:
// the placeholder answer, one event per subscription and then silence, the family's own ids and
// registry, every unsubscribe answer, the end of a subscription with its connection, and the
// identity table the tracker puts into its source.

#include "scrivanta/ipc_server/active_document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "relay_fixture.hpp"

namespace scrivanta::ipc_server::documents {
namespace {

using protocol::json::Value;
using subscription::FakeConnection;
using subscription::text;

constexpr std::string_view kPlaceholder = R"({"focused_app":{"name":"unknown","pid":0}})";

class ActiveDocumentTest : public subscription::RelayFixture {
 protected:
  ActiveDocumentTest() {
    methods.tracker = ActiveDocumentTracker::create(FocusedAppSource::fixed(), nullptr);
    methods.clock = &clock;
  }

  std::string subscribe(FakeConnection& c) {
    auto answer = run(subscribe_active_document(methods, c.info));
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    const std::string* id = (*answer)["subscription_id"].as_string();
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }
  // "ok <result>" or "error <code> <message>".
  std::string unsubscribe(FakeConnection& c, const Value& params) {
    auto answer = run(unsubscribe_active_document(methods, params, c.info));
    if (answer) return "ok " + text(*answer);
    return "error " + std::to_string(answer.error().code) + " " + answer.error().message;
  }
  bool registered(const std::string& id) { return run(methods.subscriptions->contains(id)); }

  ActiveDocumentMethods methods;
};

TEST_F(ActiveDocumentTest, GetAnswersThePlaceholderWithoutABundleId) {
  auto answer = run(get_active_document(methods));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(text(*answer), kPlaceholder);
}

TEST_F(ActiveDocumentTest, ASubscriptionDeliversTheApplicationOnceAndWaits) {
  FakeConnection c;
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string id = subscribe(c);
    EXPECT_THAT(id, ::testing::StartsWith("doc-active-"));
    EXPECT_EQ(id.size(), 47u);
    EXPECT_THAT(id.substr(11),
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    ids.insert(id);
    auto event = c.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->method, kEventMethod);
    EXPECT_EQ(event->subscription, id);
    EXPECT_EQ(text(event->params.value()), kPlaceholder);
  }
  EXPECT_EQ(ids.size(), 3u);
  // The relays stay registered, waiting for changes the fixed source never announces.
  for (const std::string& id : ids) EXPECT_TRUE(registered(id)) << id;
  EXPECT_EQ(registry_size(methods.subscriptions), 3u);
  EXPECT_FALSE(c.take());
}

TEST_F(ActiveDocumentTest, UnsubscribeAnswers) {
  FakeConnection owner(1024, 7);
  FakeConnection other(1024, 12);
  const std::string id = subscribe(owner);
  const std::string kept = subscribe(owner);
  ASSERT_TRUE(owner.next() && owner.next());
  const std::string params_error = "error -32602 documents.activeDocument.unsubscribe params: ";
  struct Case {
    std::string_view name;
    FakeConnection* caller;
    Value params;
    std::string answer;  // a prefix for the reader's errors
  };
  const Case cases[] = {
      {"no params", &owner, Value(), params_error},
      {"without subscription_id", &owner, Value::object({{"subscriptionId", id}}), params_error},
      {"not a string", &owner, Value::object({{"subscription_id", 5}}), params_error},
      {"a bare UUID from another family", &owner,
       Value::object({{"subscription_id", "6f1c2a5e-0d3b-4c1e-9a7b-2f4d6e8a0b1c"}}),
       "error -32602 no such subscription: 6f1c2a5e-0d3b-4c1e-9a7b-2f4d6e8a0b1c"},
      {"another connection's id", &other, Value::object({{"subscription_id", id}}),
       "error -32602 subscription " + id + " belongs to a different connection (owned by 7)"},
      {"the owner, with another member", &owner, Value::object({{"subscription_id", id}, {"extra", true}}), "ok {}"},
      {"the same id again", &owner, Value::object({{"subscription_id", id}}),
       "error -32602 no such subscription: " + id},
      {"the other one, as an array", &owner, Value(protocol::json::Array{Value(kept)}), "ok {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = unsubscribe(*c.caller, c.params);
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    if (c.name == "another connection's id") {
      EXPECT_TRUE(registered(id));
    }
  }
  EXPECT_EQ(registry_size(methods.subscriptions), 0u);
  EXPECT_FALSE(owner.take());
  EXPECT_FALSE(other.take());
}

TEST_F(ActiveDocumentTest, AClosedConnectionTakesItsSubscriptionAlong) {
  auto gone = std::make_unique<FakeConnection>(1024, 3);
  FakeConnection stays(1024, 4);
  const std::string id = subscribe(*gone);
  const std::string other = subscribe(stays);
  ASSERT_TRUE(gone->next());
  gone.reset();  // the outbound queue closes with the connection
  EXPECT_TRUE(subscription::eventually([&] { return !registered(id); }));
  EXPECT_TRUE(registered(other));
}

TEST_F(ActiveDocumentTest, TheTrackerCanonicalisesAnnouncedBundleIdsOnly) {
  auto identities = AppIdentities::from_toml(R"(
[writer]
linux = ["org.example.Writer"]
)");
  ASSERT_TRUE(identities.has_value()) << identities.error();
  auto source = FocusedAppSource::fixed();
  methods.tracker =
      ActiveDocumentTracker::create(source, std::make_shared<const AppIdentities>(std::move(*identities)));
  // Reading the placeholder is not changed by the canonicaliser.
  EXPECT_EQ(text(*run(get_active_document(methods))), kPlaceholder);

  FakeConnection c;
  const std::string id = subscribe(c);
  ASSERT_TRUE(c.next());
  struct Case {
    FocusedApp announced;
    std::string focused_app;
  };
  const Case cases[] = {
      {{"Writer", "  ORG.example.writer ", 41}, R"({"bundle_id":"writer","name":"Writer","pid":41})"},
      {{"Other", "org.example.Other", 42}, R"({"bundle_id":"org.example.Other","name":"Other","pid":42})"},
      {{"Shell", std::nullopt, 43}, R"({"name":"Shell","pid":43})"},
  };
  for (const Case& k : cases) {
    source->announce(k.announced);
    EXPECT_EQ(text(*run(get_active_document(methods))), R"({"focused_app":)" + k.focused_app + "}");
    auto event = c.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->subscription, id);
    EXPECT_EQ(text(event->params.value()), R"({"focused_app":)" + k.focused_app + "}");
  }
}

TEST_F(ActiveDocumentTest, RegistrationUsesARegistryOfItsOwn) {
  dispatcher::MethodRouter router(dispatcher::HandshakeSettings::current_release("test"));
  register_active_document_methods(router, methods.tracker, &clock);
  for (std::string_view name :
       {"documents.activeDocument.get", "documents.activeDocument.subscribe", "documents.activeDocument.unsubscribe"}) {
    const auto* route = router.find(std::string(name));
    ASSERT_TRUE(route) << name;
    EXPECT_EQ(route->access(), dispatcher::Access::Requires(dispatcher::Capability::Documents)) << name;
  }
  // An id of the registry these tests use is unknown to the registered methods.
  FakeConnection c;
  const std::string id = subscribe(c);
  auto handler = router.find("documents.activeDocument.unsubscribe")->handler();
  auto answer = run(handler->call(Value::object({{"subscription_id", id}}), c.info));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "no such subscription: " + id);
  EXPECT_TRUE(registered(id));
}

}  // namespace
}  // namespace scrivanta::ipc_server::documents
