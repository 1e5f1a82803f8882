// Throughput of the runtime's queue and broadcast across threads, beside a plain
// std::mutex + std::deque + std::condition_variable queue moved through the same threads.
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace scrivanta::runtime;

// One iteration with four producers moves 4 * 20,000 = 80,000 items.
constexpr int kItemsPerProducer = 20000;
// Far below the items per producer, so a producer that outruns the consumer has to wait for room.
constexpr std::size_t kCapacity = 64;

// Bounded blocking queue, the baseline.
class PlainQueue {
 public:
  explicit PlainQueue(std::size_t capacity) : capacity_(capacity) {}
  void push(int value) {
    std::unique_lock lock(mutex_);
    // The predicate is checked again under the lock after every wakeup, so a spurious one cannot
    // push past the capacity.
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(value);
    // One item can satisfy one waiter, so one is woken. Separate conditions for room and for items
    // keep this wakeup from going to another blocked producer.
    not_empty_.notify_one();
  }
  int pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    int value = items_.front();
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<int> items_;
};

void BM_PlainQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Queue and threads are built inside the timed loop, so starting and joining the threads
    // counts towards the result.
    PlainQueue queue(kCapacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kItemsPerProducer; ++i) queue.push(i);
      });
    }
    long long sum = 0;
    // This thread is the only consumer and pops exactly as many items as the producers push; one
    // pop more would block forever.
    for (int i = 0; i < producers * kItemsPerProducer; ++i) sum += queue.pop();
    // Joining has to follow the pops: with 64 slots for 20,000 items, a producer cannot finish
    // until the queue is drained.
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * producers * kItemsPerProducer);
}

void BM_RuntimeQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  // Built once outside the loop, so starting the workers is not timed, unlike the threads of the
  // plain queue.
  Runtime runtime({.worker_threads = static_cast<std::size_t>(producers) + 1, .blocking_threads = 1});
  for (auto _ : state) {
    auto [tx, rx] = make_queue<int>(kCapacity);
    for (int p = 0; p < producers; ++p) {
      // The lambda captures nothing and takes its sender as a parameter, which the coroutine frame
      // keeps; a capture would die with the temporary lambda while the coroutine still runs.
      std::move(spawn(runtime,
                      [](Sender<int> tx) -> asio::awaitable<void> {
                        for (int i = 0; i < kItemsPerProducer; ++i) (void)co_await tx.send(i);
                      }(tx)))
          .detach();
    }
    // Gives up this function's own sender, leaving just the producers' copies. The receiving loop
    // below counts nothing and stops on an empty result.
    tx = Sender<int>();
    auto sum = runtime.block_on([](Receiver<int> rx) -> asio::awaitable<long long> {
      long long sum = 0;
      while (auto v = co_await rx.receive()) sum += *v;
      co_return sum;
    }(std::move(rx)));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * producers * kItemsPerProducer);
}

void BM_RuntimeBroadcast(benchmark::State& state) {
  // One sender, N receivers; items/s counts items actually delivered to receivers (a receiver
  // that lags skips overwritten items; those are reported as missed_per_run). The sender gives
  // way every 16 items so that receivers mostly keep up.
  const int receivers = static_cast<int>(state.range(0));
  constexpr int kItems = 20000;
  Runtime runtime({.worker_threads = static_cast<std::size_t>(receivers) + 1, .blocking_threads = 1});
  std::uint64_t lagged_total = 0;
  std::uint64_t delivered_total = 0;
  for (auto _ : state) {
    BroadcastSender<int> tx(256);
    using Counts = std::pair<std::uint64_t, std::uint64_t>;  // delivered, missed
    std::vector<Task<Counts>> tasks;
    for (int r = 0; r < receivers; ++r) {
      // The argument tx.subscribe() is evaluated here, before the first send, so a task that
      // starts late is still subscribed from the first item.
      tasks.push_back(spawn(runtime, [](BroadcastReceiver<int> rx) -> asio::awaitable<Counts> {
        Counts counts{0, 0};
        for (;;) {
          auto item = co_await rx.receive();
          if (item) {
            ++counts.first;
            continue;
          }
          if (item.error().status == BroadcastStatus::Closed) co_return counts;
          // A lag is not the end: the gap is added up and the loop goes on receiving.
          counts.second += item.error().missed;
        }
      }(tx.subscribe())));
    }
    runtime.block_on([](BroadcastSender<int>& tx) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      for (int i = 0; i < kItems; ++i) {
        tx.send(i);
        // Gives way at i = 0, 16, 32 and so on, 1,250 times in 20,000 items.
        if (i % 16 == 0) co_await asio::post(executor, asio::use_awaitable);
      }
    }(tx));
    // Must come before the joins, since the receivers return only on Closed.
    tx.close();
    for (auto& task : tasks) {
      auto counts = *runtime.block_on(task.join()).value();
      delivered_total += counts.first;
      lagged_total += counts.second;
    }
  }
  // Already summed over all iterations, so it is not multiplied by their number.
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered_total));
  state.counters["missed_per_run"] = static_cast<double>(lagged_total) / static_cast<double>(state.iterations());
}

void BM_PlainBroadcast(benchmark::State& state) {
  // Baseline: one plain queue per receiver, the sender pushes each item into every queue.
  const int receivers = static_cast<int>(state.range(0));
  constexpr int kItems = 20000;
  for (auto _ : state) {
    std::vector<std::unique_ptr<PlainQueue>> queues;
    // The same capacity as the broadcast's, but a full queue here blocks the sender, so the
    // slowest receiver holds back all and nothing is missed.
    for (int r = 0; r < receivers; ++r) queues.push_back(std::make_unique<PlainQueue>(256));
    std::vector<std::thread> threads;
    for (int r = 0; r < receivers; ++r) {
      // r is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, r] {
        long long sum = 0;
        for (int i = 0; i < kItems; ++i) sum += queues[r]->pop();
        benchmark::DoNotOptimize(sum);
      });
    }
    for (int i = 0; i < kItems; ++i) {
      for (auto& q : queues) q->push(i);
    }
    for (auto& t : threads) t.join();
  }
  // An item counts once per receiver, as in the broadcast: 80,000 per iteration with four.
  state.SetItemsProcessed(state.iterations() * kItems * receivers);
}

// Arg is the number of producers, or of receivers for the broadcasts. Rates use wall time because
// much of the work runs on threads other than the benchmark's own.
BENCHMARK(BM_PlainQueue)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RuntimeQueue)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainBroadcast)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RuntimeBroadcast)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
