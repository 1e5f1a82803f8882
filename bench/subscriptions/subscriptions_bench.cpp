// Fan-out of one event topic, measured from outside over the Unix socket, in two servers:
//
// - The real scrivanta-plexod of this build, started in a private home: 100 subscribers on 100
//   connections and 1,000 on 250 connections (four subscriptions each; the service serves at
//   most 256 connections), all of the debug-frame topic, and a control connection that makes the
//   service publish one frame per debug.passthrough call (a frame to a device that is not there
//   is still shown, outbound, before the call answers "no such device"). Each frame carries its
//   sequence number in its bytes.
// - The server library inside this process (a router with one topic of its own, 1, 100 or 1,000
//   subscribers each on its own connection), whose events the bench publishes straight into the
//   topic's broadcast.
//
// Reports the notifications delivered per second (all subscribers together), the events per
// second, and two delays: from publishing an event (for the real service: from writing the call
// that publishes it) to each subscriber's read of its notification, and to the last subscriber's
// read of it (median, 99th percentile, maximum). Clients read as fast as they can; the publisher
// keeps at most a window of events ahead of the slowest subscriber, so a reading client loses
// nothing (drops and lag reports are counted from the server's own warnings and reported). While
// it is that far ahead the publisher sleeps until the last subscriber it waits for has read far
// enough, so it takes no CPU from what it measures and is woken once per wait.
// Publishing as soon as the last read is in keeps every thread of the path awake; a user's events
// come far apart, and each then meets a sleeping service and sleeping readers. The paced rows
// publish one event every 100-500 ms (a random pause) and give the delay at that pace, for 100
// subscribers and for 1,000; they take 200 events (about a minute each), so that the 99th
// percentile of the delay to the last subscriber is not its maximum. A row with fewer than 100
// delays (SUBS_BENCH_PACED_EVENTS set lower) prints its maximum instead of a 99th percentile.
// For the real service it also reports the CPU time the service spent on the fan-out, in all and
// per notification delivered (read from /proc), the figure a change of the fan-out path moves
// most plainly on a loaded machine.
// SUBS_BENCH_OTHER=<old build>/apps/plexod/scrivanta-plexod compares that build's CPU per notification
// with this one's, in interleaved rounds (see BM_FanOutService). Its goal is that this build costs
// no more than the old: the median old/new ratio at least kNoCostlierThanOld in every row, which
// leaves room for the noise of a loaded machine. A row below it is printed as missed, and the
// bench then exits with 1 (with 2 when a round of the comparison measured nothing).
// --benchmark_filter=BM_FanOut/1/1000/0 runs one window and one subscriber count, back to back.

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "plexod_service.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/relay_event.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = scrivanta::ipc_server;
namespace sub = scrivanta::ipc_server::subscription;
namespace json = scrivanta::protocol::json;
namespace runtime = scrivanta::runtime;
using Clock = std::chrono::steady_clock;
using scrivanta::testing::rpc_request;
using scrivanta::testing::UdsConnection;

// SUBS_BENCH_SUBSCRIBERS and SUBS_BENCH_EVENTS shrink the in-process run, SUBS_BENCH_SERVICE_EVENTS
// the real service's, for a quick look.
std::uint64_t from_env(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}
const std::size_t kMostSubscribers = from_env("SUBS_BENCH_SUBSCRIBERS", 1000);
const std::uint64_t kEvents = from_env("SUBS_BENCH_EVENTS", 10000);
const std::uint64_t kServiceEvents = from_env("SUBS_BENCH_SERVICE_EVENTS", 3000);
// A paced row's events at one every 100-500 ms: enough for a 99th percentile of the delay to the
// last subscriber (one figure per event) that is not simply the largest.
const std::uint64_t kPacedEvents = from_env("SUBS_BENCH_PACED_EVENTS", 200);
constexpr std::size_t kReaders = 8;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void raise_file_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

double load_average() {
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  return load[0];
}

// One subscribing connection's read side: frames are taken out of `buffer` as they complete.
// A connection with several subscriptions of the topic receives `per_event` notifications of
// each event.
struct Subscriber {
  int fd = -1;
  std::uint64_t per_event = 1;
  std::string buffer;
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> counted{0};  // the highest gate threshold this subscriber was counted for
};

// What the publisher waits for before it may publish more: every subscriber having read at
// least `threshold` events. The reader that completes the count wakes the publisher, so the
// publisher sleeps through the whole fan-out round instead of waking (and looking at every
// subscriber) after each batch a reader takes. The threshold and the count share one word, so a
// late count for an earlier threshold never counts towards the next. abandon() ends every wait
// for good (a notification that never comes).
class Gate {
 public:
  explicit Gate(std::size_t subscribers) : total_(subscribers) {}

  // By the publisher, with the subscribers: opens the round and counts who is already there.
  void open(std::uint64_t threshold, const std::vector<std::unique_ptr<Subscriber>>& subscribers) {
    word_.store(threshold << kCountBits);
    for (const auto& s : subscribers) count_if_there(*s);
  }
  // By a reader after `s.received` grew, and by open().
  void count_if_there(Subscriber& s) {
    const std::uint64_t threshold = word_.load() >> kCountBits;
    if (s.received.load() < threshold * s.per_event) return;
    std::uint64_t counted = s.counted.load();
    for (;;) {
      if (counted >= threshold) return;
      if (s.counted.compare_exchange_weak(counted, threshold)) break;
    }
    std::uint64_t word = word_.load();
    while ((word >> kCountBits) == threshold) {
      if (word_.compare_exchange_weak(word, word + 1)) {
        if ((word & kCountMask) + 1 == total_) ring();
        return;
      }
    }
  }
  // By the publisher: sleeps until the round's count is complete; false once abandoned.
  bool wait() {
    for (;;) {
      const std::uint32_t rung = bell_.load();
      if (abandoned_.load()) return false;
      if ((word_.load() & kCountMask) >= total_) return true;
      bell_.wait(rung);
    }
  }
  void abandon() {
    abandoned_ = true;
    ring();
  }
  bool abandoned() const { return abandoned_.load(); }

 private:
  void ring() {
    bell_.fetch_add(1);
    bell_.notify_all();
  }
  static constexpr int kCountBits = 24;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
  const std::size_t total_;
  std::atomic<std::uint64_t> word_{0};
  std::atomic<std::uint32_t> bell_{0};
  std::atomic<bool> abandoned_{false};
};

// Takes every complete frame out of `s.buffer`; calls `on_body` with each body.
template <typename F>
void take_frames(Subscriber& s, F&& on_body) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t header_end = s.buffer.find("\r\n\r\n", pos);
    if (header_end == std::string::npos) break;
    const std::size_t colon = s.buffer.find(':', pos);
    std::size_t length = 0;
    const char* first = s.buffer.data() + colon + 1;
    while (*first == ' ') ++first;
    std::from_chars(first, s.buffer.data() + header_end, length);
    const std::size_t body = header_end + 4;
    if (s.buffer.size() < body + length) break;
    on_body(std::string_view(s.buffer).substr(body, length));
    pos = body + length;
  }
  s.buffer.erase(0, pos);
}

// The unsigned number written after `key` (in `base`), or -1.
std::int64_t number_after(std::string_view body, std::string_view key, int base = 10) {
  const std::size_t at = body.find(key);
  if (at == std::string_view::npos) return -1;
  std::uint64_t value = 0;
  const char* first = body.data() + at + key.size();
  if (std::from_chars(first, body.data() + body.size(), value, base).ptr == first) return -1;
  return static_cast<std::int64_t>(value);
}

// Counts the readers' batches; the publisher sleeps on it for the run's last notifications.
class Progress {
 public:
  void advanced() {
    count_.fetch_add(1, std::memory_order_release);
    count_.notify_all();
  }
  // Sleeps until `ready()` holds; `ready` is asked again after every reported step.
  template <typename F>
  void wait_until(F&& ready) {
    for (;;) {
      const std::uint32_t seen = count_.load(std::memory_order_acquire);
      if (ready()) return;
      count_.wait(seen, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<std::uint32_t> count_{0};
};

struct FanOutFigures {
  double seconds = 0;
  std::uint64_t delivered = 0;
  std::uint64_t expected = 0;
  std::vector<std::uint32_t> each;  // per notification, microseconds, sorted
  std::vector<std::uint32_t> last;  // per event, to the last subscriber's read, microseconds, sorted
  bool stalled = false;             // nothing arrived for a while before every notification did
};

// Publishes `events` events with `publish(i)` (the time taken just before the call is the
// event's) and reads every subscriber's notifications with kReaders threads; `sequence_of(body)`
// finds an event's number in a notification (-1 for another message). `lost()` is asked while
// the run waits for the last notifications: true ends the wait (a drop or lag report means some
// never come). With no notification read for 5 s the run gives up as stalled. `paced`: a random
// pause of 100-500 ms before each event after the first, as a user's events come.
template <typename Publish, typename SequenceOf, typename Lost>
FanOutFigures measure_fan_out(std::vector<std::unique_ptr<Subscriber>>& subscribers, std::uint64_t events,
                              std::uint64_t window, Publish&& publish, SequenceOf&& sequence_of, Lost&& lost,
                              bool paced = false) {
  const std::size_t readers_wanted = std::min(kReaders, subscribers.size());
  std::uint64_t expected = 0;
  for (const auto& s : subscribers) expected += s->per_event * events;
  std::vector<std::int64_t> published(events, 0);
  std::atomic<std::int64_t> last_read{now_ns()};
  std::atomic<bool> done{false};
  Progress progress;
  Gate gate(subscribers.size());
  std::vector<std::vector<std::uint32_t>> delays(readers_wanted);
  std::vector<std::vector<std::int64_t>> latest(readers_wanted, std::vector<std::int64_t>(events, 0));
  std::vector<std::thread> readers;
  // The publisher writes `published[i]` before the event exists; a reader looks at it only
  // after reading a notification of that event.
  for (std::size_t r = 0; r < readers_wanted; ++r) {
    readers.emplace_back([&, r] {
      int ep = ::epoll_create1(0);
      for (std::size_t k = r; k < subscribers.size(); k += readers_wanted) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = subscribers[k].get();
        ::epoll_ctl(ep, EPOLL_CTL_ADD, subscribers[k]->fd, &ev);
      }
      auto& mine = delays[r];
      auto& my_latest = latest[r];
      mine.reserve(expected / readers_wanted + 1024);
      std::vector<epoll_event> ready(256);
      std::vector<char> buf(65536);
      while (!done.load(std::memory_order_relaxed)) {
        const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 20);
        for (int e = 0; e < n; ++e) {
          auto* s = static_cast<Subscriber*>(ready[e].data.ptr);
          const ssize_t got = ::recv(s->fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (got <= 0) continue;
          s->buffer.append(buf.data(), static_cast<std::size_t>(got));
          const std::int64_t at = now_ns();
          std::uint64_t taken = 0;
          take_frames(*s, [&](std::string_view body) {
            const std::int64_t seq = sequence_of(body);
            if (seq < 0 || static_cast<std::uint64_t>(seq) >= events) return;
            const std::int64_t from = published[static_cast<std::size_t>(seq)];
            mine.push_back(static_cast<std::uint32_t>((at - from) / 1000));
            my_latest[static_cast<std::size_t>(seq)] = std::max(my_latest[static_cast<std::size_t>(seq)], at);
            ++taken;
          });
          if (taken) {
            s->received.fetch_add(taken);
            last_read.store(at, std::memory_order_relaxed);
            gate.count_if_there(*s);
          }
        }
        if (r == 0 && now_ns() - last_read.load(std::memory_order_relaxed) > 5'000'000'000) gate.abandon();
        progress.advanced();
      }
      ::close(ep);
    });
  }
  auto delivered = [&] {
    std::uint64_t total = 0;
    for (const auto& s : subscribers) total += s->received.load(std::memory_order_acquire);
    return total;
  };
  const auto start = Clock::now();
  last_read.store(now_ns());
  std::uint64_t passed = 0;  // every subscriber has read this many events
  std::mt19937 random(20261231);
  std::uniform_int_distribution<int> pause_ms(100, 500);
  for (std::uint64_t i = 0; i < events && !gate.abandoned(); ++i) {
    if (i >= passed + window) {
      passed = i - window + 1;
      gate.open(passed, subscribers);
      if (!gate.wait()) break;
    }
    if (paced && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    published[i] = now_ns();
    publish(i);
  }
  progress.wait_until([&] { return delivered() >= expected || gate.abandoned() || lost(); });
  FanOutFigures figures;
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  for (auto& t : readers) t.join();
  for (auto& d : delays) figures.each.insert(figures.each.end(), d.begin(), d.end());
  for (std::uint64_t i = 0; i < events; ++i) {
    std::int64_t at = 0;
    for (const auto& l : latest) at = std::max(at, l[i]);
    if (at != 0 && published[i] != 0) figures.last.push_back(static_cast<std::uint32_t>((at - published[i]) / 1000));
  }
  std::sort(figures.each.begin(), figures.each.end());
  std::sort(figures.last.begin(), figures.last.end());
  figures.delivered = delivered();
  figures.expected = expected;
  figures.stalled = gate.abandoned();
  return figures;
}

double ms_at(const std::vector<std::uint32_t>& sorted, double fraction) {
  return scrivanta::bench::percentile_of_sorted(sorted, fraction) / 1000.0;
}

// Below this many delays the nearest-rank 99th percentile is the largest one, so none is given.
constexpr std::size_t kFewestForP99 = 100;

// "p50 X ms, p99 Y ms, max Z ms", the p99 left out (and said why) when too few delays were taken.
std::string delays_text(const std::vector<std::uint32_t>& sorted) {
  if (sorted.size() < kFewestForP99) {
    return fmt::format("p50 {:.2f} ms, max {:.2f} ms (no p99 from {} delays)", ms_at(sorted, 0.50), ms_at(sorted, 1.0),
                       sorted.size());
  }
  return fmt::format("p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms", ms_at(sorted, 0.50), ms_at(sorted, 0.99),
                     ms_at(sorted, 1.0));
}

void report(benchmark::State& state, std::string_view server, std::uint64_t window, std::size_t subscriptions,
            std::size_t connections, std::uint64_t events, const FanOutFigures& f, std::uint64_t dropped,
            std::uint64_t lagged, double load, bool paced = false) {
  state.counters["notifications_per_s"] = static_cast<double>(f.delivered) / f.seconds;
  state.counters["events_per_s"] = static_cast<double>(events) / f.seconds;
  state.counters["p50_ms"] = ms_at(f.each, 0.50);
  if (f.each.size() >= kFewestForP99) state.counters["p99_ms"] = ms_at(f.each, 0.99);
  state.counters["last_p50_ms"] = ms_at(f.last, 0.50);
  if (f.last.size() >= kFewestForP99) state.counters["last_p99_ms"] = ms_at(f.last, 0.99);
  state.counters["max_ms"] = ms_at(f.each, 1.0);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["lagged"] = static_cast<double>(lagged);
  std::printf(
      "fan-out, %.*s (window %llu%s): %zu subscribers on %zu connections x %llu events in %.3f s: %.0f "
      "notifications/s delivered (%.0f events/s); delay to each subscriber %s; to the last subscriber %s; %llu of "
      "%llu delivered, %llu dropped, %llu lag reports%s (load average %.2f)\n",
      static_cast<int>(server.size()), server.data(), static_cast<unsigned long long>(window),
      paced ? ", at a user's pace: one event every 100-500 ms" : "", subscriptions, connections,
      static_cast<unsigned long long>(events), f.seconds, static_cast<double>(f.delivered) / f.seconds,
      static_cast<double>(events) / f.seconds, delays_text(f.each).c_str(), delays_text(f.last).c_str(),
      static_cast<unsigned long long>(f.delivered), static_cast<unsigned long long>(f.expected),
      static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(lagged), f.stalled ? ", STALLED" : "",
      load);
  std::fflush(stdout);
}

// ---- The real service ----

// The frame every trigger writes: the primary Version request's bytes, then the event's number
// as eight big-endian bytes, so that each notification names its event.
constexpr std::string_view kFramePrefix = "0103020100010063";

// One fan-out in a real service (this build's, or `other` when given) with `connections`
// subscribing connections of `per_connection` debug-frame subscriptions each, and a control
// connection that publishes frames. Reports it under `server`; answers the service's CPU per
// notification delivered in microseconds, or nothing once the state was given an error.
std::optional<double> fan_out_in(benchmark::State& state, const std::string& other, std::string_view server,
                                 std::size_t connections, std::size_t per_connection, bool paced) {
  scrivanta::bench::PlexodService service("bench-fanout", other);
  if (!service.up()) {
    state.SkipWithError(("the service did not start: " + service.err()).c_str());
    return std::nullopt;
  }
  UdsConnection control(service.socket());
  if (!scrivanta::bench::handshake(control) ||
      control.call(rpc_request(2, "system.developerMode.set", R"({"enabled":true})")).find("\"result\"") ==
          std::string::npos) {
    state.SkipWithError("the control connection was not granted Developer Mode");
    return std::nullopt;
  }
  std::vector<std::unique_ptr<UdsConnection>> links;
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (std::size_t c = 0; c < connections; ++c) {
    auto link = std::make_unique<UdsConnection>(service.socket());
    if (!scrivanta::bench::handshake(*link)) {
      state.SkipWithError("a subscriber's handshake failed");
      return std::nullopt;
    }
    for (std::size_t k = 0; k < per_connection; ++k) {
      const std::string answer = link->call(rpc_request(static_cast<long long>(2 + k), "debug.frames.subscribe"));
      if (answer.find("subscription_id") == std::string::npos) {
        state.SkipWithError(("debug.frames.subscribe failed: " + answer).c_str());
        return std::nullopt;
      }
    }
    auto s = std::make_unique<Subscriber>();
    s->fd = link->fd();
    s->per_event = per_connection;
    subscribers.push_back(std::move(s));
    links.push_back(std::move(link));
  }
  const std::uint64_t events = paced ? kPacedEvents : kServiceEvents;
  bool answered = true;
  auto publish = [&](std::uint64_t i) {
    const std::string params =
        fmt::format(R"({{"device_id":"korrin:BENCH-0001","frame_hex":"{}{:016x}"}})", kFramePrefix, i);
    control.send(rpc_request(static_cast<long long>(100 + i), "debug.passthrough", params));
    // The answer ("no such device") comes after the frame was published; it is taken so that
    // the control connection never fills up.
    answered = control.next().has_value() && answered;
  };
  const std::string key = fmt::format("\"hex\":\"{}", kFramePrefix);
  auto sequence_of = [&](std::string_view body) { return number_after(body, key, 16); };
  const double load = load_average();
  const double cpu_before = service.cpu_seconds();
  state.ResumeTiming();
  FanOutFigures figures = measure_fan_out(
      subscribers, events, 1, publish, sequence_of, [] { return false; }, paced);
  state.PauseTiming();
  // The service's own CPU for the fan-out, per notification delivered: what one change costs
  // the service for each subscriber, whatever the machine's load did to the delays.
  const double cpu = service.cpu_seconds() - cpu_before;
  const double per_notification = figures.delivered > 0 ? cpu * 1e6 / static_cast<double>(figures.delivered) : 0.0;
  state.counters["service_cpu_s"] = cpu;
  if (figures.delivered > 0) state.counters["service_cpu_us_per_notification"] = per_notification;
  std::printf("the service's CPU for the fan-out (%.*s): %.3f s, %.2f us per notification delivered\n",
              static_cast<int>(server.size()), server.data(), cpu, per_notification);
  if (!answered) {
    state.SkipWithError("a debug.passthrough call went unanswered");
    return std::nullopt;
  }
  report(state, server, 1, connections * per_connection, connections, events, figures,
         service.log_lines_with("notification dropped (slow client)"), service.log_lines_with("subscriber lagged"),
         load, paced);
  return per_notification;
}

// SUBS_BENCH_OTHER names another build of the service (the old one): each row then runs
// SUBS_BENCH_ROUNDS rounds (3 unless set), each round one fan-out in either build (the order
// swapped every round, so that the machine's load reaches both alike), and prints the old/new
// ratio of the service's CPU per notification within each round and their median.
const char* const kOtherService = std::getenv("SUBS_BENCH_OTHER");
// The least old/new ratio of the service's CPU per notification that counts as no costlier than
// the old build: a quarter's room, since on a loaded machine (load 40 on 15 cores) one build
// against itself has measured up to 1.2 in a round.
constexpr double kNoCostlierThanOld = 0.75;
bool g_goal_missed = false;
bool g_round_failed = false;  // a round of the comparison that measured nothing (its row says why)

void BM_FanOutService(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  const auto per_connection = static_cast<std::size_t>(state.range(1));
  const bool paced = state.range(2) != 0;
  raise_file_limit();
  for (auto _ : state) {
    state.PauseTiming();
    if (kOtherService == nullptr || *kOtherService == '\0') {
      fan_out_in(state, {}, "real service", connections, per_connection, paced);
    } else {
      const auto rounds = from_env("SUBS_BENCH_ROUNDS", 3);
      std::vector<double> ratios;
      for (std::uint64_t round = 0; round < rounds; ++round) {
        std::optional<double> old_cost, new_cost;
        for (int k = 0; k < 2; ++k) {
          if ((k == 0) == (round % 2 == 0)) {
            old_cost = fan_out_in(state, kOtherService, "old build", connections, per_connection, paced);
          } else {
            new_cost = fan_out_in(state, {}, "this build", connections, per_connection, paced);
          }
        }
        if (!old_cost || !new_cost) break;
        ratios.push_back(*new_cost > 0 ? *old_cost / *new_cost : 0.0);
        std::printf("round %llu: old/new service CPU per notification %.3fx\n",
                    static_cast<unsigned long long>(round + 1), ratios.back());
      }
      if (ratios.size() < rounds) g_round_failed = true;
      if (!ratios.empty()) {
        const double ratio = scrivanta::bench::median(ratios);
        const bool met = ratio >= kNoCostlierThanOld;
        g_goal_missed = g_goal_missed || !met;
        state.counters["old_new_cpu_per_notification"] = ratio;
        std::printf(
            "old/new service CPU per notification, median of %zu interleaved rounds: %.3fx (goal >= %.2fx: %s)\n",
            ratios.size(), ratio, kNoCostlierThanOld, met ? "met" : "missed");
      }
    }
    std::fflush(stdout);
    state.ResumeTiming();
  }
}

// Arguments: the connections, the subscriptions on each, and whether the events come at a user's
// pace rather than as soon as the last one was read.
BENCHMARK(BM_FanOutService)
    ->Args({100, 1, 0})
    ->Args({100, 1, 1})
    ->Args({250, 4, 0})
    ->Args({250, 4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The server library in this process ----

struct Tick {
  std::uint64_t i = 0;
};

std::atomic<std::uint64_t> g_dropped{0}, g_lagged{0};

class Service {
 public:
  explicit Service(std::size_t subscribers) {
    socket_path = dir_.path() / "plexod.sock";
    auto router = ipc::dispatcher::register_system(ipc::dispatcher::HandshakeSettings::current_release("abc1234"));
    auto ticks = ticks_;
    auto registry = std::make_shared<sub::SubscriptionRegistry>();
    router->register_public(
        "bench.ticks.subscribe",
        ipc::dispatcher::make_handler([ticks, registry](json::Value, const ipc::dispatcher::ConnectionInfo& connection)
                                          -> boost::asio::awaitable<ipc::dispatcher::HandlerResult> {
          std::string id = sub::make_subscription_id("ticks-");
          sub::EventTopic<Tick> topic;
          topic.method = "bench.ticks.event";
          topic.subscription_id = id;
          topic.receiver = ticks->subscribe();
          topic.sink = connection.notifications;
          topic.encoder = [](const Tick& t) -> sub::Encoded { return json::Value::object({{"i", t.i}}); };
          SCRIVANTA_CO_TRY_VOID(
              co_await sub::start_relay(registry, id, connection, sub::run_event_relay(std::move(topic))));
          co_return sub::subscription_answer(std::move(id), "serialize bench.ticks.subscribe: {}");
        }));
    auto context = std::make_shared<ipc::transport::ServerContext>();
    context->router = std::shared_ptr<const ipc::dispatcher::MethodRouter>(std::move(router));
    context->limiter = ipc::transport::make_connection_limiter(subscribers + 16);
    context->discovery_token = "0f8e9d2c-1b3a-4c5d-8e7f-001122334455";
    auto uds = ipc::transport::bind_uds_listener(rt_.executor(), socket_path);
    if (!uds) std::abort();
    loop_ = runtime::spawn(rt_, ipc::transport::accept_uds_loop(std::move(*uds), context));
  }
  ~Service() { rt_.shutdown(); }
  void publish(Tick t) { ticks_->send(t); }

  fs::path socket_path;

 private:
  scrivanta::testing::TempDir dir_;
  std::shared_ptr<runtime::BroadcastSender<Tick>> ticks_ = std::make_shared<runtime::BroadcastSender<Tick>>(1024);
  runtime::Runtime rt_{{.worker_threads = std::max(2u, std::thread::hardware_concurrency() / 2)}};
  runtime::Task<void> loop_;
};

// Arguments: the window, how many events the publisher may be ahead of the slowest subscriber,
// and the subscriber count. 256 measures throughput (the delay then is mostly the window's own
// queueing); 1 publishes each event once every subscriber has read the previous one, so the
// delay is one fan-out round. The third, when not 0, publishes at a user's pace instead.
void BM_FanOut(benchmark::State& state) {
  const auto window = static_cast<std::uint64_t>(state.range(0));
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(state.range(1)), kMostSubscribers);
  const bool paced = state.range(2) != 0;
  const std::uint64_t events = paced ? kPacedEvents : kEvents;
  raise_file_limit();
  scrivanta::platform::set_log_sink([](const scrivanta::platform::LogRecord& r) {
    if (r.message == "notification dropped (slow client)") ++g_dropped;
    if (r.message.starts_with("subscriber lagged")) ++g_lagged;
  });

  for (auto _ : state) {
    state.PauseTiming();
    Service service(count);
    std::vector<std::unique_ptr<UdsConnection>> links;
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (std::size_t k = 0; k < count; ++k) {
      auto link = std::make_unique<UdsConnection>(service.socket_path);
      if (link->call(rpc_request(1, "bench.ticks.subscribe")).find("subscription_id") == std::string::npos) {
        state.SkipWithError("bench.ticks.subscribe failed");
        return;
      }
      auto s = std::make_unique<Subscriber>();
      s->fd = link->fd();
      subscribers.push_back(std::move(s));
      links.push_back(std::move(link));
    }
    g_dropped = 0;
    g_lagged = 0;
    const double load = load_average();
    state.ResumeTiming();
    FanOutFigures figures = measure_fan_out(
        subscribers, events, window, [&](std::uint64_t i) { service.publish(Tick{i}); },
        [](std::string_view body) { return number_after(body, "\"i\":"); },
        [] { return g_dropped.load() != 0 || g_lagged.load() != 0; }, paced);
    state.PauseTiming();
    report(state, "server library in this process", window, count, count, events, figures, g_dropped.load(),
           g_lagged.load(), load, paced);
    subscribers.clear();
    links.clear();
    state.ResumeTiming();
  }
  scrivanta::platform::set_log_sink({});
}

BENCHMARK(BM_FanOut)
    ->Args({1, 1, 0})
    ->Args({1, 100, 0})
    ->Args({1, 100, 1})
    ->Args({1, 1000, 0})
    ->Args({1, 1000, 1})
    ->Args({256, 1000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_round_failed) {
    std::printf("a round of the comparison with the old build measured nothing\n");
    return 2;
  }
  if (g_goal_missed) {
    std::printf("goal missed: this build's fan-out costs the service more than the old build's\n");
    return 1;
  }
  return 0;
}
