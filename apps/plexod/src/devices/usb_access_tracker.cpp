/*
 * Remembers which USB devices refused access and publishes a document value derived from that map.
 * A denied open adds an entry, forgetting a key removes one, and pruning drops those a source no
 * longer lists as attached. The map is shared between tasks, so the public methods lock the mutex,
 * and republish relies on its caller holding it.
 */
#include "scrivanta/plexod/devices/usb_access_tracker.hpp"

#include <algorithm>

namespace scrivanta::plexod::devices {
namespace {

constexpr std::uint16_t kVendorId = 0x39B6;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal 16-bit number with an optional leading '+'; leading zeros are allowed.
std::optional<std::uint16_t> hex16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    // Tested after each digit, so value stays below 0x100000 and cannot wrap however long the text
    // is: "00041" gives 0x41, while "10000" is refused at its fifth digit.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Reads the first two colon-separated fields and ignores what follows: "39b6:0141:7" gives vendor
// 0x39B6 and product 0x0141, so korrin. A key without a colon, with a malformed number or with
// another vendor gives nullopt and is then not tracked.
std::optional<protocol::DeviceFamily> usb_family_of_key(std::string_view device_key) {
  const auto first = device_key.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = device_key.substr(first + 1);
  const auto vendor = hex16(device_key.substr(0, first));
  const auto product = hex16(rest.substr(0, rest.find(':')));
  if (!vendor || !product || *vendor != kVendorId) return std::nullopt;
  switch (*product) {
    case 0x0013: return protocol::DeviceFamily::sarnetor;
    case 0x0021: return protocol::DeviceFamily::wendal;
    case 0x0031: return protocol::DeviceFamily::ostrel;
    case 0x0041:
    case 0x0141: return protocol::DeviceFamily::korrin;
    default: return std::nullopt;
  }
}

UsbAccessTracker::UsbAccessTracker(std::shared_ptr<Document> document, runtime::Clock& clock)
    : document_(std::move(document)), clock_(clock) {}

void UsbAccessTracker::note_usb_access_denied(std::string_view device_key, std::string_view source_target,
                                              runtime::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::string key(device_key);
  // A repeated denial keeps the first time and source, so failing retries do not restart the age
  // that republish works with.
  if (!refused_devices_.contains(key)) {
    if (auto family = usb_family_of_key(key)) {
      refused_devices_.emplace(key, RefusedUsbDevice{now, std::string(source_target), *family});
    }
  }
  // Runs even when nothing was added, because the published value depends on now as well as on the
  // map.
  republish(now);
}

void UsbAccessTracker::forget_usb_access(std::string_view device_key) {
  std::lock_guard lock(mutex_);
  if (refused_devices_.erase(std::string(device_key)) > 0) republish(clock_.now());
}

void UsbAccessTracker::prune_usb_access(std::string_view source_target, const std::vector<std::string>& attached_keys,
                                        runtime::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto removed = std::erase_if(refused_devices_, [&](const auto& entry) {
    // Limited to entries noted by this source: the list holds only what that source sees, so other
    // sources' devices would wrongly look detached.
    return entry.second.source == source_target &&
           std::find(attached_keys.begin(), attached_keys.end(), entry.first) == attached_keys.end();
  });
  if (removed > 0) republish(now);
}

std::map<std::string, RefusedUsbDevice> UsbAccessTracker::refused_devices() const {
  std::lock_guard lock(mutex_);
  return refused_devices_;
}

void UsbAccessTracker::republish(runtime::Clock::time_point now) {
  ipc_server::state_doc::UsbAccess value;
  value.refused = keys_older_than_2s(refused_devices_, now, &RefusedUsbDevice::since, &RefusedUsbDevice::family);
  // Carried over from the current snapshot, since publish receives a whole new value.
  value.setup_command = document_->snapshot()->value.setup_command;
  document_->publish(std::move(value));
}

}  // namespace scrivanta::plexod::devices
