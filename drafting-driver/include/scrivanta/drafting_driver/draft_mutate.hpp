#pragma once
// The changes a drafting device makes to a draft it holds, named by its slug: open (proc 92),
// archive (87) and shred (88). Each takes the drafts lane in the foreground, sends the slug once
// and reads the device's verdict: a status answer, or, from a Sarnetor or Wendal whose firmware
// does not name its capabilities, a text that is empty on success.
//
//   co_await lib::draft_mutate(lane, bits, timings, send, slug, DraftMutation::archive(legacy))

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "scrivanta/drafting_driver/lane.hpp"

namespace scrivanta::drafting_driver {

// What one of the three mutations is: its capability, lane label, proc, operation name and
// answer form.
struct DraftMutation {
  enum class Answer : std::uint8_t {
    StatusOnly,  // the status, nothing after it read
    Status,      // the status and the device's detail
    LegacyText,  // one text, empty on success; none at all when the body is empty
  };
  std::string_view capability;
  std::uint64_t capability_bit = 0;
  std::string_view label;
  std::uint16_t proc = 0;
  std::string_view op;
  Answer answer = Answer::Status;

  static DraftMutation open();
  // `legacy`: the answer is the legacy text (see legacy_mutation_answer).
  static DraftMutation archive(bool legacy);
  static DraftMutation shred(bool legacy);
};

// True for a Sarnetor or Wendal whose capability bits lack "named-caps" (bit 11).
bool legacy_mutation_answer(device_driver::DeviceFamily family, std::uint64_t capability_bits);

namespace lib {

// The answer's verdict as the mutation's result: status 1 (or an empty legacy text) is success,
// everything else the error draft_status_error gives (a legacy text as refusal Failed with the
// text as its detail, an empty legacy body as "no verdict (status 0)").
device_driver::OpResult<void> mutation_verdict(const DraftMutation& mutation, std::span<const std::uint8_t> body);

// One mutation, whole: the capability check, the lane (foreground, the session's lane wait), the
// call record, the request as a task of its own and the verdict.
boost::asio::awaitable<device_driver::OpResult<void>> draft_mutate(std::shared_ptr<drafts_lane::DraftsLane> lane,
                                                                   std::uint64_t capability_bits, DraftsTimings timings,
                                                                   drafts_lane::ProcSender send, std::string slug,
                                                                   DraftMutation mutation);

}  // namespace lib

}  // namespace scrivanta::drafting_driver
