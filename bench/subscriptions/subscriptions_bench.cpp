// Fan-out of one event topic through the real server: 1, 100 or 1,000 subscribers on the Unix
// socket, each its own connection, and 10,000 events published into the topic's broadcast.
// Reports the notifications delivered per second (all subscribers together), the topic's events
// per second, and the delay from publishing an event to a subscriber reading its notification
// (median, 99th percentile, maximum). Clients read as fast as they can; the publisher keeps at
// most a window of events ahead of the slowest subscriber, so a reading client loses nothing
// (drops are counted from the server's own warnings and reported). While it is that far ahead
// the publisher sleeps until the last subscriber it waits for has read far enough, so it takes
// no CPU from what it measures and is woken once per wait.
// --benchmark_filter=BM_FanOut/1/1000 runs one window and one subscriber count.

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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/relay_event.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/frame_stream.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace ipc = scrivanta::ipc_server;
namespace sub = scrivanta::ipc_server::subscription;
namespace json = scrivanta::protocol::json;
namespace runtime = scrivanta::runtime;
using Clock = std::chrono::steady_clock;

// SUBS_BENCH_SUBSCRIBERS and SUBS_BENCH_EVENTS shrink the run for a quick look.
std::uint64_t from_env(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}
const std::size_t kMostSubscribers = from_env("SUBS_BENCH_SUBSCRIBERS", 1000);
const std::uint64_t kEvents = from_env("SUBS_BENCH_EVENTS", 10000);
constexpr std::size_t kReaders = 8;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Tick {
  std::uint64_t i = 0;
  std::int64_t published_ns = 0;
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
          topic.encoder = [](const Tick& t) -> sub::Encoded {
            return json::Value::object({{"i", t.i}, {"t", static_cast<std::uint64_t>(t.published_ns)}});
          };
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

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// One subscriber's read side: frames are taken out of `buffer` as they complete.
struct Subscriber {
  int fd = -1;
  std::string buffer;
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> counted{0};  // the highest gate threshold this subscriber was counted for
};

// What the publisher waits for before it may publish more: every subscriber having read at
// least `threshold` notifications. The reader that completes the count wakes the publisher, so
// the publisher sleeps through the whole fan-out round instead of waking (and looking at every
// subscriber) after each batch a reader takes. The threshold and the count share one word, so
// a late count for an earlier threshold never counts towards the next.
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
    if (s.received.load() < threshold) return;
    std::uint64_t counted = s.counted.load();
    for (;;) {
      if (counted >= threshold) return;
      if (s.counted.compare_exchange_weak(counted, threshold)) break;
    }
    std::uint64_t word = word_.load();
    while ((word >> kCountBits) == threshold) {
      if (word_.compare_exchange_weak(word, word + 1)) {
        if ((word & kCountMask) + 1 == total_) {
          bell_.fetch_add(1);
          bell_.notify_all();
        }
        return;
      }
    }
  }
  // By the publisher: sleeps until the round's count is complete.
  void wait() {
    for (;;) {
      const std::uint32_t rung = bell_.load();
      if ((word_.load() & kCountMask) >= total_) return;
      bell_.wait(rung);
    }
  }

 private:
  static constexpr int kCountBits = 24;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
  const std::size_t total_;
  std::atomic<std::uint64_t> word_{0};
  std::atomic<std::uint32_t> bell_{0};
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

void subscribe(Subscriber& s) {
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"bench.ticks.subscribe"})";
  const std::string frame = fmt::format("Content-Length: {}\r\n\r\n{}", request.size(), request);
  if (::send(s.fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) std::abort();
  bool answered = false;
  char buf[4096];
  while (!answered) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) std::abort();
    s.buffer.append(buf, static_cast<std::size_t>(n));
    take_frames(s, [&](std::string_view body) { answered = body.find("subscription_id") != std::string_view::npos; });
  }
}

std::int64_t field_after(std::string_view body, std::string_view key) {
  const std::size_t at = body.find(key);
  if (at == std::string_view::npos) return -1;
  std::int64_t value = -1;
  std::from_chars(body.data() + at + key.size(), body.data() + body.size(), value);
  return value;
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

// Arguments: the window, how many events the publisher may be ahead of the slowest subscriber,
// and the subscriber count. 256 measures throughput (the delay then is mostly the window's own
// queueing); 1 publishes each event once every subscriber has read the previous one, so the
// delay is one fan-out round.
void BM_FanOut(benchmark::State& state) {
  const std::uint64_t kWindow = static_cast<std::uint64_t>(state.range(0));
  const std::size_t kSubscribers = std::min<std::size_t>(static_cast<std::size_t>(state.range(1)), kMostSubscribers);
  const std::size_t readers_wanted = std::min(kReaders, kSubscribers);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  scrivanta::platform::set_log_sink([](const scrivanta::platform::LogRecord& r) {
    if (r.message == "notification dropped (slow client)") ++g_dropped;
    if (r.message.starts_with("subscriber lagged")) ++g_lagged;
  });

  for (auto _ : state) {
    state.PauseTiming();
    Service service(kSubscribers);
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (std::size_t k = 0; k < kSubscribers; ++k) {
      auto s = std::make_unique<Subscriber>();
      s->fd = connect_to(service.socket_path);
      subscribe(*s);
      subscribers.push_back(std::move(s));
    }
    std::atomic<bool> done{false};
    Progress progress;
    Gate gate(kSubscribers);
    std::vector<std::vector<std::uint32_t>> delays(readers_wanted);  // microseconds
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < readers_wanted; ++r) {
      readers.emplace_back([&, r] {
        int ep = ::epoll_create1(0);
        for (std::size_t k = r; k < kSubscribers; k += readers_wanted) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = subscribers[k].get();
          ::epoll_ctl(ep, EPOLL_CTL_ADD, subscribers[k]->fd, &ev);
        }
        auto& mine = delays[r];
        mine.reserve(kEvents * (kSubscribers / readers_wanted + 1));
        std::vector<epoll_event> events(256);
        char buf[65536];
        while (!done.load(std::memory_order_relaxed)) {
          const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
          for (int e = 0; e < n; ++e) {
            auto* s = static_cast<Subscriber*>(events[e].data.ptr);
            const ssize_t got = ::recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got <= 0) continue;
            s->buffer.append(buf, static_cast<std::size_t>(got));
            const std::int64_t at = now_ns();
            std::uint64_t taken = 0;
            take_frames(*s, [&](std::string_view body) {
              const std::int64_t published = field_after(body, "\"t\":");
              if (published >= 0) mine.push_back(static_cast<std::uint32_t>((at - published) / 1000));
              ++taken;
            });
            s->received.fetch_add(taken);
            if (taken) gate.count_if_there(*s);
          }
          progress.advanced();
        }
        ::close(ep);
      });
    }
    auto slowest = [&] {
      std::uint64_t least = UINT64_MAX;
      for (const auto& s : subscribers) least = std::min(least, s->received.load(std::memory_order_acquire));
      return least;
    };
    g_dropped = 0;
    g_lagged = 0;
    state.ResumeTiming();
    const auto start = Clock::now();
    std::uint64_t passed = 0;  // every subscriber has read this many
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      if (i >= passed + kWindow) {
        passed = i - kWindow + 1;
        gate.open(passed, subscribers);
        gate.wait();
      }
      service.publish(Tick{i, now_ns()});
      if (std::getenv("SUBS_BENCH_TRACE") && i % 1000 == 0)
        std::fprintf(stderr, "published %llu, slowest %llu\n", static_cast<unsigned long long>(i),
                     static_cast<unsigned long long>(slowest()));
    }
    // A drop or a lag report ends the wait too: the missing notifications never come. The
    // readers report every 20 ms at the least, so the last check follows soon after.
    progress.wait_until([&] { return slowest() >= kEvents || g_dropped.load() != 0 || g_lagged.load() != 0; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    done = true;
    for (auto& t : readers) t.join();
    std::vector<std::uint32_t> all;
    std::uint64_t delivered = 0;
    for (auto& d : delays) all.insert(all.end(), d.begin(), d.end());
    for (const auto& s : subscribers) delivered += s->received.load();
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return scrivanta::bench::percentile_of_sorted(all, p) / 1000.0; };
    state.counters["notifications_per_s"] = static_cast<double>(delivered) / seconds;
    state.counters["events_per_s"] = static_cast<double>(kEvents) / seconds;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = pct(1.0);
    state.counters["dropped"] = static_cast<double>(g_dropped.load());
    state.counters["lagged"] = static_cast<double>(g_lagged.load());
    std::printf(
        "fan-out (window %llu): %zu subscribers x %llu events in %.3f s: %.0f notifications/s delivered (%.0f "
        "events/s), "
        "delay p50 %.2f ms, p99 %.2f ms, max %.2f ms, %llu delivered, %llu dropped, %llu lag reports\n",
        static_cast<unsigned long long>(kWindow), kSubscribers, static_cast<unsigned long long>(kEvents), seconds,
        static_cast<double>(delivered) / seconds, static_cast<double>(kEvents) / seconds, pct(0.50), pct(0.99),
        pct(1.0), static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(g_dropped.load()),
        static_cast<unsigned long long>(g_lagged.load()));
    for (auto& s : subscribers) ::close(s->fd);
    subscribers.clear();
    state.ResumeTiming();
  }
  scrivanta::platform::set_log_sink({});
}

BENCHMARK(BM_FanOut)
    ->Args({1, 1})
    ->Args({1, 100})
    ->Args({1, 1000})
    ->Args({256, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
