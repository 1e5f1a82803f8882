/*
 * Checks how a focus watcher turns a backend's stream of applications into a current value and a
 * broadcast to its subscribers. A backend receives a sender when it is started, and a pump on the
 * given executor normalises what it sends, drops repeats and publishes the rest. Everything runs
 * on the test's own thread: send, call settle() to run the ready handlers, then look at the
 * receivers. Nothing that was sent becomes visible before settle().
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/focused_app.hpp"
#include "scrivanta/testing/dbusmock.hpp"

namespace {

using namespace scrivanta::platform;
using namespace scrivanta::platform::focused_app;
using scrivanta::testing::ScopedEnv;
namespace asio = boost::asio;

// A backend that keeps its sender, so the test feeds the queue the way a real observer would.
struct FeedBackend : FocusBackend {
  // Empty until the watcher calls start(), so tests use it only after a successful start.
  // Resetting it is how a test makes the backend let go.
  std::optional<FocusSender> sender;
  std::expected<void, FocusWatcherError> start(FocusSender s) override {
    sender = std::move(s);
    return {};
  }
};

FocusedApp app(std::string name, std::optional<std::string> bundle, std::uint32_t pid) {
  return {std::move(name), std::move(bundle), pid};
}

// Stops at an empty queue or at the first Lagged or Closed notice. That notice is taken from the
// queue and lost, so a test that cares about one must call try_recv first.
std::vector<FocusedApp> drain(FocusReceiver& r) {
  std::vector<FocusedApp> out;
  while (auto got = r.try_recv()) {
    if (auto* a = std::get_if<FocusedApp>(&*got))
      out.push_back(*a);
    else
      break;
  }
  return out;
}

class WatcherTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::vector<std::string> warnings;
  // Runs every handler that is ready; a pump waiting on a backend that keeps its sender stays
  // suspended.
  void settle() {
    // An io_context that has run out of work is marked stopped and ignores further polls until it
    // is restarted. The loop then goes on until a pass runs no handler, since one handler may make
    // another ready.
    io.restart();
    while (io.poll() > 0) {}
  }
  void SetUp() override {
    // The sink captures the fixture, so TearDown has to replace it before the fixture is
    // destroyed.
    set_log_sink([this](const LogRecord& r) {
      if (r.level == LogLevel::Warn) warnings.emplace_back(r.message);
    });
  }
  void TearDown() override { set_log_sink({}); }
};

TEST(PickBackend, FromEnvironment) {
  struct Case {
    std::optional<std::string> wayland, display;
    const char* want;  // "wayland", "x11", or nullptr for Unavailable
  } cases[] = {
      {"", ":0", "x11"},
      {"wayland-0", ":0", "wayland"},
      {"wayland-0", std::nullopt, "wayland"},
      {std::nullopt, ":1", "x11"},
      {"", "", nullptr},
      {std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // An empty value counts the same as an unset one: in the first row the empty Wayland variable
    // is passed over and x11 is chosen. When both variables have a value, Wayland wins.
    ScopedEnv w("WAYLAND_DISPLAY", c.wayland), d("DISPLAY", c.display);
    auto b = pick_backend();
    if (!c.want) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().display(),
                "focused-app watcher unavailable: no $DISPLAY or $WAYLAND_DISPLAY set; running in 'unknown app' mode");
      continue;
    }
    ASSERT_TRUE(b);
    // Only the Wayland type is tested for; any other backend is taken to be the x11 one.
    bool is_wayland = dynamic_cast<WaylandWatcher*>(b->get()) != nullptr;
    EXPECT_EQ(is_wayland, std::string(c.want) == "wayland");
  }
}

TEST(FocusedAppErrorText, Display) {
  EXPECT_EQ((FocusWatcherError{FocusWatcherError::Kind::InitFailed, "x"}).display(),
            "focused-app watcher init failed: x");
  EXPECT_EQ((FocusWatcherError{FocusWatcherError::Kind::AlreadyStarted, {}}).display(),
            "focused-app watcher already started");
}

TEST_F(WatcherTest, WaylandStaysUnknownAndPublishesNothing) {
  auto w = FocusedAppWatcher::create();
  // Subscribed before the start, so that anything published while starting would be caught.
  auto early = w->subscribe();
  WaylandWatcher backend;
  ASSERT_TRUE(w->start(backend, io.get_executor()));
  settle();
  EXPECT_EQ(w->current(), FocusedApp::unknown());
  EXPECT_EQ(w->current().name, "unknown");
  EXPECT_FALSE(early.try_recv().has_value());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Linux Wayland focused-app detection is not supported")) << warnings[0];

  auto again = w->start(backend, io.get_executor());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FocusWatcherError::Kind::AlreadyStarted);
  // The same backend in a fresh watcher refuses on its own flag.
  auto other = FocusedAppWatcher::create();
  auto reused = other->start(backend, io.get_executor());
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().kind, FocusWatcherError::Kind::AlreadyStarted);
  auto third = other->start(backend, io.get_executor());  // its own flag stays set after the failure
  EXPECT_EQ(third.error().kind, FocusWatcherError::Kind::AlreadyStarted);
}

TEST_F(WatcherTest, X11WarnsAndStreamsNothing) {
  auto w = FocusedAppWatcher::create();
  auto r = w->subscribe();
  X11Watcher backend;
  ASSERT_TRUE(w->start(backend, io.get_executor()));
  settle();
  EXPECT_EQ(w->current(), FocusedApp::unknown());
  EXPECT_FALSE(r.try_recv().has_value());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("Linux X11 focused-app observer not yet wired; focus changes will not stream until"));
}

TEST_F(WatcherTest, PoisonedBackends) {
  X11Watcher x;
  // A poisoned backend has to report an init failure that names it, and not claim to be already
  // started.
  x.mark_poisoned();
  WaylandWatcher wl;
  wl.mark_poisoned();
  auto rx = FocusedAppWatcher::create()->start(x, io.get_executor());
  auto rw = FocusedAppWatcher::create()->start(wl, io.get_executor());
  EXPECT_EQ(rx.error(), (FocusWatcherError{FocusWatcherError::Kind::InitFailed, "x11 watcher poisoned"}));
  EXPECT_EQ(rw.error(), (FocusWatcherError{FocusWatcherError::Kind::InitFailed, "wayland watcher poisoned"}));
}

TEST_F(WatcherTest, DeduplicatesAgainstCurrent) {
  auto w = FocusedAppWatcher::create();
  auto r = w->subscribe();
  FeedBackend backend;
  ASSERT_TRUE(w->start(backend, io.get_executor()));
  auto a = app("Writer", "com.example.writer", 10), b = app("Mail", "com.example.mail", 11);
  // Six sends give four changes: the second a equals the current value, b and the next a differ
  // from it, and only the first unknown is new. The comparison looks at the current value alone,
  // not at the history, so a is published again after b.
  for (const auto& x : {a, a, b, a, FocusedApp::unknown(), FocusedApp::unknown()}) backend.sender->send(x);
  settle();
  EXPECT_EQ(drain(r), (std::vector<FocusedApp>{a, b, a, FocusedApp::unknown()}));
  EXPECT_EQ(w->current(), FocusedApp::unknown());
  // Same name and pid but a bundle id present on one side only: a change.
  backend.sender->send(app("unknown", "x", 0));
  settle();
  EXPECT_EQ(drain(r).size(), 1u);
}

TEST_F(WatcherTest, NormalizedImageIsCompared) {
  auto w = FocusedAppWatcher::create();
  // The comparison has to use the normalised form. The raw id "writer" never equals the current
  // "canonical.writer", so comparing raw values would publish the second send as well.
  w->set_normalize([](FocusedApp a) {
    if (a.bundle_id) a.bundle_id = "canonical." + *a.bundle_id;
    return a;
  });
  auto r = w->subscribe();
  FeedBackend backend;
  ASSERT_TRUE(w->start(backend, io.get_executor()));
  backend.sender->send(app("Writer", "writer", 3));
  backend.sender->send(app("Writer", "writer", 3));
  settle();
  auto got = drain(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bundle_id, "canonical.writer");
  EXPECT_EQ(w->current().bundle_id, "canonical.writer");
}

TEST_F(WatcherTest, LaggingReceiverLearnsHowManyItMissed) {
  auto w = FocusedAppWatcher::create();
  auto r = w->subscribe();
  FeedBackend backend;
  ASSERT_TRUE(w->start(backend, io.get_executor()));
  // Distinct pids make each send a real change, so none is dropped as a repeat.
  for (std::uint32_t i = 1; i <= 70; ++i) backend.sender->send(app("app", std::nullopt, i));
  settle();
  auto first = r.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<FocusReceiver::Lagged>(*first));
  // The receiver keeps the newest 64 of 70 changes, so 70 - 64 = 6 are missed and the first one
  // still there has pid 7. The notice comes out ahead of the changes that are left.
  EXPECT_EQ(std::get<FocusReceiver::Lagged>(*first).missed, 6u);
  auto rest = drain(r);
  ASSERT_EQ(rest.size(), 64u);
  EXPECT_EQ(rest.front().pid, 7u);
  EXPECT_EQ(rest.back().pid, 70u);
}

TEST_F(WatcherTest, AwaitingReceiverWakesAndSeesCloseOnlyWhenWatcherGoes) {
  auto w = FocusedAppWatcher::create();
  auto r = w->subscribe();
  FeedBackend backend;
  ASSERT_TRUE(w->start(backend, io.get_executor()));
  auto fut = asio::co_spawn(io, r.recv(), asio::use_future);
  // Lets the coroutine run up to its wait inside recv(), so that the send below has to wake it.
  settle();
  backend.sender->send(app("Mail", std::nullopt, 4));
  settle();
  // This thread is the one that runs io, so get() would block for good if settle() hadn't already
  // completed the coroutine.
  auto got = fut.get();
  ASSERT_TRUE(std::holds_alternative<FocusedApp>(got));
  EXPECT_EQ(std::get<FocusedApp>(got).name, "Mail");

  backend.sender.reset();  // the backend lets go: the pump ends, subscribers are not told
  settle();
  EXPECT_FALSE(r.try_recv().has_value());
  // The broadcast closes with the watcher and not with the backend, so a subscriber sees Closed
  // only from here on.
  w.reset();
  auto closed = r.try_recv();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<FocusReceiver::Closed>(*closed));
}

TEST_F(WatcherTest, ChangesWithoutReceiversAreDiscarded) {
  auto w = FocusedAppWatcher::create();
  FeedBackend backend;
  ASSERT_TRUE(w->start(backend, io.get_executor()));
  backend.sender->send(app("Writer", std::nullopt, 1));
  settle();
  auto late = w->subscribe();
  EXPECT_FALSE(late.try_recv().has_value());  // sees only changes published after it was made
  // The current value moves on even when nobody listens, so a late subscriber finds the present
  // application here and not in its queue.
  EXPECT_EQ(w->current().name, "Writer");
}

}  // namespace
