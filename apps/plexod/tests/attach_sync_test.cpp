// The keymap sync at attach on a manual clock, over a device manager holding fake keyboards and a
// device store in a temporary folder: once per attach for a conclusive outcome, again 30 s after
// "unknown" (a busy keymap lock among the causes), never for a keyboard without the document hash,
// and a transaction that ends without an answer ending only its task.

#include "scrivanta/plexod/device_tasks/attach_sync.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::plexod::device_tasks {
namespace {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace km = scrivanta::ipc_server::keymap;
using namespace std::chrono_literals;
using scrivanta::testing::eventually;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;
namespace steps = scrivanta::testing::steps;

constexpr char kFirst[] = "korrin:S1";
constexpr char kSecond[] = "korrin:S2";

dd::DocumentHashState some_hash() {
  std::array<std::uint8_t, 32> hash{};
  hash.fill(0x5a);
  return dd::DocumentHashState::present(hash);
}

class AttachSync : public ::testing::Test {
 protected:
  ~AttachSync() override { rt.shutdown(); }

  // A keyboard that names the document hash (unless told otherwise) and holds `state`; with a
  // hash and nothing stored here, its sync ends "no-store" without writing anything.
  std::shared_ptr<FakeSession> attach(const std::string& serial, dd::DocumentHashState state = some_hash(),
                                      bool names_hash = true) {
    auto config = FakeSessionConfig::keyboard("WIRE-" + serial, serial);
    if (names_hash) config.named_capabilities.insert(std::string(kDocHashCapability));
    auto kb = FakeSession::create(config);
    dd::DeviceInfo info;
    info.serial = serial;
    kb->snapshot_script.set_default(steps::value(info));
    kb->set_doc_hash_state(state);
    EXPECT_TRUE(rt.block_on(registered(kb)).value_or(false));
    return kb;
  }
  asio::awaitable<bool> registered(std::shared_ptr<FakeSession> kb) {
    auto snapshot = std::make_unique<dd::DeviceSnapshot>(co_await manager->register_session(std::move(kb)));
    co_return !snapshot->device_id.empty();
  }

  // One supervisor pass over `listed`: the number of syncs it started.
  std::size_t pass(std::vector<std::string> listed) {
    return rt.block_on(attach_sync_pass(std::move(listed), parts)).value_or(999);
  }
  // The outcomes logged for `device_id` so far, in order.
  std::vector<std::string> outcomes(const std::string& device_id) {
    std::vector<std::string> out;
    for (const auto& e : logs.with_message("keymap: sync at attach")) {
      if (e.field("device_id") != device_id) continue;
      EXPECT_EQ(e.level, platform::LogLevel::Debug);
      EXPECT_EQ(e.target, "scrivanta_plexod");
      out.push_back(e.field("outcome"));
    }
    return out;
  }
  bool outcomes_become(const std::string& device_id, const std::vector<std::string>& expected) {
    return eventually([&] { return outcomes(device_id).size() >= expected.size(); }) && outcomes(device_id) == expected;
  }
  // Moves the clock once `sleepers` tasks sleep on it.
  void advance_when_asleep(std::size_t sleepers, runtime::Clock::duration by) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() >= sleepers; })) << clock.sleepers();
    clock.advance(by);
  }

  LogCapture logs{platform::LogLevel::Debug};
  runtime::ManualClock clock;
  runtime::Runtime rt{{.worker_threads = 3}};
  scrivanta::testing::TempDir config;
  std::shared_ptr<dd::DeviceManager> manager = dd::DeviceManager::create(
      {.capacity = 16, .executor = rt.executor(), .clock = &clock, .wall_clock_ms = [] { return 1u; }});
  std::shared_ptr<platform::device_storage::DeviceStorage> storage =
      std::make_shared<platform::device_storage::DeviceStorage>(config.path());
  std::shared_ptr<AttachSyncSet> synced = std::make_shared<AttachSyncSet>();
  AttachSyncParts parts{km::KeymapContext{manager, storage}, synced, rt.executor(), &clock};
};

TEST_F(AttachSync, AConclusiveSyncRunsOncePerAttach) {
  auto kb = attach("S1");
  EXPECT_EQ(pass({kFirst}), 1u);
  ASSERT_TRUE(outcomes_become(kFirst, {"no-store"}));
  EXPECT_TRUE(synced->contains(kFirst));
  EXPECT_EQ(pass({kFirst}), 0u) << "no second sync while it stays attached";
  EXPECT_EQ(kb->doc_hash_script.calls(), 1u);
  EXPECT_TRUE(kb->written_keymaps().empty());

  // Missing from a pass: detached. The pass that sees it again syncs it again.
  EXPECT_EQ(pass({}), 0u);
  EXPECT_FALSE(synced->contains(kFirst));
  EXPECT_EQ(pass({kFirst}), 1u);
  ASSERT_TRUE(outcomes_become(kFirst, {"no-store", "no-store"}));
  EXPECT_EQ(clock.sleepers(), 0u) << "nothing waits after a conclusive sync";
}

TEST_F(AttachSync, AnUnknownSyncIsTriedAgainThirtySecondsLaterEveryTime) {
  attach("S1", dd::DocumentHashState::unsupported());
  EXPECT_EQ(pass({kFirst}), 1u);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(outcomes_become(kFirst, std::vector<std::string>(round, "unknown")));
    advance_when_asleep(1, 29s);
    EXPECT_TRUE(synced->contains(kFirst));
    EXPECT_EQ(pass({kFirst}), 0u) << "still within the 30 s";
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return !synced->contains(kFirst); }));
    EXPECT_EQ(pass({kFirst}), 1u);
  }
}

TEST_F(AttachSync, ABusyKeymapLockSkipsTheSyncAndCountsAsUnknown) {
  auto kb = attach("S1");
  auto held = rt.block_on(km::lock_device_keymap(parts.keymap, kFirst));
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ(pass({kFirst}), 1u);
  advance_when_asleep(1, 30s);  // the transaction's wait for the lock
  ASSERT_TRUE(outcomes_become(kFirst, {"unknown"}));
  auto skipped = logs.with_message("keymap: stored-document sync skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(skipped[0].target, "scrivanta_ipc_server::keymap");
  EXPECT_EQ(skipped[0].field("device_id"), kFirst);
  EXPECT_EQ(skipped[0].field("error"), km::KeymapBusy{}.display());
  EXPECT_EQ(kb->doc_hash_script.calls(), 0u) << "nothing was asked without the lock";

  // The retry, once the lock is free, reaches the keyboard.
  (*held)->release();
  advance_when_asleep(1, 30s);
  ASSERT_TRUE(eventually([&] { return !synced->contains(kFirst); }));
  EXPECT_EQ(pass({kFirst}), 1u);
  ASSERT_TRUE(outcomes_become(kFirst, {"unknown", "no-store"}));
}

TEST_F(AttachSync, ATransactionThatEndsWithoutAnAnswerEndsOnlyItsTaskAndKeepsTheId) {
  attach("S1");
  ASSERT_TRUE(synced->insert(kFirst));
  km::KeymapBody<km::AttachSyncAnswer> silent =
      [](runtime::OneshotSender<km::AttachSyncAnswer>) -> asio::awaitable<void> {
    co_return;  // drops the reply unanswered
  };
  ASSERT_TRUE(rt.block_on(sync_keymap_at_attach_with(kFirst, parts, std::move(silent))).has_value());
  auto failed = logs.with_message("keymap transaction ended without an answer");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, platform::LogLevel::Error);
  EXPECT_EQ(failed[0].field("device_id"), kFirst);
  EXPECT_TRUE(outcomes(kFirst).empty()) << "no outcome is logged";
  EXPECT_EQ(clock.sleepers(), 0u) << "no retry is scheduled";
  EXPECT_TRUE(synced->contains(kFirst));
  EXPECT_EQ(pass({kFirst}), 0u) << "until the device detaches";
}

TEST_F(AttachSync, OnlyKeyboardsNamingTheDocumentHashAreSynced) {
  auto plain = attach("S1", some_hash(), /*names_hash=*/false);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pass({kFirst, "korrin:gone"}), 0u) << "asked again at every pass";
    EXPECT_TRUE(synced->ids().empty());
  }
  EXPECT_EQ(plain->doc_hash_script.calls(), 0u);
}

TEST_F(AttachSync, TwoKeyboardsEachGetTheirOwnSyncAndOneLockHoldsUpNeitherOther) {
  attach("S1");
  auto second = attach("S2");
  auto held = rt.block_on(km::lock_device_keymap(parts.keymap, kFirst));
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ(pass({kFirst, kSecond}), 2u);
  ASSERT_TRUE(outcomes_become(kSecond, {"no-store"})) << "the second keyboard's lock is its own";
  EXPECT_TRUE(outcomes(kFirst).empty());
  (*held)->release();
  ASSERT_TRUE(outcomes_become(kFirst, {"no-store"}));
  EXPECT_EQ(synced->ids(), (std::vector<std::string>{kFirst, kSecond}));
}

// The waiting task takes the id out when its wait ends, whoever put it back meanwhile: a keyboard
// re-attached within the wait is synced at once and then once more.
TEST_F(AttachSync, AReattachWithinTheWaitGetsOneMoreSyncAfterIt) {
  auto kb = attach("S1", dd::DocumentHashState::unsupported());
  EXPECT_EQ(pass({kFirst}), 1u);
  ASSERT_TRUE(outcomes_become(kFirst, {"unknown"}));
  advance_when_asleep(1, 10s);
  EXPECT_EQ(pass({}), 0u);  // detached
  kb->set_doc_hash_state(some_hash());
  EXPECT_EQ(pass({kFirst}), 1u);  // attached again
  ASSERT_TRUE(outcomes_become(kFirst, {"unknown", "no-store"}));
  EXPECT_EQ(pass({kFirst}), 0u);
  clock.advance(20s);  // the first task's wait ends
  ASSERT_TRUE(eventually([&] { return !synced->contains(kFirst); }));
  EXPECT_EQ(pass({kFirst}), 1u);
  ASSERT_TRUE(outcomes_become(kFirst, {"unknown", "no-store", "no-store"}));
  EXPECT_EQ(pass({kFirst}), 0u);
}

}  // namespace
}  // namespace scrivanta::plexod::device_tasks
