// The layer auto-switch's reaction time: from a focus change of the watched application, handed to
// the focused-application watcher the way a platform backend hands it, through the auto-switch
// task's evaluation of the keyboard's layer rules, to the layer write reaching the simulated
// keyboard; beside the bare push of the same layer to the same keyboard through the same session
// path (the manager's preferred session, its keyboard-class surface, the Korrin host's exchange
// over the wire format). Each sample ends when the keyboard has taken the layer. The two paths
// take turns in one run and every step moves the keyboard to the other of two layers.
//
// The run gives p50 and p99 of both paths and their ratio, as counters and as a closing table. Everything lives in this
// process: the keyboard is on the in-process channel link and the rules reach the task as layerRules.set hands them on,
// so no file and no child process is made.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/layer_auto_switch.hpp"
#include "scrivanta/ipc_server/layer_rules.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/focused_app.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"

namespace {

namespace dd = scrivanta::device_driver;
namespace fa = scrivanta::platform::focused_app;
namespace lr = scrivanta::ipc_server::layer_rules;
namespace pr = scrivanta::protocol;
namespace rt = scrivanta::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::SimKeyboardChannel;

constexpr char kLocator[] = "39b6:0041:KB-0042";
// Enough samples for a p99 that is not one outlier.
constexpr benchmark::IterationCount kSamples = 3000;
// An upper bound for one step; a step that takes longer ends the run with a message.
constexpr auto kStepLimit = 30s;

struct Target {
  fa::FocusedApp app;
  std::uint8_t layer;
};
const Target kTargets[2] = {{{"Bench Editor", "bench.editor", 4242}, 1}, {{"Bench Browser", "bench.browser", 4243}, 2}};

// The rules the keyboard holds: the built-in groups, a few rules ahead of the two that match, so
// the evaluation walks past others as it would for a user's document.
pr::LayerRulesDocument bench_rules() {
  pr::LayerRulesDocument doc = lr::default_document();
  for (int i = 0; i < 6; ++i)
    doc.rules.push_back({pr::AppSelector::exact("bench.other" + std::to_string(i)), static_cast<std::uint8_t>(3)});
  doc.rules.push_back({pr::AppSelector::exact(*kTargets[0].app.bundle_id), kTargets[0].layer});
  doc.rules.push_back({pr::AppSelector::exact(*kTargets[1].app.bundle_id), kTargets[1].layer});
  return doc;
}

// Feeds the watcher as a platform backend does: the bench sends the applications.
class BenchFocusSource final : public fa::FocusBackend {
 public:
  std::expected<void, fa::FocusWatcherError> start(fa::FocusSender sender) override {
    sender_ = std::move(sender);
    return {};
  }
  void focus(const fa::FocusedApp& app) const { sender_->send(app); }
  void let_go() { sender_.reset(); }

 private:
  std::optional<fa::FocusSender> sender_;
};

// Ends the process with a message when an armed step outlives its bound: the keyboard's wait has
// no deadline of its own, and a bench that hangs reports nothing. Nothing on disk or in other
// processes is left by ending early.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          while (!stop_) {
            if (!deadline_) {
              changed_.wait(lock);
              continue;
            }
            const auto deadline = *deadline_;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ == deadline) {
              std::fprintf(
                  stderr, "bench: %s took longer than %lld s\n", what_.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStepLimit).count()));
              std::_Exit(2);
            }
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void arm(std::string what) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    deadline_ = Clock::now() + kStepLimit;
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> deadline_;
  std::string what_;
  bool stop_ = false;
  std::thread thread_;
};

// Counts the auto-switch's finished evaluations from its "push complete" line; every other line is
// dropped, as the service's writer thread takes them off the path.
class Completions {
 public:
  void seen(const scrivanta::platform::LogRecord& record) {
    if (record.target != lr::kTarget || record.message != "layer-auto-switch: push complete") return;
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kStepLimit, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

Completions completions;

struct Rig {
  // As many workers as the service runs.
  rt::Runtime runtime;
  std::shared_ptr<dd::DeviceManager> manager =
      dd::DeviceManager::create({.executor = runtime.executor(),
                                 .clock = nullptr,
                                 .wall_clock_ms = {},
                                 .family_surface = scrivanta::korrin_driver::korrin_family});
  SimKeyboard keyboard;
  std::unique_ptr<SimKeyboardChannel> channel;
  std::optional<korrin::host::ActorHandle> host;
  std::shared_ptr<scrivanta::korrin_driver::KorrinSession> session;
  std::string device_id;
  BenchFocusSource source;
  std::shared_ptr<fa::FocusedAppWatcher> watcher = fa::FocusedAppWatcher::create();
  lr::ChangeSender changes = std::make_shared<rt::BroadcastSender<lr::LayerRulesChange>>(lr::kChangeSlots);
  std::shared_ptr<lr::LayerRulesState> state = lr::LayerRulesState::create(lr::manager_pusher(manager));
  std::optional<rt::Task<void>> task;
  Watchdog watchdog;

  ~Rig() {
    if (task) {
      task->abort();
      (void)runtime.block_on(task->join());
    }
    source.let_go();
    watcher.reset();
    state.reset();
    manager.reset();
    session.reset();
    host.reset();
    channel.reset();
    runtime.shutdown();
  }

  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> op, std::string what) {
    watchdog.arm(std::move(what));
    auto result = runtime.block_on(std::move(op));
    watchdog.disarm();
    if (!result) return std::nullopt;
    return std::move(*result);
  }

  static boost::asio::awaitable<std::string> register_keyboard(std::shared_ptr<dd::DeviceManager> manager,
                                                               dd::SessionHandle session) {
    auto snapshot = co_await manager->register_session(std::move(session));
    co_return snapshot.device_id;
  }

  // Blocks until the keyboard has taken `layer`, having seen `seen` frames before the step began.
  void wait_for_layer(std::uint8_t layer, std::size_t seen) {
    for (std::size_t frames = seen + 1;; ++frames) {
      keyboard.wait_received(frames);
      if (keyboard.state().active_layer == layer) return;
    }
  }

  // The keyboard on the channel link, greeted and registered; the task started over it with the
  // rules handed on as layerRules.set does, and the watcher started with the bench's source.
  bool start() {
    auto [link, far_end] = SimKeyboardChannel::start(runtime.executor(), keyboard);
    channel = std::move(far_end);
    host.emplace(korrin::host::start_actor(runtime.executor(), std::move(link)));
    session = scrivanta::korrin_driver::KorrinSession::usb(kLocator, *host);
    auto hello = run(session->host_hello(3, 1), "the keyboard's greeting");
    if (!hello || !*hello) {
      std::fprintf(stderr, "bench: the simulated keyboard did not answer the greeting\n");
      return false;
    }
    auto id = run(register_keyboard(manager, session), "registering the keyboard");
    if (!id) return false;
    device_id = std::move(*id);
    if (auto started = watcher->start(source, runtime.executor()); !started) {
      std::fprintf(stderr, "bench: the watcher did not start: %s\n", started.error().display().c_str());
      return false;
    }
    task.emplace(lr::spawn_auto_switch_task(runtime.executor(), state, watcher, *changes, nullptr, manager->subscribe(),
                                            {device_id}));
    lr::publish_change(*changes, device_id, bench_rules());
    watchdog.arm("handing the rules to the task");
    for (;;) {
      auto held = runtime.block_on(state->rules_for(device_id));
      if (held && *held) break;
      std::this_thread::sleep_for(1ms);  // set-up only; no sample is taken yet
    }
    watchdog.disarm();
    return true;
  }
};

Rig* rig = nullptr;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return scrivanta::bench::percentile_of_sorted(v, p);
}

// One focus change to `target`, timed until the keyboard has its layer; the step ends once the
// task has finished the evaluation, so the next one starts on a quiet task as a user's next switch
// would. Microseconds, or none when the task did not finish.
std::optional<double> focus_step(const Target& target) {
  const std::size_t seen = rig->keyboard.received_count();
  const std::size_t finished = completions.count();
  rig->watchdog.arm("a focus change");
  const auto start = Clock::now();
  rig->source.focus(target.app);
  rig->wait_for_layer(target.layer, seen);
  const auto took = Clock::now() - start;
  const bool done = completions.wait_for(finished + 1);
  rig->watchdog.disarm();
  if (!done) return std::nullopt;
  return micros(took);
}

// The same layer write straight through the session path, timed the same way; none when the
// keyboard did not accept it.
std::optional<double> bare_step(const Target& target) {
  const std::size_t seen = rig->keyboard.received_count();
  rig->watchdog.arm("a bare push");
  const auto start = Clock::now();
  auto push = rt::spawn(rig->runtime, lr::push_layer_to_device(*rig->manager, rig->device_id, target.layer));
  rig->wait_for_layer(target.layer, seen);
  const auto took = Clock::now() - start;
  auto accepted = rig->runtime.block_on(push.join());
  rig->watchdog.disarm();
  if (!accepted || !*accepted || !**accepted) return std::nullopt;
  return micros(took);
}

struct Figures {
  std::vector<double> focus;
  std::vector<double> bare;
};
Figures figures;

// Both paths take turns within one run, so a machine that gets busier part-way slows both alike.
// Each iteration takes one sample of each, in alternating order; the focus changes alternate
// between the two layers and each bare push writes the other one, so every step moves the
// keyboard and the task's memory of its last push never matches the change it is handed. The
// iteration's time is the focus change's.
void BM_FocusChangeAgainstBarePush(benchmark::State& state) {
  figures = {};
  // A run after another one starts from whatever the keyboard and the task were left with.
  rig->watchdog.arm("clearing the last push");
  (void)rig->runtime.block_on(rig->state->forget_last_push(rig->device_id));
  rig->watchdog.disarm();
  std::size_t turn = 0;
  for (auto _ : state) {
    const Target& focus_target = kTargets[turn % 2];
    const Target& bare_target = kTargets[(turn + 1) % 2];
    std::optional<double> focus, bare;
    if (turn % 2 == 0) {
      focus = focus_step(focus_target);
      bare = bare_step(bare_target);
    } else {
      bare = bare_step(bare_target);
      focus = focus_step(focus_target);
    }
    ++turn;
    if (!focus) {
      state.SkipWithError("the auto-switch did not finish its evaluation");
      return;
    }
    if (!bare) {
      state.SkipWithError("the keyboard did not accept the pushed layer");
      return;
    }
    figures.focus.push_back(*focus);
    figures.bare.push_back(*bare);
    state.SetIterationTime(*focus / 1e6);
  }
  const double f50 = percentile(figures.focus, 0.50), f99 = percentile(figures.focus, 0.99);
  const double b50 = percentile(figures.bare, 0.50), b99 = percentile(figures.bare, 0.99);
  state.counters["focus_p50_us"] = f50;
  state.counters["focus_p99_us"] = f99;
  state.counters["bare_p50_us"] = b50;
  state.counters["bare_p99_us"] = b99;
  state.counters["p50_ratio"] = b50 > 0 ? f50 / b50 : 0.0;
  state.counters["p99_ratio"] = b99 > 0 ? f99 / b99 : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  scrivanta::platform::set_log_sink([](const scrivanta::platform::LogRecord& r) { completions.seen(r); });
  rig = new Rig;
  if (!rig->start()) {
    delete rig;
    scrivanta::platform::set_log_sink({});
    return 1;
  }
  benchmark::RegisterBenchmark("focus_change_to_keyboard_layer_vs_bare_push", BM_FocusChangeAgainstBarePush)
      ->Iterations(kSamples)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime();
  benchmark::RunSpecifiedBenchmarks();

  if (!figures.focus.empty()) {
    const double f50 = percentile(figures.focus, 0.50), f99 = percentile(figures.focus, 0.99);
    const double b50 = percentile(figures.bare, 0.50), b99 = percentile(figures.bare, 0.99);
    std::printf("\nuntil the keyboard has the layer (us), %zu samples of each, taken in turns:\n",
                figures.focus.size());
    std::printf("  %-14s p50 %9.1f  p99 %9.1f\n", "focus change", f50, f99);
    std::printf("  %-14s p50 %9.1f  p99 %9.1f\n", "bare push", b50, b99);
    std::printf("  %-14s p50 %9.2f  p99 %9.2f\n", "ratio", b50 > 0 ? f50 / b50 : 0.0, b99 > 0 ? f99 / b99 : 0.0);
  }
  delete rig;
  scrivanta::platform::set_log_sink({});
  benchmark::Shutdown();
  return 0;
}
