// Draft open, archive and shred against the simulated drafting device over the channel link: the
// gates, the request, both answer forms and every verdict.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/draft_mutate.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

// The one is widened to 64 bits before the shift, because the positions used below reach 40 and
// shifting a plain int that far is undefined.
constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }
// This bit opens the gate for archive and shred but not for open, which has kOpen to itself. The
// gate test below crosses the two to show that neither stands in for the other.
constexpr std::uint64_t kMutate = bit(35);
constexpr std::uint64_t kOpen = bit(40);
// For sarnetor and wendal this bit switches the reading of an archive or shred answer from a bare
// text to a status number with an optional detail.
constexpr std::uint64_t kNamedCaps = bit(11);

enum class Op { Open, Archive, Shred };

class DraftMutations : public DraftingFixture {
 protected:
  // The capability bits are set by hand, so each case decides what its session takes the device to
  // advertise, independently of the family it claims to be.
  std::shared_ptr<DraftingSession> session(dd::DeviceFamily family, std::uint64_t bits) {
    auto s = new_drafting_session(
        DraftingSessionOptions{"x:usb:39b6:0021:D", family, host(), std::string("D"), nullptr, dd::Transport::Usb});
    s->set_capability_bits(bits);
    return s;
  }
  dd::OpResult<void> call(const std::shared_ptr<DraftingSession>& s, Op op, std::string slug) {
    switch (op) {
      case Op::Open: return run(s->draft_open(std::move(slug)));
      case Op::Archive: return run(s->draft_archive(std::move(slug)));
      case Op::Shred: return run(s->draft_shred(std::move(slug)));
    }
    // Reached only if op holds a value outside the enum, since each enumerator returns from the
    // switch.
    return {};
  }
  // Used both to script the answer and to read back what was sent, so it has to name the same
  // operation that call() runs for the same Op.
  static std::uint16_t proc_of(Op op) {
    return op == Op::Open ? proc::kDraftOpen : op == Op::Archive ? proc::kDraftArchive : proc::kDraftShred;
  }
  // An empty text is still an encoded field and not an empty body. The legacy cases depend on
  // that: text("") means success, while a body with nothing in it means no verdict.
  static SimBytes text(std::string_view t) {
    SimBytes out;
    SimDrafting::put_text(out, t);
    return out;
  }
  static SimBytes cat(SimBytes a, const SimBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

// (operation, device, answer) -> success, or the error's kind and text.
TEST_F(DraftMutations, AnswersAndVerdicts) {
  using K = dd::OperationErrorKind;
  struct Case {
    std::string name;
    Op op;
    dd::DeviceFamily family;
    std::uint64_t bits;
    SimStep answer;
    std::optional<K> kind;  // none: success
    std::string text;
  };
  const auto status = [](std::initializer_list<std::uint64_t> v) {
    return SimDrafting::body_step(SimDrafting::u32_body(v));
  };
  // Without kNamedCaps, wendal and sarnetor answers to archive and shred are a text, where empty
  // is success and "card full" becomes the reason for a Failed refusal. Otherwise a status leads:
  // 1 succeeds, 2, 4 and 6 are named refusals, 9 turns into Unsupported, and 0 or an unexpected 7
  // is reported as Failed. Open reads a status even on sarnetor without kNamedCaps, so the stray
  // 0xFF after 0x01 does no harm. A Raw step with no bytes fails in the decoder, whereas
  // body_step({}) gets as far as status 0.
  const Case cases[] = {
      {"archive ok", Op::Archive, dd::DeviceFamily::ostrel, kMutate, status({1}), std::nullopt, ""},
      {"archive ok, the detail dropped", Op::Archive, dd::DeviceFamily::ostrel, kMutate | kNamedCaps,
       SimDrafting::body_step(cat(SimDrafting::u32_body({1}), text("done"))), std::nullopt, ""},
      {"archive not found", Op::Archive, dd::DeviceFamily::ostrel, kMutate, status({2}), K::DraftRefused,
       "draft archive refused (NotFound)"},
      {"shred not implemented, the detail dropped", Op::Shred, dd::DeviceFamily::wendal, kMutate | kNamedCaps,
       SimDrafting::body_step(cat(SimDrafting::u32_body({9}), text("x"))), K::Unsupported,
       "this device does not implement draft shred"},
      {"shred locked with the device's words", Op::Shred, dd::DeviceFamily::sarnetor, kMutate | kNamedCaps,
       SimDrafting::body_step(cat(SimDrafting::u32_body({4}), text("unlock first"))), K::DraftRefused,
       "draft shred refused (WireLocked): unlock first"},
      {"legacy, empty body", Op::Archive, dd::DeviceFamily::wendal, kMutate, SimDrafting::body_step({}),
       K::DraftRefused, "draft archive refused (Failed): the device gave no verdict (status 0)"},
      {"legacy, empty text", Op::Archive, dd::DeviceFamily::wendal, kMutate, SimDrafting::body_step(text("")),
       std::nullopt, ""},
      {"legacy, a text", Op::Shred, dd::DeviceFamily::sarnetor, kMutate, SimDrafting::body_step(text("card full")),
       K::DraftRefused, "draft shred refused (Failed): card full"},
      {"an ostrel is never legacy", Op::Archive, dd::DeviceFamily::ostrel, kMutate, SimDrafting::body_step({}),
       K::DraftRefused, "draft archive refused (Failed): the device gave no verdict (status 0)"},
      {"open ok, nothing after the status read", Op::Open, dd::DeviceFamily::sarnetor, kOpen,
       SimDrafting::body_step({0x01, 0xFF}), std::nullopt, ""},
      {"open in the editor", Op::Open, dd::DeviceFamily::ostrel, kOpen, status({6}), K::DraftRefused,
       "draft open refused (OpenInEditor)"},
      {"open answered with a session loss", Op::Open, dd::DeviceFamily::ostrel, kOpen, status({7}), K::DraftRefused,
       "draft open refused (Failed): the device answered DRAFT_STATUS_SESSION_LOST to a draft open"},
      {"zero bytes", Op::Archive, dd::DeviceFamily::ostrel, kMutate, SimStep(SimAction::Raw, 0, {}), K::Message,
       "proc 87 decode: Hit the end of buffer, expected more data"},
      {"busy", Op::Shred, dd::DeviceFamily::ostrel, kMutate, SimStep(SimAction::Error, 4), K::DraftRefused,
       "draft shred refused (Busy)"},
  };
  for (const auto& c : cases) {
    device.script(proc_of(c.op), {c.answer});
    // The device keeps its record of requests across the cases, so the check further down compares
    // against this count and not against zero.
    const auto before = device.received_on(proc_of(c.op)).size();
    auto result = call(session(c.family, c.bits), c.op, "notes-1");
    if (!c.kind) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // touched on a successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().text;
    } else {
      // A fatal check, because the lines after it read error(), which a successful result does not
      // have.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, *c.kind) << c.name << ": " << result.error().text;
      EXPECT_EQ(result.error().text, c.text) << c.name;
    }
    // The one request carries the slug as its only field.
    const auto sent = device.received_on(proc_of(c.op));
    // Exactly one more request also shows that a busy answer to a shred is not resent, unlike a
    // busy draft put. The check is fatal since back() on an empty list would be undefined.
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    EXPECT_EQ(sent.back().payload, SimDrafting::with_crc(text("notes-1"))) << c.name;
  }
}

// The first three cases fail at the capability gate with Unsupported. The last holds the right
// bit, passes the gate and fails in the encoder instead, which is why its kind is Message.
TEST_F(DraftMutations, GatesAndEncodingFailuresSendNothing) {
  struct Case {
    Op op;
    std::uint64_t bits;
    std::string slug;
    dd::OperationErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {Op::Archive, kOpen, "a", dd::OperationErrorKind::Unsupported,
       "device firmware does not advertise drafts-mutate"},
      {Op::Shred, kOpen, "a", dd::OperationErrorKind::Unsupported, "device firmware does not advertise drafts-mutate"},
      {Op::Open, kMutate, "a", dd::OperationErrorKind::Unsupported, "device firmware does not advertise drafts-open"},
      // Two length bytes and 510 slug bytes leave no room for the CRC byte.
      {Op::Archive, kMutate, std::string(510, 's'), dd::OperationErrorKind::Message,
       "proc 87 encode: The serialize buffer is full"},
  };
  for (const auto& c : cases) {
    auto result = call(session(dd::DeviceFamily::ostrel, c.bits), c.op, c.slug);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << c.text;
    EXPECT_EQ(result.error().text, c.text);
    // The record is never cleared between cases, so a request leaked by an earlier case on the
    // same proc would show up here too.
    EXPECT_TRUE(device.received_on(proc_of(c.op)).empty()) << c.text;
  }
}

// Both conditions must hold: an older family and no kNamedCaps bit. The kMutate case shows that an
// unrelated bit leaves the answer legacy, and the last case that ostrel is not legacy even with no
// bits set.
TEST(LegacyMutationAnswer, OnlyTheOlderFamiliesWithoutNamedCapabilities) {
  EXPECT_TRUE(legacy_mutation_answer(dd::DeviceFamily::sarnetor, 0));
  EXPECT_TRUE(legacy_mutation_answer(dd::DeviceFamily::wendal, kMutate));
  EXPECT_FALSE(legacy_mutation_answer(dd::DeviceFamily::wendal, kNamedCaps));
  EXPECT_FALSE(legacy_mutation_answer(dd::DeviceFamily::ostrel, 0));
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
