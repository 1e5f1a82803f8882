// The registry of the keyboards' key-action queues: the generation guard that keeps an old
// setup's teardown from removing a newer entry, lookups by exact id, and what submit does with a
// chain for each state of the queue and the do-not-disturb guard.

#include "scrivanta/ipc_server/key_action_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scrivanta::ipc_server::actions {
namespace {

namespace ka = input_router::key_actions;
using protocol::Action;
using protocol::ActionChain;
using protocol::ChainStep;

ActionChain keys(std::vector<std::string> names) {
  ActionChain chain;
  for (auto& name : names) chain.pre.push_back(ChainStep{Action::Keycode{std::move(name), {}}, 0});
  return chain;
}
ActionChain dnd_chain() {
  ActionChain chain;
  chain.post.push_back(ChainStep{Action::WriterAction{"scrivanta.focus.toggle", std::nullopt}, 0});
  return chain;
}

struct Queue {
  Queue() {
    auto [tx, rx] = ka::make_key_action_queue();
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  ka::KeyActionSender sender;
  ka::KeyActionReceiver receiver;
  ka::DndGuard gate = ka::new_dnd_guard();
};

TEST(KeyActionRegistry, AnOldSetupsTeardownLeavesTheEntryOfTheSetupThatFollowed) {
  auto registry = KeyActionRegistry::create();
  Queue first, second;
  auto old_setup = std::make_optional(registry->register_queue("korrin:K1", first.sender, first.gate));
  auto new_setup = std::make_optional(registry->register_queue("korrin:K1", second.sender, second.gate));
  EXPECT_LT(old_setup->generation(), new_setup->generation());
  EXPECT_EQ(registry->generation_of("korrin:K1"), new_setup->generation());

  old_setup.reset();
  ASSERT_EQ(registry->size(), 1u);
  auto entry = registry->lookup("korrin:K1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->gate, second.gate) << "the newer setup's entry survives";

  new_setup.reset();
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_FALSE(registry->lookup("korrin:K1"));
}

TEST(KeyActionRegistry, GenerationsAreFreshAcrossRegistriesAndDevices) {
  auto one = KeyActionRegistry::create();
  auto other = KeyActionRegistry::create();
  Queue q;
  auto a = one->register_queue("korrin:A", q.sender, q.gate);
  auto b = other->register_queue("korrin:A", q.sender, q.gate);
  auto c = one->register_queue("korrin:B", q.sender, q.gate);
  EXPECT_NE(a.generation(), b.generation());
  EXPECT_LT(a.generation(), c.generation());
}

TEST(KeyActionRegistry, AMovedRegistrationRemovesOnceAndAReplacedOneReleasesItsEntry) {
  auto registry = KeyActionRegistry::create();
  Queue a, b;
  KeyActionRegistration kept = registry->register_queue("korrin:A", a.sender, a.gate);
  {
    KeyActionRegistration moved = std::move(kept);
    // The moved-from registration holds nothing; dropping it removes nothing.
    kept = KeyActionRegistration();
    EXPECT_EQ(registry->size(), 1u);
    KeyActionRegistration other = registry->register_queue("korrin:B", b.sender, b.gate);
    // Assigning over a registration releases the entry it held.
    other = std::move(moved);
    EXPECT_FALSE(registry->lookup("korrin:B"));
    EXPECT_TRUE(registry->lookup("korrin:A"));
  }
  EXPECT_EQ(registry->size(), 0u);
}

TEST(KeyActionRegistry, ReplacingAnEntryDropsItsSenderSoTheOldQueueEndsAfterItsJobs) {
  auto registry = KeyActionRegistry::create();
  Queue old_queue, new_queue;
  auto old_setup = registry->register_queue("korrin:K1", std::move(old_queue.sender), old_queue.gate);
  ASSERT_EQ(registry->submit("korrin:K1", keys({"a"}), runtime::OneshotSender<bool>()), SubmitOutcome::Queued);
  auto new_setup = registry->register_queue("korrin:K1", std::move(new_queue.sender), new_queue.gate);
  // The job already queued is still taken; then the queue has no sender left and ends.
  auto job = old_queue.receiver.try_receive();
  ASSERT_TRUE(job && job->chain());
  EXPECT_EQ(job->chain()->chain, keys({"a"}));
  EXPECT_EQ(old_queue.receiver.try_receive().error(), runtime::TryReceiveError::Closed);
  EXPECT_EQ(new_queue.receiver.try_receive().error(), runtime::TryReceiveError::Empty);
}

TEST(KeyActionRegistry, LookupIsByExactIdAndClonesTheSender) {
  auto registry = KeyActionRegistry::create();
  Queue q;
  auto setup = registry->register_queue("korrin:K1", q.sender, q.gate);
  for (const char* other : {"korrin:k1", "korrin:K1 ", "", "K1"}) EXPECT_FALSE(registry->lookup(other)) << other;
  auto entry = registry->lookup("korrin:K1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->gate, q.gate);
  ASSERT_TRUE(entry->sender.try_send(ka::WriterActionJob{"writer.bold"}));
  auto job = q.receiver.try_receive();
  ASSERT_TRUE(job && job->writer_action());
  EXPECT_EQ(job->writer_action()->action_id, "writer.bold");
}

// What submit answers, and how it leaves the queue and the guard.
TEST(KeyActionRegistry, SubmitOutcomes) {
  enum class State { NoEntry, Open, Full, Closed };
  struct Case {
    const char* name;
    State state;
    bool gate_held_before;
    bool dnd;
    SubmitOutcome outcome;
    bool gate_after;
  };
  const Case cases[] = {
      {"no entry", State::NoEntry, false, false, SubmitOutcome::NotAttached, false},
      {"open queue", State::Open, false, false, SubmitOutcome::Queued, false},
      {"open queue, guard held, plain chain", State::Open, true, false, SubmitOutcome::Queued, true},
      {"do-not-disturb chain takes the guard", State::Open, false, true, SubmitOutcome::Queued, true},
      {"do-not-disturb chain while another holds it", State::Open, true, true, SubmitOutcome::Busy, true},
      {"full queue", State::Full, false, false, SubmitOutcome::Busy, false},
      {"full queue, do-not-disturb chain gives the guard back", State::Full, false, true, SubmitOutcome::Busy, false},
      {"closed queue", State::Closed, false, false, SubmitOutcome::NotAttached, false},
      {"closed queue, do-not-disturb chain gives the guard back", State::Closed, false, true,
       SubmitOutcome::NotAttached, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = KeyActionRegistry::create();
    Queue q;
    q.gate->store(c.gate_held_before);
    std::optional<KeyActionRegistration> setup;
    if (c.state != State::NoEntry) setup.emplace(registry->register_queue("korrin:K1", q.sender, q.gate));
    if (c.state == State::Full) {
      for (std::size_t i = 0; i < ka::kQueueCapacity; ++i) ASSERT_TRUE(q.sender.try_send(ka::WriterActionJob{"w"}));
    }
    if (c.state == State::Closed) q.receiver.close();
    const std::size_t queued_before = q.receiver.size();

    auto [ack, turn] = runtime::make_oneshot<bool>();
    const SubmitOutcome outcome = registry->submit("korrin:K1", c.dnd ? dnd_chain() : keys({"m"}), std::move(ack));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(q.gate->load(), c.gate_after);
    if (outcome != SubmitOutcome::Queued) {
      EXPECT_EQ(q.receiver.size(), queued_before) << "a refusal queues nothing";
      EXPECT_EQ(turn.try_receive().error(), runtime::OneshotError::Closed) << "the refused job's start notice is gone";
      continue;
    }
    ASSERT_EQ(q.receiver.size(), 1u);
    auto job = q.receiver.try_receive();
    ASSERT_TRUE(job && job->chain());
    ka::ChainJob& chain_job = *job->chain();
    EXPECT_EQ(chain_job.chain, c.dnd ? dnd_chain() : keys({"m"}));
    EXPECT_EQ(chain_job.guard != nullptr, c.dnd) << "only a do-not-disturb chain carries the guard";
    if (c.dnd) {
      EXPECT_EQ(chain_job.guard, q.gate);
    }
    ASSERT_TRUE(chain_job.start_ack);
    ASSERT_TRUE(chain_job.start_ack->send(true));
    EXPECT_EQ(turn.try_receive(), true);
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::actions
