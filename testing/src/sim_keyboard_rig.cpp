/*
 * Runs a simulated keyboard behind a host actor and a session registered with the device manager,
 * and follows it through restarts. Opening makes a channel, starts the actor on it, says hello and
 * registers the session. On a restart the current link is closed and a follower task detaches the
 * old session, then opens a new link if the keyboard is set to come back. The channel, host,
 * session and counters sit in one shared block under a mutex.
 */
#include "scrivanta/testing/sim_keyboard_rig.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/task_set.hpp"
#include "scrivanta/testing/sim_keyboard_channel.hpp"

namespace scrivanta::testing {

namespace dd = device_driver;

namespace {
constexpr char kUsbLocator[] = "39b6:0041:KB-0042";
constexpr char kBlePeripheral[] = "hci0/dev_AA";
}  // namespace

struct SimKeyboardRig::Shared : std::enable_shared_from_this<SimKeyboardRig::Shared> {
  Shared(SimKeyboard& keyboard, Options options) : keyboard(keyboard), options(std::move(options)) {
    // Uses this->options because the parameter of the same name has been moved from. Setting the
    // clock once here gives the actors of successive links the same one.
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
  // Counts finished followers, whether or not the keyboard came back, while opened counts links.
  // An attach and one restart with a return give settled 1 and opened 2.
  std::size_t settled = 0;
  std::size_t opened = 0;
  bool ending = false;

  boost::asio::awaitable<std::string> open() {
    keyboard.link_up();
    auto [link, far_end] = SimKeyboardChannel::start(options.executor, keyboard);
    auto host_handle = korrin::host::start_actor(options.executor, std::move(link), {.clock = options.link_clock});
    auto fresh = options.transport == dd::Transport::Ble
                     ? korrin_driver::KorrinSession::ble(kBlePeripheral, std::string("KB-0042"), host_handle)
                     : korrin_driver::KorrinSession::usb(kUsbLocator, host_handle);
    {
      // Stored before the hello is awaited, so a restart during the hello already finds this
      // channel to close. The local pointer keeps the session alive if a follower resets the
      // shared one meanwhile.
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
      // Moving the channel out means that a further restart before the next open closes nothing,
      // yet it still starts a follower and is counted.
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
    // The detach is awaited before the reopening, because the new session is built from the same
    // locator or peripheral. An empty id means there was no session to detach.
    if (!wire_id.empty()) (void)co_await self->options.manager->detach_session(wire_id);
    {
      std::lock_guard lock(self->mutex);
      self->session.reset();
      self->host.reset();
    }
    if (self->keyboard.state().after_restart == SimAfterRestart::ComeBack) (void)co_await self->open();
    std::lock_guard lock(self->mutex);
    // Counted last, so whoever wakes from wait_settled sees the reopened session and link count.
    ++self->settled;
    self->changed.notify_all();
  }
};

SimKeyboardRig::SimKeyboardRig(SimKeyboard& keyboard, Options options)
    : shared_(std::make_shared<Shared>(keyboard, std::move(options))) {
  // A weak pointer, so the callback held by the keyboard does not keep the rig's state alive.
  std::weak_ptr<Shared> weak = shared_;
  keyboard.on_restart([weak](std::size_t) {
    if (auto shared = weak.lock()) shared->restarted();
  });
}

SimKeyboardRig::~SimKeyboardRig() {
  // Unhooked first so that no new restart is reported; the ending flag turns away a callback that
  // is already on its way.
  shared_->keyboard.on_restart({});
  std::vector<runtime::Task<void>> restarts;
  std::unique_ptr<SimKeyboardChannel> channel;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ending = true;
    // Taken out under the lock but aborted and closed after it, as the followers lock the same
    // mutex.
    restarts.swap(shared_->restarts);
    channel = std::move(shared_->channel);
    shared_->session.reset();
    shared_->host.reset();
  }
  for (auto& task : restarts) task.abort();
  if (channel) channel->close();
}

boost::asio::awaitable<std::string> SimKeyboardRig::attach() { co_return co_await shared_->open(); }

void SimKeyboardRig::wait_settled(std::size_t restarts) const {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->settled >= restarts; });
}

std::size_t SimKeyboardRig::links_opened() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->opened;
}

std::shared_ptr<korrin_driver::KorrinSession> SimKeyboardRig::session() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->session;
}

}  // namespace scrivanta::testing
