// One keyboard's key-action queue as its device setup builds it, over the real input router (its
// writer actions served by a recording handler): the entry in the registry, jobs through the
// router in queue order with the keyboard's id and the application in focus at each job's start,
// and a second setup of the same keyboard whose entry the first one's teardown leaves alone.

#include "scrivanta/plexod/key_action_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "scrivanta/runtime/runtime.hpp"

namespace {

namespace ka = scrivanta::input_router::key_actions;
namespace ir = scrivanta::input_router;
namespace runtime = scrivanta::runtime;
namespace asio = boost::asio;
using scrivanta::ipc_server::actions::KeyActionRegistry;
using scrivanta::ipc_server::actions::SubmitOutcome;
using scrivanta::platform::focused_app::FocusedApp;
using scrivanta::plexod::key_action_queue::KeyActionQueueParts;
using scrivanta::plexod::key_action_queue::KeyActionQueueSetup;
using scrivanta::plexod::key_action_queue::set_up_key_action_queue;
using scrivanta::protocol::Action;
using scrivanta::protocol::ActionChain;
using scrivanta::protocol::ChainStep;

// Every call as "<action> from <device> in <app>".
class RecordingHandler final : public ir::router::VendorHandler {
 public:
  RecordingHandler(std::string action, std::shared_ptr<std::vector<std::string>> calls,
                   std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::string> app)
      : action_(std::move(action)), calls_(std::move(calls)), mutex_(std::move(mutex)), app_(std::move(app)) {}
  asio::awaitable<ir::router::VendorOutcome> handle(std::optional<std::string> device_id) override {
    std::lock_guard lock(*mutex_);
    calls_->push_back(action_ + " from " + device_id.value_or("-") + " in " + *app_);
    co_return ir::router::VendorOutcome::completed();
  }

 private:
  std::string action_;
  std::shared_ptr<std::vector<std::string>> calls_;
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::string> app_;
};

ChainStep writer(std::string id) { return ChainStep{Action::WriterAction{std::move(id), std::nullopt}, 0}; }

class KeyActionQueue : public ::testing::Test {
 protected:
  KeyActionQueue() {
    namespace ic = ir::catalog;
    router =
        ir::router::Router::create(ir::router::RouterParts{.catalog = std::make_shared<ic::SharedCatalog>(ic::Catalog(
                                                               ic::AppOs::linux, ic::CatalogApp::empty_default(), {})),
                                                           .injector = nullptr,
                                                           .accessibility = nullptr,
                                                           .launcher = nullptr,
                                                           .clock = nullptr});
    for (const char* action : {"test.one", "test.two", "test.three"}) {
      router->register_vendor_handler(action, std::make_shared<RecordingHandler>(action, calls, mutex, app));
    }
  }
  ~KeyActionQueue() override { rt.shutdown(); }

  KeyActionQueueParts parts() {
    // Each job reads the application in focus when it starts: the test's current one, renamed
    // after every read so the reads can be told apart.
    auto focus = [mutex = mutex, app = app, reads = reads]() {
      std::lock_guard lock(*mutex);
      *app = "app" + std::to_string(++*reads);
      return FocusedApp{*app, *app, 1};
    };
    return KeyActionQueueParts{
        .executor = rt.executor(), .registry = registry, .router = router, .focused_app = std::move(focus)};
  }
  std::vector<std::string> recorded() const {
    std::lock_guard lock(*mutex);
    return *calls;
  }
  // Drops what the setup's record holds but the worker; the worker then ends after its jobs.
  void end(KeyActionQueueSetup& setup) {
    setup.registration = {};
    setup.sender = ka::KeyActionSender();
    ASSERT_TRUE(rt.block_on(setup.worker.join()));
  }

  runtime::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<KeyActionRegistry> registry = KeyActionRegistry::create();
  std::shared_ptr<ir::router::Router> router;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::string> app = std::make_shared<std::string>("none");
  std::shared_ptr<int> reads = std::make_shared<int>(0);
};

TEST_F(KeyActionQueue, JobsRunInQueueOrderForTheKeyboardAndTheAppInFocusAtTheirStart) {
  KeyActionQueueSetup setup = set_up_key_action_queue(parts(), "korrin:K1");
  EXPECT_EQ(registry->generation_of("korrin:K1"), setup.registration.generation());
  EXPECT_FALSE(setup.gate->load());
  {
    auto entry = registry->lookup("korrin:K1");  // holds a sender of the queue while it lives
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->gate, setup.gate) << "the listener and the other producers share one guard";
  }

  ASSERT_TRUE(setup.sender.try_send(ka::WriterActionJob{"test.one"}));
  ActionChain chain{.pre = {writer("test.two")}, .primary = std::nullopt, .post = {writer("test.three")}};
  ASSERT_TRUE(setup.sender.try_send(ka::ChainJob{chain, nullptr, std::nullopt}));
  // A producer that finds the queue in the registry queues behind the keyboard's own jobs.
  auto [ack, turn] = runtime::make_oneshot<bool>();
  ActionChain macro{.pre = {writer("test.one")}, .primary = std::nullopt, .post = {}};
  ASSERT_EQ(registry->submit("korrin:K1", macro, std::move(ack)), SubmitOutcome::Queued);
  auto started = rt.block_on(turn.receive());
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, true);

  end(setup);
  EXPECT_EQ(recorded(),
            (std::vector<std::string>{"test.one from korrin:K1 in app1", "test.two from korrin:K1 in app2",
                                      "test.three from korrin:K1 in app2", "test.one from korrin:K1 in app3"}));
  EXPECT_EQ(registry->size(), 0u) << "the ended setup took its entry with it";
}

TEST_F(KeyActionQueue, ASecondSetupKeepsItsEntryWhenTheFirstIsTornDown) {
  KeyActionQueueSetup first = set_up_key_action_queue(parts(), "korrin:K1");
  KeyActionQueueSetup second = set_up_key_action_queue(parts(), "korrin:K1");
  EXPECT_NE(first.registration.generation(), second.registration.generation());
  EXPECT_NE(first.gate, second.gate);

  // The first record's teardown: its worker aborted, its record dropped.
  first.worker.abort();
  (void)rt.block_on(first.worker.join());
  first.registration = {};
  first.sender = ka::KeyActionSender();
  ASSERT_EQ(registry->generation_of("korrin:K1"), second.registration.generation());

  auto [ack, turn] = runtime::make_oneshot<bool>();
  ActionChain macro{.pre = {writer("test.two")}, .primary = std::nullopt, .post = {}};
  ASSERT_EQ(registry->submit("korrin:K1", macro, std::move(ack)), SubmitOutcome::Queued);
  ASSERT_TRUE(rt.block_on(turn.receive()));
  end(second);
  EXPECT_EQ(recorded(), std::vector<std::string>{"test.two from korrin:K1 in app1"});
}

}  // namespace
