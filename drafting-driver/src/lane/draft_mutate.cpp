#include "scrivanta/drafting_driver/draft_mutate.hpp"

#include "scrivanta/drafting_driver/payloads.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/drafting_driver/status_codes.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

namespace dd = scrivanta::device_driver;

namespace {

constexpr std::uint64_t kNamedCapsBit = std::uint64_t{1} << 11;

DraftMutation changing(std::string_view label, std::uint16_t proc, std::string_view op, bool legacy) {
  return DraftMutation{"drafts-mutate",
                       kDraftsMutateCapabilityBit,
                       label,
                       proc,
                       op,
                       legacy ? DraftMutation::Answer::LegacyText : DraftMutation::Answer::Status};
}

// The slug as the request's one text field (its length as a varint, then its bytes). One too long
// for the request buffer fails in the exchange's encoding, before anything is sent.
std::vector<std::uint8_t> slug_body(std::string_view slug) {
  std::vector<std::uint8_t> out;
  out.reserve(slug.size() + 5);
  for (std::size_t n = slug.size();; n >>= 7) {
    const auto low = static_cast<std::uint8_t>(n & 0x7F);
    if (n < 0x80) {
      out.push_back(low);
      break;
    }
    out.push_back(static_cast<std::uint8_t>(low | 0x80));
  }
  out.insert(out.end(), slug.begin(), slug.end());
  return out;
}

}  // namespace

DraftMutation DraftMutation::open() {
  return DraftMutation{"drafts-open", kDraftsOpenCapabilityBit, "draft open", proc::kDraftOpen,
                       "open",        Answer::StatusOnly};
}
DraftMutation DraftMutation::archive(bool legacy) {
  return changing("draft archive", proc::kDraftArchive, "archive", legacy);
}
DraftMutation DraftMutation::shred(bool legacy) { return changing("draft shred", proc::kDraftShred, "shred", legacy); }

bool legacy_mutation_answer(dd::DeviceFamily family, std::uint64_t capability_bits) {
  const bool older_family = family == dd::DeviceFamily::sarnetor || family == dd::DeviceFamily::wendal;
  return older_family && (capability_bits & kNamedCapsBit) == 0;
}

namespace lib {

dd::OpResult<void> mutation_verdict(const DraftMutation& mutation, std::span<const std::uint8_t> body) {
  const auto decode_failed = [&](ReadError error) { return std::unexpected(decode_error(mutation.proc, error)); };
  switch (mutation.answer) {
    case DraftMutation::Answer::StatusOnly: {
      auto status = read_u32_answer(body);
      if (!status) return decode_failed(status.error());
      if (*status == kDraftStatusOk) return {};
      return std::unexpected(draft_status_error(mutation.op, *status, {}));
    }
    case DraftMutation::Answer::Status: {
      auto answer = read_draft_mutate_answer(body);
      if (!answer) return decode_failed(answer.error());
      if (answer->status == kDraftStatusOk) return {};
      return std::unexpected(draft_status_error(mutation.op, answer->status, std::move(answer->detail)));
    }
    case DraftMutation::Answer::LegacyText: {
      if (body.empty()) return std::unexpected(draft_status_error(mutation.op, kDraftStatusUnknown, {}));
      auto text = read_text_answer(body);
      if (!text) return decode_failed(text.error());
      if (text->empty()) return {};
      return std::unexpected(draft_status_error(mutation.op, kDraftStatusFailed, std::move(*text)));
    }
  }
  return std::unexpected(draft_status_error(mutation.op, kDraftStatusUnknown, {}));
}

asio::awaitable<dd::OpResult<void>> draft_mutate(std::shared_ptr<drafts_lane::DraftsLane> lane,
                                                 std::uint64_t capability_bits, DraftsTimings timings,
                                                 drafts_lane::ProcSender send, std::string slug,
                                                 DraftMutation mutation) {
  auto operation = drafts_lane::standard_operation(timings, mutation.capability, mutation.capability_bit,
                                                   std::string(mutation.label), drafts_lane::LaneQueue::Foreground);
  auto body = [mutation, slug = std::move(slug)](drafts_lane::LaneCall call) -> asio::awaitable<dd::OpResult<void>> {
    SCRIVANTA_CO_TRY_VOID(drafts_lane::checkpoint(*call.call));
    auto request = slug_body(slug);
    SCRIVANTA_CO_TRY(auto answer, co_await drafts_lane::lane_request(call, mutation.proc, std::move(request)));
    call.call->mark_activity();
    co_return mutation_verdict(mutation, *answer);
  };
  co_return co_await drafts_lane::run_drafts_operation<void>(std::move(lane), capability_bits, std::move(operation),
                                                             std::move(send), std::move(body));
}

}  // namespace lib

}  // namespace scrivanta::drafting_driver
