#include "scrivanta/plexod/device_tasks/focused_app_tasks.hpp"

#include <utility>
#include <variant>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::plexod::device_tasks {

namespace asio = boost::asio;
namespace fa = platform::focused_app;
using platform::LogLevel;

namespace {
constexpr std::string_view kTarget = "scrivanta_plexod";
}  // namespace

asio::awaitable<void> run_focused_app_cache(fa::FocusReceiver changes, std::shared_ptr<fa::FocusedAppWatcher> watcher,
                                            std::shared_ptr<FocusedAppCache> cache) {
  // Only a weak hold: the task must not keep the watcher, and so its broadcast, alive.
  std::weak_ptr<fa::FocusedAppWatcher> source = watcher;
  watcher.reset();
  for (;;) {
    fa::FocusReceiver::Received received = co_await changes.recv();
    if (auto* app = std::get_if<fa::FocusedApp>(&received)) {
      cache->store(std::move(*app));
    } else if (std::holds_alternative<fa::FocusReceiver::Lagged>(received)) {
      // The changes kept after a lag are older than what the watcher holds now.
      auto current = source.lock();
      if (!current) co_return;
      cache->store(current->current());
    } else {
      co_return;
    }
  }
}

asio::awaitable<void> start_focused_app_watcher(std::shared_ptr<fa::FocusedAppWatcher> watcher,
                                                ipc_server::permission::KeyboardKnownFlag known,
                                                asio::any_io_executor executor, PickFocusBackend pick) {
  // Watching before reading: a change between the two is then not missed.
  auto changes = known.watch();
  while (!known.get()) {
    auto changed = co_await changes.receive();
    if (!changed && changed.error().status == runtime::BroadcastStatus::Closed) {
      if (!known.get()) co_return;
      break;
    }
  }
  auto backend = pick();
  if (!backend) {
    platform::log_event(LogLevel::Warn, kTarget, "no focused-app watcher available on this platform",
                        {{"error", backend.error().display()}});
    co_return;
  }
  auto started = watcher->start(**backend, std::move(executor));
  if (!started) {
    platform::log_event(LogLevel::Warn, kTarget, "focused-app watcher failed to start",
                        {{"error", started.error().display()}});
  }
}

}  // namespace scrivanta::plexod::device_tasks
