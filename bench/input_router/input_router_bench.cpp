// How long a writer action takes from entering the router to the focused X client receiving its
// key press, under a private Xvfb, beside the floor: one bare XTEST key press sent to the same
// client over a connection that is already open. Each run reports the p50 and p99 of its samples
// in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_stats.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/x11_display.hpp"

// Last: Xlib defines macros (Bool, None, Status) that would rewrite the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace scrivanta;
using Clock = std::chrono::steady_clock;

// The recorder is built only once the display is up, so a null client also stands for a display
// that failed. Members are destroyed in reverse order, so the client goes before the X server it
// is connected to.
struct Desktop {
  testing::XvfbDisplay display;
  std::unique_ptr<testing::KeyRecorder> client;
  Desktop() {
    if (!display.ok()) return;
    // Changes the environment of the whole process: from here on, Xlib code that opens the default
    // display reaches this Xvfb.
    setenv("DISPLAY", display.name().c_str(), 1);
    client = std::make_unique<testing::KeyRecorder>(display.name());
  }
  bool ok() const { return client && client->ok(); }
};

// Built on the first call and shared by both benchmarks until the process exits; a failed start is
// not tried again.
Desktop& desktop() {
  static Desktop d;
  return d;
}

// Sorts the caller's vector in place, as percentile_of_sorted needs. With 300 samples p50 is index
// 150 and p99 index 296 (0.99 * 299 + 0.5 = 296.51, cut to 296), the fourth largest. Without
// samples no counters are set.
void report(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) { return scrivanta::bench::percentile_of_sorted(samples_us, q); };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// The press arrival of the first key event after `start`.
std::optional<Clock::time_point> first_press(const testing::KeyRecorder& client) {
  // Nothing here compares times: the caller must clear the recorder before each round, or an older
  // press would be returned.
  if (!client.wait_for_events(1)) return std::nullopt;
  for (const auto& e : client.events()) {
    if (e.press) return e.received;
  }
  return std::nullopt;
}

void BM_WriterActionToKeyPress(benchmark::State& state) {
  Desktop& d = desktop();
  if (!d.ok()) {
    state.SkipWithError("Xvfb or the X client did not start");
    return;
  }
  platform::set_log_max_level(platform::LogLevel::Warn);
  input_router::catalog::CatalogApp def;
  def.key = "_default";
  def.name = "Default";
  def.group = "default";
  // A plain letter, the same one the bare XTEST benchmark sends, so both rows wait for the same
  // press and release.
  def.common = {{"writer.bold", protocol::Keystroke::parse("a").value()}};
  auto catalog = std::make_shared<input_router::catalog::SharedCatalog>(
      input_router::catalog::Catalog(input_router::catalog::AppOs::linux, std::move(def), {}));
  auto router = input_router::router::Router::create(
      {.catalog = catalog,
       .injector = std::make_shared<input_router::injector::NotifyingInjector>(
           input_router::injector::shared_injector(), [] {}),
       .accessibility = std::make_shared<input_router::accessibility::LinuxProbe>(),
       .launcher = input_router::launcher::shared_linux_launcher()});
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  std::vector<double> samples;
  for (auto _ : state) {
    d.client->clear();
    const auto start = Clock::now();
    // Built after the clock starts, so the cost of making the context is part of the sample.
    input_router::router::RouteContext context{platform::focused_app::FocusedApp::unknown(), "kbd-1", router};
    (void)rt.block_on(input_router::router::handle_writer_action("writer.bold", context));
    auto pressed = first_press(*d.client);
    if (!pressed) {
      state.SkipWithError("the client never received the key");
      return;
    }
    const double us = std::chrono::duration<double, std::micro>(*pressed - start).count();
    // The library takes seconds: a sample of 250 us is handed over as 0.00025.
    state.SetIterationTime(us / 1e6);
    samples.push_back(us);
    // A release arriving after the next clear would end that round's wait for one event, and
    // first_press could then find no press and stop the benchmark.
    d.client->wait_for_events(2);  // the release, before the next round
  }
  report(state, samples);
}

void BM_BareXTestKeyPress(benchmark::State& state) {
  Desktop& d = desktop();
  if (!d.ok()) {
    state.SkipWithError("Xvfb or the X client did not start");
    return;
  }
  Display* display = XOpenDisplay(d.display.name().c_str());
  const KeyCode code = XKeysymToKeycode(display, XK_a);
  std::vector<double> samples;
  for (auto _ : state) {
    d.client->clear();
    const auto start = Clock::now();
    // Xlib only queues the request; the flush sends it. The last argument is a delay, and
    // CurrentTime is 0, so there is none.
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XFlush(display);
    auto pressed = first_press(*d.client);
    // Sent before the result is checked, so that a failed round does not leave the key held down
    // on the shared display.
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    if (!pressed) {
      state.SkipWithError("the client never received the key");
      // Leaves the loop rather than the function, so the connection is still closed and the
      // samples so far are reported.
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(*pressed - start).count();
    state.SetIterationTime(us / 1e6);
    samples.push_back(us);
    d.client->wait_for_events(2);
  }
  XCloseDisplay(display);
  report(state, samples);
}

// Manual time makes the table show the times set in the loop, not the loop's own duration, which
// includes waiting for the release.
BENCHMARK(BM_BareXTestKeyPress)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterActionToKeyPress)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
