// macros.run through the real dispatcher, over a device manager holding fake keyboards and the
// keyboard's real key-action worker (its chains played by a recorder on a manual clock): each
// refusal and what it leaves behind, the answer once the macro's turn comes, the 10 s wait behind
// an earlier long chain after which the macro never plays, and a queue that goes away.

#include "scrivanta/ipc_server/macro_run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::actions {
namespace {

namespace dd = device_driver;
namespace ka = input_router::key_actions;
namespace json = protocol::json;
namespace asio = boost::asio;
using protocol::Action;
using protocol::ActionChain;
using protocol::ChainStep;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;
namespace steps = scrivanta::testing::steps;
using namespace std::chrono_literals;

constexpr const char* kKeyboard = "korrin:K1";

ChainStep key(std::string name, std::uint32_t delay_ms = 0) {
  return ChainStep{Action::Keycode{std::move(name), {}}, delay_ms};
}
ChainStep focus_toggle() { return ChainStep{Action::WriterAction{"scrivanta.focus.toggle", std::nullopt}, 0}; }

protocol::MacroDefinition legacy_macro(std::string id, std::vector<std::string> keys) {
  protocol::MacroDefinition macro{.id = std::move(id), .steps = {}, .chain = std::nullopt};
  for (auto& k : keys) macro.steps.push_back(protocol::MacroStep{std::move(k), {}, 0});
  return macro;
}
protocol::MacroDefinition chain_macro(std::string id, std::vector<ChainStep> chain) {
  return protocol::MacroDefinition{.id = std::move(id), .steps = {}, .chain = std::move(chain)};
}

protocol::Keymap keymap_with_macros() {
  protocol::Keymap keymap = protocol::Keymap::factory_default(kKeyboard);
  keymap.macros = {
      legacy_macro("hello", {"h", "i"}),
      chain_macro("two", {key("x", 5000), key("y")}),
      chain_macro("dnd", {focus_toggle()}),
      // Only the first macro of an id counts.
      legacy_macro("hello", {"n", "o"}),
  };
  return keymap;
}

// What the keyboard's worker played: every step's action as text, in order.
struct Played {
  mutable std::mutex mutex;
  std::vector<std::string> steps;
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex);
    return steps;
  }
};

std::string step_text(const Action& action) {
  if (const auto* k = action.get_if<Action::Keycode>()) return k->key;
  if (const auto* w = action.get_if<Action::WriterAction>()) return w->id;
  return "?";
}

// Each step recorded, then its pause on the manual clock.
asio::awaitable<void> play(runtime::Clock* clock, std::shared_ptr<Played> played, ActionChain chain) {
  for (const ChainStep& step : chain.pre) {
    {
      std::lock_guard lock(played->mutex);
      played->steps.push_back(step_text(step.action));
    }
    if (step.delay_ms > 0) co_await runtime::sleep_for(*clock, std::chrono::milliseconds(step.delay_ms));
  }
  for (const ChainStep& step : chain.post) {
    std::lock_guard lock(played->mutex);
    played->steps.push_back(step_text(step.action));
  }
}
asio::awaitable<void> serve_nothing(std::string) { co_return; }

class MacroRun : public ::testing::Test {
 protected:
  MacroRun() {
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite});
    dd::ManagerOptions options;
    options.capacity = 16;
    options.executor = h.runtime.executor();
    manager = dd::DeviceManager::create(std::move(options));
    keyboard = attach(FakeSessionConfig::keyboard("WIRE-K1", "K1"));
    keyboard->read_keymap_script.set_default(steps::value(keymap_with_macros()));
    // Registered with the same macros, but its queue is never set up.
    attach(FakeSessionConfig::keyboard("WIRE-K2", "K2"))
        ->read_keymap_script.set_default(steps::value(keymap_with_macros()));
    attach(FakeSessionConfig::drafting(dd::DeviceFamily::ostrel, "WIRE-O1", "O1"));
    dispatcher::register_macros(
        dispatcher::MacroMethodsState{macro_playback({.manager = manager, .registry = registry, .clock = &clock})},
        *h.router, dispatcher::DeviceTimeLimits{});
    open_queue();
  }

  std::shared_ptr<FakeSession> attach(FakeSessionConfig config) {
    auto fake = FakeSession::create(std::move(config));
    EXPECT_TRUE(h.runtime.block_on(manager->register_session(fake)));
    return fake;
  }

  // A fresh queue and guard for the keyboard, entered in the registry; no worker yet.
  void open_queue() {
    auto [tx, rx] = ka::make_key_action_queue();
    gate = ka::new_dnd_guard();
    registration = registry->register_queue(kKeyboard, tx, gate);
    sender = std::move(tx);
    receiver.emplace(std::move(rx));
  }
  runtime::Task<void> start_worker() {
    auto runner = [clock = &clock, played = played](const ActionChain& chain) { return play(clock, played, chain); };
    return runtime::spawn(h.runtime.executor(),
                          ka::run_key_action_queue(std::move(*receiver), runner,
                                                   [](const std::string& id) { return serve_nothing(id); }));
  }

  std::string call(std::string_view params) { return json::to_text(h.result("macros.run", params)); }
  // The call as a task of its own, for the waits the test drives with the clock.
  runtime::Task<dispatcher::HandlerResult> spawn_call(std::string params) {
    auto parsed = json::from_text<json::Value>(params);
    EXPECT_TRUE(parsed);
    return runtime::spawn(h.runtime.executor(),
                          h.router->find("macros.run")->handler()->call(std::move(*parsed), h.info));
  }
  std::string answer_of(runtime::Task<dispatcher::HandlerResult>& task) {
    auto joined = h.runtime.block_on(task.join());
    if (!joined || !*joined) return "<no answer>";
    const dispatcher::HandlerResult& result = **joined;
    if (result) return json::to_text(*result);
    return fmt::format(R"({{"code":{},"message":"{}"}})", result.error().code, result.error().message);
  }
  void wait_for_sleepers(std::size_t count) { ASSERT_TRUE(h.runtime.block_on(clock.wait_for_sleepers(count))); }
  // Ends the keyboard's queue (its senders gone) and waits for the worker to finish what it holds.
  void end_queue(runtime::Task<void>& worker) {
    registration = KeyActionRegistration();
    sender = ka::KeyActionSender();
    ASSERT_TRUE(h.runtime.block_on(worker.join()));
  }

  testing::RouterHarness h;
  runtime::ManualClock clock;
  std::shared_ptr<dd::DeviceManager> manager;
  std::shared_ptr<FakeSession> keyboard;
  std::shared_ptr<KeyActionRegistry> registry = KeyActionRegistry::create();
  KeyActionRegistration registration;
  ka::KeyActionSender sender;
  std::optional<ka::KeyActionReceiver> receiver;
  ka::DndGuard gate;
  std::shared_ptr<Played> played = std::make_shared<Played>();
};

// Answered at once; nothing is queued and the guard stays as it was.
TEST_F(MacroRun, Refusals) {
  enum class Before { Nothing, FullQueue, GuardHeld, ClosedQueue };
  struct Case {
    const char* name;
    Before before;
    const char* params;
    const char* answer;
  };
  const Case cases[] = {
      {"unknown macro", Before::Nothing, R"({"device_id":"korrin:K1","macro_id":"nope"})",
       R"({"code":-32602,"message":"unknown macro: nope"})"},
      {"empty macro id", Before::Nothing, R"({"device_id":"korrin:K1","macro_id":""})",
       R"({"code":-32602,"message":"unknown macro: "})"},
      {"macro ids compare exactly", Before::Nothing, R"({"device_id":"korrin:K1","macro_id":"Hello"})",
       R"({"code":-32602,"message":"unknown macro: Hello"})"},
      {"drafting device", Before::Nothing, R"({"device_id":"ostrel:O1","macro_id":"hello"})",
       R"({"code":-32032,"message":"macros.run keymap read: this device has no keyboard-class surface"})"},
      {"no such device", Before::Nothing, R"({"device_id":"korrin:NOPE","macro_id":"hello"})",
       R"({"code":-32602,"message":"unknown device: korrin:NOPE"})"},
      {"empty device id", Before::Nothing, R"({"device_id":"","macro_id":"hello"})",
       R"({"code":-32602,"message":"unknown device: "})"},
      {"keyboard without a queue", Before::Nothing, R"({"device_id":"korrin:K2","macro_id":"hello"})",
       R"({"code":-32602,"message":"macros.run: korrin:K2 isn't attached"})"},
      {"three strings", Before::Nothing, R"(["korrin:K1","hello","x"])",
       R"({"code":-32602,"message":"macros.run params: invalid length 3, expected fewer elements in array"})"},
      {"other members are ignored", Before::Nothing, R"({"device_id":"korrin:K1","macro_id":"nope","extra":1})",
       R"({"code":-32602,"message":"unknown macro: nope"})"},
      {"missing macro id", Before::Nothing, R"({"device_id":"korrin:K1"})",
       R"({"code":-32602,"message":"macros.run params: missing field `macro_id`"})"},
      {"64 jobs queued", Before::FullQueue, R"({"device_id":"korrin:K1","macro_id":"hello"})",
       R"({"code":-32014,"message":"macros.run for korrin:K1: the keyboard's key actions are busy; nothing was played"})"},
      {"do-not-disturb macro while the key's chain runs", Before::GuardHeld,
       R"({"device_id":"korrin:K1","macro_id":"dnd"})",
       R"({"code":-32014,"message":"macros.run for korrin:K1: the keyboard's key actions are busy; nothing was played"})"},
      {"queue whose worker ended", Before::ClosedQueue, R"({"device_id":"korrin:K1","macro_id":"hello"})",
       R"({"code":-32602,"message":"macros.run: korrin:K1 isn't attached"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_queue();
    if (c.before == Before::FullQueue) {
      for (std::size_t i = 0; i < ka::kQueueCapacity; ++i) ASSERT_TRUE(sender.try_send(ka::WriterActionJob{"w"}));
    }
    if (c.before == Before::GuardHeld) gate->store(true);
    if (c.before == Before::ClosedQueue) receiver->close();
    const std::size_t queued = receiver->size();
    EXPECT_EQ(call(c.params), c.answer);
    EXPECT_EQ(receiver->size(), queued);
    EXPECT_EQ(gate->load(), c.before == Before::GuardHeld);
  }
}

TEST_F(MacroRun, StartedOnceTheWorkerTakesTheMacroBeforeItsLastStep) {
  LogCapture logs;
  auto worker = start_worker();
  auto first = spawn_call(R"(["korrin:K1","two"])");  // the positional form
  EXPECT_EQ(answer_of(first), R"({"outcome":"started"})");
  wait_for_sleepers(1);  // inside x's 5 s pause
  EXPECT_EQ(played->snapshot(), std::vector<std::string>{"x"});
  const auto playing = logs.with_message("macros.run: playing");
  ASSERT_EQ(playing.size(), 1u);
  EXPECT_EQ(playing[0].target, "scrivanta_ipc_server::actions");
  EXPECT_EQ(playing[0].field("device_id"), "korrin:K1");
  EXPECT_EQ(playing[0].field("macro_id"), "two");

  // A second macro queues behind the first and starts once the first has ended; the first
  // macro of a repeated id plays, legacy steps as keycodes.
  auto second = spawn_call(R"({"device_id":"korrin:K1","macro_id":"hello"})");
  clock.advance(5s);
  EXPECT_EQ(answer_of(second), R"({"outcome":"started"})");
  end_queue(worker);
  EXPECT_EQ(played->snapshot(), (std::vector<std::string>{"x", "y", "h", "i"}));
}

TEST_F(MacroRun, BehindAThirtySecondDelayItGivesUpAfterTenSecondsAndNeverPlays) {
  auto worker = start_worker();
  ActionChain slow{.pre = {key("a", 30000)}, .primary = std::nullopt, .post = {}};
  ASSERT_TRUE(sender.try_send(ka::ChainJob{slow, nullptr, std::nullopt}));
  wait_for_sleepers(1);  // the slow chain is running
  auto call = spawn_call(R"({"device_id":"korrin:K1","macro_id":"hello"})");
  wait_for_sleepers(2);  // and the call waits for its turn
  clock.advance(9999ms);
  EXPECT_FALSE(call.is_finished());
  clock.advance(1ms);
  EXPECT_EQ(
      answer_of(call),
      R"({"code":-32014,"message":"macros.run for korrin:K1: the keyboard's earlier key actions were still running; nothing was played"})");
  // The slow chain ends; the macro's turn comes and it is dropped; what follows still runs.
  ASSERT_TRUE(sender.try_send(
      ka::ChainJob{ActionChain{.pre = {key("z")}, .primary = std::nullopt, .post = {}}, nullptr, std::nullopt}));
  clock.advance(20s);
  end_queue(worker);
  EXPECT_EQ(played->snapshot(), (std::vector<std::string>{"a", "z"}));
}

TEST_F(MacroRun, AMacroDroppedWithItsQueueWentAwayAndTheGuardIsReleased) {
  auto worker = start_worker();
  // The do-not-disturb key's chain, queued as the signal listener does, is running.
  ActionChain dnd{.pre = {key("a", 30000)}, .primary = std::nullopt, .post = {focus_toggle()}};
  auto enqueue = h.runtime.block_on(ka::enqueue_chain(sender, gate, dnd));
  ASSERT_TRUE(enqueue);
  ASSERT_EQ(*enqueue, ka::EnqueueOutcome::Queued);
  wait_for_sleepers(1);
  ASSERT_TRUE(gate->load());
  auto call = spawn_call(R"({"device_id":"korrin:K1","macro_id":"hello"})");
  wait_for_sleepers(2);
  // The keyboard's teardown aborts the worker: the queued macro goes with the queue.
  worker.abort();
  (void)h.runtime.block_on(worker.join());
  EXPECT_EQ(answer_of(call), R"({"code":-32603,"message":"macros.run: korrin:K1 went away before the macro's turn"})");
  EXPECT_FALSE(gate->load()) << "the cancelled chain gave its do-not-disturb guard back";
  EXPECT_EQ(played->snapshot(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace scrivanta::ipc_server::actions
