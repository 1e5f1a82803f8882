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
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/device_snapshot.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"

namespace scrivanta::korrin_driver {
class KorrinSession;
}

namespace scrivanta::testing {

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

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace scrivanta::testing
