#pragma once

// The records a drafting device answers and announces with, read field by field from a payload
// body (the bytes before the trailing CRC-8 byte). Reading is lenient at the end of a record: a
// body that stops between two fields leaves the rest at 0, false, empty or absent, and bytes after
// the last known field are ignored. A field cut short, a varint too long for its type and text
// that is not UTF-8 are read errors. `fields_present` tells how many fields the body held, so an
// operation can tell "the firmware sent 0" from "the firmware is too old to send this field".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/korrin_wire/wire_error.hpp"
#include "scrivanta/protocol/drafting_records.hpp"

namespace scrivanta::drafting_driver {

// The read error kinds are the wire codec's (unexpected end, bad varint, invalid UTF-8, bad CRC),
// with its texts.
using ReadError = korrin::wire::WireError;
std::string_view read_error_text(ReadError error);

using Bytes = std::vector<std::uint8_t>;

// A list or byte string is reserved in advance only up to this many bytes' worth of elements.
inline constexpr std::size_t kReserveLimitBytes = 1024 * 1024;

// Splits a whole payload into its body after checking the trailing CRC-8: an empty payload is an
// unexpected end, a wrong last byte a bad CRC.
std::expected<std::span<const std::uint8_t>, ReadError> checked_body(std::span<const std::uint8_t> payload);

struct DeviceStateAnswer {  // proc 5
  std::uint32_t awake = 0;
  std::uint32_t locked = 0;
  std::uint32_t lockscreen_enabled = 0;
  std::uint32_t signed_in = 0;
  std::uint32_t wire_unlocked = 0;
  std::uint32_t battery_soc = 0;
  std::uint32_t battery_mv = 0;
  std::uint32_t charging = 0;
  std::uint32_t drive_mode = 0;
  std::uint32_t bond_generation = 0;  // counts from 10 fields
  std::uint32_t valid_mask = 0;       // counts from 11 fields
  std::uint8_t fields_present = 0;
  std::optional<std::uint32_t> bond_generation_if_present() const {
    return fields_present >= 10 ? std::optional(bond_generation) : std::nullopt;
  }
  std::optional<std::uint32_t> mask_if_present() const {
    return fields_present >= 11 ? std::optional(valid_mask) : std::nullopt;
  }
};

struct DeviceStateNotice {  // notification DEVICE_STATE (0xfffb)
  std::uint32_t awake = 0;
  std::uint32_t locked = 0;
  std::uint32_t lockscreen_enabled = 0;
  std::uint32_t signed_in = 0;
  std::uint32_t wire_unlocked = 0;
  std::uint32_t battery_soc = 0;
  std::uint32_t battery_mv = 0;
  std::uint32_t charging = 0;
  std::uint32_t drive_mode = 0;
  std::uint32_t session_seconds = 0;
  std::uint32_t word_count = 0;
  std::uint32_t bond_generation = 0;    // counts from 12 fields
  std::uint32_t config_generation = 0;  // counts from 13 fields
  std::uint32_t valid_mask = 0;         // counts from 14 fields
  std::uint8_t fields_present = 0;
};

struct DeviceNameNotice {  // notification DEVICE_NAME (0xfff4)
  std::string name;
  std::uint8_t fields_present = 0;
};

struct DraftsChangeNotice {  // notification DRAFTS_CHANGE (0xfffa)
  std::uint32_t drafts_generation = 0;
  std::uint8_t fields_present = 0;
};

// Two unsigned 32-bit fields: the account match (matched, signed_in), the USB drive answer
// (status, shown), the release-notes answer (status, received) and the keycode notice (code,
// pressed) share this shape.
struct TwoU32 {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint8_t fields_present = 0;
};

// Five unsigned 32-bit fields: the statistics answer (session_seconds, draft_word_count,
// kb_sampler_overruns, kb_worst_scan_lag_ms, valid_mask) and the settings answer
// (backlight_enabled, backlight_brightness, kbd_backlight_present, kbd_backlight_enabled,
// kbd_backlight_brightness).
struct FiveU32 {
  std::array<std::uint32_t, 5> values{};
  std::uint8_t fields_present = 0;
};

struct ClockHintAnswer {  // proc 17
  std::uint32_t status = 0;
  std::uint8_t fields_present = 0;
};

struct DeviceConfigAnswer {  // proc 80
  std::string active_keyboard_layout;
  std::vector<std::string> keyboard_layouts;
  std::uint32_t font = 0;
  std::string timezone;
  std::string sync_folder;
  std::uint32_t lock_enabled = 0;
  std::uint32_t lock_can_enable = 0;
  std::uint32_t plus_features = 0;
  std::uint32_t stay_awake_connected = 0;
  std::uint32_t timeout_connected_min = 0;
  std::uint32_t timeout_disconnected_min = 0;
  std::string refusal;
  std::uint32_t config_mask = 0;
  std::uint8_t fields_present = 0;
};

struct DraftsPageEntry {
  std::string slug;
  std::string title;
  std::string folder;
  std::string body_updated_at;
  std::uint32_t sync_state = 0;  // 0 unknown, 1 synced, 2 unsynced, 3 live; others read as unknown
  std::string last_synced_at;
};

struct DraftsPageAnswer {  // proc 84
  std::vector<DraftsPageEntry> entries;
  std::uint32_t total = 0;
  std::uint8_t fields_present = 0;
};

struct DraftAnswer {  // proc 85
  std::string slug;
  std::string title;
  std::string folder;
  std::uint32_t body_len = 0;
  std::string body;
  std::uint32_t revision = 0;  // counts only with all six fields
  std::uint8_t fields_present = 0;
};

struct DraftPutAnswer {  // proc 86
  std::uint32_t status = 0;
  std::string slug;
  std::string detail;
  std::uint8_t fields_present = 0;
};

struct DraftMutateAnswer {  // procs 87, 88
  std::uint32_t status = 0;
  std::string detail;
  std::uint8_t fields_present = 0;
};

struct DeviceIdentityAnswer {  // proc 89
  std::uint32_t signed_in = 0;
  std::uint32_t disclosed = 0;
  std::string email;
  std::uint8_t fields_present = 0;
};

struct PairAnswer {  // proc 90
  std::uint32_t status = 0;
  Bytes secret;
  std::uint8_t fields_present = 0;
};

struct BondAnswer {  // proc 91
  Bytes challenge;
  std::uint32_t verdict = 0;
  std::uint8_t fields_present = 0;
};

struct OfflineStatusAnswer {  // proc 93
  std::uint32_t state = 0;
  std::uint32_t reason = 0;
  std::uint32_t job = 0;
  std::uint32_t job_kind = 0;
  std::uint64_t received = 0;
  std::uint64_t expected = 0;
  std::uint32_t window = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t accepted_kinds = 0;
  std::uint64_t number_10 = 0;
  std::string firmware_version;
  std::string target_version;
  std::string udid;
  std::string model;
  std::string distribution;
  std::string arch;
  std::uint32_t number_17 = 0;
  std::uint64_t number_18 = 0;
  std::uint32_t install_outcome = 0;
  std::string install_version;
  std::uint8_t fields_present = 0;
};

struct ChunkAck {  // proc 94
  std::uint32_t status = 0;
  std::uint64_t received = 0;
  std::uint8_t fields_present = 0;
};

struct OfflinePlanRow {
  std::uint32_t origin = 0;
  std::string path;
  std::uint64_t size = 0;
  Bytes sha256;
};

struct OfflinePlanAnswer {  // proc 95
  std::vector<OfflinePlanRow> rows;
  std::uint32_t total = 0;
  std::uint8_t fields_present = 0;
};

struct AttestAnswer {  // proc 96
  std::uint32_t status = 0;
  std::uint32_t attestation = 0;
  std::uint32_t algorithm = 0;
  std::uint32_t chain_len = 0;
  std::uint32_t signature_len = 0;
  Bytes chain_digest;
  std::uint32_t part_offset = 0;
  Bytes part;
  std::uint8_t fields_present = 0;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

ReadResult<DeviceStateAnswer> read_device_state_answer(std::span<const std::uint8_t> body);
ReadResult<DeviceStateNotice> read_device_state_notice(std::span<const std::uint8_t> body);
ReadResult<DeviceNameNotice> read_device_name_notice(std::span<const std::uint8_t> body);
ReadResult<DraftsChangeNotice> read_drafts_change_notice(std::span<const std::uint8_t> body);
ReadResult<TwoU32> read_two_u32(std::span<const std::uint8_t> body);
ReadResult<FiveU32> read_five_u32(std::span<const std::uint8_t> body);
ReadResult<ClockHintAnswer> read_clock_hint_answer(std::span<const std::uint8_t> body);
ReadResult<DeviceConfigAnswer> read_device_config_answer(std::span<const std::uint8_t> body);
ReadResult<DraftsPageAnswer> read_drafts_page_answer(std::span<const std::uint8_t> body);
ReadResult<DraftAnswer> read_draft_answer(std::span<const std::uint8_t> body);
ReadResult<DraftPutAnswer> read_draft_put_answer(std::span<const std::uint8_t> body);
ReadResult<DraftMutateAnswer> read_draft_mutate_answer(std::span<const std::uint8_t> body);
ReadResult<DeviceIdentityAnswer> read_device_identity_answer(std::span<const std::uint8_t> body);
ReadResult<PairAnswer> read_pair_answer(std::span<const std::uint8_t> body);
ReadResult<BondAnswer> read_bond_answer(std::span<const std::uint8_t> body);
ReadResult<OfflineStatusAnswer> read_offline_status_answer(std::span<const std::uint8_t> body);
ReadResult<ChunkAck> read_chunk_ack(std::span<const std::uint8_t> body);
ReadResult<OfflinePlanAnswer> read_offline_plan_answer(std::span<const std::uint8_t> body);
ReadResult<AttestAnswer> read_attest_answer(std::span<const std::uint8_t> body);
// One text field, needed whole (the name and firmware-version answers).
ReadResult<std::string> read_text_answer(std::span<const std::uint8_t> body);
// One unsigned 32-bit varint, 0 when the body is empty (the subscribe and keycode-arm answers).
ReadResult<std::uint32_t> read_u32_answer(std::span<const std::uint8_t> body);

// The device's state in the answer or the notice: each of the nine fields a value or unknown.
// `fields` are fields 1 to 9; with a mask, field n is known only when bit n-1 is set.
protocol::DraftingDeviceState state_view(const std::uint32_t (&fields)[9], std::optional<std::uint32_t> mask);
protocol::DraftingDeviceState state_view(const DeviceStateAnswer& answer);
protocol::DraftingDeviceState state_view(const DeviceStateNotice& notice);

// The offline-update state of a status answer: 0 idle to 7 failed; 8 and above unknown (none).
std::optional<std::uint32_t> offline_state_view(std::uint32_t raw);
// The device reason's name ("locked" for 1 ... "staging" for 28, "unknown_device_reason" above);
// none for 0 (no reason).
std::optional<std::string_view> device_reason_name(std::uint32_t raw);

// The drafts-page entry's sync state: 1 synced, 2 unsynced, 3 live; anything else unknown (0).
std::uint32_t sync_state_view(std::uint32_t raw);

}  // namespace scrivanta::drafting_driver
