// Hostile drafting-device answers and notices: every payload record reader over the same bytes,
// both as a whole payload (checked by its trailing CRC-8) and as a bare body. Whatever a reader
// accepts must be made of the bytes it was given: every text is UTF-8, and the texts, byte
// strings and list entries together never hold more than the body did.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "scrivanta/drafting_driver/payloads.hpp"
#include "scrivanta/protocol/utf8.hpp"

using namespace scrivanta::drafting_driver;

namespace {

// What a record holds beyond its numbers, measured against the body it came from.
class Budget {
 public:
  explicit Budget(std::size_t body_size) : left_(body_size) {}

  void text(const std::string& value) {
    if (scrivanta::protocol::validate_utf8(value)) std::abort();
    spend(value.size());
  }
  void bytes(const Bytes& value) { spend(value.size()); }
  // Each entry of a list takes at least one byte of the body.
  void entries(std::size_t count) { spend(count); }
  void fields(std::uint8_t present, std::uint8_t known) {
    if (present > known) std::abort();
  }

 private:
  void spend(std::size_t n) {
    if (n > left_) std::abort();
    left_ -= n;
  }
  std::size_t left_;
};

template <class R>
void read_with(ReadResult<R> (*reader)(std::span<const std::uint8_t>), std::span<const std::uint8_t> body,
               void (*measure)(const R&, Budget&)) {
  auto record = reader(body);
  if (!record) {
    // An error has a text of its own.
    if (read_error_text(record.error()).empty()) std::abort();
    return;
  }
  Budget budget(body.size());
  measure(*record, budget);
}

void read_everything(std::span<const std::uint8_t> body) {
  read_with<DeviceStateAnswer>(read_device_state_answer, body,
                               [](const DeviceStateAnswer& r, Budget& b) { b.fields(r.fields_present, 11); });
  read_with<DeviceStateNotice>(read_device_state_notice, body,
                               [](const DeviceStateNotice& r, Budget& b) { b.fields(r.fields_present, 14); });
  read_with<DeviceNameNotice>(read_device_name_notice, body, [](const DeviceNameNotice& r, Budget& b) {
    b.text(r.name);
    b.fields(r.fields_present, 1);
  });
  read_with<DraftsChangeNotice>(read_drafts_change_notice, body,
                                [](const DraftsChangeNotice& r, Budget& b) { b.fields(r.fields_present, 1); });
  read_with<TwoU32>(read_two_u32, body, [](const TwoU32& r, Budget& b) { b.fields(r.fields_present, 2); });
  read_with<FiveU32>(read_five_u32, body, [](const FiveU32& r, Budget& b) { b.fields(r.fields_present, 5); });
  read_with<ClockHintAnswer>(read_clock_hint_answer, body,
                             [](const ClockHintAnswer& r, Budget& b) { b.fields(r.fields_present, 1); });
  read_with<DeviceConfigAnswer>(read_device_config_answer, body, [](const DeviceConfigAnswer& r, Budget& b) {
    b.text(r.active_keyboard_layout);
    b.entries(r.keyboard_layouts.size());
    for (const auto& layout : r.keyboard_layouts) b.text(layout);
    b.text(r.timezone);
    b.text(r.sync_folder);
    b.text(r.refusal);
    b.fields(r.fields_present, 13);
  });
  read_with<DraftsPageAnswer>(read_drafts_page_answer, body, [](const DraftsPageAnswer& r, Budget& b) {
    b.entries(r.entries.size());
    for (const auto& e : r.entries) {
      b.text(e.slug);
      b.text(e.title);
      b.text(e.folder);
      b.text(e.body_updated_at);
      b.text(e.last_synced_at);
    }
    b.fields(r.fields_present, 2);
  });
  read_with<DraftAnswer>(read_draft_answer, body, [](const DraftAnswer& r, Budget& b) {
    b.text(r.slug);
    b.text(r.title);
    b.text(r.folder);
    b.text(r.body);
    b.fields(r.fields_present, 6);
  });
  read_with<DraftPutAnswer>(read_draft_put_answer, body, [](const DraftPutAnswer& r, Budget& b) {
    b.text(r.slug);
    b.text(r.detail);
    b.fields(r.fields_present, 3);
  });
  read_with<DraftMutateAnswer>(read_draft_mutate_answer, body, [](const DraftMutateAnswer& r, Budget& b) {
    b.text(r.detail);
    b.fields(r.fields_present, 2);
  });
  read_with<DeviceIdentityAnswer>(read_device_identity_answer, body, [](const DeviceIdentityAnswer& r, Budget& b) {
    b.text(r.email);
    b.fields(r.fields_present, 3);
  });
  read_with<PairAnswer>(read_pair_answer, body, [](const PairAnswer& r, Budget& b) {
    b.bytes(r.secret);
    b.fields(r.fields_present, 2);
  });
  read_with<BondAnswer>(read_bond_answer, body, [](const BondAnswer& r, Budget& b) {
    b.bytes(r.challenge);
    b.fields(r.fields_present, 2);
  });
  read_with<OfflineStatusAnswer>(read_offline_status_answer, body, [](const OfflineStatusAnswer& r, Budget& b) {
    for (const auto* t :
         {&r.firmware_version, &r.target_version, &r.udid, &r.model, &r.distribution, &r.arch, &r.install_version}) {
      b.text(*t);
    }
    b.fields(r.fields_present, 20);
  });
  read_with<ChunkAck>(read_chunk_ack, body, [](const ChunkAck& r, Budget& b) { b.fields(r.fields_present, 2); });
  read_with<OfflinePlanAnswer>(read_offline_plan_answer, body, [](const OfflinePlanAnswer& r, Budget& b) {
    b.entries(r.rows.size());
    for (const auto& row : r.rows) {
      b.text(row.path);
      b.bytes(row.sha256);
    }
    b.fields(r.fields_present, 2);
  });
  read_with<AttestAnswer>(read_attest_answer, body, [](const AttestAnswer& r, Budget& b) {
    b.bytes(r.chain_digest);
    b.bytes(r.part);
    b.fields(r.fields_present, 8);
  });
  read_with<std::string>(read_text_answer, body, [](const std::string& r, Budget& b) { b.text(r); });
  read_with<std::uint32_t>(read_u32_answer, body, [](const std::uint32_t&, Budget&) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (auto body = checked_body(input)) {
    // The body is the payload without its CRC byte, never more.
    if (body->size() + 1 != input.size()) std::abort();
    read_everything(*body);
  }
  read_everything(input);
  return 0;
}
