#pragma once
// The keyboards' open key-action queues by device id, so that producers other than a keyboard's
// own signal listener (macros.run) can queue behind that keyboard's presses.
//
//   auto registry = KeyActionRegistry::create();                     // one per service
//   KeyActionRegistration kept = registry->register_queue(id, tx, gate);   // at a device's setup
//   registry->submit(id, chain, std::move(started));                 // never waits
//   // dropping `kept` removes the entry, unless a later setup of the same id replaced it
//
// Every registration carries a fresh generation, so the teardown of an old setup cannot remove
// the entry of the setup that followed it. The registry's lock is held only for an insert, a
// replacement, a removal, a lookup or a submit; never across a wait.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/input_router/key_actions.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/runtime/oneshot.hpp"

namespace scrivanta::ipc_server::actions {

class KeyActionRegistry;

// What submit did with a chain.
enum class SubmitOutcome : std::uint8_t {
  NotAttached = 0,  // no open queue for the device
  Busy = 1,         // the queue is full, or another do-not-disturb chain holds the device's guard
  Queued = 2,
};

// A clone of one device's entry: its queue's sending side and its do-not-disturb guard.
struct KeyActionEntry {
  input_router::key_actions::KeyActionSender sender;
  input_router::key_actions::DndGuard gate;
};

// Held by the setup of one device. Dropping it removes the device's entry only while the entry
// still carries this registration's generation.
class KeyActionRegistration {
 public:
  KeyActionRegistration() = default;
  KeyActionRegistration(KeyActionRegistration&& other) noexcept;
  KeyActionRegistration& operator=(KeyActionRegistration&& other) noexcept;
  KeyActionRegistration(const KeyActionRegistration&) = delete;
  KeyActionRegistration& operator=(const KeyActionRegistration&) = delete;
  ~KeyActionRegistration();

  const std::string& device_id() const { return device_id_; }
  std::uint64_t generation() const { return generation_; }

 private:
  friend class KeyActionRegistry;
  KeyActionRegistration(std::shared_ptr<KeyActionRegistry> registry, std::string device_id, std::uint64_t generation);
  void release();

  std::shared_ptr<KeyActionRegistry> registry_;
  std::string device_id_;
  std::uint64_t generation_ = 0;
};

class KeyActionRegistry : public std::enable_shared_from_this<KeyActionRegistry> {
 public:
  static std::shared_ptr<KeyActionRegistry> create();

  // Inserts or replaces the entry of `device_id` under the next generation of the process. A
  // replaced entry's sender is dropped: when it was its queue's last, that queue closes and its
  // worker ends after the jobs already queued.
  [[nodiscard]] KeyActionRegistration register_queue(std::string device_id,
                                                     input_router::key_actions::KeyActionSender sender,
                                                     input_router::key_actions::DndGuard gate);

  // The sender and guard of `device_id` (exact text), cloned; none without an entry.
  std::optional<KeyActionEntry> lookup(std::string_view device_id) const;

  // Queues `chain` as a chain job carrying `started` for the device, without waiting for room. A
  // chain holding the do-not-disturb action takes the device's guard first and is refused as busy
  // when another chain holds it. A refusal leaves the queue and the guard as they were.
  SubmitOutcome submit(std::string_view device_id, protocol::ActionChain chain, runtime::OneshotSender<bool> started);

  // The generation of the device's entry; none without one.
  std::optional<std::uint64_t> generation_of(std::string_view device_id) const;
  std::size_t size() const;

 private:
  friend class KeyActionRegistration;
  struct Entry {
    input_router::key_actions::KeyActionSender sender;
    input_router::key_actions::DndGuard gate;
    std::uint64_t generation = 0;
  };
  KeyActionRegistry() = default;
  void remove_if_current(const std::string& device_id, std::uint64_t generation);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace scrivanta::ipc_server::actions
