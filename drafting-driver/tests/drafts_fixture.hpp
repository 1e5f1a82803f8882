#pragma once
// What the drafts operations' tests share: a session on the channel link to the simulated
// drafting device with the drafts capability, a way to hold one request before it reaches the
// device (so a test can line other callers up behind it), and a sender that moves a manual clock
// on with every request.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/lane.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/testing/child_process.hpp"

namespace scrivanta::drafting_driver::testing {

inline constexpr std::uint64_t kDraftsBit = std::uint64_t{1} << 34;

inline scrivanta::testing::SimDraft sim_draft(std::string slug, std::string body, std::uint32_t revision = 1) {
  scrivanta::testing::SimDraft d;
  d.slug = slug;
  d.title = "Title of " + slug;
  d.folder = "inbox";
  d.body = std::move(body);
  d.revision = revision;
  return d;
}

// Holds the `nth` request on `proc` (the first by default) until released; every other request
// passes straight on.
class HeldRequest {
 public:
  HeldRequest(drafts_lane::ProcSender inner, std::uint16_t proc, std::size_t nth = 1)
      : inner_(std::move(inner)), proc_(proc), nth_(nth) {
    auto [sender, receiver] = runtime::make_oneshot<std::monostate>();
    release_ = std::make_shared<runtime::OneshotSender<std::monostate>>(std::move(sender));
    gate_ = std::make_shared<runtime::OneshotReceiver<std::monostate>>(std::move(receiver));
  }

  drafts_lane::ProcSender sender() {
    return [this](std::uint16_t p, std::vector<std::uint8_t> body,
                  runtime::Clock::duration deadline) -> dd::AsyncOp<drafts_lane::ProcAnswer> {
      if (p == proc_ && ++seen_ == nth_) {
        reached_.store(true);
        (void)co_await gate_->receive();
      }
      co_return co_await inner_(p, std::move(body), deadline);
    };
  }
  // True once the held request has come.
  bool reached() const { return reached_.load(); }
  void release() { (void)release_->send(std::monostate{}); }

 private:
  drafts_lane::ProcSender inner_;
  std::uint16_t proc_;
  std::size_t nth_;
  std::atomic<std::size_t> seen_{0};
  std::atomic<bool> reached_{false};
  std::shared_ptr<runtime::OneshotSender<std::monostate>> release_;
  std::shared_ptr<runtime::OneshotReceiver<std::monostate>> gate_;
};

class DraftsFixture : public DraftingFixture {
 protected:
  std::shared_ptr<DraftingSession> session(std::uint64_t bits = kDraftsBit) {
    auto s = new_drafting_session(DraftingSessionOptions{"ostrel:usb:39b6:0031:D", dd::DeviceFamily::ostrel, host(),
                                                         std::string("D"), nullptr, dd::Transport::Usb});
    s->set_capability_bits(bits);
    return s;
  }
  // The operation's result once its task has ended.
  template <class T>
  dd::OpResult<T> finish(rt::Task<dd::OpResult<T>>& task) {
    auto done = runtime.block_on(task.join());
    if (!done || !*done) {
      ADD_FAILURE() << "the task did not end normally";
      return std::unexpected(dd::message_error("task failed"));
    }
    return std::move(**done);
  }
  void hold_drafts(std::vector<scrivanta::testing::SimDraft> drafts) {
    device.configure([&](SimDrafting::State& s) { s.drafts.drafts = std::move(drafts); });
  }
  // The offsets (cursors) of the requests on `proc` so far: the last varint of a list request,
  // the offset of a piece request.
  std::vector<std::uint32_t> list_cursors() {
    std::vector<std::uint32_t> out;
    for (const auto& f : device.received_on(proc::kDraftsList)) {
      std::uint32_t v = 0;
      int shift = 0;
      for (std::size_t i = 0; i + 1 < f.payload.size(); ++i) {
        v |= static_cast<std::uint32_t>(f.payload[i] & 0x7F) << shift;
        shift += 7;
      }
      out.push_back(v);
    }
    return out;
  }
  std::vector<std::uint32_t> piece_offsets() {
    std::vector<std::uint32_t> out;
    for (const auto& f : device.received_on(proc::kDraftGet)) {
      auto request = SimDrafting::parse_piece_request(f.payload);
      out.push_back(request ? request->second : 0xDEAD);
    }
    return out;
  }
};

}  // namespace scrivanta::drafting_driver::testing
