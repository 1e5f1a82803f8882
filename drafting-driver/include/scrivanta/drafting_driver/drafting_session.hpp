#pragma once

// One open link to one drafting device, shared by the device manager, the device methods and the
// session's own background tasks. `DraftingShared` is the part the session's tasks hold on their
// own: the bond key, the store, the hello lock, the proof flags and the re-proof state.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/drafting_driver/drafting_session_base.hpp"
#include "scrivanta/drafting_driver/lane.hpp"
#include "scrivanta/drafting_driver/offline_update/steps.hpp"
#include "scrivanta/drafting_driver/payloads.hpp"
#include "scrivanta/platform/stores/device_bonds.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::drafting_driver {

namespace asio = boost::asio;
inline constexpr std::string_view kLogTarget = "scrivanta_drafting_driver";
using BondStore = platform::device_bonds::DeviceBondStore;

// A wake-up that keeps one pending notice when nobody waits.
class WakeSignal {
 public:
  WakeSignal();
  void raise();
  // Waits for the next notice (or takes the pending one); one waiter at a time.
  asio::awaitable<std::optional<bool>> wait() { return receiver_.receive(); }

 private:
  runtime::Sender<bool> sender_;
  runtime::Receiver<bool> receiver_;
};

struct ReproofState {
  std::optional<std::uint32_t> pending;
  bool running = false;
};

struct DraftingShared {
  // The family word, ":" and the serial; none without a serial. It keys the device's bond.
  std::optional<std::string> device_id;
  // The secret a pairing ceremony of this session disclosed.
  std::mutex secret_mutex;
  std::optional<Bytes> disclosed_secret;
  std::shared_ptr<BondStore> bonds;
  // Serialises the HostHello exchange of a hello and the two exchanges of a bond proof.
  runtime::AsyncMutex hello_lock;
  // Raised by the re-proof when it has settled; the state push waits on it.
  WakeSignal bond_changed;
  std::mutex reproof_mutex;
  ReproofState reproof;
  std::atomic<bool> proof_in_progress{false};
  std::atomic<bool> wire_unlocked{false};
  std::atomic<bool> bond_host_name{false};
  std::atomic<bool> secret_disclosed{false};
};

// The user's USB-drive choice for a device id: shown, hidden or none.
class DriveChoiceProvider {
 public:
  virtual ~DriveChoiceProvider() = default;
  virtual asio::awaitable<std::optional<bool>> drive_choice_for(std::string device_id) = 0;
};

// The host's UTC time in milliseconds and its IANA time-zone name.
struct HostClockReading {
  std::uint64_t utc_ms = 0;
  std::string timezone;
};
using HostClockSource = std::function<HostClockReading()>;
// The system clock and the system's zone name (empty when it cannot be determined).
HostClockReading system_host_clock();

// The keycode streams of a session: the mutex its arm and disarm requests hold and the count of
// subscriptions, by which only the newest subscription's task disarms.
struct KeycodeStreamState {
  runtime::AsyncMutex mutex;
  std::atomic<std::uint64_t> generation{0};
};

class VolumeEjector;

// How the device's USB drive is told: one telling at a time (the user's request or the
// connect-time task), the choice last told, the user's stored choices and the ejector.
struct DriveControl {
  runtime::AsyncMutex telling;
  std::mutex mutex;
  std::optional<bool> last_told;
  std::shared_ptr<DriveChoiceProvider> provider;
  std::shared_ptr<VolumeEjector> ejector;
  std::optional<runtime::Task<void>> connect_task;
};

struct DraftingSessionOptions {
  std::string label;  // the attach key: "<family>:usb:<locator>"
  dd::DeviceFamily family = dd::DeviceFamily::sarnetor;
  ActorHandle link;
  std::optional<std::string> serial;
  std::shared_ptr<BondStore> bonds;
  dd::Transport transport = dd::Transport::Usb;
};

// The capability tags of a drafting session.
inline constexpr std::uint8_t kStatsTag = 6;
inline constexpr std::uint8_t kSettingsTag = 8;
inline constexpr std::uint8_t kIdentityTag = 9;
inline constexpr std::uint8_t kDraftsTag = 12;

class DraftingSession : public DraftingSessionBase, public dd::DraftingClassSurface {
 public:
  explicit DraftingSession(DraftingSessionOptions options);
  ~DraftingSession() override;

  // Base operations.
  std::string wire_id() const override { return attach_key_; }
  // The name the device reported last; else the family's model word.
  std::string display_name() const override;
  std::vector<std::uint8_t> capabilities() const override;
  std::vector<std::string> firmware_capabilities() const override;
  dd::Transport transport() const override { return transport_; }
  std::optional<std::uint8_t> hardware_generation() const override;
  std::optional<std::string> serial() const override { return serial_; }
  dd::AsyncOp<dd::DeviceInfo> snapshot() override;
  // The hello: HostHello (500 ms, 5 attempts) under the hello lock, the identity check, the
  // capability bits and tags, the bond proof, the capability names, the clock hint and the
  // USB-drive choice. `capabilities` is the host's capability word; the OS kind is not used.
  dd::AsyncOp<dd::HelloAnswer> host_hello(std::uint32_t os, std::uint32_t capabilities) override;
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification> sink) override;
  std::shared_ptr<dd::DraftingClassSurface> as_drafting_class() override;

  // Drafting-class operations.
  // A new keycode stream of 64 edges; its task arms the device and disarms it when the stream is
  // dropped.
  dd::EventStream<dd::KeycodeEvent> subscribe_keycodes() override;
  dd::AsyncOp<dd::DeviceSettings> settings_get() override;
  // Sets the screen backlight, then the keyboard backlight when asked and different, and reads
  // the settings back (after 50, 100 and 250 ms) until they show what was asked.
  dd::AsyncOp<dd::DeviceSettings> settings_set(dd::DeviceSettings asked) override;
  dd::AsyncOp<dd::DeviceConfig> config_get() override;
  dd::AsyncOp<dd::DeviceConfig> config_set(dd::DeviceConfigKey key, std::string value) override;
  dd::AsyncOp<dd::DraftingDeviceState> state_get() override;
  dd::AsyncOp<dd::DraftingAccountMatch> account_match(std::string email) override;
  dd::AsyncOp<dd::DeviceStats> stats_get() override;
  dd::AsyncOp<dd::DeviceIdentity> identity_get() override;
  // Tells the device to show or hide its USB drive: the user's stored choice wins over the
  // requested one when the store answers within a second.
  dd::AsyncOp<void> usb_drive_set(bool shown) override;
  void set_volume_ejector(std::shared_ptr<VolumeEjector> ejector);
  // The pairing ceremony (gated on the pairing bit) and the stored bond (no gate).
  dd::AsyncOp<dd::PairingStatus> pair_begin() override;
  dd::AsyncOp<dd::PairingStatus> pair_poll() override;
  dd::AsyncOp<dd::PairingStatus> pair_cancel() override;
  dd::AsyncOp<void> bond_forget() override;
  // Open, archive and shred through the drafts lane (foreground); archive and shred read the
  // legacy text answer from a Sarnetor or Wendal without "named-caps".
  dd::AsyncOp<void> draft_open(std::string slug) override;
  dd::AsyncOp<void> draft_archive(std::string slug) override;
  dd::AsyncOp<void> draft_shred(std::string slug) override;
  // The offline update over USB; every step checks the capability and the link first and
  // sends nothing when either is missing. The notes also need "offline-update-notes".
  dd::AsyncOp<dd::OfflineStatus> offline_update_status() override;
  dd::AsyncOp<dd::OfflineStatus> offline_update_begin(dd::TransferKind kind, dd::Sha256Bytes digest, std::uint64_t size,
                                                      std::string version) override;
  dd::AsyncOp<dd::OfflineStatus> offline_update_commit(std::uint32_t job) override;
  dd::AsyncOp<dd::OfflineStatus> offline_update_cancel(std::uint32_t job) override;
  dd::AsyncOp<std::vector<dd::OfflinePlanRow>> offline_update_plan() override;
  dd::AsyncOp<dd::AttestationResult> offline_update_attest(std::string method, std::string path,
                                                           dd::Sha256Bytes body_sha256, std::string nonce) override;
  dd::AsyncOp<dd::NotesOutcome> offline_update_notes(std::uint32_t job, std::string version,
                                                     std::string notes) override;
  dd::AsyncOp<std::optional<dd::OfflineStatus>> offline_update_chunks(std::uint32_t job, dd::ImageSource& source,
                                                                      std::uint64_t host_position, std::uint64_t total,
                                                                      dd::ChunkProgress progress) override;
  // The list, its pages, the head and the read, in the foreground or the background queue of the
  // drafts lane, and the put (foreground). Each runs in a log span named by its lane label.
  dd::AsyncOp<std::vector<dd::DraftsPageEntry>> drafts_list() override;
  dd::AsyncOp<std::vector<dd::DraftsPageEntry>> drafts_list_background() override;
  dd::AsyncOp<dd::DraftsPage> drafts_list_page(std::uint32_t offset, bool background) override;
  dd::AsyncOp<dd::DraftHead> draft_head(std::string slug) override;
  dd::AsyncOp<dd::DraftHead> draft_head_background(std::string slug) override;
  dd::AsyncOp<std::optional<dd::DraftContent>> draft_get(std::string slug, dd::DraftProgressSink progress) override;
  dd::AsyncOp<std::optional<dd::DraftContent>> draft_get_background(std::string slug) override;
  dd::AsyncOp<std::optional<dd::DraftContent>> draft_get_range(std::string slug, std::uint64_t offset,
                                                               std::uint64_t length) override;
  dd::AsyncOp<std::string> draft_put(dd::DraftPut draft) override;
  const std::shared_ptr<drafts_lane::DraftsLane>& drafts_lane() const { return lane_; }
  // The request exchange as the drafts lane's bodies send through it.
  drafts_lane::ProcSender drafts_sender() const;

  const std::string& attach_key() const { return attach_key_; }
  const std::shared_ptr<DraftingShared>& shared() const { return shared_; }
  void set_hardware_generation(std::uint8_t generation);
  void set_drive_choice_provider(std::shared_ptr<DriveChoiceProvider> provider);
  std::shared_ptr<DriveChoiceProvider> drive_choice_provider() const;
  void set_clock_source(HostClockSource source);
  // The capability tags, set by the first successful hello.
  bool features_set() const;
  // A name the device pushed: checked, stored in place of the cached one (none when unreadable),
  // and counted as a change.
  void store_pushed_name(std::string_view text);
  // A name a snapshot read: stored only when no push changed the name since `changes` was read.
  void store_read_name(std::optional<std::string> name, std::uint64_t changes);
  std::uint64_t name_changes() const;
  std::optional<std::string> device_name() const;
  std::uint32_t clock_hint_verdict() const { return clock_hint_verdict_.load(); }

 protected:
  DraftingSession(DraftingSessionOptions&& options, std::shared_ptr<DraftingShared> shared);
  // Tells the device the user's USB-drive choice once the hello is done (a later hello replaces
  // the task of the previous one).
  void start_drive_choice_task();

  std::string attach_key_;
  std::optional<std::string> serial_;
  dd::Transport transport_;
  std::shared_ptr<DraftingShared> shared_;

  mutable std::mutex mutex_;  // features, generation, drive choice, clock source
  std::optional<std::vector<std::uint8_t>> features_;
  std::optional<std::uint8_t> hardware_generation_;
  HostClockSource clock_source_;
  std::atomic<std::uint32_t> clock_hint_verdict_{0};
  std::shared_ptr<KeycodeStreamState> keycodes_ = std::make_shared<KeycodeStreamState>();
  std::shared_ptr<DriveControl> drive_ = std::make_shared<DriveControl>();
  mutable std::mutex name_mutex_;
  std::optional<std::string> device_name_;
  std::uint64_t name_changes_ = 0;
  std::shared_ptr<drafts_lane::DraftsLane> lane_;
  SessionDraftsTimings drafts_timings_;
  // The certificate chain the device attested with last, shared by the session's attestations.
  std::shared_ptr<offline_update::AttestationCache> attestation_cache_ =
      std::make_shared<offline_update::AttestationCache>();
};

// The session with the fields in their start state (`DraftingSessionOptions`); with a serial the
// bond key (family word, ":" and serial) is formed as well.
std::shared_ptr<DraftingSession> new_drafting_session(DraftingSessionOptions options);

// "sarnetor", "wendal", "ostrel".
std::string_view family_word(dd::DeviceFamily family);

}  // namespace scrivanta::drafting_driver
