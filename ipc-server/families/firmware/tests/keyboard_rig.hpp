#pragma once
// The simulated keyboard as a device the device manager holds: the in-process channel link, the
// host actor and a Korrin session on it, registered with the manager.
//
// A keyboard that restarts (the reset at the end of a firmware update) is followed the way the
// service's device loops follow a real one: its old link goes down at once (requests on it fail),
// the session is detached from the manager, and, unless the keyboard is scripted to stay away, a
// new link and a new session come up, say hello and are registered again.
//
//   SimKeyboardRig rig(keyboard, {.executor = runtime.executor(), .manager = manager});
//   std::string id = runtime.block_on(rig.attach()).value();
//   ... the keyboard restarts ...
//   rig.wait_settled(1);                  // from the test thread: followed the first restart

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/device_snapshot.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"

namespace scrivanta::ipc_server::firmware::test {

using scrivanta::testing::SimAfterRestart;
using scrivanta::testing::SimKeyboard;
using scrivanta::testing::SimKeyboardChannel;

class SimKeyboardRig {
 public:
  struct Options {
    boost::asio::any_io_executor executor;
    std::shared_ptr<device_driver::DeviceManager> manager;
    device_driver::Transport transport = device_driver::Transport::Usb;
    // The link's deadlines; when null a manual clock nobody moves, so no deadline passes under a
    // loaded machine (the keyboard answers every request, or the link is down).
    std::shared_ptr<runtime::Clock> link_clock;
  };

  SimKeyboardRig(SimKeyboard& keyboard, Options options);
  ~SimKeyboardRig();
  SimKeyboardRig(const SimKeyboardRig&) = delete;
  SimKeyboardRig& operator=(const SimKeyboardRig&) = delete;

  // Opens the link, says hello and registers the session; the device id.
  boost::asio::awaitable<std::string> attach();
  // Blocks the calling thread (never a runtime worker) until the rig has followed `restarts`
  // restarts of the keyboard: detached, and registered again unless it stays away.
  void wait_settled(std::size_t restarts) const;
  // Links opened so far (the first attach and every come-back).
  std::size_t links_opened() const;
  // The current session, or null while the keyboard is away.
  std::shared_ptr<korrin_driver::KorrinSession> session() const;
  // Runs `use` on the far end of the current link (not at all while the keyboard is away), e.g.
  // to push the answer of a held request or to make the next writes fail.
  void with_channel(const std::function<void(SimKeyboardChannel&)>& use) const;
  // Takes the keyboard away for good, as pulling its cable would: the session is detached from
  // the manager first, then its link goes down (requests still on it fail at once).
  boost::asio::awaitable<void> unplug();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

inline constexpr char kRigUsbLocator[] = "39b6:0041:KB-0042";
inline constexpr char kRigBlePeripheral[] = "hci0/dev_AA";

struct SimKeyboardRig::Shared : std::enable_shared_from_this<SimKeyboardRig::Shared> {
  Shared(SimKeyboard& keyboard, Options options) : keyboard(keyboard), options(std::move(options)) {
    if (!this->options.link_clock) this->options.link_clock = std::make_shared<runtime::ManualClock>();
  }

  SimKeyboard& keyboard;
  Options options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::unique_ptr<SimKeyboardChannel> channel;
  // Closed links, kept until the rig ends: a link is closed from inside its own serving task.
  std::vector<std::unique_ptr<SimKeyboardChannel>> closed;
  std::optional<korrin::host::ActorHandle> host;
  std::shared_ptr<korrin_driver::KorrinSession> session;
  std::vector<runtime::Task<void>> restarts;
  std::size_t settled = 0;
  std::size_t opened = 0;
  bool ending = false;

  boost::asio::awaitable<std::string> open() {
    keyboard.link_up();
    auto [link, far_end] = SimKeyboardChannel::start(options.executor, keyboard);
    auto host_handle = korrin::host::start_actor(options.executor, std::move(link), {.clock = options.link_clock});
    auto fresh = options.transport == device_driver::Transport::Ble
                     ? korrin_driver::KorrinSession::ble(kRigBlePeripheral, std::string("KB-0042"), host_handle)
                     : korrin_driver::KorrinSession::usb(kRigUsbLocator, host_handle);
    {
      std::lock_guard lock(mutex);
      channel = std::move(far_end);
      host.emplace(std::move(host_handle));
      session = fresh;
      ++opened;
    }
    (void)co_await fresh->host_hello(3, 1);
    auto snapshot = co_await options.manager->register_session(fresh);
    co_return snapshot.device_id;
  }

  // Called by the keyboard right after it restarted, on the serving task of the old link.
  // No lock is held while the link closes or the follower starts: either may run at once.
  void restarted() {
    std::unique_ptr<SimKeyboardChannel> old;
    std::string wire_id;
    {
      std::lock_guard lock(mutex);
      if (ending) return;
      old = std::move(channel);
      wire_id = session ? session->wire_id() : std::string();
    }
    if (old) old->close();  // requests still on the old link fail at once
    auto follower = runtime::spawn(options.executor, follow_restart(shared_from_this(), std::move(wire_id)));
    std::lock_guard lock(mutex);
    if (old) closed.push_back(std::move(old));
    restarts.push_back(std::move(follower));
  }

  static boost::asio::awaitable<void> follow_restart(std::shared_ptr<Shared> self, std::string wire_id) {
    if (!wire_id.empty()) (void)co_await self->options.manager->detach_session(wire_id);
    {
      std::lock_guard lock(self->mutex);
      self->session.reset();
      self->host.reset();
    }
    if (self->keyboard.state().after_restart == SimAfterRestart::ComeBack) (void)co_await self->open();
    std::lock_guard lock(self->mutex);
    ++self->settled;
    self->changed.notify_all();
  }
};

inline SimKeyboardRig::SimKeyboardRig(SimKeyboard& keyboard, Options options)
    : shared_(std::make_shared<Shared>(keyboard, std::move(options))) {
  std::weak_ptr<Shared> weak = shared_;
  keyboard.on_restart([weak](std::size_t) {
    if (auto shared = weak.lock()) shared->restarted();
  });
}

inline SimKeyboardRig::~SimKeyboardRig() {
  shared_->keyboard.on_restart({});
  std::vector<runtime::Task<void>> restarts;
  std::unique_ptr<SimKeyboardChannel> channel;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ending = true;
    restarts.swap(shared_->restarts);
    channel = std::move(shared_->channel);
    shared_->session.reset();
    shared_->host.reset();
  }
  for (auto& task : restarts) task.abort();
  if (channel) channel->close();
}

inline boost::asio::awaitable<std::string> SimKeyboardRig::attach() { co_return co_await shared_->open(); }

inline void SimKeyboardRig::wait_settled(std::size_t restarts) const {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->settled >= restarts; });
}

inline std::size_t SimKeyboardRig::links_opened() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->opened;
}

inline std::shared_ptr<korrin_driver::KorrinSession> SimKeyboardRig::session() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->session;
}

inline void SimKeyboardRig::with_channel(const std::function<void(SimKeyboardChannel&)>& use) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->channel) use(*shared_->channel);
}

inline boost::asio::awaitable<void> SimKeyboardRig::unplug() {
  std::string wire_id;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->session) wire_id = shared_->session->wire_id();
  }
  if (!wire_id.empty()) (void)co_await shared_->options.manager->detach_session(wire_id);
  std::unique_ptr<SimKeyboardChannel> old;
  {
    std::lock_guard lock(shared_->mutex);
    old = std::move(shared_->channel);
    shared_->session.reset();
    shared_->host.reset();
  }
  if (!old) co_return;
  old->close();
  std::lock_guard lock(shared_->mutex);
  shared_->closed.push_back(std::move(old));
}

}  // namespace scrivanta::ipc_server::firmware::test
