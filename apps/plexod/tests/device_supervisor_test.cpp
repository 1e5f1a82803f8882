// The per-device keyboard tasks on manual clocks, over a device manager holding fake keyboards
// and the real input router (its writer actions served by recording handlers): the supervisor's
// set-up, teardown and re-attach with the registry's generations, the signal listener with its
// keymap look-ups and focus-toggle gate, the aux relay and the aux-button task, and the state
// tracker with its word-count reads and pushes.

#include "scrivanta/plexod/device_tasks/aux_buttons.hpp"
#include "scrivanta/plexod/device_tasks/host_chain.hpp"
#include "scrivanta/plexod/device_tasks/state_tracking.hpp"
#include "scrivanta/plexod/device_tasks/supervisor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "scrivanta/drafting_driver/state_push.hpp"
#include "scrivanta/korrin_driver/keymap_convert.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/focus_fakes.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::plexod::device_tasks {
namespace {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace ir = scrivanta::input_router;
namespace ka = scrivanta::input_router::key_actions;
namespace tg = scrivanta::ipc_server::tallyglass;
namespace steps = scrivanta::testing::steps;
using namespace std::chrono_literals;
using protocol::Action;
using protocol::ActionChain;
using protocol::ChainStep;
using scrivanta::testing::eventually;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;

constexpr const char* kK1 = "korrin:K1";

ChainStep writer(std::string id) { return ChainStep{Action::WriterAction{std::move(id), std::nullopt}, 0}; }

// Every call of a recorded writer action as "<action> from <device>"; "scrivanta.focus.toggle"
// waits for `release` before it ends.
class RecordingHandler final : public ir::router::VendorHandler {
 public:
  RecordingHandler(std::string action, std::function<void(std::string)> note, runtime::Event* release)
      : action_(std::move(action)), note_(std::move(note)), release_(release) {}
  asio::awaitable<ir::router::VendorOutcome> handle(std::optional<std::string> device_id) override {
    note_(action_ + " from " + device_id.value_or("-"));
    if (release_) co_await release_->wait();
    co_return ir::router::VendorOutcome::completed();
  }

 private:
  std::string action_;
  std::function<void(std::string)> note_;
  runtime::Event* release_;
};

class DeniedProbe final : public ir::accessibility::AccessibilityProbe {
 public:
  ir::accessibility::AccessibilityStatus status() const override { return value.load(); }
  std::optional<std::string> repair_url() const override { return std::nullopt; }
  std::atomic<ir::accessibility::AccessibilityStatus> value{ir::accessibility::AccessibilityStatus::Denied};
};

// The test's ends of one device's notification streams.
struct FakeStreams {
  runtime::Sender<dd::VendorSignalEvent> signals;
  runtime::Sender<dd::AuxButtonEvent> aux;
  StatePushSender state{1};
  ArmFlag armed;
};

class DeviceTasksFixture : public ::testing::Test {
 protected:
  DeviceTasksFixture() {
    namespace ic = ir::catalog;
    router =
        ir::router::Router::create(ir::router::RouterParts{.catalog = std::make_shared<ic::SharedCatalog>(ic::Catalog(
                                                               ic::AppOs::linux, ic::CatalogApp::empty_default(), {})),
                                                           .injector = nullptr,
                                                           .accessibility = nullptr,
                                                           .launcher = nullptr,
                                                           .clock = nullptr});
    auto note = [this](std::string call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    };
    for (const char* action : {"test.one", "test.two", "test.three", "writer.save"}) {
      router->register_vendor_handler(action, std::make_shared<RecordingHandler>(action, note, nullptr));
    }
    router->register_vendor_handler(std::string(ka::kFocusToggleAction),
                                    std::make_shared<RecordingHandler>("focus", note, &release_focus));
  }
  ~DeviceTasksFixture() override {
    for (auto& task : tasks) task.abort();
    rt.shutdown();
  }

  std::shared_ptr<FakeSession> attach(const std::string& serial, std::optional<protocol::Keymap> keymap = std::nullopt,
                                      std::set<std::string> capabilities = {}) {
    auto config = FakeSessionConfig::keyboard("WIRE-" + serial, serial);
    config.named_capabilities = std::move(capabilities);
    auto kb = FakeSession::create(std::move(config));
    if (keymap) kb->read_keymap_script.set_default(steps::value(*keymap));
    sessions[serial] = kb;
    auto snapshot = rt.block_on(manager->register_session(kb));
    EXPECT_TRUE(snapshot && snapshot->device_id == "korrin:" + serial);
    return kb;
  }
  void detach(const std::string& serial) {
    EXPECT_TRUE(rt.block_on(manager->detach_session("WIRE-" + serial)).value_or(false));
  }
  std::vector<std::string> recorded() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool recorded_becomes(const std::vector<std::string>& expected) {
    return eventually([&] { return recorded() == expected; });
  }

  // A keymap whose layer-0 position `pos` runs `chain`, and whose other layers are empty.
  static protocol::Keymap keymap_with(std::uint8_t pos, ActionChain chain, std::uint8_t layer = 0) {
    protocol::Keymap keymap;
    keymap.device_id = kK1;
    for (std::uint8_t index = 0; index < 4; ++index) keymap.layers.push_back(protocol::Layer::new_empty(index, "L"));
    keymap.layers[layer].bindings[pos].chain = std::move(chain);
    return keymap;
  }

  template <typename T>
  void spawn(asio::awaitable<T> task) {
    tasks.push_back(runtime::spawn(rt.executor(), std::move(task)));
  }

  runtime::Runtime rt{{.worker_threads = 2}};
  runtime::ManualClock clock;
  runtime::ManualClock poll_clock;
  std::shared_ptr<dd::DeviceManager> manager =
      dd::DeviceManager::create(dd::ManagerOptions{.executor = rt.executor(), .clock = &clock, .wall_clock_ms = {}});
  std::shared_ptr<ir::router::Router> router;
  std::shared_ptr<ipc_server::actions::KeyActionRegistry> registry = ipc_server::actions::KeyActionRegistry::create();
  std::shared_ptr<testing::RecordingToastSink> toasts = std::make_shared<testing::RecordingToastSink>();
  std::shared_ptr<ipc_server::input_activity::InputActivityClock> activity =
      std::make_shared<ipc_server::input_activity::InputActivityClock>(clock);
  std::map<std::string, std::shared_ptr<FakeSession>> sessions;
  runtime::Event release_focus;
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<runtime::Task<void>> tasks;
};

// ---- The supervisor ---------------------------------------------------------------------------

class Supervisor : public DeviceTasksFixture {
 protected:
  void start() {
    SupervisorParts parts{
        .manager = manager,
        .executor = rt.executor(),
        .key_actions = {rt.executor(), registry, router, [] { return platform::focused_app::FocusedApp::unknown(); }},
        .attach_sync = {ipc_server::keymap::KeymapContext{manager, nullptr}, synced, rt.executor(), &clock},
        .accessibility = probe,
        .toasts = toasts,
        .activity = activity,
        .word_counts = nullptr,
        .start_notifications = [this](dd::SessionHandle session, ArmFlag armed,
                                      asio::any_io_executor) { return open(std::move(session), std::move(armed)); },
        .clock = &clock,
        .poll_clock = &poll_clock,
        .accounting = accounting};
    spawn(supervise_device_tasks(std::move(parts)));
  }
  DeviceStreams open(dd::SessionHandle session, ArmFlag armed) {
    auto [signal_tx, signal_rx] = runtime::make_queue<dd::VendorSignalEvent>(kNotificationDepth);
    auto [aux_tx, aux_rx] = runtime::make_queue<dd::AuxButtonEvent>(kNotificationDepth);
    auto [state_tx, state_rx] = latest_state_push_channel();
    std::lock_guard lock(mutex);
    ++starts[session->wire_id()];
    streams[session->wire_id()] = FakeStreams{std::move(signal_tx), std::move(aux_tx), std::move(state_tx), armed};
    return DeviceStreams{std::move(signal_rx), std::move(aux_rx), std::move(state_rx), {}};
  }
  FakeStreams& stream(const std::string& serial) {
    std::lock_guard lock(mutex);
    return streams.at("WIRE-" + serial);
  }
  std::size_t starts_of(const std::string& serial) {
    std::lock_guard lock(mutex);
    return starts["WIRE-" + serial];
  }
  // Waits for pass `n` to reach its sleep.
  bool passed(std::size_t n) {
    return eventually([&] { return accounting->passes() >= n && clock.sleepers() >= 1; });
  }
  // Ends the sleep after pass `n` and waits for pass n + 1.
  bool next_pass(std::size_t n) {
    if (!passed(n)) return false;
    clock.advance(kSupervisorPassPeriod);
    return passed(n + 1);
  }

  std::shared_ptr<DeniedProbe> probe = std::make_shared<DeniedProbe>();
  std::shared_ptr<AttachSyncSet> synced = std::make_shared<AttachSyncSet>();
  std::shared_ptr<SupervisorAccounting> accounting = std::make_shared<SupervisorAccounting>();
  std::map<std::string, FakeStreams> streams;
  std::map<std::string, std::size_t> starts;
};

TEST_F(Supervisor, SetsUpAListedKeyboardTearsItDownWhenGoneAndSetsItUpAgainWithANewGeneration) {
  probe->value = ir::accessibility::AccessibilityStatus::Unknown;
  attach("K1");
  start();
  ASSERT_TRUE(passed(1));
  EXPECT_EQ(accounting->devices(), (std::vector<std::string>{kK1}));
  const auto first = registry->generation_of(kK1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(stream("K1").armed.borrow());

  // A writer action reaches the router through the keyboard's queue and worker.
  ASSERT_TRUE(stream("K1").signals.try_send(dd::WriterAction{"writer.save"}));
  ASSERT_TRUE(recorded_becomes({"writer.save from korrin:K1"}));

  detach("K1");
  ASSERT_TRUE(next_pass(1));
  EXPECT_TRUE(accounting->devices().empty());
  EXPECT_EQ(accounting->teardowns(), 1u);
  EXPECT_FALSE(registry->lookup(kK1)) << "the teardown drops the registry entry";
  ASSERT_TRUE(eventually([&] { return stream("K1").signals.is_closed(); })) << "the listener is gone";

  attach("K1");
  ASSERT_TRUE(next_pass(2));
  EXPECT_EQ(accounting->devices(), (std::vector<std::string>{kK1}));
  EXPECT_EQ(starts_of("K1"), 2u);
  auto second = registry->generation_of(kK1);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
}

// An essential task that ends (here the aux relay, its channel closed) is torn down after the
// sleep, and the device is set up afresh in the pass that follows; the old record's teardown
// leaves the new registry entry alone.
TEST_F(Supervisor, AnEndedRelayRebuildsTheDeviceInTheNextPass) {
  attach("K1");
  start();
  ASSERT_TRUE(passed(1));
  {
    std::lock_guard lock(mutex);
    streams.at("WIRE-K1").aux = runtime::Sender<dd::AuxButtonEvent>();
  }
  // The relay ends on its own time: the first sleep that ends after it brings the teardown.
  std::size_t pass = 1;
  for (; accounting->teardowns() == 0 && pass < 50; ++pass) ASSERT_TRUE(next_pass(pass));
  EXPECT_EQ(accounting->teardowns(), 1u);
  EXPECT_EQ(accounting->setups(), 2u) << "set up again in the pass right after the teardown";
  EXPECT_EQ(starts_of("K1"), 2u);
  EXPECT_TRUE(registry->lookup(kK1));
  // Nothing else ended: the next pass keeps the record.
  ASSERT_TRUE(next_pass(pass));
  EXPECT_EQ(accounting->setups(), 2u);
}

// A listener waiting for room in a full queue (the worker is held by a running chain) is torn
// down with the rest when the keyboard goes.
TEST_F(Supervisor, UnpluggingTearsDownAListenerThatWaitsForRoom) {
  ActionChain focus{
      .pre = {}, .primary = Action::WriterAction{std::string(ka::kFocusToggleAction), std::nullopt}, .post = {}};
  attach("K1", keymap_with(95, ActionChain{.pre = {writer("test.one")}, .primary = std::nullopt, .post = {}}));
  start();
  ASSERT_TRUE(passed(1));
  auto entry = registry->lookup(kK1);
  ASSERT_TRUE(entry);
  auto [ack, turn] = runtime::make_oneshot<bool>();
  ASSERT_EQ(registry->submit(kK1, focus, std::move(ack)), ipc_server::actions::SubmitOutcome::Queued);
  ASSERT_TRUE(recorded_becomes({"focus from korrin:K1"}));  // the worker is held here
  for (std::size_t i = 0; i < ka::kQueueCapacity + 2; ++i) {
    // The listener may lag behind the signal stream's 64 places; each send waits for room.
    ASSERT_TRUE(eventually([&] { return bool(stream("K1").signals.try_send(dd::WriterAction{"test.two"})); }));
  }
  ASSERT_TRUE(eventually([&] {
    return entry->sender.try_send(ka::WriterActionJob{"test.three"}).outcome == runtime::TrySendOutcome::Full;
  }));
  entry.reset();
  detach("K1");
  ASSERT_TRUE(next_pass(1));
  EXPECT_TRUE(accounting->devices().empty());
  ASSERT_TRUE(eventually([&] { return stream("K1").signals.is_closed(); }));
  EXPECT_FALSE(registry->lookup(kK1));
  release_focus.set();
}

// The flag goes to every device alike and is published at every pass, changed or not, for as
// long as the device's notification start holds its receiver.
TEST_F(Supervisor, TheArmFlagFollowsTheAccessibilityStatusAtEveryPass) {
  attach("K1");
  attach("K2");
  start();
  ASSERT_TRUE(passed(1));
  EXPECT_EQ(accounting->setups(), 2u);
  for (const char* serial : {"K1", "K2"}) {
    EXPECT_FALSE(stream(serial).armed.borrow()) << serial << " denied";
    EXPECT_EQ(stream(serial).armed.version(), 0u) << serial << " made with the pass's flag";
  }
  struct Step {
    ir::accessibility::AccessibilityStatus status;
    bool armed;
  };
  const std::vector<Step> steps = {{ir::accessibility::AccessibilityStatus::Denied, false},
                                   {ir::accessibility::AccessibilityStatus::Granted, true},
                                   {ir::accessibility::AccessibilityStatus::Unknown, true},
                                   {ir::accessibility::AccessibilityStatus::Denied, false}};
  std::size_t pass = 1;
  for (const Step& step : steps) {
    probe->value = step.status;
    ASSERT_TRUE(next_pass(pass));
    ++pass;
    for (const char* serial : {"K1", "K2"}) {
      EXPECT_EQ(stream(serial).armed.borrow(), step.armed) << serial << " after pass " << pass;
      EXPECT_EQ(stream(serial).armed.version(), pass - 1) << serial << " published at pass " << pass;
    }
  }
  EXPECT_EQ(accounting->arm_flags_published(), 2 * steps.size());

  // K2's notification start lets its receiver go: the flag is no longer published for it.
  {
    std::lock_guard lock(mutex);
    streams.at("WIRE-K2").armed = ArmFlag();
  }
  ASSERT_TRUE(next_pass(pass));
  EXPECT_EQ(accounting->arm_flags_published(), 2 * steps.size() + 1);
  EXPECT_EQ(stream("K1").armed.version(), pass);
  EXPECT_EQ(accounting->setups(), 2u) << "no receiver is no reason to set the device up again";
}

// A keyboard naming the document hash is synced once per attach, from the supervisor's passes.
TEST_F(Supervisor, TheKeymapSyncRunsOncePerAttach) {
  auto kb = attach("K1", std::nullopt, {std::string(kDocHashCapability)});
  start();
  ASSERT_TRUE(passed(1));
  EXPECT_TRUE(synced->contains(kK1));
  ASSERT_TRUE(next_pass(1));
  EXPECT_TRUE(synced->contains(kK1));
  detach("K1");
  ASSERT_TRUE(next_pass(2));
  EXPECT_FALSE(synced->contains(kK1));
}

// ---- The signal listener ----------------------------------------------------------------------

class HostChain : public DeviceTasksFixture {
 protected:
  void start() {
    auto [signal_tx, signal_rx] = runtime::make_queue<dd::VendorSignalEvent>(kNotificationDepth);
    auto [queue_tx, queue_rx] = ka::make_key_action_queue();
    signals = std::move(signal_tx);
    queue = std::move(queue_rx);
    spawn(on_host_chain_signal(HostChainParts{kK1, std::move(signal_rx), std::move(queue_tx), gate,
                                              ipc_server::keymap::KeymapContext{manager, nullptr}, rt.executor(),
                                              toasts, activity}));
  }
  // The next queued item: a writer action's id, or a chain's diagnostic text.
  std::optional<ka::KeyActionJob> next_item() {
    auto got = rt.block_on(queue.receive());
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }
  bool nothing_queued() { return !queue.try_receive(); }

  runtime::Sender<dd::VendorSignalEvent> signals;
  ka::KeyActionReceiver queue;
  ka::DndGuard gate = ka::new_dnd_guard();
  LogCapture logs;
};

std::pair<std::uint8_t, std::uint8_t> cell_of(std::uint8_t pos) { return *korrin_driver::matrix_cell_of_position(pos); }

TEST_F(HostChain, AWriterActionIsQueuedUnchangedEvenWithoutAKeymapAndStampsTheInputTime) {
  attach("K1");  // its keymap read fails
  start();
  EXPECT_FALSE(activity->idle_for_ms());
  ASSERT_TRUE(signals.try_send(dd::WriterAction{"writer.save"}));
  auto item = next_item();
  ASSERT_TRUE(item && item->writer_action());
  EXPECT_EQ(item->writer_action()->action_id, "writer.save");
  EXPECT_TRUE(activity->idle_for_ms());
}

// The layer rules of a plexo-chain key, as a table: which chain is queued, or the warning.
TEST_F(HostChain, APlexoChainKeyTakesItsLayersChainOrFallsBackToLayerZero) {
  const std::uint8_t pos = 10;
  ActionChain base{.pre = {writer("test.one")}, .primary = std::nullopt, .post = {}};
  ActionChain upper{.pre = {writer("test.two")}, .primary = std::nullopt, .post = {}};
  protocol::Keymap keymap = keymap_with(pos, base);
  keymap.layers[1].bindings[pos].chain = upper;
  attach("K1", keymap);
  start();
  const auto [row, col] = cell_of(pos);
  struct Case {
    std::uint8_t layer;
    ActionChain expected;
  };
  for (const Case& c : {Case{0, base}, Case{1, upper}, Case{2, base}, Case{9, base}}) {
    SCOPED_TRACE(int(c.layer));
    ASSERT_TRUE(signals.try_send(dd::LegacyPlexoChain{c.layer, row, col}));
    auto item = next_item();
    ASSERT_TRUE(item && item->chain());
    EXPECT_EQ(item->chain()->chain, c.expected);
    EXPECT_FALSE(item->chain()->guard);
  }
}

TEST_F(HostChain, DroppedSignalsAreLoggedAndStillStampTheInputTime) {
  const std::uint8_t pos = 10;
  protocol::Keymap keymap = keymap_with(
      pos, ActionChain{.pre = {}, .primary = Action::WriterAction{"plexo.chain", std::nullopt}, .post = {}});
  attach("K1", keymap);
  start();
  const auto [row, col] = cell_of(pos);
  const auto [empty_row, empty_col] = cell_of(11);
  ASSERT_TRUE(signals.try_send(dd::LegacyPlexoChain{0, 0xEE, 0xEE}));
  ASSERT_TRUE(eventually([&] { return logs.count("plexo-chain signal for unknown matrix cell") == 1; }));
  EXPECT_TRUE(activity->idle_for_ms());
  ASSERT_TRUE(signals.try_send(dd::LegacyPlexoChain{0, row, col}));
  ASSERT_TRUE(eventually([&] {
    return logs.count("plexo-chain signal for a key another Plexo wrote; its chain isn't on this computer") == 1;
  }));
  ASSERT_TRUE(signals.try_send(dd::LegacyPlexoChain{0, empty_row, empty_col}));
  ASSERT_TRUE(eventually(
      [&] { return logs.count("plexo-chain signal but the host keymap has no chain for the position") == 1; }));
  // Without the layer the keyboard is asked; the fake keyboard cannot answer.
  ASSERT_TRUE(signals.try_send(dd::PlexoChain{row, col}));
  ASSERT_TRUE(eventually([&] { return logs.count("legacy plexo-chain active-layer read failed") == 1; }));
  EXPECT_TRUE(nothing_queued());
}

TEST_F(HostChain, WithoutAKeymapAPlexoChainIsLoggedAndADeviceButtonDroppedSilently) {
  attach("K1");
  start();
  const auto [row, col] = cell_of(10);
  ASSERT_TRUE(signals.try_send(dd::LegacyPlexoChain{0, row, col}));
  ASSERT_TRUE(eventually([&] { return logs.count("plexo-chain signal but no keymap available") == 1; }));
  ASSERT_TRUE(signals.try_send(dd::AuxAction{dd::AuxButtonEvent{1, 0, 0}, 0}));
  ASSERT_TRUE(signals.try_send(dd::WriterAction{"writer.save"}));
  auto item = next_item();
  ASSERT_TRUE(item && item->writer_action()) << "the button was dropped";
}

// A device button reported as a key signal queues its binding's pre and post steps, never the
// primary action.
TEST_F(HostChain, ADeviceButtonQueuesItsHostStepsOnly) {
  ActionChain bound{.pre = {writer("test.one")},
                    .primary = Action::WriterAction{"test.two", std::nullopt},
                    .post = {writer("test.three")}};
  attach("K1", keymap_with(96, bound));
  start();
  ASSERT_TRUE(signals.try_send(dd::AuxAction{dd::AuxButtonEvent{1, 0, 0}, 0}));
  auto item = next_item();
  ASSERT_TRUE(item && item->chain());
  EXPECT_EQ(item->chain()->chain,
            (ActionChain{.pre = {writer("test.one")}, .primary = std::nullopt, .post = {writer("test.three")}}));
}

// Two focus-toggle presses in a row: the first takes the gate, the second is declined with the
// notice; once the worker cleared the gate a third is queued again.
TEST_F(HostChain, TheFocusToggleGateDeclinesASecondPressWhileTheFirstIsQueued) {
  const std::uint8_t pos = 10;
  ActionChain dnd{
      .pre = {}, .primary = Action::WriterAction{std::string(ka::kFocusToggleAction), std::nullopt}, .post = {}};
  attach("K1", keymap_with(pos, dnd));
  start();
  const auto [row, col] = cell_of(pos);
  ASSERT_TRUE(signals.try_send(dd::LegacyPlexoChain{0, row, col}));
  auto first = next_item();
  ASSERT_TRUE(first && first->chain());
  EXPECT_EQ(first->chain()->guard, gate);
  EXPECT_TRUE(gate->load());
  ASSERT_TRUE(signals.try_send(dd::LegacyPlexoChain{0, row, col}));
  ASSERT_TRUE(eventually([&] { return toasts->titles() == std::vector<std::string>{"Focus is still changing"}; }));
  EXPECT_TRUE(nothing_queued());
  gate->store(false);  // what the worker does when the chain ended
  ASSERT_TRUE(signals.try_send(dd::LegacyPlexoChain{0, row, col}));
  auto third = next_item();
  ASSERT_TRUE(third && third->chain());
  EXPECT_EQ(toasts->titles().size(), 1u);
}

// ---- Aux relay and aux-button task ------------------------------------------------------------

class AuxButtons : public DeviceTasksFixture {
 protected:
  void start(bool task = true) {
    auto [aux_tx, aux_rx] = runtime::make_queue<dd::AuxButtonEvent>(kNotificationDepth);
    aux = std::move(aux_tx);
    seen.emplace(manager->subscribe_aux_events());
    if (task) {
      spawn(on_aux_button(manager->subscribe_aux_events(),
                          AuxButtonParts{ipc_server::keymap::KeymapContext{manager, nullptr}, rt.executor(), router,
                                         [] { return platform::focused_app::FocusedApp::unknown(); }}));
    }
    spawn(relay_aux_buttons(kK1, std::move(aux_rx), manager, activity));
  }
  runtime::Sender<dd::AuxButtonEvent> aux;
  std::optional<runtime::BroadcastReceiver<dd::AuxEvent>> seen;
};

TEST_F(AuxButtons, TheRelayForwardsEveryEventAndStampsTheInputTime) {
  attach("K1");
  start(false);
  ASSERT_TRUE(aux.try_send(dd::AuxButtonEvent{5, 255, 1}));  // a joystick turn
  auto item = rt.block_on(seen->receive());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((**item).device_id, kK1);
  EXPECT_EQ((**item).event, (dd::AuxButtonEvent{5, 255, 1}));
  EXPECT_TRUE(activity->idle_for_ms());
}

TEST_F(AuxButtons, ATimerTogglePressRunsTheHostStepsOfPosition95OnLayerZero) {
  ActionChain bound{.pre = {writer("test.one")},
                    .primary = Action::WriterAction{"test.two", std::nullopt},
                    .post = {writer("test.three")}};
  protocol::Keymap keymap = keymap_with(95, bound);
  keymap.layers[2].bindings[96].chain = bound;  // button 1 only on layer 2: never run here
  attach("K1", keymap);
  start();
  ASSERT_TRUE(aux.try_send(dd::AuxButtonEvent{5, 1, 1}));  // relayed, starts nothing
  ASSERT_TRUE(aux.try_send(dd::AuxButtonEvent{1, 0, 0}));
  ASSERT_TRUE(aux.try_send(dd::AuxButtonEvent{0, 0, 0}));
  ASSERT_TRUE(aux.try_send(dd::AuxButtonEvent{0, 0, 0}));
  ASSERT_TRUE(recorded_becomes({"test.one from korrin:K1", "test.three from korrin:K1", "test.one from korrin:K1",
                                "test.three from korrin:K1"}));
}

TEST_F(AuxButtons, AKeyboardThatReportsAuxActionsIsLeftToItsListener) {
  ActionChain bound{.pre = {writer("test.one")}, .primary = std::nullopt, .post = {}};
  attach("K1", keymap_with(95, bound), {std::string(kAuxActionCapability)});
  attach("K2", keymap_with(95, bound));
  start();
  manager->publish_aux_event(dd::AuxEvent{"korrin:K1", dd::AuxButtonEvent{0, 0, 0}});
  manager->publish_aux_event(dd::AuxEvent{"korrin:K2", dd::AuxButtonEvent{0, 0, 0}});
  ASSERT_TRUE(recorded_becomes({"test.one from korrin:K2"}));
}

// ---- State tracking ---------------------------------------------------------------------------

class StateTracking : public DeviceTasksFixture {
 protected:
  void start() {
    auto [tx, rx] = latest_state_push_channel();
    pushes.emplace(std::move(tx));
    spawn(track_device_state(kK1, std::move(rx), manager, hub, &poll_clock));
  }
  std::size_t reads(const std::string& serial) {
    std::size_t n = 0;
    for (const auto& call : sessions.at(serial)->tallyglass_calls()) n += call == "get";
    return n;
  }
  std::optional<tg::TallyglassSnapshot> published() {
    return rt.block_on(hub->snapshot_for_device(kK1)).value_or(std::nullopt);
  }
  dd::DeviceSnapshot snapshot() {
    auto all = rt.block_on(manager->list_devices());
    return all.value().at(0);
  }

  std::shared_ptr<tg::TallyglassHub> hub = tg::TallyglassHub::create(16);
  std::optional<StatePushSender> pushes;
};

TEST_F(StateTracking, AKeyboardThatNeverPushesHasItsWordCountReadEveryTwoSeconds) {
  auto kb = attach("K1");
  kb->tallyglass_script.push(steps::value(dd::TallyglassState{true, 5}));
  kb->tallyglass_script.push(steps::value(dd::TallyglassState{true, 5}));
  kb->tallyglass_script.push(steps::value(dd::TallyglassState{true, 9}));
  auto events = hub->subscribe();
  start();
  ASSERT_TRUE(eventually([&] { return reads("K1") == 1 && poll_clock.sleepers() == 1; }));
  EXPECT_EQ(published()->word_count, 5u);
  poll_clock.advance(kWordCountPollPeriod);
  ASSERT_TRUE(eventually([&] { return reads("K1") == 2 && poll_clock.sleepers() == 1; }));
  poll_clock.advance(kWordCountPollPeriod);
  ASSERT_TRUE(eventually([&] { return reads("K1") == 3 && poll_clock.sleepers() == 1; }));
  EXPECT_EQ(published()->word_count, 9u);
  std::size_t announced = 0;
  while (events.try_receive()) ++announced;
  EXPECT_EQ(announced, 2u) << "the unchanged second read told the hub nothing";
}

TEST_F(StateTracking, AfterThePushTheWordCountIsNeverReadAgain) {
  auto kb = attach("K1");
  kb->tallyglass_script.set_default(steps::value(dd::TallyglassState{false, 1}));
  start();
  ASSERT_TRUE(eventually([&] { return reads("K1") == 1 && poll_clock.sleepers() == 1; }));
  DeviceStatePush push;
  push.word_count = DeviceStatePush::WordCount{42, true};
  pushes->send(push);
  ASSERT_TRUE(eventually([&] { return published() && published()->word_count == 42u; }));
  EXPECT_TRUE(published()->running);
  DeviceStatePush later;
  later.battery = dd::BatteryReading{50, std::nullopt, std::nullopt};
  pushes->send(later);
  ASSERT_TRUE(eventually([&] { return snapshot().battery && snapshot().battery->percent == 50; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return poll_clock.sleepers() == 1; }));
    poll_clock.advance(kWordCountPollPeriod);
  }
  ASSERT_TRUE(eventually([&] { return poll_clock.sleepers() == 1; }));
  EXPECT_EQ(reads("K1"), 1u);
}

TEST_F(StateTracking, APushChangesOnlyWhatDiffersAndARepeatSendsNoUpdate) {
  attach("K1");
  auto events = manager->subscribe();
  DeviceStatePush push;
  push.battery = dd::BatteryReading{77, 4000, true};
  push.timer = DeviceStatePush::Timer{300, protocol::TimerMode::count_down, true};
  push.drafts_generation = 3;
  rt.block_on(apply_device_state_push(manager, kK1, push));
  dd::DeviceSnapshot after = snapshot();
  EXPECT_EQ(after.battery, push.battery);
  EXPECT_TRUE(after.timer_running);
  EXPECT_EQ(after.timer_base_seconds, 300u);
  EXPECT_TRUE(after.timer_captured_ms);
  EXPECT_EQ(after.drafts_generation, 3u);
  auto first = events.try_receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<dd::DeviceUpdated>(*first));
  rt.block_on(apply_device_state_push(manager, kK1, push));
  EXPECT_FALSE(events.try_receive()) << "a repeat changes nothing";
  EXPECT_EQ(snapshot(), after);
  // A device that went away meanwhile: ignored.
  rt.block_on(apply_device_state_push(manager, "korrin:GONE", push));
}

TEST_F(StateTracking, DriveModeZeroSetsWritingAndClearsTheMountPath) {
  attach("K1");
  DeviceStatePush mass;
  mass.drafting_live = DeviceStatePush::DraftingLive{dd::DraftingLive{}, 1};
  rt.block_on(apply_device_state_push(manager, kK1, mass));
  ASSERT_TRUE(rt.block_on(manager->set_mount_path(kK1, "/media/x")).value_or(false));
  EXPECT_EQ(snapshot().mode, dd::DeviceMode::MassStorage);
  DeviceStatePush writing;
  writing.drafting_live = DeviceStatePush::DraftingLive{dd::DraftingLive{}, 0};
  rt.block_on(apply_device_state_push(manager, kK1, writing));
  EXPECT_EQ(snapshot().mode, dd::DeviceMode::Writing);
  EXPECT_FALSE(snapshot().mount_path);
}

// A bond hint re-reads the session's bond status; while a pairing ceremony for the device is in
// progress it shows as pairing, unless bonding does not apply to the device.
TEST_F(StateTracking, ABondHintDuringAPairingCeremonyShowsPairing) {
  auto device = FakeSession::create(FakeSessionConfig::drafting(dd::DeviceFamily::wendal, "W-1", "P1"));
  const std::string id = rt.block_on(manager->register_session(device)).value().device_id;
  device->pair_begin_script.push(steps::value(dd::PairingStatus::Pending));
  device->pair_poll_script.set_default(steps::value(dd::PairingStatus::Pending));
  device->set_bond_status(dd::PairingState::NotPaired);
  // The ceremony runs on: its 1 s polls wait for the manager's clock, which stands still.
  auto begun = rt.block_on(manager->pair_begin(id)).value();
  ASSERT_TRUE(begun && *begun == dd::PairingStatus::Pending);

  auto pairing_of = [&] {
    const auto all = rt.block_on(manager->list_devices()).value();
    for (const dd::DeviceSnapshot& s : all) {
      if (s.device_id == id) return s.pairing;
    }
    return dd::PairingState::NotApplicable;
  };
  struct Case {
    const char* name;
    dd::PairingState stored;  // the snapshot's value before the push
    dd::PairingState bond;    // what the session answers
    bool cancel_first;        // the ceremony ended before the push
    dd::PairingState shown;
  };
  const std::vector<Case> cases = {
      {"ceremony, bond not yet confirmed", dd::PairingState::NotPaired, dd::PairingState::NotPaired, false,
       dd::PairingState::Pairing},
      {"ceremony, bond already stored", dd::PairingState::NotPaired, dd::PairingState::Paired, false,
       dd::PairingState::Pairing},
      {"ceremony, bonding does not apply", dd::PairingState::StaleBond, dd::PairingState::NotApplicable, false,
       dd::PairingState::StaleBond},
      {"no ceremony any more", dd::PairingState::Pairing, dd::PairingState::Paired, true, dd::PairingState::Paired},
  };
  DeviceStatePush hint;
  hint.bond_hint = true;
  for (const Case& c : cases) {
    if (c.cancel_first) {
      device->pair_cancel_script.push(steps::value(dd::PairingStatus::Idle));
      (void)rt.block_on(manager->pair_cancel(id));
    }
    rt.block_on(manager->modify_device(id, [&c](dd::RegisteredDevice& d) {
      d.snapshot.pairing = c.stored;
      return false;
    }));
    device->set_bond_status(c.bond);
    rt.block_on(apply_device_state_push(manager, id, hint));
    EXPECT_EQ(pairing_of(), c.shown) << c.name;
  }
}

// A motion report that newly flags a nonzero byte clears the latch instant (the keyboard's
// pairing window); a repeat of the stored report, or one that flags the same byte again, leaves it.
TEST_F(StateTracking, OnlyANewlyFlaggedMotionReportClearsTheLatch) {
  attach("K1");
  auto notices = manager->subscribe_slot_notices();
  auto latch_open = [&] {
    bool open = false;
    rt.block_on(manager->modify_device(kK1, [&open](dd::RegisteredDevice& d) {
      open = d.pairing_window.has_value();
      return false;
    }));
    return open;
  };
  struct Case {
    const char* name;
    DeviceStatePush::MotionReport report;
    bool announced;  // differs from the stored report
    bool latch_kept;
  };
  const std::vector<Case> cases = {
      {"flag with byte 0", {5, true, 0}, true, true},
      {"newly flagged byte 2", {5, true, 2}, true, false},
      {"the same report again", {5, true, 2}, false, true},
      {"same byte, other value", {6, true, 2}, true, true},
      {"flag cleared", {6, false, 2}, true, true},
      {"byte 2 flagged again after a clear", {6, true, 2}, true, false},
      {"another byte flagged", {6, true, 1}, true, false},
  };
  for (const Case& c : cases) {
    rt.block_on(manager->open_pairing_window(kK1, 0));
    ASSERT_TRUE(latch_open()) << c.name;
    DeviceStatePush push;
    push.motion = c.report;
    rt.block_on(apply_device_state_push(manager, kK1, push));
    EXPECT_EQ(latch_open(), c.latch_kept) << c.name;
    auto notice = notices.try_receive();
    EXPECT_EQ(notice.has_value(), c.announced) << c.name;
    if (notice) {
      EXPECT_EQ(std::tuple(notice->device_id, notice->flag, notice->slot),
                std::tuple(std::string(kK1), c.report.flag, c.report.byte))
          << c.name;
    }
  }
}

// A session that hands the service only the generic notification sink, which the test feeds.
class SinkSession final : public dd::DeviceSession {
 public:
  std::string wire_id() const override { return "SINK-1"; }
  dd::DeviceFamily family() const override { return dd::DeviceFamily::korrin; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  dd::Transport transport() const override { return dd::Transport::Usb; }
  std::string display_name() const override { return "sink"; }
  dd::AsyncOp<dd::DeviceInfo> snapshot() override { co_return dd::DeviceInfo{}; }
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification> sink) override {
    std::lock_guard lock(mutex);
    this->sink = std::move(sink);
    return {};
  }
  std::mutex mutex;
  std::optional<runtime::Sender<dd::DeviceNotification>> sink;
};

// Over the generic sink the JSON notifications are split into the typed streams; forms this
// service does not know are passed over, and aborting the readers closes the streams.
TEST(GenericNotifications, TheSinksNotificationsAreSplitIntoTheTypedStreams) {
  runtime::Runtime rt{{.worker_threads = 2}};
  auto session = std::make_shared<SinkSession>();
  auto streams = rt.block_on([&]() -> asio::awaitable<DeviceStreams> {
                     co_return start_device_notifications(session, runtime::make_watch(true).second, rt.executor());
                   }())
                     .value();
  auto value = [](const char* text) { return *protocol::json::parse(text); };
  auto& sink = *session->sink;
  ASSERT_TRUE(sink.try_send(dd::DeviceNotification{"vendor_signal", value(R"({"type":"mystery"})")}));
  ASSERT_TRUE(sink.try_send(
      dd::DeviceNotification{"vendor_signal", value(R"({"type":"writer_action","action":"writer.undo"})")}));
  ASSERT_TRUE(sink.try_send(dd::DeviceNotification{"aux_button", value(R"({"button":0,"action":0,"extra":0})")}));
  ASSERT_TRUE(sink.try_send(dd::DeviceNotification{"device_state", value(R"({"battery":{"percent":12}})")}));
  ASSERT_TRUE(sink.try_send(dd::DeviceNotification{"something_else", value("{}")}));
  auto signal = rt.block_on(streams.signals.receive()).value();
  EXPECT_EQ(signal, dd::VendorSignalEvent{dd::WriterAction{"writer.undo"}});
  auto aux = rt.block_on(streams.aux.receive()).value();
  EXPECT_EQ(aux, (dd::AuxButtonEvent{0, 0, 0}));
  auto state = rt.block_on(streams.state.receive()).value();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->battery);
  EXPECT_EQ(state->battery->percent, 12);
  for (const runtime::AbortHandle& reader : streams.readers) reader.abort();
  EXPECT_FALSE(rt.block_on(streams.signals.receive()).value()) << "the splitter is gone";
  ASSERT_TRUE(eventually([&] { return sink.is_closed(); }));
  rt.shutdown();
}

TEST(StatePushJson, ReadsTheGroupsItNamesAndLeavesTheRestOut) {
  auto parsed = protocol::json::parse(
      R"({"battery":{"percent":81,"voltage_mv":4041,"charging":true},"count":7,"motor_moving":true,)"
      R"("timer":{"base_seconds":60,"mode":9,"running":true}})");
  ASSERT_TRUE(parsed);
  auto push = state_push_from_json(*parsed);
  ASSERT_TRUE(push);
  EXPECT_EQ(push->battery, (dd::BatteryReading{81, 4041, true}));
  EXPECT_EQ(push->motor_moving, true);
  EXPECT_FALSE(push->timer) << "mode 9 is no timer mode";
  EXPECT_FALSE(push->word_count);
  EXPECT_FALSE(state_push_from_json(protocol::json::Value(std::string_view("x"))));
}

// A drafting device's pushed live state, as its driver writes it, reaches the push whole: every
// field it knows, the ones it does not as absent, the drive mode the snapshot's mode follows, and
// its pairing state as a bond hint.
TEST(StatePushJson, ADraftingDevicesLiveStateReadsBackFromItsDriversForm) {
  namespace dr = scrivanta::drafting_driver;
  struct Case {
    const char* name;
    std::optional<bool> drive_mode;
    std::uint8_t mode_byte;
    dd::PairingState pairing;
    bool bond_hint;
  };
  const Case cases[] = {
      {"writing", false, 0, dd::PairingState::Paired, true},
      {"showing its drive", true, 1, dd::PairingState::NotPaired, true},
      {"drive mode not said", std::nullopt, 2, dd::PairingState::NotApplicable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dr::DraftingLiveState state;
    state.drafts_generation = 4;
    state.drafting_live = dd::DraftingLive{754, std::nullopt, true, false, std::nullopt, true, false, c.drive_mode};
    state.pairing = c.pairing;
    auto push = state_push_from_json(dr::live_state_value(state));
    ASSERT_TRUE(push);
    ASSERT_TRUE(push->drafting_live);
    dd::DraftingLive expected;
    expected.session_seconds = 754;
    expected.awake = true;
    expected.locked = false;
    expected.signed_in = true;
    expected.wire_unlocked = false;
    expected.drive_mode = c.drive_mode;
    EXPECT_EQ(push->drafting_live->live, expected);
    EXPECT_EQ(push->drafting_live->drive_mode, c.mode_byte);
    EXPECT_EQ(push->drafts_generation, 4u);
    EXPECT_EQ(push->bond_hint, c.bond_hint);
  }
  auto without = protocol::json::parse(R"({"drafting_live":null,"battery":null})");
  ASSERT_TRUE(without);
  auto push = state_push_from_json(*without);
  ASSERT_TRUE(push);
  EXPECT_FALSE(push->drafting_live) << "a push without live state changes none of it";
}

TEST(NotificationJson, VendorSignalsAndAuxEventsReadBackFromTheirJsonForm) {
  auto value = [](const char* text) { return *protocol::json::parse(text); };
  struct Case {
    const char* json;
    std::optional<dd::VendorSignalEvent> expected;
  };
  const Case cases[] = {
      {R"({"type":"writer_action","action":"writer.save"})", dd::VendorSignalEvent{dd::WriterAction{"writer.save"}}},
      {R"({"type":"plexo_chain","row":2,"col":3})", dd::VendorSignalEvent{dd::PlexoChain{2, 3}}},
      {R"({"type":"legacy_plexo_chain","index":1,"row":2,"col":3})",
       dd::VendorSignalEvent{dd::LegacyPlexoChain{1, 2, 3}}},
      {R"({"type":"aux_action","event":{"button":1,"action":0,"extra":0},"extra":2})",
       dd::VendorSignalEvent{dd::AuxAction{dd::AuxButtonEvent{1, 0, 0}, 2}}},
      {R"({"type":"plexo_chain","row":300,"col":3})", std::nullopt},
      {R"({"type":"other"})", std::nullopt},
      {R"(["writer_action"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(vendor_signal_from_json(value(c.json)), c.expected);
  }
  EXPECT_EQ(aux_event_from_json(value(R"({"button":5,"action":255,"extra":1})")), (dd::AuxButtonEvent{5, 255, 1}));
}

}  // namespace
}  // namespace scrivanta::plexod::device_tasks
