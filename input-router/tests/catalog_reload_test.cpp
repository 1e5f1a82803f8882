// The hot reload of the catalog folder: the settle and rate-limit rules played step by step on a
// scripted event source with a clock of the test's own, then the whole road over real inotify.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>

#include "scrivanta/input_router/catalog_reload.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace scrivanta::input_router::catalog;
using scrivanta::platform::focused_app::FocusedApp;
using scrivanta::protocol::Keystroke;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
using Clock = std::chrono::steady_clock;

Keystroke ks(std::string_view text) { return Keystroke::parse(text).value(); }

void write_default(const fs::path& dir, std::string_view bold) {
  write_file(dir / "_default.toml", fmt::format("[meta]\nname = \"D\"\n[actions]\n\"writer.bold\" = \"{}\"\n", bold));
}

// Each wait consumes one step: what it reports, how far the clock moves, and what changes on disk
// meanwhile. A timed-out wait moves the clock by the whole limit it was given.
struct Step {
  ReloadEvents::Wait kind;
  Clock::duration advance = 0ms;
  std::function<void()> meanwhile = {};
};

class Script final : public ReloadEvents {
 public:
  explicit Script(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  bool wait() override { return take(std::nullopt) == Wait::Event; }
  Wait wait_for(Clock::duration limit) override {
    limits.push_back(limit);
    return take(limit);
  }
  Clock::time_point now() const { return now_; }
  void set_now(Clock::time_point t) { now_ = t; }
  std::vector<Clock::duration> limits;

 private:
  Wait take(std::optional<Clock::duration> limit) {
    if (steps_.empty()) return Wait::Closed;
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.meanwhile) step.meanwhile();
    now_ += step.kind == Wait::TimedOut && limit ? *limit : step.advance;
    return step.kind;
  }
  std::deque<Step> steps_;
  Clock::time_point now_ = Clock::time_point(1h);
};

constexpr auto E = ReloadEvents::Wait::Event;
constexpr auto T = ReloadEvents::Wait::TimedOut;
constexpr auto C = ReloadEvents::Wait::Closed;

class HotReload : public ::testing::Test {
 protected:
  HotReload() {
    write_default(tmp.path(), "ctrl+b");
    auto loaded = load_catalog_dir(tmp.path(), std::nullopt, AppOs::linux);
    EXPECT_TRUE(loaded.has_value());
    shared = std::make_unique<SharedCatalog>(std::move(*loaded));
  }
  void run(Script& script) {
    run_hot_reload(script, tmp.path(), *shared, [&] { return script.now(); });
  }
  std::optional<Keystroke> bold() { return (*shared->read())->default_keystroke("writer.bold"); }

  TempDir tmp;
  std::unique_ptr<SharedCatalog> shared;
  LogCapture logs;
};

TEST_F(HotReload, ABurstOfEventsWithinTheSettleTimeIsOneReload) {
  Script script({{E, 0ms, [&] { write_default(tmp.path(), "alt+b"); }}, {E, 40ms}, {E, 40ms}, {T}, {C}});
  run(script);
  EXPECT_EQ(logs.count("catalog hot-reloaded"), 1u);
  EXPECT_EQ(script.limits, (std::vector<Clock::duration>{150ms, 150ms, 150ms}));
  EXPECT_EQ(bold(), ks("alt+b"));
  EXPECT_EQ(logs.count("catalog watcher channel closed; ending hot-reload thread"), 1u);
}

TEST_F(HotReload, AChangeInsideTheRateLimitLeavesOneTrailingReloadAtTheWindowsEnd) {
  Script script({
      {E},
      {T},  // settled: reload 1 starts at 1h + 150 ms
      {E, 300ms, [&] { write_default(tmp.path(), "shift+b"); }},
      {T},  // settled at +450 ms: inside the window, which ends 50 ms later
      {E, 20ms, [&] { write_default(tmp.path(), "meta+b"); }},  // folded into the wait
      {T},  // the window's end: reload 2
      {C},
  });
  run(script);
  EXPECT_EQ(logs.count("catalog reload within rate-limit window; skipping"), 1u);
  EXPECT_EQ(logs.count("catalog hot-reloaded"), 2u);
  EXPECT_EQ(script.limits, (std::vector<Clock::duration>{150ms, 150ms, 50ms, 30ms}));
  EXPECT_EQ(bold(), ks("meta+b"));
}

TEST_F(HotReload, AChangeAfterTheWindowReloadsAtOnce) {
  Script script({{E}, {T}, {E, 600ms}, {T}, {C}});
  run(script);
  EXPECT_EQ(logs.count("catalog reload within rate-limit window; skipping"), 0u);
  EXPECT_EQ(logs.count("catalog hot-reloaded"), 2u);
}

TEST_F(HotReload, AClockReadingBeforeTheLastStartWaitsOutTheWindow) {
  Script script({{E}, {T}, {E, 0ms, [&] { script.set_now(script.now() - 1s); }}, {T}, {T}, {C}});
  run(script);
  EXPECT_EQ(logs.count("catalog reload within rate-limit window; skipping"), 1u);
  EXPECT_EQ(logs.count("catalog hot-reloaded"), 2u);
  EXPECT_EQ(script.limits.back(), 500ms + 1s - 150ms);
}

TEST_F(HotReload, AFailedReloadKeepsTheOldCatalogAndAFixedFileReloads) {
  {
    auto guard = shared->write();
    (*guard)->mutable_overrides()["word"] = {{"writer.bold", ks("ctrl+alt+b")}};
    (*guard)->mutable_hidden().insert("word");
  }
  Script script({
      {E, 0ms, [&] { write_file(tmp.path() / "broken.toml", "[meta\n"); }},
      {T},
      {E, 1s, [&] {
         write_file(tmp.path() / "broken.toml", "[meta]\nname = \"Fixed\"\n");
         write_default(tmp.path(), "ctrl+shift+b");
       }},
      {T},
      {C},
  });
  run(script);
  auto failed = logs.with_message("catalog hot-reload failed; keeping old state");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].field("error").find("broken.toml` failed to parse: "), std::string::npos);
  EXPECT_EQ(logs.count("catalog hot-reloaded"), 1u);
  auto guard = shared->read();
  EXPECT_TRUE((*guard)->apps().contains("broken"));
  EXPECT_EQ((*guard)->default_keystroke("writer.bold"), ks("ctrl+shift+b"));
  // The user's overrides and hidden applications are kept.
  EXPECT_EQ((*guard)->keystroke_for(FocusedApp{"w", "word", 1}, "writer.bold"), ks("ctrl+alt+b"));
  EXPECT_TRUE((*guard)->hidden().contains("word"));
}

TEST_F(HotReload, ClosingDuringTheSettleEndsWithoutReloading) {
  Script script({{E}, {E, 10ms}, {C}});
  run(script);
  EXPECT_EQ(logs.count("catalog hot-reloaded"), 0u);
  EXPECT_EQ(logs.count("catalog watcher channel closed; ending hot-reload thread"), 1u);
}

TEST(ReloadChannelTest, EventsQueueAndCloseEndsTheWait) {
  ReloadChannel channel;
  EXPECT_EQ(channel.wait_for(0ms), ReloadEvents::Wait::TimedOut);
  channel.send();
  channel.send();
  EXPECT_TRUE(channel.wait());
  EXPECT_EQ(channel.wait_for(0ms), ReloadEvents::Wait::Event);
  std::thread closer([&] { channel.close(); });
  EXPECT_FALSE(channel.wait());  // blocks until the close
  closer.join();
  channel.send();  // dropped once closed
  EXPECT_EQ(channel.wait_for(0ms), ReloadEvents::Wait::Closed);
}

// The whole road: a real inotify watch, the reload thread on the real clock, the handle dropped.
TEST(HotReloadOverInotify, AChangedFileIsLiveAfterTheReload) {
  LogCapture logs;
  TempDir tmp;
  write_default(tmp.path(), "ctrl+b");
  auto loaded = load_catalog_dir(tmp.path(), std::nullopt, AppOs::linux);
  ASSERT_TRUE(loaded.has_value());
  auto shared = std::make_shared<SharedCatalog>(std::move(*loaded));
  {
    auto handle = start_hot_reload(tmp.path(), shared);
    ASSERT_TRUE(handle.has_value());
    write_file(tmp.path() / "word.toml", "[meta]\nname = \"Word\"\n[actions]\n\"writer.bold\" = \"alt+w\"\n");
    EXPECT_TRUE(scrivanta::testing::eventually([&] {
      return (*shared->read())->keystroke_for(FocusedApp{"w", "word", 1}, "writer.bold") == ks("alt+w");
    }));
  }
  EXPECT_EQ(logs.count("catalog watcher channel closed; ending hot-reload thread"), 1u);
  EXPECT_EQ(logs.count("catalog hot-reload thread panicked on shutdown"), 0u);
}

TEST(HotReloadOverInotify, AFolderThatCannotBeWatchedGivesNoHandle) {
  LogCapture logs;
  TempDir tmp;
  auto shared = std::make_shared<SharedCatalog>(Catalog::empty(std::nullopt, AppOs::linux).value());
  EXPECT_FALSE(start_hot_reload(tmp.path() / "missing", shared).has_value());
  auto warned = logs.with_message("catalog watch on directory failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "No such file or directory (os error 2)");
}

}  // namespace
