// The layer auto-switch task over a device manager holding fake keyboards, the real focused-app
// watcher fed by a scripted backend (the Linux backends only ever report the unknown application),
// the change channel and layer-rules.json in a temporary folder. Each step is checked by what the
// keyboards were sent, in order: a step that must send nothing is followed by one that sends.

#include "layer_rules_fixture.hpp"

#include "scrivanta/ipc_server/layer_auto_switch.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::layer_rules::test {
namespace {

namespace fa = scrivanta::platform::focused_app;
using scrivanta::testing::eventually;
using scrivanta::testing::LogCapture;

// Hands the watcher's sender to the test, which sends applications or lets go of it.
class ScriptedFocus final : public fa::FocusBackend {
 public:
  std::expected<void, fa::FocusWatcherError> start(fa::FocusSender sender) override {
    sender_ = std::move(sender);
    return {};
  }
  void focus(std::string bundle_id) const { sender_->send(fa::FocusedApp{"App " + bundle_id, bundle_id, 42}); }
  void focus_without_bundle() const { sender_->send(fa::FocusedApp{"Nameless", std::nullopt, 43}); }
  void let_go() { sender_.reset(); }

 private:
  std::optional<fa::FocusSender> sender_;
};

class LayerAutoSwitch : public LayerRulesFixture {
 public:
  LayerAutoSwitch() {
    store = device_storage_store(std::make_shared<ds::DeviceStorage>(tmp.path(), clock));
    EXPECT_TRUE(watcher->start(focus, runtime.executor()));
  }
  ~LayerAutoSwitch() override {
    if (task) {
      task->abort();
      (void)run(task->join());
    }
  }

  // Starts the task and waits until it reconciled the start-up devices, so that the focus changes
  // a test sends next are not already the watcher's current application when the task starts.
  void start(std::vector<std::string> startup_devices, const LogCapture& logs) {
    const std::size_t count = startup_devices.size();
    task.emplace(spawn_auto_switch_task(runtime.executor(), state, watcher, *changes, store, manager->subscribe(),
                                        std::move(startup_devices)));
    ASSERT_TRUE(eventually([&] { return logs.count("layer-auto-switch: reconciled on attach") == count; }));
  }

  std::shared_ptr<FakeSession> add_keyboard(std::string serial, std::string* id) {
    auto fake = FakeSession::create(FakeSessionConfig::keyboard("WIRE-" + serial, serial));
    fakes.push_back(fake);
    *id = register_fake(fake);
    return fake;
  }

  void store_rules(const std::string& id, const LayerRulesDocument& doc) {
    ASSERT_TRUE(ds::write_layer_rules(rules_file(id), doc));
  }

  // Waits until the keyboard was sent exactly these layers.
  static void expect_layers(const FakeSession& keyboard, const std::vector<std::uint8_t>& layers) {
    EXPECT_TRUE(eventually([&] { return keyboard.layers_set().size() >= layers.size(); }));
    EXPECT_EQ(keyboard.layers_set(), layers);
  }

  ScriptedFocus focus;
  std::shared_ptr<fa::FocusedAppWatcher> watcher = fa::FocusedAppWatcher::create();
  std::shared_ptr<LayerRulesState> state = LayerRulesState::create(manager_pusher(manager));
  std::optional<rt::Task<void>> task;
};

const LayerRulesDocument kRules{
    {exact_rule("app.a", 1), exact_rule("app.b", 1), exact_rule("app.c", 2), group_rule("Editors", 4)},
    {AppGroup{"Editors", {"app.e"}}}};

TEST_F(LayerAutoSwitch, FollowsFocusAndRuleChangesAndSkipsTheAcceptedLayer) {
  LogCapture logs;
  std::string id;
  auto keyboard = add_keyboard("K1", &id);
  store_rules(id, kRules);
  start({id}, logs);
  // The unknown application matches no rule: reconciled, nothing sent.
  EXPECT_EQ(logs.with_message("layer-auto-switch: reconciled on attach")[0].field("layer"), "none");

  focus.focus("app.a");  // layer 1
  focus.focus("app.b");  // layer 1 again: already accepted
  focus.focus("app.z");  // no rule: the keyboard keeps layer 1
  focus.focus("app.e");  // through the group: layer 4
  expect_layers(*keyboard, {1, 4});

  publish_change(*changes, id, LayerRulesDocument{{exact_rule("app.e", 6)}, {}});
  expect_layers(*keyboard, {1, 4, 6});
  ASSERT_TRUE(eventually([&] { return logs.count("layer-auto-switch: rules changed; pushed") == 1; }));
  auto pushed = logs.with_message("layer-auto-switch: rules changed; pushed")[0];
  EXPECT_EQ(pushed.field("device_id"), id);
  EXPECT_EQ(pushed.field("layer"), "6");

  // A change of another device leaves this keyboard alone; a rule change naming the layer the
  // keyboard shows sends nothing.
  publish_change(*changes, "korrin:OTHER", LayerRulesDocument{{group_rule("Default", 9)}, {}});
  publish_change(*changes, id, LayerRulesDocument{{exact_rule("app.e", 6), group_rule("Default", 7)}, {}});
  ASSERT_TRUE(eventually([&] { return logs.count("layer-auto-switch: rule document changed; reloading") == 3; }));
  const std::size_t completed = logs.count("layer-auto-switch: push complete");
  focus.focus_without_bundle();  // only the Default rule applies: 7
  expect_layers(*keyboard, {1, 4, 6, 7});

  // The evaluation says it is complete once every device has been through, after the keyboard
  // took its layer.
  ASSERT_TRUE(eventually([&] { return logs.count("layer-auto-switch: push complete") > completed; }));
  auto complete = logs.with_message("layer-auto-switch: push complete");
  // Both devices that have rules are evaluated; only the registered keyboard took a layer.
  EXPECT_EQ(complete.back().field("devices"), "2");
  for (const auto& line : logs.events()) {
    if (line.level > platform::LogLevel::Info) continue;
    EXPECT_EQ(line.field("focused_app"), "<absent>") << line.message;
    for (const auto& field : line.fields) EXPECT_EQ(field.text().find("App app."), std::string::npos) << line.message;
  }
}

TEST_F(LayerAutoSwitch, ARefusedLayerIsSentAgainAtTheNextEvaluation) {
  LogCapture logs;
  std::string id;
  auto keyboard = add_keyboard("K1", &id);
  store_rules(id, kRules);
  keyboard->layer_set_script.push(scrivanta::testing::steps::error<void>(dd::device_error("refused")));
  start({id}, logs);
  focus.focus("app.a");  // 1, refused
  focus.focus("app.b");  // 1 again, since the last one was refused: accepted
  focus.focus("app.a");  // 1, accepted before: skipped
  focus.focus("app.c");  // 2
  expect_layers(*keyboard, {1, 1, 2});
  auto refused = logs.with_message("layer-auto-switch: push not accepted; will retry on next focus event");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("device_id"), id);
  EXPECT_EQ(refused[0].field("layer"), "1");
  EXPECT_EQ(logs.count("layer-auto-switch: device-side push failed; host-side resolver state proceeds"), 1u);
}

TEST_F(LayerAutoSwitch, AttachPushesTheTargetAgainAndADetachedKeyboardKeepsItsRules) {
  LogCapture logs;
  start({}, logs);
  focus.focus("app.a");
  const std::string id = "korrin:K1";
  store_rules(id, kRules);
  std::string attached;
  auto first = add_keyboard("K1", &attached);
  ASSERT_EQ(attached, id);
  expect_layers(*first, {1});  // reconciled from the store at attach

  ASSERT_TRUE(run(manager->detach_session(first->wire_id())));
  focus.focus("app.c");  // the rules stay, the keyboard is gone: not sent, retried later
  ASSERT_TRUE(eventually(
      [&] { return logs.count("layer-auto-switch: push not accepted; will retry on next focus event") == 1; }));
  auto skipped = logs.with_message("layer-auto-switch: device not registered; push skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("layer"), "2");

  focus.focus("app.a");  // layer 1, which the keyboard accepted before it left
  ASSERT_TRUE(eventually(
      [&] { return logs.count("layer-auto-switch: push not accepted; will retry on next focus event") == 2; }));
  auto second = add_keyboard("K1", &attached);
  expect_layers(*second, {1});
  EXPECT_EQ(first->layers_set(), (std::vector<std::uint8_t>{1}));
}

TEST_F(LayerAutoSwitch, RulesThatCannotBeLoadedAtAttachKeepTheInMemoryDocument) {
  LogCapture logs;
  std::string id;
  auto first = add_keyboard("K1", &id);
  start({id}, logs);
  publish_change(*changes, id, LayerRulesDocument{{exact_rule("app.a", 3)}, {}});
  focus.focus("app.a");
  expect_layers(*first, {3});
  ASSERT_TRUE(run(manager->detach_session(first->wire_id())));
  scrivanta::testing::write_file(rules_file(id), "{");
  auto second = add_keyboard("K1", &id);
  expect_layers(*second, {3});
  auto warned = logs.with_message("layer-auto-switch: could not load saved rules; keeping the in-memory document");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("device_id"), id);
}

TEST_F(LayerAutoSwitch, PushesOfOneFocusChangeGoInAscendingIdOrder) {
  LogCapture logs;
  std::string b, a;
  auto kb_b = add_keyboard("B2", &b);
  auto kb_a = add_keyboard("A1", &a);
  store_rules(a, LayerRulesDocument{{group_rule("Default", 3)}, {}});
  store_rules(b, LayerRulesDocument{{group_rule("Default", 5)}, {}});
  start({b, a}, logs);
  // The unknown application matches the Default rules at start-up.
  expect_layers(*kb_a, {3});
  expect_layers(*kb_b, {5});
  publish_change(*changes, a, LayerRulesDocument{{exact_rule("app.a", 1)}, {}});
  publish_change(*changes, b, LayerRulesDocument{{exact_rule("app.a", 2)}, {}});
  ASSERT_TRUE(eventually([&] { return logs.count("layer-auto-switch: rule document changed; reloading") == 2; }));
  logs.clear();
  focus.focus("app.a");
  expect_layers(*kb_a, {3, 1});
  expect_layers(*kb_b, {5, 2});
  // Each push is logged once the keyboard has taken the layer.
  ASSERT_TRUE(eventually([&] { return logs.count("layer-auto-switch: pushed layer") == 2; }));
  std::vector<std::string> order;
  for (const auto& line : logs.with_message("layer-auto-switch: pushed layer"))
    order.push_back(line.field("device_id"));
  EXPECT_EQ(order, (std::vector<std::string>{a, b}));
}

TEST_F(LayerAutoSwitch, AClosedFocusSourceIsDroppedAndTheOthersGoOn) {
  LogCapture logs;
  std::string id;
  auto keyboard = add_keyboard("K1", &id);
  store_rules(id, kRules);
  start({id}, logs);
  focus.focus("app.a");
  expect_layers(*keyboard, {1});
  focus.let_go();
  watcher.reset();
  ASSERT_TRUE(eventually([&] { return logs.count("layer-auto-switch: focus bus closed") == 1; }));

  // Rule changes and attaches still follow the last application seen.
  publish_change(*changes, id, LayerRulesDocument{{exact_rule("app.a", 5)}, {}});
  expect_layers(*keyboard, {1, 5});
  std::string other;
  store_rules("korrin:K2", LayerRulesDocument{{exact_rule("app.a", 8)}, {}});
  auto second = add_keyboard("K2", &other);
  expect_layers(*second, {8});

  changes->close();
  auto ended = run(task->join());
  EXPECT_TRUE(ended);
  task.reset();
  EXPECT_EQ(logs.count("layer-auto-switch: rules bus closed"), 1u);
}

}  // namespace
}  // namespace scrivanta::ipc_server::layer_rules::test
