/*
 * Lets a test play the part of the USB hardware under the device loops. The test fills a listing,
 * open scripts per key and a queue of watch answers; the loops consume them on the runtime's
 * worker threads, with one mutex guarding the shared data. Events travel from the test's Sender
 * through a queue into the stream that watch() hands out. Scripts belong in place before the loop
 * starts, because an open that comes too early fails and a watch that finds nothing queued never
 * returns. The test base joins this source with the real loop state, access tracker and manager.
 */
#pragma once
// A scripted USB source and the loop state of one source over it, for the USB loop tests.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/plexod/devices/usb_access_tracker.hpp"
#include "scrivanta/plexod/devices/usb_attach.hpp"
#include "scrivanta/plexod/devices/usb_loop_source.hpp"
#include "scrivanta/plexod/devices/usb_loop_state.hpp"
#include "usb_loop_fixture.hpp"

namespace scrivanta::plexod::devices::test {

// A USB source whose listing, hot-plug streams and opens the test scripts. A watch() with
// nothing scripted waits forever; an open of a key without a script fails.
class ScriptedUsbSource final : public UsbDeviceSource {
 public:
  using OpenScript = scrivanta::testing::Script<dd::SessionHandle>;
  // Marks a queued watch() that raises an exception, which ends the loop itself; a queued
  // OperationError is a returned failure that the loop retries.
  struct Throw {};

  explicit ScriptedUsbSource(std::string name = "Korrin", std::string target = "scrivanta-plexod.devices")
      : name_(std::move(name)), target_(std::move(target)) {}

  std::string_view display_name() const override { return name_; }
  std::string_view log_target() const override { return target_; }

  // ---- The listing ----
  void set_attached(std::vector<std::string> keys) {
    std::lock_guard lock(mutex_);
    attached_ = std::move(keys);
  }
  void remove_attached(const std::string& key) {
    std::lock_guard lock(mutex_);
    std::erase(attached_, key);
  }
  void fail_listing(bool fail) {
    std::lock_guard lock(mutex_);
    listing_fails_ = fail;
  }
  void throw_on_listing(bool raise) {
    std::lock_guard lock(mutex_);
    listing_throws_ = raise;
  }
  std::size_t list_calls() const {
    std::lock_guard lock(mutex_);
    return list_calls_;
  }

  // ---- Opens ----
  OpenScript& opens(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& script = opens_[key];
    // Created on first use, by the test or by open(), with an error as the default answer. The
    // returned reference stays valid after the lock is released: the script sits behind a
    // unique_ptr and entries are never erased.
    if (!script) {
      script = std::make_unique<OpenScript>(
          scrivanta::testing::steps::error<dd::SessionHandle>(dd::message_error("no such device: " + key)));
    }
    return *script;
  }
  std::size_t open_calls(const std::string& key) { return opens(key).calls(); }

  // ---- Watches, answered in the order pushed ----
  runtime::Sender<UsbHotplugEvent> push_stream() {
    auto [sender, receiver] = runtime::make_queue<UsbHotplugEvent>(32);
    std::lock_guard lock(mutex_);
    watches_.emplace_back(std::move(receiver));
    // `sender` is a structured binding, which a return does not move implicitly, so the move is
    // spelled out.
    return std::move(sender);
  }
  void push_watch_failure(std::string text) {
    std::lock_guard lock(mutex_);
    watches_.emplace_back(dd::message_error(std::move(text)));
  }
  void push_watch_throw() {
    std::lock_guard lock(mutex_);
    watches_.emplace_back(Throw{});
  }
  std::size_t watch_calls() const {
    std::lock_guard lock(mutex_);
    return watch_calls_;
  }

  asio::awaitable<UsbSourceResult<std::vector<std::string>>> list_attached() override {
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mutex_);
      // Counted before the throw and the failure, so list_calls() includes calls that went wrong.
      // When both switches are set, the throw wins.
      ++list_calls_;
      if (listing_throws_) throw std::runtime_error("listing blew up");
      if (listing_fails_) co_return std::unexpected(dd::message_error("listing failed"));
      keys = attached_;
    }
    co_return keys;
  }

  asio::awaitable<UsbSourceResult<std::unique_ptr<UsbHotplugStream>>> watch() override {
    // The answer is moved out under the lock and acted on after its release; waiting in never()
    // with the mutex held would block the other methods, watch_calls() among them.
    std::optional<Watch> next;
    {
      std::lock_guard lock(mutex_);
      ++watch_calls_;
      if (!watches_.empty()) {
        next.emplace(std::move(watches_.front()));
        watches_.pop_front();
      }
    }
    if (!next) co_await runtime::never();
    if (std::holds_alternative<Throw>(*next)) throw std::runtime_error("watch blew up");
    if (auto* failure = std::get_if<dd::OperationError>(&*next)) co_return std::unexpected(*failure);
    // The stream takes over the receiver here; it ends when the test drops the matching Sender.
    co_return hotplug_stream(std::move(std::get<runtime::Receiver<UsbHotplugEvent>>(*next)));
  }

  asio::awaitable<UsbSourceResult<dd::SessionHandle>> open(std::string device_key) override {
    co_return co_await opens(device_key).next();
  }

 private:
  using Watch = std::variant<dd::OperationError, runtime::Receiver<UsbHotplugEvent>, Throw>;

  std::string name_;
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> attached_;
  bool listing_fails_ = false;
  bool listing_throws_ = false;
  std::size_t list_calls_ = 0;
  std::size_t watch_calls_ = 0;
  std::deque<Watch> watches_;
  std::map<std::string, std::unique_ptr<OpenScript>> opens_;
};

inline UsbHotplugEvent attached(std::string key) { return {UsbHotplugEvent::Kind::Attached, std::move(key)}; }
inline UsbHotplugEvent detached(std::string key) { return {UsbHotplugEvent::Kind::Detached, std::move(key)}; }

// Lets every other ready handler run once; no clock involved.
inline asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

class UsbLoopTest : public DeviceLoopTest {
 protected:
  // Sends `event` on a hot-plug stream from the test's thread.
  void send(runtime::Sender<UsbHotplugEvent>& stream, UsbHotplugEvent event) {
    // The lambda captures nothing and takes its data as parameters, so the coroutine holds the
    // event itself. The stream is only referenced, which works because run() blocks until the send
    // is done.
    ASSERT_TRUE(run([](runtime::Sender<UsbHotplugEvent>& tx, UsbHotplugEvent e) -> asio::awaitable<bool> {
      co_return (co_await tx.send(std::move(e))).has_value();
    }(stream, std::move(event))));
  }

  std::vector<dd::DeviceSnapshot> devices() { return run(manager->list_devices()); }
  UsbLoopState::Claims claims() { return run(state->claims()); }
  std::optional<ClaimState> claim(const std::string& key) { return run(state->claim_of(key)); }
  std::vector<dd::DeviceFamily> refused() const { return usb_access_doc->snapshot()->value.refused; }

  // Declaration order matters from here on: the tracker needs the document, the state needs the
  // tracker and the source's target, and the parts bundle state and source with the base class's
  // manager.
  std::shared_ptr<UsbAccessTracker::Document> usb_access_doc =
      UsbAccessTracker::Document::create(ipc_server::state_doc::UsbAccess{{}, "install the rules"});
  std::shared_ptr<UsbAccessTracker> tracker = std::make_shared<UsbAccessTracker>(usb_access_doc, clock);
  std::shared_ptr<ScriptedUsbSource> source = std::make_shared<ScriptedUsbSource>();
  UsbLoopStateHandle state =
      std::make_shared<UsbLoopState>(tracker, std::string(source->log_target()), clock, runtime.executor());
  UsbLoopParts parts{state, source, manager};
};

}  // namespace scrivanta::plexod::devices::test
