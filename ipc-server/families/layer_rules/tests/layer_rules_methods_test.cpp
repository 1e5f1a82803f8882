// layerRules.get and layerRules.set over the real document engine: the default document, the
// refusals, canonical ids, the change published before the answer, and a save the engine has not
// confirmed in time (pending, then written or lost, a lost one read back and announced again).

#include "layer_rules_fixture.hpp"

#include "scrivanta/protocol/keymap/app_groups.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::layer_rules::test {
namespace {

using scrivanta::testing::LogCapture;

// No store is registered by the fixture itself, so each test begins by choosing one with
// register_over.
class LayerRulesMethods : public LayerRulesFixture {};

TEST_F(LayerRulesMethods, GetOfAKeyboardWithoutRulesAnswersTheDefaultDocument) {
  register_over(device_storage_store(std::make_shared<ds::DeviceStorage>(tmp.path(), clock)));
  const std::string id = attach_keyboard("S1");
  // Params by name and by position have to give the same answer.
  for (const std::string& params : {fmt::format(R"({{"device_id":"{}"}})", id), fmt::format(R"(["{}"])", id)}) {
    Answer got = call("layerRules.get", params);
    ASSERT_TRUE(got.result) << got.describe();
    EXPECT_EQ(*(*got.result)["device_id"].as_string(), id);
    auto doc = got.document();
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->rules.empty());
    std::vector<std::string> names;
    for (const AppGroup& g : doc->groups) names.push_back(g.name);
    // The list pins the names and their order, with Default last; the comparison with the
    // protocol's defaults below also covers the members.
    EXPECT_EQ(names, (std::vector<std::string>{"Writing Apps", "Code Editors", "Web Browsers", "Default"}));
    EXPECT_TRUE(doc->groups.back().members.empty());
    EXPECT_EQ(doc->groups, protocol::default_app_groups());
  }
  // The default document is made up for the answer and not saved, so even after two gets there is
  // no file.
  EXPECT_FALSE(std::filesystem::exists(rules_file(id))) << "a read wrote the file";
}

TEST_F(LayerRulesMethods, RefusalsTouchNeitherStoreNorChannel) {
  // The counter wraps the gated store from outside, so a count of 0 at the end shows that the
  // refusals came before the store was asked at all.
  auto counting = std::make_shared<CountingStore>(gated_store(tmp.path(), clock, gate));
  register_over(counting);
  const std::string id = attach_keyboard("S1");
  // A stored file of a device that is not registered does not make it one.
  ds::write_layer_rules(rules_file("korrin:GONE"), LayerRulesDocument{});
  // Subscribed before the first call, so a change published by one of the cases would still be
  // waiting when the channel is checked at the end.
  auto listener = changes->subscribe();

  // Only group C is defined here. The refusal names A, B, A: in rule order, with the repeat kept.
  // The exact rule for zed refers to no group, Default may be used without being defined, and the
  // unused C is no reason to refuse.
  const LayerRulesDocument undefined{
      {group_rule("A", 1), exact_rule("zed", 2), group_rule("B", 3), group_rule("A", 4), group_rule("Default", 5)},
      {AppGroup{"C", {"x"}}}};
  struct Case {
    std::string method;
    std::string params;
    std::int32_t code;
    std::string message;
  };
  // Messages are compared in full, so a change of wording breaks this table. Ids that look like
  // path parts, such as korrin:.. and a/b, get the same answer as a well-formed id that is not
  // registered. -32602 is JSON-RPC's code for invalid params.
  const std::vector<Case> cases = {
      {"layerRules.get", "{}", -32602, "layerRules.get params: missing field `device_id`"},
      {"layerRules.get", R"(["a","b"])", -32602,
       "layerRules.get params: invalid length 2, expected fewer elements in array"},
      {"layerRules.get", R"({"device_id":""})", -32602, "layerRules.get: device_id must not be empty"},
      {"layerRules.get", R"({"device_id":"korrin:GONE"})", -32602, "no such device: korrin:GONE"},
      {"layerRules.get", R"({"device_id":"korrin:.."})", -32602, "no such device: korrin:.."},
      {"layerRules.set", fmt::format(R"({{"device_id":"{}","document":{{"rules":[]}}}})", id), -32602,
       "layerRules.set params: missing field `groups`"},
      {"layerRules.set", fmt::format(R"({{"device_id":"{}","document":[[]]}})", id), -32602,
       "layerRules.set params: invalid length 1, expected struct LayerRulesDocument with 2 elements"},
      {"layerRules.set", fmt::format(R"(["{}"])", id), -32602,
       "layerRules.set params: invalid length 1, expected struct LayerRulesSetRequest with 2 elements"},
      {"layerRules.set", set_params("", LayerRulesDocument{}), -32602, "layerRules.set: device_id must not be empty"},
      {"layerRules.set", set_params("a/b", LayerRulesDocument{}), -32602, "no such device: a/b"},
      {"layerRules.set", set_params(id, undefined), -32602,
       "layerRules.set: rule(s) reference undefined group(s): A, B, A"},
  };
  // Uses EXPECT so that one failing case does not hide the rest; the params in the output tell
  // which case it was.
  for (const Case& c : cases) {
    Answer a = call(c.method, c.params);
    EXPECT_FALSE(a.result) << c.params << ": " << a.describe();
    EXPECT_EQ(a.code, c.code) << c.params;
    EXPECT_EQ(a.message, c.message) << c.params;
  }
  EXPECT_EQ(counting->calls.load(), 0u);
  EXPECT_EQ(listener.try_receive().error().status, rt::BroadcastStatus::Empty);
  EXPECT_FALSE(std::filesystem::exists(rules_file(id)));
}

TEST_F(LayerRulesMethods, SetStoresTheCanonicalDocumentAndPublishesItBeforeAnswering) {
  auto identities = input_router::identities::AppIdentities::from_toml(R"(
[gedit]
linux = ["org.gnome.gedit"]
)");
  ASSERT_TRUE(identities) << identities.error();
  // The identity table lets set replace a platform's application id by its canonical name, here
  // org.gnome.gedit by gedit.
  register_over(gated_store(tmp.path(), clock, gate),
                std::make_shared<const input_router::identities::AppIdentities>(std::move(*identities)));
  const std::string id = attach_keyboard("S1");
  auto listener = changes->subscribe();

  // Names are trimmed and matched without regard to case: the first rule becomes gedit, the second
  // zed. The five members of Writers shrink to three: org.gnome.gedit turns into gedit, abiword
  // loses its spaces, the later gedit and abiword are then duplicates and go, and x stays. The
  // first occurrence decides the position.
  const LayerRulesDocument sent{{exact_rule("  Org.Gnome.Gedit ", 2), exact_rule(" zed\t", 3), group_rule("Writers", 4),
                                 group_rule("Default", 1)},
                                {AppGroup{"Writers", {"org.gnome.gedit", " abiword ", "gedit", "abiword", "x"}}}};
  const LayerRulesDocument canonical{
      {exact_rule("gedit", 2), exact_rule("zed", 3), group_rule("Writers", 4), group_rule("Default", 1)},
      {AppGroup{"Writers", {"gedit", "abiword", "x"}}}};
  // The object form and the array form.
  for (const std::string& params :
       {set_params(id, sent), fmt::format(R"(["{}",{}])", id, sent.to_text(json::TextWriter::Style::compact))}) {
    Answer set = call("layerRules.set", params);
    ASSERT_TRUE(set.result) << set.describe();
    EXPECT_EQ(*(*set.result)["device_id"].as_string(), id);
    EXPECT_EQ(set.document(), canonical);

    // try_receive does not wait, so a change found here was published before the answer came back.
    // The second pass sends the same document again and still expects a change: set does not skip
    // one that is already stored.
    auto published = listener.try_receive();
    ASSERT_TRUE(published) << "no change published before the answer";
    EXPECT_EQ(published->device_id, id);
    EXPECT_EQ(LayerRulesDocument::from_value(published->document), canonical);
    EXPECT_EQ(listener.try_receive().error().status, rt::BroadcastStatus::Empty) << "one change per set";

    // Reads the file directly, past the store, so a value held only in memory could not satisfy
    // this check. The get below then covers the way through the methods.
    auto stored = ds::read_layer_rules(rules_file(id), {});
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->data, canonical);
    EXPECT_EQ(call("layerRules.get", fmt::format(R"({{"device_id":"{}"}})", id)).document(), canonical);
  }
}

TEST_F(LayerRulesMethods, ASaveThatFailsAnswersTheErrorAndPublishesNothing) {
  register_over(gated_store(tmp.path(), clock, gate));
  const std::string id = attach_keyboard("S1");
  auto listener = changes->subscribe();
  // Nothing is held, so the write fails at once and the error arrives while the caller is still
  // waiting. A failure after the time limit takes another path, tested further down.
  gate->release(WriteGate::Outcome::fail);
  Answer set = call("layerRules.set", set_params(id, LayerRulesDocument{{exact_rule("zed", 1)}, {}}));
  EXPECT_FALSE(set.result) << set.describe();
  EXPECT_EQ(set.code, -32603);
  // The gate builds its failure from the path alone, so the expected text can be produced again
  // here.
  EXPECT_EQ(set.message,
            "layerRules.set: layer rules persistence error: " + WriteGate::failure(rules_file(id)).display());
  EXPECT_EQ(listener.try_receive().error().status, rt::BroadcastStatus::Empty);
}

TEST_F(LayerRulesMethods, AReadNotAnsweredWithinFiveSecondsFailsTheGet) {
  register_over(gated_store(tmp.path(), clock, gate));
  const std::string id = attach_keyboard("S1");
  // Held before the call starts; otherwise the read could slip through and the get would succeed.
  gate->hold_reads();
  auto task = start_call("layerRules.get", fmt::format(R"({{"device_id":"{}"}})", id));
  // Both conditions matter: the read is parked at the gate and something sleeps on the clock.
  // Advancing before the time limit has started to sleep could leave it waiting for time that no
  // longer comes.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return gate->reads() == 1 && clock.sleepers() >= 1; }));
  clock.advance(std::chrono::seconds(5));
  // The get is answered while its read is still parked; the fixture's destructor lets that read
  // go.
  auto answered = run(task.join());
  ASSERT_TRUE(answered);
  Answer got = read_answer(*answered);
  EXPECT_FALSE(got.result) << got.describe();
  EXPECT_EQ(got.code, -32603);
  const platform::PersistenceStatus slow(platform::PersistenceStatus::Slow{rules_file(id), std::chrono::seconds(5)});
  EXPECT_EQ(got.message, "layerRules.get: layer rules persistence error: " + slow.display());
}

// A save not answered within the 5 seconds answers success and publishes; what happens when the
// write finally answers: a late success changes nothing more, a late failure re-reads the file
// and announces what it holds.
TEST_F(LayerRulesMethods, SlowSaveIsPendingAndALostOneIsReadBack) {
  register_over(gated_store(tmp.path(), clock, gate));
  const std::string id = attach_keyboard("S1");
  // The two documents differ in application and layer, so a comparison shows which one was
  // answered, published or stored.
  const LayerRulesDocument kept{{exact_rule("kept", 1)}, {}};
  const LayerRulesDocument sent{{exact_rule("sent", 2)}, {}};
  const std::string warning =
      "a stored document's write failed after its save was answered; announcing what the store holds";

  for (auto late : {WriteGate::Outcome::write, WriteGate::Outcome::fail}) {
    SCOPED_TRACE(late == WriteGate::Outcome::write ? "late success" : "late failure");
    // Written directly while the gate is open, so both passes start from a file holding the kept
    // document. Without this the second pass would begin with what the first one stored.
    ASSERT_TRUE(ds::write_layer_rules(rules_file(id), kept));
    gate->hold();
    LogCapture logs;
    // A new subscription per pass, so that changes left over from the previous pass are not
    // mistaken for this one's.
    auto listener = changes->subscribe();
    // The gate's count runs on across both passes, so the wait below compares with this starting
    // value instead of a fixed number.
    const std::size_t writes = gate->entered();

    auto task = start_call("layerRules.set", set_params(id, sent));
    ASSERT_TRUE(scrivanta::testing::eventually([&] { return gate->entered() > writes && clock.sleepers() >= 1; }));
    // Reaches the limit while the write is still parked: the caller gets success and the change
    // goes out, although the file still holds the kept document.
    clock.advance(std::chrono::seconds(5));
    auto answered = run(task.join());
    ASSERT_TRUE(answered);
    Answer set = read_answer(*answered);
    ASSERT_TRUE(set.result) << set.describe();
    EXPECT_EQ(set.document(), sent);
    auto published = listener.try_receive();
    ASSERT_TRUE(published);
    EXPECT_EQ(LayerRulesDocument::from_value(published->document), sent);
    // The engine answers the queued value while its write is on its way.
    EXPECT_EQ(call("layerRules.get", fmt::format(R"({{"device_id":"{}"}})", id)).document(), sent);

    // Decides how the parked write ends, long after its caller was answered.
    gate->release(late);
    if (late == WriteGate::Outcome::fail) {
      // This one waits, unlike the try_receive calls: the second announcement comes only after the
      // failed write has been noticed and the file read again.
      auto reread = run(listener.receive());
      ASSERT_TRUE(reread);
      EXPECT_EQ(reread->device_id, id);
      EXPECT_EQ(LayerRulesDocument::from_value(reread->document), kept);
      auto warned = logs.with_message(warning);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].field("path"), rules_file(id).string());
      // The lost document must be gone from memory too, so a get now answers what the file holds.
      EXPECT_EQ(call("layerRules.get", fmt::format(R"({{"device_id":"{}"}})", id)).document(), kept);
    } else {
      // Polled, because the released write finishes on another thread and the file may not have
      // changed yet.
      ASSERT_TRUE(scrivanta::testing::eventually([&] {
        auto stored = ds::read_layer_rules(rules_file(id), {});
        return stored && *stored && (*stored)->data == sent;
      }));
      EXPECT_EQ(logs.count(warning), 0u);
      EXPECT_EQ(listener.try_receive().error().status, rt::BroadcastStatus::Empty) << "a second publish";
    }
  }
}

TEST_F(LayerRulesMethods, ReadBackAnnouncesEachCoveredDeviceOrWarns) {
  register_over(device_storage_store(std::make_shared<ds::DeviceStorage>(tmp.path(), clock)));
  // The ids are not in sorted order, and the announcements are expected in the order given here.
  // Each document carries its own id as the application and its index as the layer (korrin:C3 has
  // layer 0, korrin:B2 layer 2), so a mix-up between devices would show.
  const std::vector<std::string> ids = {"korrin:C3", "korrin:A1", "korrin:B2"};
  for (std::size_t i = 0; i < ids.size(); ++i)
    ASSERT_TRUE(
        ds::write_layer_rules(rules_file(ids[i]), LayerRulesDocument{{exact_rule(ids[i], std::uint8_t(i))}, {}}));
  auto listener = changes->subscribe();
  // The function returns a callable, hence the second pair of parentheses, which starts the
  // read-back. run waits for its end, so the loop below can collect the changes without waiting.
  run(sync_layer_rules_announce_kept(ids, store, changes)());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto change = listener.try_receive();
    ASSERT_TRUE(change) << i;
    EXPECT_EQ(change->device_id, ids[i]);
    EXPECT_EQ(LayerRulesDocument::from_value(change->document),
              (LayerRulesDocument{{exact_rule(ids[i], std::uint8_t(i))}, {}}));
  }

  // A file that cannot be read: one warning naming the device, nothing published.
  scrivanta::testing::write_file(rules_file("korrin:BAD"), "{");
  LogCapture logs;
  // The failed read does not reach the caller; the log line is the only trace of it.
  run(layer_rules_announce_kept_rules("korrin:BAD", store, changes)());
  auto warned = logs.with_message("layerRules: the stored rules couldn't be read back after a lost save");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("device_id"), "korrin:BAD");
  // Only the start is checked, as the rest of the text depends on how the parser words the error.
  EXPECT_TRUE(warned[0].field("error").starts_with("layer rules persistence error: ")) << warned[0].field("error");
  // The loop above has already taken the three earlier changes, so an empty channel means the
  // unreadable file announced nothing.
  EXPECT_EQ(listener.try_receive().error().status, rt::BroadcastStatus::Empty);
}

}  // namespace
}  // namespace scrivanta::ipc_server::layer_rules::test
