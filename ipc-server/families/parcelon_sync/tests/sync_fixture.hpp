#pragma once
// The settings-sync service in process, against the loopback Parcelon stand-in and the real
// keyring on a private bus, on a clock the test moves. The account scope's sections are small
// in-memory stand-ins whose stored value, untouched value and apply answer the test sets; the
// status events are read as a subscriber reads them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../../../../parcelon-client/tests/cloud_fixture.hpp"
#include "scrivanta/ipc_server/parcelon_sync/scheduler.hpp"
#include "scrivanta/ipc_server/parcelon_sync/state_file.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_methods.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::ipc_server::parcelon_sync::testing_support {

using parcelon_client::testing_support::CloudTest;
using parcelon_client::testing_support::journal;

inline json::Value parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : json::Value();
}

// One account section kept in memory. A value that is the string "unreadable" cannot be read.
class MemorySection final : public SectionHandler {
 public:
  // Owned jointly by the fixture and the MemorySection built in start(), so a test can change a
  // section while the service uses it. Hold the mutex for that once the service runs.
  struct State {
    std::mutex mutex;
    std::optional<json::Value> value;
    std::optional<json::Value> fresh;
    std::optional<ApplyOutcome> answer;  // forced answer of apply; none: compare-and-set
    // Counts the attempts, including those answered with ChangedHere or with a forced answer.
    int applies = 0;
  };
  explicit MemorySection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The lock is held in a coroutine, which works because nothing is awaited under it. Adding a
  // co_await here could resume on another thread with the mutex still held.
  asio::awaitable<SnapshotResult> snapshot() const override {
    std::lock_guard lock(state_->mutex);
    co_return state_->value;
  }
  CanonicalResult canonicalize(const json::Value& value) const override {
    if (value.as_string() && *value.as_string() == "unreadable") return std::unexpected("cannot read it");
    return value;
  }
  std::optional<json::Value> fresh_value() const override {
    std::lock_guard lock(state_->mutex);
    return state_->fresh;
  }
  // Stores the account value only if the section still holds what the caller last saw. With 1
  // stored, expected 1 adopts the new value, while expected 2 answers ChangedHere and leaves the
  // 1. An empty expected matches only a section that has no value.
  asio::awaitable<ApplyAnswer> apply(json::Value account, std::optional<json::Value> expected) const override {
    std::lock_guard lock(state_->mutex);
    ++state_->applies;
    // A forced answer returns before the store, so even a forced Adopted leaves the value as it
    // was.
    if (state_->answer) co_return *state_->answer;
    if (state_->value != expected) co_return ApplyOutcome::ChangedHere;
    state_->value = std::move(account);
    co_return ApplyOutcome::Adopted;
  }

 private:
  std::shared_ptr<State> state_;
};

// The notifications feed, fed by the test.
class TestFeed final : public subscription::FeedSource {
 public:
  runtime::BroadcastReceiver<subscription::FeedEvent> subscribe() override { return hub.subscribe(); }
  asio::awaitable<subscription::FeedStatus> status() override { co_return subscription::FeedStatus{}; }
  runtime::BroadcastSender<subscription::FeedEvent> hub{64};
};

class SyncTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = make_client(stub_->http_base());
    dirs_.config = home_.path() / "config";
    dirs_.cache = home_.path() / "cache";
    dirs_.logs = home_.path() / "logs";
    ASSERT_TRUE(dirs_.create_all());
  }

  // `signed_in`: a session is stored already, so the watcher starts a pass at once; it is let
  // end first, so each test sees only its own passes.
  void start(bool signed_in = false) {
    auto context = std::make_shared<SyncContext>();
    context->client = client_;
    context->dirs = dirs_;
    context->sync_lock = std::make_shared<runtime::AsyncMutex>();
    context->account_sections = {{"focus_profiles", "Focus profiles", std::make_shared<MemorySection>(focus_)},
                                 {"telemetry", "Telemetry consent", std::make_shared<MemorySection>(telemetry_)}};
    SyncEvents events = SyncEvents::create();
    // Subscribed before the events are moved into the service, so the first status it publishes
    // already has a receiver.
    events_rx_ = events.subscribe();
    // The service gets the address of auth_events_, so that member has to outlive the service's
    // tasks.
    handle_ = SyncService::start({context, nullptr, rt_.executor()}, std::move(events), &auth_events_, feed_);
    router_ = std::make_unique<dispatcher::MethodRouter>(dispatcher::HandshakeSettings::current_release("test"));
    register_parcelon_sync(*router_, handle_);
    if (signed_in) {
      // On failure this leaves only start(); the test body carries on unless it checks for the
      // failure itself.
      ASSERT_TRUE(status_after_pass());
    }
  }

  void TearDown() override {
    // Both tasks are stopped here, while the members they were given still exist.
    handle_.scheduler.abort();
    handle_.watcher.abort();
  }

  // A session the stand-in accepts, confirmed by the keyring.
  void sign_in_at_stub(const std::string& bearer = "tok-1") {
    ASSERT_TRUE(stub_->set_state(R"({"access": [")" + bearer + R"("]})"));
    sign_in(bearer, std::nullopt);
  }
  void announce(parcelon::AuthEventState state) { auth_events_.send({std::nullopt, state}); }

  // The next published status; none when nothing comes within a generous limit.
  std::optional<json::Value> next_status() {
    // The limit runs on the real steady clock and not on the test's own, which may stand still.
    // The result has three layers, for block_on, the timeout and the receive, and a failure in any
    // of them answers none.
    auto got = rt_.block_on(runtime::timeout(runtime::steady_clock(), std::chrono::seconds(30), events_rx_.receive()));
    if (!got || !*got || !**got) return std::nullopt;
    return std::move(***got);
  }
  bool no_status_waiting() {
    auto got = events_rx_.try_receive();
    // Only Empty counts, so a closed or lagging channel answers false. This looks at the present
    // moment without waiting; a status published just afterwards is missed.
    return !got && got.error().status == runtime::BroadcastStatus::Empty;
  }
  // Statuses until one with syncing false, which is answered.
  std::optional<json::Value> status_after_pass() {
    // Statuses with syncing true are consumed and lost to the test. The limit applies to each
    // wait, not to the loop, and every status must carry a boolean syncing, since it is
    // dereferenced unchecked.
    for (;;) {
      auto status = next_status();
      if (!status || !*(*status)["syncing"].as_bool()) return status;
    }
  }

  void run(asio::awaitable<void> op) { ASSERT_TRUE(rt_.block_on(std::move(op))); }

  // The parameters are taken by value because start_call() returns while this coroutine is still
  // running, and references to its locals would dangle.
  asio::awaitable<dispatcher::HandlerResult> route_call(std::string method, json::Value params,
                                                        dispatcher::ConnectionInfo connection) {
    const auto* route = router_->find(method);
    // -32601 is the JSON-RPC code for a method that isn't found.
    if (!route) co_return std::unexpected(dispatcher::rpc_error(-32601, "no route " + method));
    // Kept in a local so that the handler stays alive across the co_await.
    auto handler = route->handler();
    auto answer = co_await handler->call(std::move(params), connection);
    co_return answer;
  }
  // With account false the connection lacks the Account capability, which lets a test see how a
  // method treats such a caller. Code -1 means that the run itself didn't finish, not that a
  // handler refused.
  dispatcher::HandlerResult call(std::string method, std::string_view params = "null", bool account = true) {
    dispatcher::ConnectionInfo connection;
    if (account) connection.capabilities->grant_or_narrow({dispatcher::Capability::Account});
    auto done = rt_.block_on(route_call(std::move(method), parse_json(params), connection));
    if (!done) return std::unexpected(dispatcher::rpc_error(-1, "the call did not finish"));
    return std::move(*done);
  }
  // Returns while the call is still in progress, so the test can move the clock or change the
  // account before awaiting the answer. The params are parsed before the spawn, so their text
  // needn't outlive this function.
  runtime::Task<dispatcher::HandlerResult> start_call(std::string method, std::string_view params) {
    dispatcher::ConnectionInfo connection;
    connection.capabilities->grant_or_narrow({dispatcher::Capability::Account});
    return runtime::spawn(rt_.executor(), route_call(std::move(method), parse_json(params), connection));
  }

  // The text is inserted unparsed, so it must be a complete JSON value.
  void set_plexo(std::string_view plexo_json) {
    ASSERT_TRUE(stub_->set_state(R"({"settings": {"plexo": )" + std::string(plexo_json) + "}}"));
  }
  json::Value account_plexo() { return parse_json(stub_->state())["settings"]["plexo"]; }
  void advertise(std::string_view methods_json) {
    ASSERT_TRUE(stub_->set_state(R"({"capabilities": )" + std::string(methods_json) + "}"));
  }
  std::size_t requests(std::string_view method, std::string_view path) {
    return parcelon_client::testing_support::count(journal(*stub_), method, path);
  }
  // Call this before moving the clock: a task that hasn't begun its sleep yet would start it from
  // the later time and not wake when expected.
  void wait_sleepers(std::size_t n) {
    auto waited =
        rt_.block_on(runtime::timeout(runtime::steady_clock(), std::chrono::seconds(30), clock_.wait_for_sleepers(n)));
    ASSERT_TRUE(waited && *waited) << "fewer than " << n << " sleepers";
  }

  std::shared_ptr<MemorySection::State> focus_ = std::make_shared<MemorySection::State>();
  std::shared_ptr<MemorySection::State> telemetry_ = std::make_shared<MemorySection::State>();
  testing::TempDir home_;
  platform::ServiceDirs dirs_;
  parcelon::AuthEventSender auth_events_ = parcelon::new_auth_event_channel();
  std::shared_ptr<TestFeed> feed_ = std::make_shared<TestFeed>();
  // A receiver needs a channel to exist, so this one listens to a throwaway. start() replaces it
  // with the service's own, and no status can arrive before that.
  runtime::BroadcastReceiver<json::Value> events_rx_ = SyncEvents::create().subscribe();
  SyncHandle handle_;
  std::unique_ptr<dispatcher::MethodRouter> router_;
};

}  // namespace scrivanta::ipc_server::parcelon_sync::testing_support
