#pragma once
// The one owner of the focus profiles while the service runs, and of the state of a focus
// session. The document lives in memory behind one lock that waiters take in arrival order; every
// change is written through the store and then announced, whole, on a broadcast of 64 snapshots.
// A toggle starts a session for the active profile (desktop do-not-disturb on, device timer,
// Tallyglass reset, launches) or ends the running one (do-not-disturb off, nothing else undone).
// Toggles are started only by an activation, one at a time. Log target scrivanta_focus::manager.
//
//   auto manager = FocusManager::create(dirs.config, os_toggle, effects);
//   {
//     auto doc = co_await (*manager)->lock_document();
//     doc->profiles.push_back(profile);
//     auto saved = co_await (*manager)->save_and_broadcast(doc);
//   }

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/focus/activation_start.hpp"
#include "scrivanta/focus/effects.hpp"
#include "scrivanta/focus/os_toggle.hpp"
#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/focus/toast_sink.hpp"
#include "scrivanta/input_router/chain.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::focus {

namespace asio = boost::asio;

inline constexpr std::string_view kManagerTarget = "scrivanta_focus::manager";
inline constexpr std::size_t kChangeBroadcastDepth = 64;

// What a toggle did to the desktop do-not-disturb.
struct DndOutcome {
  enum class Kind {
    Engaged,          // enable succeeded
    Disengaged,       // disable succeeded, or nothing was held
    ShortcutMissing,  // the onboarding toast was shown
    WindowsGuidance,  // the guidance toast was shown
    Failed,           // `text`: the desktop's name, or the backend error's display text
  };
  Kind kind = Kind::Disengaged;
  std::string text;

  // The form log fields carry: the variant name, `Failed` followed by its text quoted in parentheses.
  std::string debug() const;
  bool operator==(const DndOutcome&) const = default;
};

// What a toggle did with the profile's launch chain.
struct ChainOutcome {
  enum class Kind {
    Completed,     // every step was run
    Stopped,       // the stop flag ended the run early
    NothingToRun,  // an empty chain, or the toggle ended a session
  };
  Kind kind = Kind::NothingToRun;
  std::size_t steps = 0;  // the steps that were run

  // "Completed(4)", "Stopped(1)", "NothingToRun(0)".
  std::string debug() const;
  bool operator==(const ChainOutcome&) const = default;
};

struct NoActiveProfile {
  bool operator==(const NoActiveProfile&) const = default;
};

struct Toggled {
  FocusProfile profile;  // as it stood when the toggle began
  DndOutcome dnd;
  ChainOutcome chain;
};

using ToggleOutcome = std::variant<NoActiveProfile, Toggled>;

// The launches of a profile as a chain: one pre step per kept target, in order, without delay.
// Targets are trimmed; web addresses (a launcher scheme, or "://" anywhere) become launcher-url
// steps, other texts launcher-app steps. Empty and flag-shaped targets, and targets the keymap
// launch rules refuse, are dropped with a warning: none is ever handed to a launcher.
protocol::ActionChain launch_chain_for_profile(const FocusProfile& profile);

class FocusManager;

// Exclusive access to the in-memory document; released when dropped.
class DocumentLock {
 public:
  FocusProfilesDoc& operator*() const { return *doc_; }
  FocusProfilesDoc* operator->() const { return doc_; }
  // Lets go of the lock early; the lock must not be used afterwards.
  void unlock() { guard_.unlock(); }

 private:
  friend class FocusManager;
  DocumentLock(runtime::MutexGuard guard, FocusProfilesDoc* doc) : guard_(std::move(guard)), doc_(doc) {}
  runtime::MutexGuard guard_;
  FocusProfilesDoc* doc_;
};

class FocusManager {
 public:
  struct Parts {
    std::shared_ptr<OsFocusToggle> os_toggle;
    std::shared_ptr<FocusEffects> effects;
    // The clock of the launch chain's step delays; the real monotonic one when null.
    runtime::Clock* clock = nullptr;
  };

  // Loads the document from the configuration folder (seeding, migrating or setting it aside as
  // the store does); the store's failure is returned unchanged.
  static std::expected<std::shared_ptr<FocusManager>, platform::MigrationError> create(std::filesystem::path config_dir,
                                                                                       Parts parts);

  // A receiver of the snapshots saved from now on.
  runtime::BroadcastReceiver<FocusProfilesDoc> subscribe() const;

  // Waits, in arrival order, for the document lock.
  asio::awaitable<DocumentLock> lock_document();

  // Writes the locked document and its history line, then broadcasts a copy. A failed save is
  // FocusError::Store and broadcasts nothing; the in-memory change stays.
  asio::awaitable<std::expected<void, FocusError>> save_and_broadcast(DocumentLock& held);

  // Makes the profile with exactly this id active and saves (also when it already was).
  // NotFound, without saving, when no profile has the id.
  asio::awaitable<std::expected<void, FocusError>> set_active(std::string profile_id);

  // One toggle, for the activation worker only. Reports the active profile's id (or none) on
  // `started` as soon as it is known. Never fails: every failure is a log line, a toast or the
  // outcome's DndOutcome.
  asio::awaitable<ToggleOutcome> toggle(std::shared_ptr<input_router::router::StepExecutor> executor,
                                        SharedToastSink toasts, std::optional<std::string> device_id,
                                        StartedSender started);

  // Releases the desktop do-not-disturb when the manager holds it; the OS toggle's failure text
  // otherwise. Blocks for the desktop's round trip; the desktop counts as released either way.
  std::expected<void, std::string> force_disengage_dnd();

  // True while a focus session is on.
  bool engaged() const { return engaged_.load(std::memory_order_acquire); }
  // Ends the session's bookkeeping without touching the desktop (focus.endSession).
  void clear_engaged() { engaged_.store(false, std::memory_order_release); }
  // True while the manager holds the desktop do-not-disturb.
  bool os_dnd_engaged() const { return os_dnd_engaged_.load(std::memory_order_acquire); }

  const FocusStore& store() const { return store_; }

 private:
  FocusManager(FocusStore store, Parts parts, FocusProfilesDoc doc);

  asio::awaitable<DndOutcome> switch_desktop(bool starting, ToastSink& toasts);
  asio::awaitable<void> run_effects(const FocusProfile& profile, const std::optional<std::string>& device_id);
  asio::awaitable<ChainOutcome> run_launches(input_router::router::StepExecutor& executor,
                                             const protocol::ActionChain& launches, input_router::chain::StopFlag stop);

  FocusStore store_;
  runtime::BroadcastSender<FocusProfilesDoc> changes_;
  Parts parts_;
  runtime::AsyncMutex doc_mutex_;
  FocusProfilesDoc doc_;  // guarded by doc_mutex_
  std::atomic<bool> engaged_{false};
  std::atomic<bool> os_dnd_engaged_{false};
};

}  // namespace scrivanta::focus
