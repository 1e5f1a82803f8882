// The followers of the sign-in state: what each event starts or stops, in which order, and that
// an event arriving during an operation waits for it instead of cutting into it.

#include <gtest/gtest.h>

#include <mutex>

#include "scrivanta/ipc_server/parcelon_notifications.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"

namespace scrivanta::ipc_server::parcelon {
namespace {

using namespace std::chrono_literals;

// Records every operation's begin and end; the first start waits for `gate`.
class RecordingFollower final : public SignInFollower {
 public:
  runtime::Event gate;

  asio::awaitable<void> start() override {
    note("start+");
    if (first_start_) {
      first_start_ = false;
      co_await gate.wait();
    }
    note("start-");
  }
  asio::awaitable<void> on_session_change() override {
    note("stop+");
    note("stop-");
    co_return;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(what));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  bool first_start_ = true;
};

TEST(SignInFollower, HandlesEachEventAfterTheOperationBeforeIt) {
  struct Case {
    std::string_view name;
    std::vector<AuthEventState> events;  // sent while the first start waits
    std::vector<std::string> expected;
  };
  using S = AuthEventState;
  const Case cases[] = {
      {"a sign-in during the first start", {S::signed_in}, {"start+", "start-", "start+", "start-"}},
      {"out and in again", {S::signed_out, S::signed_in}, {"start+", "start-", "stop+", "stop-", "start+", "start-"}},
      {"other states are ignored", {S::expired, S::denied, S::awaiting_approval, S::error}, {"start+", "start-"}},
      {"only signed_out stops", {S::denied, S::signed_out}, {"start+", "start-", "stop+", "stop-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt({.worker_threads = 2});
    AuthEventSender events = new_auth_event_channel();
    auto follower = std::make_shared<RecordingFollower>();
    auto task = spawn_replica_follower(follower, events, rt.executor());
    ASSERT_TRUE(testing::eventually([&] { return follower->log().size() == 1u; }));
    for (const auto state : c.events) events.send(AuthEvent{std::nullopt, state});
    follower->gate.set();
    ASSERT_TRUE(testing::eventually([&] { return follower->log().size() >= c.expected.size(); }));
    // The channel closing ends the follower; nothing else ran.
    events = AuthEventSender(kAuthEventSlots);
    ASSERT_TRUE(testing::eventually([&] { return task.is_finished(); }));
    EXPECT_EQ(follower->log(), c.expected);
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon
