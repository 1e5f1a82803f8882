// The session's draft changes (open, archive, shred) and the way its drafts lane reaches the
// device: the request exchange with the lane's answer deadline.

#include "scrivanta/drafting_driver/draft_mutate.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

drafts_lane::ProcSender DraftingSession::drafts_sender() const {
  return [link = host()](std::uint16_t p, std::vector<std::uint8_t> body,
                         runtime::Clock::duration deadline) -> asio::awaitable<dd::OpResult<drafts_lane::ProcAnswer>> {
    const BodyEncoder encoder = fixed_body(std::move(body));
    SCRIVANTA_CO_TRY(auto answer, co_await proc_exchange(link, p, encoder, deadline));
    co_return std::make_shared<const std::vector<std::uint8_t>>(std::move(answer));
  };
}

// The arguments are named objects, never temporaries inside the co_await expression: GCC 12
// destroys such a temporary twice.
dd::AsyncOp<void> DraftingSession::draft_open(std::string slug) {
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  co_return co_await lib::draft_mutate(lane_, capability_bits(), timings, send, std::move(slug), DraftMutation::open());
}

dd::AsyncOp<void> DraftingSession::draft_archive(std::string slug) {
  const std::uint64_t bits = capability_bits();
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  const auto mutation = DraftMutation::archive(legacy_mutation_answer(family(), bits));
  co_return co_await lib::draft_mutate(lane_, bits, timings, send, std::move(slug), mutation);
}

dd::AsyncOp<void> DraftingSession::draft_shred(std::string slug) {
  const std::uint64_t bits = capability_bits();
  auto timings = drafts_timings_.copy();
  auto send = drafts_sender();
  const auto mutation = DraftMutation::shred(legacy_mutation_answer(family(), bits));
  co_return co_await lib::draft_mutate(lane_, bits, timings, send, std::move(slug), mutation);
}

}  // namespace scrivanta::drafting_driver
