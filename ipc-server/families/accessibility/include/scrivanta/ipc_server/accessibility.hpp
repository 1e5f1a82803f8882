#pragma once
// The input-injection (accessibility) permission: system.accessibility.status answers it,
// system.accessibility.subscribe follows it, and a watcher notices its changes. On Linux the
// permission cannot be queried: the status is always "unknown" without a repair link, and what
// changes is whether it is needed (once a keyboard of the keyboard family was known here).
//
//   auto [writer, flag] = permission::KeyboardKnownFlag::create(false);   // writer: known devices
//   runtime::BroadcastSender<permission::AccessibilityStatus> channel(16);
//   auto source = std::make_shared<permission::LinuxPermissionSource>();
//   dispatcher::register_accessibility({source, flag, channel, std::make_shared<SubscriptionRegistry>()}, router);
//   auto watcher = permission::spawn_accessibility_watcher(executor, 1s, source, flag, channel);
//   writer.set(true);   // the watcher tells every subscriber at once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/topics_system.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::permission {

// granted, denied, unknown; the snapshot {status, needed, repair_url} the topic relays.
using PermissionState = subscription::AccessibilityGrant;
using AccessibilityStatus = subscription::AccessibilityStatus;

inline constexpr std::size_t kAccessibilityChannelDepth = 16;

class AccessibilityPermissionSource {
 public:
  virtual ~AccessibilityPermissionSource() = default;
  virtual PermissionState status() const = 0;
  virtual std::optional<std::string> repair_url() const = 0;
};

// Linux: the permission's state cannot be asked for.
class LinuxPermissionSource final : public AccessibilityPermissionSource {
 public:
  PermissionState status() const override { return PermissionState::unknown; }
  std::optional<std::string> repair_url() const override { return std::nullopt; }
};

namespace detail {
struct FlagState {
  mutable std::shared_mutex value_mutex;
  bool value = false;
  std::mutex sender_mutex;
  std::optional<runtime::BroadcastSender<bool>> changes;  // gone once the writer is gone
};
}  // namespace detail

class KeyboardKnownFlag;

// The writing side of the keyboard-known flag, held by the known-devices family. Dropping it
// ends every wait for a change.
class KeyboardKnownWriter {
 public:
  KeyboardKnownWriter() = default;
  KeyboardKnownWriter(KeyboardKnownWriter&&) noexcept = default;
  KeyboardKnownWriter& operator=(KeyboardKnownWriter&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~KeyboardKnownWriter() { release(); }

  // Stores the value; waiters are woken when it changed. True when it changed.
  bool set(bool value);

 private:
  friend class KeyboardKnownFlag;
  explicit KeyboardKnownWriter(std::shared_ptr<detail::FlagState> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<detail::FlagState> state_;
};

// The reading side: a watched boolean, read under a short read lock.
class KeyboardKnownFlag {
 public:
  static std::pair<KeyboardKnownWriter, KeyboardKnownFlag> create(bool initial);
  // A flag fixed at `value` whose writer is already gone (the factory-station profile).
  static KeyboardKnownFlag fixed(bool value);

  bool get() const;
  // A receiver that yields once per change; Closed once the writer is gone.
  runtime::BroadcastReceiver<bool> watch() const;

 private:
  explicit KeyboardKnownFlag(std::shared_ptr<detail::FlagState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::FlagState> state_;
};

// The snapshot the watcher and the subscribe handler take: the repair URL is asked every time.
AccessibilityStatus read_status(const AccessibilityPermissionSource& source, const KeyboardKnownFlag& flag);

// Starts the watcher task: a first snapshot at once, then one at every tick of `period` (missed
// ticks caught up at once) and at every change of the flag; a snapshot whose status or needed
// differs from the last one sent is logged (debug "accessibility status changed") and sent.
runtime::Task<void> spawn_accessibility_watcher(const boost::asio::any_io_executor& executor,
                                                runtime::Clock::duration period,
                                                std::shared_ptr<const AccessibilityPermissionSource> source,
                                                KeyboardKnownFlag flag,
                                                runtime::BroadcastSender<AccessibilityStatus> channel,
                                                runtime::Clock* clock = &runtime::steady_clock());

}  // namespace scrivanta::ipc_server::permission

namespace scrivanta::ipc_server::dispatcher {

struct AccessibilityContext {
  std::shared_ptr<const permission::AccessibilityPermissionSource> source;
  permission::KeyboardKnownFlag flag;
  runtime::BroadcastSender<permission::AccessibilityStatus> channel;
  std::shared_ptr<subscription::SubscriptionRegistry> registry = std::make_shared<subscription::SubscriptionRegistry>();
};

// system.accessibility.status, .subscribe and .unsubscribe, all Public, none with a bound. The
// subscribe and unsubscribe methods are the subscription layer's, over this context.
void register_accessibility(AccessibilityContext context, MethodRouter& router);

}  // namespace scrivanta::ipc_server::dispatcher
