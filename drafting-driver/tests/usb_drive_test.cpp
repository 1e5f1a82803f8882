// The USB drive: telling the device, the eject in between, the user's request with its stored
// choice, and the task that tells a connecting device.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/drafting_driver/usb_drive.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

class FixedEjector final : public VolumeEjector {
 public:
  explicit FixedEjector(EjectOutcome outcome) : outcome_(std::move(outcome)) {}
  asio::awaitable<EjectOutcome> eject(std::string) override {
    ++calls;
    co_return outcome_;
  }
  std::atomic<int> calls{0};

 private:
  EjectOutcome outcome_;
};

// The stored choice, given after `delay` on `clock`.
class StoredChoice final : public DriveChoiceProvider {
 public:
  StoredChoice(std::optional<bool> choice, std::chrono::milliseconds delay,
               runtime::Clock& clock = runtime::steady_clock())
      : choice_(choice), delay_(delay), clock_(clock) {}
  asio::awaitable<std::optional<bool>> drive_choice_for(std::string) override {
    if (delay_.count() > 0) co_await runtime::sleep_for(clock_, delay_);
    co_return choice_;
  }

 private:
  std::optional<bool> choice_;
  std::chrono::milliseconds delay_;
  runtime::Clock& clock_;
};

class UsbDrive : public DraftingFixture {
 protected:
  std::vector<SimBytes> bodies() const {
    std::vector<SimBytes> out;
    for (const auto& f : device.received_on(proc::kDriveMode)) out.emplace_back(f.payload.begin(), f.payload.end() - 1);
    return out;
  }
  std::shared_ptr<DraftingSession> session(dd::Transport transport = dd::Transport::Usb,
                                           std::vector<std::string> names = {"drive-mode-control"}) {
    auto s = new_drafting_session(DraftingSessionOptions{"wendal:usb:39b6:0021:W", dd::DeviceFamily::wendal, host(),
                                                         std::string("W"), nullptr, transport});
    const std::uint64_t bits = std::uint64_t{1} << 11;
    s->set_capability_bits(bits);
    s->capability_names_cache().set(dd::CachedCapabilityNames{bits, std::move(names)});
    return s;
  }
};

TEST_F(UsbDrive, Tell) {
  struct Case {
    std::string name;
    bool show;
    SimBytes first_answer;  // the answer to the first request
    std::optional<EjectOutcome> eject;
    std::vector<SimBytes> bodies;
    std::string result;  // the outcome's debug form, or the error
  };
  const Case cases[] = {
      {"show: one request, whatever it says",
       true,
       SimDrafting::u32_body({1, 0}),
       std::nullopt,
       {{1}},
       "Done { shown: false }"},
      {"hide while the computer has it, ejected",
       false,
       SimDrafting::u32_body({1, 1}),
       EjectOutcome{EjectOutcome::Kind::Ejected, ""},
       {{0}, {2}},
       "Done { shown: false }"},
      {"hide, pending: no eject",
       false,
       SimDrafting::u32_body({2}),
       EjectOutcome{EjectOutcome::Kind::InUse, ""},
       {{0}, {2}},
       "Done { shown: false }"},
      {"hide, the computer uses it",
       false,
       SimDrafting::u32_body({1, 1}),
       EjectOutcome{EjectOutcome::Kind::InUse, ""},
       {{0}},
       "the computer is still using the device's drive"},
      {"hide, the eject fails",
       false,
       SimDrafting::u32_body({1, 1}),
       EjectOutcome{EjectOutcome::Kind::Failed, "target is busy"},
       {{0}},
       "the device's drive wasn't ejected: target is busy"},
      {"hide, nothing ejects",
       false,
       SimDrafting::u32_body({1, 1}),
       std::nullopt,
       {{0}},
       "the device's drive wasn't ejected: nothing here ejects volumes"},
      {"the device cannot",
       true,
       SimDrafting::u32_body({4}),
       std::nullopt,
       {{1}},
       "the device couldn't change its USB drive"},
      {"an empty answer", true, {}, std::nullopt, {{1}}, "the device gave no verdict on its USB drive (status 0)"},
      {"no host", true, SimDrafting::u32_body({3}), std::nullopt, {{1}}, "NoHost"},
  };
  for (const auto& c : cases) {
    device.script(proc::kDriveMode, {SimDrafting::body_step(c.first_answer)});
    const auto before = bodies().size();
    std::shared_ptr<VolumeEjector> ejector;
    if (c.eject) ejector = std::make_shared<FixedEjector>(*c.eject);
    auto told = run(tell_drive(host(), c.show, ejector, "wendal:W"));
    EXPECT_EQ(told ? told->debug() : told.error().display(), c.result) << c.name;
    auto sent = bodies();
    EXPECT_EQ(std::vector<SimBytes>(sent.begin() + static_cast<long>(before), sent.end()), c.bodies) << c.name;
  }
}

TEST_F(UsbDrive, RequestGatesAndTheStoredChoice) {
  auto unnamed = session(dd::Transport::Usb, {});
  auto refused = run(unnamed->usb_drive_set(true));
  EXPECT_EQ(refused.error().kind, dd::OperationErrorKind::Unsupported);
  EXPECT_EQ(refused.error().text, "device firmware does not advertise drive-mode-control");
  auto ble = session(dd::Transport::Ble);
  EXPECT_EQ(run(ble->usb_drive_set(false)).error().text, "showing the USB drive needs a USB connection");
  EXPECT_TRUE(bodies().empty());

  // The stored "hidden" wins over the requested "shown".
  auto s = session();
  s->set_drive_choice_provider(std::make_shared<StoredChoice>(false, std::chrono::milliseconds(0)));
  ASSERT_TRUE(run(s->usb_drive_set(true)));
  EXPECT_EQ(bodies(), (std::vector<SimBytes>{{0}, {2}}));
}

class UsbDriveClock : public ManualClockDraftingFixture {};

// A store slower than a second of the link's clock: the requested state goes out at that second.
TEST_F(UsbDriveClock, ASlowStoredChoiceGivesWayToTheRequestAfterOneSecond) {
  auto slow = new_drafting_session(DraftingSessionOptions{"wendal:usb:39b6:0021:W", dd::DeviceFamily::wendal, host(),
                                                          std::string("W"), nullptr, dd::Transport::Usb});
  const std::uint64_t bits = std::uint64_t{1} << 11;
  slow->set_capability_bits(bits);
  slow->capability_names_cache().set(dd::CachedCapabilityNames{bits, {"drive-mode-control"}});
  slow->set_drive_choice_provider(std::make_shared<StoredChoice>(false, std::chrono::milliseconds(1500), *clock));
  auto request = rt::spawn(runtime, slow->usb_drive_set(true));
  // The store and the one-second limit both wait on the clock.
  run(clock->wait_for_sleepers(2));
  clock->advance(std::chrono::milliseconds(900));
  EXPECT_TRUE(device.received_on(proc::kDriveMode).empty());
  clock->advance(std::chrono::milliseconds(100));
  auto told = runtime.block_on(request.join());
  ASSERT_TRUE(told && *told);
  ASSERT_TRUE(**told) << (**told).error().text;
  const auto sent = device.received_on(proc::kDriveMode);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, SimDrafting::with_crc({1}));
}

// The user's request fails with the computer's verdict on the drive: still in use keeps a kind of
// its own (the local API tells it apart by that), every other outcome is a plain message.
TEST_F(UsbDrive, RequestFailuresKeepTheirKinds) {
  struct Case {
    std::string name;
    std::optional<EjectOutcome> eject;
    SimBytes first_answer;
    dd::OperationErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"in use", EjectOutcome{EjectOutcome::Kind::InUse, ""}, SimDrafting::u32_body({1, 1}),
       dd::OperationErrorKind::UsbDriveInUse, "the computer is still using the device's drive"},
      {"eject failed", EjectOutcome{EjectOutcome::Kind::Failed, "target is busy"}, SimDrafting::u32_body({1, 1}),
       dd::OperationErrorKind::Message, "the device's drive wasn't ejected: target is busy"},
      {"nothing ejects", std::nullopt, SimDrafting::u32_body({1, 1}), dd::OperationErrorKind::Message,
       "the device's drive wasn't ejected: nothing here ejects volumes"},
      {"device cannot", std::nullopt, SimDrafting::u32_body({4}), dd::OperationErrorKind::Message,
       "the device couldn't change its USB drive"},
  };
  for (const auto& c : cases) {
    device.script(proc::kDriveMode, {SimDrafting::body_step(c.first_answer)});
    auto s = session();
    if (c.eject) s->set_volume_ejector(std::make_shared<FixedEjector>(*c.eject));
    auto hidden = run(s->usb_drive_set(false));
    ASSERT_FALSE(hidden) << c.name;
    EXPECT_EQ(hidden.error().kind, c.kind) << c.name;
    EXPECT_EQ(hidden.error().text, c.text) << c.name;
  }
}

TEST_F(UsbDrive, ConnectTimeTaskTellsTheStoredChoice) {
  device.configure([](SimDrafting::State& st) {
    st.family_code = 2;
    st.firmware_capabilities = std::uint64_t{1} << 11;
    st.capability_names = {"drive-mode-control"};
  });
  auto s = session();
  s->set_drive_choice_provider(std::make_shared<StoredChoice>(true, std::chrono::milliseconds(0)));
  scrivanta::testing::LogCapture logs;
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] { return !logs.with_message("told the device whether to show its USB drive").empty(); }));
  auto told = logs.with_message("told the device whether to show its USB drive")[0];
  EXPECT_EQ(told.field("device_id"), "wendal:W");
  EXPECT_EQ(told.field("shown"), "true");
  EXPECT_EQ(told.field("answer"), "Done { shown: true }");
  EXPECT_EQ(bodies(), (std::vector<SimBytes>{{1}}));
  // Told already in this session: the next hello's task sends nothing.
  ASSERT_TRUE(run(s->host_hello(0, 1)));
  auto probe = run(s->usb_drive_set(true));  // waits for the telling lock the task held
  ASSERT_TRUE(probe);
  EXPECT_EQ(bodies(), (std::vector<SimBytes>{{1}, {1}}));
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
