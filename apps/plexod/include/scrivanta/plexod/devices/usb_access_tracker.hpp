#pragma once
// Which device families this computer refuses to open: USB devices whose opens the operating
// system denied, published in the `refused` list of the USB-access state document once a device
// has been refused for 3 s (so a device that is still being set up by the system does not flash
// a warning), one family per refused device, in device-key order.
//
// One tracker serves both USB sources. Its lock is a blocking mutex held for one operation,
// including the update of the document (whose own lock is taken inside it). It never takes a
// claims lock, so callers may hold one while they call it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::devices {

// The tags of the entries recorded at least 3 s before `now` (more than 2 whole seconds ago), in
// key order; an entry recorded in the future is never selected.
template <typename Entry, typename Tag>
std::vector<Tag> keys_older_than_2s(const std::map<std::string, Entry>& map, runtime::Clock::time_point now,
                                    runtime::Clock::time_point Entry::*recorded, Tag Entry::*tag) {
  std::vector<Tag> kept;
  for (const auto& [key, entry] : map) {
    const runtime::Clock::time_point at = entry.*recorded;
    if (at > now) continue;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - at).count() > 2) kept.push_back(entry.*tag);
  }
  return kept;
}

// The family a device key names: vendor 0x39B6 with product 0x0013 (sarnetor), 0x0021 (wendal),
// 0x0031 (ostrel), 0x0041 or 0x0141 (korrin, the second in recovery mode). The first two fields
// are read as hexadecimal 16-bit numbers; anything else names no family.
std::optional<protocol::DeviceFamily> usb_family_of_key(std::string_view device_key);

struct RefusedUsbDevice {
  runtime::Clock::time_point since;  // the first refused open since the key was last forgotten
  std::string source;                // the log target of the source that recorded it
  protocol::DeviceFamily family = protocol::DeviceFamily::korrin;
};

inline constexpr std::chrono::seconds kRefusedAge{3};

class UsbAccessTracker {
 public:
  using Document = ipc_server::state_doc::StateDoc<ipc_server::state_doc::UsbAccess>;

  // `clock` outlives the tracker.
  UsbAccessTracker(std::shared_ptr<Document> document, runtime::Clock& clock);

  // Records a refused open of a recognised device (a key already recorded keeps its first time),
  // then republishes.
  void note_usb_access_denied(std::string_view device_key, std::string_view source_target,
                              runtime::Clock::time_point now);
  // Drops the key (it registered, left, or was detached); republishes when it was recorded.
  void forget_usb_access(std::string_view device_key);
  // Drops the entries of `source_target` whose keys are not attached any more.
  void prune_usb_access(std::string_view source_target, const std::vector<std::string>& attached_keys,
                        runtime::Clock::time_point now);

  std::map<std::string, RefusedUsbDevice> refused_devices() const;
  const std::shared_ptr<Document>& document() const { return document_; }

 private:
  void republish(runtime::Clock::time_point now);  // with mutex_ held

  std::shared_ptr<Document> document_;
  runtime::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, RefusedUsbDevice> refused_devices_;  // under mutex_
};

}  // namespace scrivanta::plexod::devices
