#pragma once
// Developer facilities: the developer-mode flag of settings.json, the debug frames (from the
// keyboard host library's frame tap, or synthetic ones in a development run) and the developer
// pass-through and endpoint methods.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/endpoint_catalog.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/topics_system.hpp"
#include "scrivanta/korrin_host_core/frame_tap.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::developer {

namespace json = protocol::json;

// ---- Developer mode ----

// Why the developer-mode flag could not be stored.
struct DeveloperModeError {
  std::string message;
  const std::string& text() const { return message; }
};

// The flag is asked for every developer call and, through the debug-frame topic, for every frame
// the service publishes, while the file changes only when somebody switches it. So each answer
// comes from settings.json as it is at the call (the desktop application and the user may write
// it too), but the file is read and parsed only when it is not the file last read: every call
// looks at the file's identity (device, inode, size, change and modification times), one system
// call and no read. A file modified within a timestamp tick of being read is not trusted to show
// a later change in its times, so it is read again until it is older than that.
class DeveloperModeStore {
 public:
  explicit DeveloperModeStore(platform::ServiceDirs dirs);
  // Answers settings.json's flag as the file is now and never writes it: a missing file is off,
  // a file that cannot be read is off with a warning (and left as it is, and read again at the
  // next call).
  bool get() const;
  // Persists the flag under the settings lock; writes nothing when it is already so. A failure
  // is logged and answered; the stored flag then stays as it was.
  std::expected<void, DeveloperModeError> set(bool enabled) const;

  // The file's identity as the kernel reports it; equal identities mean an unchanged file.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };

 private:
  struct Cached {
    FileIdentity identity;
    bool developer_mode = false;
  };

  platform::ServiceDirs dirs_;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  mutable std::optional<Cached> cached_;  // under mutex_
};

// ---- Debug frames ----

// The frames the debug.frames topic relays: the server's frame record and its JSON form.
using DebugFrame = subscription::DebugFrame;
using DebugAddress = subscription::FrameAddress;
using DebugDirection = subscription::FrameDirection;
json::Value debug_frame_json(const DebugFrame& frame);

inline constexpr std::size_t kDebugFrameChannelCapacity = 256;
using DebugFrameChannel = runtime::BroadcastSender<DebugFrame>;

// What debug.frames.subscribe follows: the frame channel, while the developer-mode setting is on.
class DebugFrameFeed final : public subscription::DebugFrames {
 public:
  DebugFrameFeed(DebugFrameChannel channel, std::shared_ptr<const DeveloperModeStore> developer_mode)
      : channel_(std::move(channel)), developer_mode_(std::move(developer_mode)) {}
  runtime::BroadcastReceiver<DebugFrame> subscribe() override { return channel_.subscribe(); }
  bool developer_mode() override { return developer_mode_->get(); }

 private:
  DebugFrameChannel channel_;
  std::shared_ptr<const DeveloperModeStore> developer_mode_;
};

// Frame n of a development run without devices.
DebugFrame synthetic_frame(std::uint64_t n, std::uint64_t now_ms);

// Endpoint ids whose payloads carry pairing and bond secrets (the drafting devices' pairing and
// bond-proof procedures): their payload bytes are masked in debug frames, lengths kept.
bool carries_bond_secrets(std::uint16_t endpoint_id);

// The debug frame of one tapped frame; the payload of a secret-carrying endpoint is zeroed.
DebugFrame tapped_frame(const korrin::host::FrameTapEvent& event);

// Publishes every tapped frame on the channel (dropped when nobody listens).
class DebugFrameTap final : public korrin::host::FrameTap {
 public:
  explicit DebugFrameTap(DebugFrameChannel channel) : channel_(std::move(channel)) {}
  void record(const korrin::host::FrameTapEvent& event) override;

 private:
  DebugFrameChannel channel_;
};

// The operation context the host library puts on frames: the trace id of the calling task.
class TraceContextProvider final : public korrin::host::TapContextProvider {
 public:
  korrin::host::TapContext current_context() const override;
};

// Every 2 s, while somebody listens, publishes the next synthetic frame. Runs until aborted.
boost::asio::awaitable<void> synthetic_frame_task(DebugFrameChannel channel, runtime::Clock& clock);

// ---- Publishing the frames of a developer call ----

// A raw frame of debug.passthrough: address and endpoint "passthrough", the hexadecimal text as
// given (or as answered), payload {"bytes": n, "passthrough": true}. Dropped with a trace line
// when nobody listens.
void publish_passthrough_frame(const DebugFrameChannel& channel, DebugDirection direction, std::string hex,
                               std::size_t bytes);
// A frame of debug.endpoints.invoke: the processor's address, the endpoint's name, the frame's
// hexadecimal text and the request's payload or the decoded answer.
void publish_command_frame(const DebugFrameChannel& channel, DebugDirection direction, Mcu mcu,
                           std::string_view endpoint, std::string hex, json::Value payload);

struct DeveloperMethodState {
  std::shared_ptr<device_driver::DeviceManager> devices;
  std::shared_ptr<DeveloperModeStore> developer_mode;
  DebugFrameChannel debug_frames{kDebugFrameChannelCapacity};
  std::shared_ptr<const EndpointCatalog> endpoints;
};

// debug.passthrough, debug.endpoints.list and debug.endpoints.invoke (Requires(Developer)).
void register_developer_methods(dispatcher::MethodRouter& router, DeveloperMethodState state);

// system.developerMode.get (public: { enabled }) and system.developerMode.set (Developer:
// params { enabled: bool }, answers the value stored, or -32603 when settings.json could not be
// written: a flag that was not stored is not in force).
void register_developer_mode_methods(dispatcher::MethodRouter& router, std::shared_ptr<const DeveloperModeStore> store);

}  // namespace scrivanta::ipc_server::developer
