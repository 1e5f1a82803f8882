/*
 * Decodes the bytes of device answers and notices into typed records. checked_body verifies and
 * strips the trailing CRC-8 byte, and the read functions expect a body without it. They read
 * fields in wire order and record how many were there, because a top-level body may end early and
 * leave later fields untouched, while a list element must be whole. The view functions then
 * interpret raw numbers, leaving out values that a mask marks as unknown and handling codes beyond
 * the known range.
 */
#include "scrivanta/drafting_driver/payloads.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "scrivanta/korrin_wire/crc8.hpp"
#include "scrivanta/korrin_wire/wire_io.hpp"
#include "scrivanta/protocol/drafting_records.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::drafting_driver {

namespace wire = korrin::wire;

std::string_view read_error_text(ReadError error) { return wire::message(error); }

// The last byte is the CRC of all bytes before it. An empty payload lacks even that byte and must
// be refused first, or size() - 1 would wrap. The result is a view into payload and is valid only
// as long as those bytes are.
std::expected<std::span<const std::uint8_t>, ReadError> checked_body(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::unexpected(ReadError::DeserializeUnexpectedEnd);
  auto body = payload.first(payload.size() - 1);
  if (wire::crc8(body) != payload.back()) return std::unexpected(ReadError::DeserializeBadCrc);
  return body;
}

namespace {

// One field reader per wire type. The element readers of lists read whole elements: a list
// element is never cut short, even in the last field.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> body) : in_(body) {}

  std::size_t remaining() const { return in_.remaining(); }

  // As in the other scalar reads, out is written only on success, so a failed field keeps its
  // earlier value.
  std::expected<void, ReadError> read(std::uint32_t& out) {
    auto v = in_.varint_u32();
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  std::expected<void, ReadError> read(std::uint64_t& out) {
    auto v = in_.varint_u64();
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  // Copies the bytes, so the record doesn't point into the body once it has been read.
  std::expected<void, ReadError> read(Bytes& out) {
    auto bytes = sized();
    if (!bytes) return std::unexpected(bytes.error());
    out.assign(bytes->begin(), bytes->end());
    return {};
  }
  std::expected<void, ReadError> read(std::string& out) {
    auto bytes = sized();
    if (!bytes) return std::unexpected(bytes.error());
    // validate_utf8 gives a value that tests true for bad text, so the taken branch is the
    // failure. Text is checked before any of it is stored.
    if (protocol::validate_utf8(*bytes)) return std::unexpected(ReadError::DeserializeBadUtf8);
    out.assign(bytes->begin(), bytes->end());
    return {};
  }
  // The argument order is the wire order. Moving a field here would misread every entry, mostly
  // without an error where neighbouring types agree.
  std::expected<void, ReadError> read(DraftsPageEntry& e) {
    return read_all(e.slug, e.title, e.folder, e.body_updated_at, e.sync_state, e.last_synced_at);
  }
  // The digest is read at whatever length the device sent; fetch_plan is what insists on 32 bytes.
  std::expected<void, ReadError> read(OfflinePlanRow& r) { return read_all(r.origin, r.path, r.size, r.sha256); }

  template <class T>
  std::expected<void, ReadError> read(std::vector<T>& out) {
    // A list is a count followed by its elements, each read by the overload for its type.
    auto count = in_.varint_u64();
    if (!count) return std::unexpected(count.error());
    out.clear();
    // Every element takes at least one byte, so a count above what remains cannot be met; room
    // is reserved only for a count the payload can hold, and never beyond the reserve limit.
    if (*count > remaining()) return std::unexpected(ReadError::DeserializeUnexpectedEnd);
    // The limit caps only the memory set aside in advance. A longer list is still read in full,
    // with push_back growing the vector.
    out.reserve(std::min<std::size_t>(*count, kReserveLimitBytes / sizeof(T)));
    for (std::uint64_t i = 0; i < *count; ++i) {
      T element{};
      // One bad element fails the whole list. Elements already read stay in out, but finish then
      // returns the error in place of the record.
      if (auto r = read(element); !r) return r;
      out.push_back(std::move(element));
    }
    return {};
  }

  // Every field must be there (list elements).
  template <class... F>
  std::expected<void, ReadError> read_all(F&... fields) {
    // The comma fold runs left to right. After the first failure the remaining fields are passed
    // over and that first error is returned.
    std::expected<void, ReadError> result;
    ((result = result ? read(fields) : result), ...);
    return result;
  }

 private:
  // Reads a length prefix and then that many bytes; shared by the Bytes and string reads.
  std::expected<std::span<const std::uint8_t>, ReadError> sized() {
    auto length = in_.varint_u64();
    if (!length) return std::unexpected(length.error());
    return in_.bytes(*length);
  }

  wire::WireReader in_;
};

// Reads the fields of a top-level record in order, stopping without error where the body ends;
// the number of fields read.
template <class... F>
std::expected<std::uint8_t, ReadError> read_fields(std::span<const std::uint8_t> body, F&... fields) {
  // An end of the body between two fields is normal, but an end inside a field is an error. A body
  // with a single number, read by read_two_u32, sets first, leaves second alone and returns 1.
  // Bytes after the last known field are ignored, so a device may append fields without breaking
  // this reader.
  FieldReader reader(body);
  std::uint8_t present = 0;
  bool ended = false;
  std::expected<void, ReadError> result;
  auto one = [&](auto& field) {
    // Once the body has ended or a field has failed, the remaining calls do nothing, so present
    // counts an unbroken run from the first field.
    if (ended || !result) return;
    if (reader.remaining() == 0) {
      ended = true;
      return;
    }
    result = reader.read(field);
    if (result) ++present;
  };
  (one(fields), ...);
  if (!result) return std::unexpected(result.error());
  return present;
}

// The record comes in by reference, and read_fields has already filled it as the other argument by
// the time this body runs. On success the count is stored and the record is moved out.
template <class R>
ReadResult<R> finish(R& record, std::expected<std::uint8_t, ReadError> present) {
  if (!present) return std::unexpected(present.error());
  record.fields_present = *present;
  return std::move(record);
}

}  // namespace

// The mask comes last, so an answer that ends before it carries no word on which fields are valid.
ReadResult<DeviceStateAnswer> read_device_state_answer(std::span<const std::uint8_t> body) {
  DeviceStateAnswer a;
  return finish(a, read_fields(body, a.awake, a.locked, a.lockscreen_enabled, a.signed_in, a.wire_unlocked,
                               a.battery_soc, a.battery_mv, a.charging, a.drive_mode, a.bond_generation, a.valid_mask));
}

// Shares its first nine fields with the answer above but has three more before the mask, and the
// mask is the fourteenth. state_view tests for that count, so a field added before it must change
// both places.
ReadResult<DeviceStateNotice> read_device_state_notice(std::span<const std::uint8_t> body) {
  DeviceStateNotice n;
  return finish(n, read_fields(body, n.awake, n.locked, n.lockscreen_enabled, n.signed_in, n.wire_unlocked,
                               n.battery_soc, n.battery_mv, n.charging, n.drive_mode, n.session_seconds, n.word_count,
                               n.bond_generation, n.config_generation, n.valid_mask));
}

ReadResult<DeviceNameNotice> read_device_name_notice(std::span<const std::uint8_t> body) {
  DeviceNameNotice n;
  return finish(n, read_fields(body, n.name));
}

ReadResult<DraftsChangeNotice> read_drafts_change_notice(std::span<const std::uint8_t> body) {
  DraftsChangeNotice n;
  return finish(n, read_fields(body, n.drafts_generation));
}

// A general record for answers made of two numbers; send_notes reads it as status and received
// count.
ReadResult<TwoU32> read_two_u32(std::span<const std::uint8_t> body) {
  TwoU32 r;
  return finish(r, read_fields(body, r.first, r.second));
}

// fields_present tells how many of the five values, from the front, the device really sent.
ReadResult<FiveU32> read_five_u32(std::span<const std::uint8_t> body) {
  FiveU32 r;
  auto& v = r.values;
  return finish(r, read_fields(body, v[0], v[1], v[2], v[3], v[4]));
}

ReadResult<ClockHintAnswer> read_clock_hint_answer(std::span<const std::uint8_t> body) {
  ClockHintAnswer a;
  return finish(a, read_fields(body, a.status));
}

ReadResult<DeviceConfigAnswer> read_device_config_answer(std::span<const std::uint8_t> body) {
  DeviceConfigAnswer a;
  return finish(a, read_fields(body, a.active_keyboard_layout, a.keyboard_layouts, a.font, a.timezone, a.sync_folder,
                               a.lock_enabled, a.lock_can_enable, a.plus_features, a.stay_awake_connected,
                               a.timeout_connected_min, a.timeout_disconnected_min, a.refusal, a.config_mask));
}

// The list precedes the total, so a body that ends after the list leaves total untouched and has a
// fields_present of 1.
ReadResult<DraftsPageAnswer> read_drafts_page_answer(std::span<const std::uint8_t> body) {
  DraftsPageAnswer a;
  return finish(a, read_fields(body, a.entries, a.total));
}

ReadResult<DraftAnswer> read_draft_answer(std::span<const std::uint8_t> body) {
  DraftAnswer a;
  return finish(a, read_fields(body, a.slug, a.title, a.folder, a.body_len, a.body, a.revision));
}

ReadResult<DraftPutAnswer> read_draft_put_answer(std::span<const std::uint8_t> body) {
  DraftPutAnswer a;
  return finish(a, read_fields(body, a.status, a.slug, a.detail));
}

ReadResult<DraftMutateAnswer> read_draft_mutate_answer(std::span<const std::uint8_t> body) {
  DraftMutateAnswer a;
  return finish(a, read_fields(body, a.status, a.detail));
}

ReadResult<DeviceIdentityAnswer> read_device_identity_answer(std::span<const std::uint8_t> body) {
  DeviceIdentityAnswer a;
  return finish(a, read_fields(body, a.signed_in, a.disclosed, a.email));
}

// An answer that ends after the status leaves the secret empty, a case pair_poll reports as an
// error when the status is Confirmed.
ReadResult<PairAnswer> read_pair_answer(std::span<const std::uint8_t> body) {
  PairAnswer a;
  return finish(a, read_fields(body, a.status, a.secret));
}

ReadResult<BondAnswer> read_bond_answer(std::span<const std::uint8_t> body) {
  BondAnswer a;
  return finish(a, read_fields(body, a.challenge, a.verdict));
}

// The numbers in number_10, number_17 and number_18 are those fields' positions in this list of
// twenty, counted from 1.
ReadResult<OfflineStatusAnswer> read_offline_status_answer(std::span<const std::uint8_t> body) {
  OfflineStatusAnswer a;
  return finish(a,
                read_fields(body, a.state, a.reason, a.job, a.job_kind, a.received, a.expected, a.window, a.chunk_size,
                            a.accepted_kinds, a.number_10, a.firmware_version, a.target_version, a.udid, a.model,
                            a.distribution, a.arch, a.number_17, a.number_18, a.install_outcome, a.install_version));
}

ReadResult<ChunkAck> read_chunk_ack(std::span<const std::uint8_t> body) {
  ChunkAck a;
  return finish(a, read_fields(body, a.status, a.received));
}

ReadResult<OfflinePlanAnswer> read_offline_plan_answer(std::span<const std::uint8_t> body) {
  OfflinePlanAnswer a;
  return finish(a, read_fields(body, a.rows, a.total));
}

// Serves both forms of the attestation request. attest takes the lengths, digest and algorithm
// from the first answer, and only status, part_offset and part from the later ones.
ReadResult<AttestAnswer> read_attest_answer(std::span<const std::uint8_t> body) {
  AttestAnswer a;
  return finish(a, read_fields(body, a.status, a.attestation, a.algorithm, a.chain_len, a.signature_len, a.chain_digest,
                               a.part_offset, a.part));
}

// Calls the reader directly, so the text is required: an empty body is an error here, not an
// absent field.
ReadResult<std::string> read_text_answer(std::span<const std::uint8_t> body) {
  FieldReader reader(body);
  std::string text;
  if (auto r = reader.read(text); !r) return std::unexpected(r.error());
  return text;
}

// Unlike the text answer, an empty body is no error and reads as 0.
ReadResult<std::uint32_t> read_u32_answer(std::span<const std::uint8_t> body) {
  std::uint32_t value = 0;
  auto present = read_fields(body, value);
  if (!present) return std::unexpected(present.error());
  return value;
}

// Fields are numbered from 1 and field n is valid when mask bit n - 1 is set. A mask of 0x21 has
// bits 0 and 5 set, so only fields 1 and 6 get values; the others come out empty, not as false or
// 0. Without a mask all nine count as known.
protocol::DraftingDeviceState state_view(const std::uint32_t (&f)[9], std::optional<std::uint32_t> mask) {
  auto known = [&](int field) { return !mask || ((*mask >> (field - 1)) & 1U) != 0; };
  auto flag = [&](int field) { return known(field) ? std::optional<bool>(f[field - 1] != 0) : std::nullopt; };
  auto value = [&](int field) { return known(field) ? std::optional<std::uint32_t>(f[field - 1]) : std::nullopt; };
  return protocol::DraftingDeviceState{flag(1),  flag(2),  flag(3), flag(4), flag(5),
                                       value(6), value(7), flag(8), flag(9)};
}

protocol::DraftingDeviceState state_view(const DeviceStateAnswer& a) {
  // The array order must follow the field numbers used above, since the mask bits are matched by
  // position alone.
  const std::uint32_t fields[9] = {a.awake,       a.locked,     a.lockscreen_enabled, a.signed_in, a.wire_unlocked,
                                   a.battery_soc, a.battery_mv, a.charging,           a.drive_mode};
  return state_view(fields, a.mask_if_present());
}

protocol::DraftingDeviceState state_view(const DeviceStateNotice& n) {
  const std::uint32_t fields[9] = {n.awake,       n.locked,     n.lockscreen_enabled, n.signed_in, n.wire_unlocked,
                                   n.battery_soc, n.battery_mv, n.charging,           n.drive_mode};
  // The mask counts only when all fourteen fields arrived. In a shorter notice valid_mask was
  // never read, so it must not be used to hide fields.
  return state_view(fields, n.fields_present >= 14 ? std::optional(n.valid_mask) : std::nullopt);
}

// Values above 3 fall back to 0, so callers can't tell an unknown state from a real 0.
std::uint32_t sync_state_view(std::uint32_t raw) { return raw <= 3 ? raw : 0; }

// Here an unknown number stays distinguishable: above 7 there is no value, and to_offline_status
// turns that into Unknown.
std::optional<std::uint32_t> offline_state_view(std::uint32_t raw) {
  return raw <= 7 ? std::optional(raw) : std::nullopt;
}

std::optional<std::string_view> device_reason_name(std::uint32_t raw) { return protocol::device_reason_name(raw); }

}  // namespace scrivanta::drafting_driver
