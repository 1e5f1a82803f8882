// The per-keyboard key-action queue with a real router (recording desktop back ends, a controlled
// clock): jobs strictly in order, the focused application read at a job's start, the
// do-not-disturb guard, and the host-side chains of the device buttons.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "router_fakes.hpp"
#include "scrivanta/input_router/key_actions.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"

namespace {

using namespace scrivanta::input_router;
using namespace scrivanta::input_router::testing;
using key_actions::ChainJob;
using key_actions::EnqueueOutcome;
using key_actions::WriterActionJob;
using scrivanta::platform::focused_app::FocusedApp;
using scrivanta::protocol::Action;
using scrivanta::protocol::ActionChain;
using scrivanta::protocol::ChainStep;
namespace runtime = scrivanta::runtime;
namespace asio = boost::asio;
namespace protocol = scrivanta::protocol;
using namespace std::chrono_literals;

// Drives one keyboard's key-action queue from inside a coroutine and checks, through the keys a
// recording injector saw, what ran and in which order. A test sends jobs into the sender half,
// hands the receiver half to a spawned worker, steps a manual clock so that delays pass, then
// destroys the sender and joins the worker. The fixture's router, clock and focused application
// are shared by the test body and the worker. The last two tests need none of this: they call the
// search for the focus-toggle action and the lookup of device-button chains directly.
Action key(std::string k) { return Action::Keycode{std::move(k), {}}; }
Action focus_toggle() { return Action::WriterAction{"scrivanta.focus.toggle", std::nullopt}; }

struct KeyActionTest : ::testing::Test {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  runtime::ManualClock clock;
  // Receives the address of clock, so clock has to be declared above it: members are built from
  // top to bottom and destroyed in reverse.
  Fixture fx{&clock};
  // Guards focused, which a test body may write while the worker reads it on another runtime
  // thread.
  std::mutex focus_mutex;
  FocusedApp focused = FocusedApp::unknown();

  // Hands out a callback, not a value: each call copies focused as it is at that moment, under the
  // lock. The callback holds this, so the worker must have ended before the fixture is destroyed.
  key_actions::FocusSource focus() {
    return [this] {
      std::lock_guard lock(focus_mutex);
      return focused;
    };
  }
  std::vector<std::string> typed() const {
    std::vector<std::string> out;
    for (const auto& k : fx.injector->typed()) out.push_back(k.display_text());
    return out;
  }
  // Chain jobs and writer actions have separate runners but come out of one receiver, which is
  // moved in, so a single worker serves both kinds and neither can overtake the other.
  runtime::Task<void> start_worker(key_actions::KeyActionReceiver rx, asio::any_io_executor ex) {
    return runtime::spawn(ex, key_actions::run_key_action_queue(
                                  std::move(rx), key_actions::make_chain_runner(fx.router, "kbd-1", focus()),
                                  key_actions::make_writer_action_runner(fx.router, "kbd-1", focus())));
  }
};

TEST_F(KeyActionTest, JobsRunStrictlyInOrderAndAWriterActionWaitsForALongChain) {
  auto done = rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = key_actions::make_key_action_queue();
    auto worker = start_worker(std::move(rx), co_await asio::this_coro::executor);
    ActionChain slow;
    // The number in a step is a delay in milliseconds spent before its action: a goes out at once,
    // b after 30 s.
    slow.pre = {ChainStep{key("a"), 0}, ChainStep{key("b"), 30000}};
    ActionChain quick;
    quick.primary = key("c");
    // The null guard and the empty third field mean that this chain has no flag to clear and
    // nobody waiting for its turn, so it runs unconditionally.
    auto s1 = tx.send(ChainJob{slow, nullptr, std::nullopt});
    (void)co_await std::move(s1);
    auto s2 = tx.send(WriterActionJob{"writer.bold"});
    (void)co_await std::move(s2);
    auto s3 = tx.send(ChainJob{quick, nullptr, std::nullopt});
    (void)co_await std::move(s3);
    // A sleeper on the clock shows that the worker has typed a and entered the delay before b.
    // Without this wait the check below could run before the worker has done anything.
    co_await clock.wait_for_sleepers(1);
    EXPECT_EQ(typed(), std::vector<std::string>{"a"});
    clock.advance(29990ms);
    co_await clock.wait_for_sleepers(1);
    // Still inside the chain's 30 s delay: the writer action has not started.
    EXPECT_EQ(typed(), std::vector<std::string>{"a"});
    // 29990 ms and 10 ms make up the full 30000 ms, so b is due now.
    clock.advance(10ms);
    { auto gone = std::move(tx); }
    // Destroying the sender just above closed the queue. The worker still runs the jobs left in it
    // and then ends; with a live sender this join would not return.
    auto joined = co_await worker.join();
    // Checks inside the coroutine are EXPECT ones, because a failing ASSERT leaves by a plain
    // return statement, which a coroutine may not contain.
    EXPECT_TRUE(joined.has_value());
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(typed(), (std::vector<std::string>{"a", "b", "Ctrl+B", "c"}));
}

TEST_F(KeyActionTest, TheFocusedApplicationIsReadWhenAJobStarts) {
  auto done = rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = key_actions::make_key_action_queue();
    auto worker = start_worker(std::move(rx), co_await asio::this_coro::executor);
    ActionChain slow;
    // The delay holds the worker in this first job while the second one waits and the focus
    // changes.
    slow.pre = {ChainStep{key("a"), 1000}};
    auto s1 = tx.send(ChainJob{slow, nullptr, std::nullopt});
    (void)co_await std::move(s1);
    auto s2 = tx.send(WriterActionJob{"writer.bold"});  // queued while "unknown" is in focus
    (void)co_await std::move(s2);
    co_await clock.wait_for_sleepers(1);
    {
      std::lock_guard lock(focus_mutex);
      focused = FocusedApp{"Word", "word", 3};
    }
    // Ends the first job; only then does the worker take up the bold action and ask for the focus.
    // It finds word, whereas an application noted at sending time would have been the unknown one
    // and given Ctrl+B.
    clock.advance(1000ms);
    { auto gone = std::move(tx); }
    (void)co_await worker.join();
  }());
  ASSERT_TRUE(done.has_value());
  // word's own bold, not _default's: the application at the job's start counts.
  EXPECT_EQ(typed(), (std::vector<std::string>{"a", "Ctrl+Shift+B"}));
}

TEST_F(KeyActionTest, ASecondDndChainIsDeclinedWhileTheFirstIsQueuedOrRunning) {
  // The toggle goes to a scripted handler that needs 2 s of the manual clock, so the chain stays
  // running until the test advances the time.
  fx.router->register_vendor_handler("scrivanta.focus.toggle",
                                     std::make_shared<ScriptedHandler>(router::VendorOutcome::completed(), &clock, 2s));
  auto guard = key_actions::new_dnd_guard();
  auto done = rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = key_actions::make_key_action_queue();
    ActionChain dnd;
    dnd.post = {ChainStep{focus_toggle(), 0}};  // only in a post step
    ActionChain other;
    other.primary = key("x");
    // Queued, worker not started yet: the guard holds while the chain waits in the queue.
    auto e1 = key_actions::enqueue_chain(tx, guard, dnd);
    EXPECT_EQ(co_await std::move(e1), EnqueueOutcome::Queued);
    // The flag was raised by enqueue_chain at queueing time, as no worker exists yet.
    EXPECT_TRUE(guard->load());
    auto e2 = key_actions::enqueue_chain(tx, guard, dnd);
    EXPECT_EQ(co_await std::move(e2), EnqueueOutcome::Declined);
    auto e3 = key_actions::enqueue_chain(tx, guard, other);  // chains without the action ignore the guard
    EXPECT_EQ(co_await std::move(e3), EnqueueOutcome::Queued);

    auto worker = start_worker(std::move(rx), co_await asio::this_coro::executor);
    co_await clock.wait_for_sleepers(2);  // the handler's 2 s inside the chain, and its deadline
    auto e4 = key_actions::enqueue_chain(tx, guard, dnd);
    EXPECT_EQ(co_await std::move(e4), EnqueueOutcome::Declined) << "declined while running";
    clock.advance(2s);
    // The worker clears the guard once the chain ended; the plain chain runs after it.
    const bool cleared = co_await [&]() -> asio::awaitable<bool> {
      // Polls in real time, because the worker clears the flag at some moment after the clock was
      // advanced and the manual clock would not move by itself. The count bounds the wait, so a
      // flag that stays set fails the test instead of hanging it.
      for (int i = 0; i < 100000 && guard->load(); ++i) co_await runtime::sleep_for(runtime::steady_clock(), 1ms);
      co_return !guard->load();
    }();
    EXPECT_TRUE(cleared);
    auto e5 = key_actions::enqueue_chain(tx, guard, dnd);
    EXPECT_EQ(co_await std::move(e5), EnqueueOutcome::Queued) << "accepted after the first ended";
    // The accepted chain starts its own handler run and deadline; the clock may move only once
    // both are waiting on it.
    co_await clock.wait_for_sleepers(2);
    clock.advance(2s);
    { auto gone = std::move(tx); }
    (void)co_await worker.join();
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(guard->load());
  // The toggle types nothing, so x from the plain chain is the only key, queued although the flag
  // was set.
  EXPECT_EQ(typed(), std::vector<std::string>{"x"});
}

TEST_F(KeyActionTest, AChainWhoseWaiterGaveUpIsDroppedAndClearsItsGuard) {
  auto guard = key_actions::new_dnd_guard();
  // Set by hand because the job below goes straight to the sender and bypasses enqueue_chain,
  // which would have set it.
  guard->store(true);
  auto done = rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = key_actions::make_key_action_queue();
    ActionChain chain;
    chain.primary = key("q");
    // The sending half travels in the job, and the worker uses it to tell the waiter that its turn
    // has come. Destroying the receiving half before the job is sent stands for a waiter that gave
    // up.
    auto [ack_tx, ack_rx] = runtime::make_oneshot<bool>();
    { auto gave_up = std::move(ack_rx); }
    auto s1 = tx.send(ChainJob{chain, guard, std::move(ack_tx)});
    (void)co_await std::move(s1);
    auto [ack2_tx, ack2_rx] = runtime::make_oneshot<bool>();
    ActionChain waited;
    waited.primary = key("w");
    auto s2 = tx.send(ChainJob{waited, nullptr, std::move(ack2_tx)});
    (void)co_await std::move(s2);
    // Started only after both jobs are queued, so the first waiter is certainly gone when the
    // worker reaches its job.
    auto worker = start_worker(std::move(rx), co_await asio::this_coro::executor);
    auto turn = co_await ack2_rx.receive();
    EXPECT_TRUE(turn.has_value() && *turn);
    { auto gone = std::move(tx); }
    (void)co_await worker.join();
  }());
  ASSERT_TRUE(done.has_value());
  // The flag must fall even though the chain never ran; left set, it would make enqueue_chain
  // decline each later chain with the toggle.
  EXPECT_FALSE(guard->load());
  EXPECT_EQ(typed(), std::vector<std::string>{"w"});
}

TEST(FocusToggleTest, FindsTheActionInAnyPartByExactBytes) {
  struct Case {
    const char* what;
    ActionChain chain;
    bool expected;
  };
  auto writer = [](const char* id) { return Action(Action::WriterAction{id, std::nullopt}); };
  // The three parts of a chain are pre steps, primary and post steps. The post-only case puts
  // other keys in the first two parts, so the search has to reach the last one; the longer id
  // shares the whole text of the real one, so a prefix comparison would wrongly accept it.
  const Case cases[] = {
      {"pre step", {{ChainStep{writer("scrivanta.focus.toggle"), 0}}, std::nullopt, {}}, true},
      {"primary", {{}, writer("scrivanta.focus.toggle"), {}}, true},
      {"post step only", {{ChainStep{key("a"), 0}}, key("b"), {ChainStep{writer("scrivanta.focus.toggle"), 5}}}, true},
      {"other letter case", {{}, writer("Scrivanta.Focus.Toggle"), {}}, false},
      {"longer id", {{}, writer("scrivanta.focus.toggle2"), {}}, false},
      {"empty chain", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(key_actions::chain_has_focus_toggle(c.chain), c.expected) << c.what;
}

TEST(DeviceButtonTest, ChainsOfTheDeviceButtonsWithLayerFallThrough) {
  using protocol::KeyName;
  auto keymap = protocol::Keymap::factory_default("kbd-1");
  // Returns a reference, so the assignments below change keymap itself. A position the layer lacks
  // throws, which fails the test at once.
  auto binding = [&](std::uint8_t layer, KeyName position) -> protocol::KeyBinding& {
    for (auto& l : keymap.layers) {
      if (l.index != layer) continue;
      for (auto& b : l.bindings) {
        if (b.position == position) return b;
      }
    }
    throw std::logic_error("no such binding");
  };
  keymap.macros.push_back(protocol::MacroDefinition{"m1", {}, std::vector<ChainStep>{ChainStep{key("m"), 0}}});
  // Layer 0: timer start/stop has host steps and a primary; reset has only a primary;
  // Tallyglass toggle has a host step.
  binding(0, KeyName::TimerStartStop).chain = {
      {ChainStep{key("pre0"), 0}}, key("primary0"), {ChainStep{key("post0"), 0}}};
  binding(0, KeyName::TimerReset).chain = {{}, key("only-primary"), {}};
  binding(0, KeyName::TallyglassToggle).chain = {{ChainStep{key("base97"), 0}}, std::nullopt, {}};
  // Layer 3: an empty binding at 97 (falls through); a host step at 95 using a macro.
  binding(3, KeyName::TallyglassToggle).chain = {};
  binding(3, KeyName::TimerStartStop).chain = {{ChainStep{Action::Macro{"m1"}, 0}}, std::nullopt, {}};
  // Layer 2: only a primary at 96, so the binding counts and has nothing host-side.
  binding(2, KeyName::TimerReset).chain = {{}, key("layer2-primary"), {}};

  struct Case {
    const char* what;
    std::uint8_t button;
    std::optional<std::uint8_t> layer;
    std::optional<ActionChain> expected;
  };
  // Buttons 0, 1 and 2 stand for positions 95, 96 and 97, and no layer means layer 0. Button 2 on
  // layer 3 meets an empty binding and so yields base97 from layer 0. Button 1 on layer 2 stops at
  // that layer's binding, whose lone primary is left out, so nothing remains and the result is no
  // chain rather than an empty one.
  const Case cases[] = {
      {"pre and post without the primary", 0, std::nullopt,
       ActionChain{{ChainStep{key("pre0"), 0}}, std::nullopt, {ChainStep{key("post0"), 0}}}},
      {"only a primary: nothing runs on the computer", 1, 0, std::nullopt},
      {"button 3 is no device button", 3, 0, std::nullopt},
      {"empty binding on layer 3 falls through to layer 0", 2, 3,
       ActionChain{{ChainStep{key("base97"), 0}}, std::nullopt, {}}},
      {"macro references are expanded", 0, 3, ActionChain{{ChainStep{key("m"), 0}}, std::nullopt, {}}},
      {"a primary-only binding above 0 counts and gives nothing", 1, 2, std::nullopt},
      {"no such layer falls back to layer 0", 2, 9, ActionChain{{ChainStep{key("base97"), 0}}, std::nullopt, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(key_actions::chain_for_device_button(keymap, c.button, c.layer), c.expected);
  }
}

}  // namespace
