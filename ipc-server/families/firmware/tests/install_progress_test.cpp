// Progress events of an install: the record kept per device (replaced by the next event, looked up
// by the exact id), the notification on the install's connection with its members in their
// declared order, the log line of each step, and what a full queue or a closed connection leaves.

#include "scrivanta/ipc_server/firmware/install_progress.hpp"

#include <gtest/gtest.h>

#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::firmware {
namespace {

using platform::LogLevel;
using scrivanta::testing::LogCapture;

struct Sink {
  explicit Sink(std::size_t capacity = 16) {
    auto [tx, rx] = runtime::make_queue<Notification>(capacity);
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  dispatcher::NotificationSink sink() { return dispatcher::NotificationSink(sender); }
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    while (auto n = receiver.try_receive()) out.push_back(permission::notification_frame(*n).value_or("<none>"));
    return out;
  }
  runtime::Sender<Notification> sender;
  runtime::Receiver<Notification> receiver;
};

TEST(InstallProgress, EachStepIsRecordedSentInMemberOrderAndLoggedByItsKind) {
  InstallRecords records;
  Sink sink;
  InstallContext context{"korrin:KB-1", "sub-1", records, sink.sink()};
  LogCapture logs;

  struct Case {
    FirmwareStep step;
    std::optional<std::uint8_t> percent;
    std::optional<std::string> message;
    std::optional<std::string> mcu;
    std::string params;             // the frame's params as written
    std::optional<LogLevel> level;  // none: no log line
    std::string logged_message;
  };
  const std::vector<Case> cases{
      {FirmwareStep::verifying, std::nullopt, std::nullopt, std::nullopt,
       R"({"subscription_id":"sub-1","device_id":"korrin:KB-1","step":"verifying","mcu":null,"progress_percent":null,"message":null})",
       LogLevel::Info, "firmware install step"},
      {FirmwareStep::erasing, 0, std::nullopt, "motor",
       R"({"subscription_id":"sub-1","device_id":"korrin:KB-1","step":"erasing","mcu":"motor","progress_percent":0,"message":null})",
       std::nullopt, ""},
      {FirmwareStep::writing, 51, std::nullopt, "primary",
       R"({"subscription_id":"sub-1","device_id":"korrin:KB-1","step":"writing","mcu":"primary","progress_percent":51,"message":null})",
       std::nullopt, ""},
      {FirmwareStep::activating, 100, std::nullopt, "primary",
       R"({"subscription_id":"sub-1","device_id":"korrin:KB-1","step":"activating","mcu":"primary","progress_percent":100,"message":null})",
       LogLevel::Info, "firmware install step"},
      {FirmwareStep::failed, std::nullopt, "bundle verification failed: x", std::nullopt,
       R"({"subscription_id":"sub-1","device_id":"korrin:KB-1","step":"failed","mcu":null,"progress_percent":null,"message":"bundle verification failed: x"})",
       LogLevel::Error, "firmware install step failed"},
      {FirmwareStep::done, 100, "installed; could not read the version back to confirm activation", std::nullopt,
       R"({"subscription_id":"sub-1","device_id":"korrin:KB-1","step":"done","mcu":null,"progress_percent":100,"message":"installed; could not read the version back to confirm activation"})",
       LogLevel::Info, "firmware install step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(api::name(c.step));
    const std::size_t logged_before = logs.events().size();
    emit_install_step(context, c.step, c.percent, c.message, c.mcu);

    auto frames = sink.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0],
              R"({"jsonrpc":"2.0","method":"firmware.event","params":)" + c.params + R"(,"subscription":"sub-1"})");
    auto record = active_install_lookup(records, "korrin:KB-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (FirmwareProgress{"sub-1", "korrin:KB-1", c.step, c.mcu, c.percent, c.message}));

    auto events = logs.events();
    std::vector<scrivanta::testing::CapturedEvent> mine;
    for (std::size_t i = logged_before; i < events.size(); ++i)
      if (events[i].target == kFirmwareTarget) mine.push_back(events[i]);
    if (!c.level) {
      EXPECT_TRUE(mine.empty()) << "one event per chunk: not logged";
      continue;
    }
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].level, *c.level);
    EXPECT_EQ(mine[0].message, c.logged_message);
    EXPECT_EQ(mine[0].field("device_id"), "korrin:KB-1");
    EXPECT_EQ(mine[0].field("subscription_id"), "sub-1");
    if (c.step == FirmwareStep::failed) {
      EXPECT_EQ(mine[0].field("progress"), "") << "no percent: an empty progress";
      EXPECT_EQ(mine[0].field("message"), *c.message);
      EXPECT_EQ(mine[0].field("mcu"), "");
    } else {
      EXPECT_NE(mine[0].field("step"), "<absent>");
    }
  }
}

TEST(InstallProgress, RecordsAreKeptPerDeviceAndLookedUpByTheExactId) {
  InstallRecords records;
  Sink sink;
  InstallContext first{"korrin:KB-1", "a", records, sink.sink()};
  InstallContext second{"korrin:KB-2", "b", records, sink.sink()};
  emit_install_step(first, FirmwareStep::writing, 25, std::nullopt, "primary");
  emit_install_step(second, FirmwareStep::verifying, std::nullopt, std::nullopt, std::nullopt);
  emit_install_step(first, FirmwareStep::done, 100, std::nullopt, std::nullopt);

  auto one = active_install_lookup(records, "korrin:KB-1");
  auto two = active_install_lookup(records, "korrin:KB-2");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->step, FirmwareStep::done) << "the later event replaced the earlier one";
  EXPECT_EQ(one->subscription_id, "a");
  EXPECT_EQ(two->step, FirmwareStep::verifying);
  EXPECT_FALSE(active_install_lookup(records, "korrin:kb-1")) << "ids compare exactly";
  EXPECT_FALSE(active_install_lookup(records, ""));

  // A later install of the same device replaces the whole record.
  InstallContext again{"korrin:KB-1", "c", records, sink.sink()};
  emit_install_step(again, FirmwareStep::verifying, std::nullopt, std::nullopt, std::nullopt);
  one = active_install_lookup(records, "korrin:KB-1");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one,
            (FirmwareProgress{"c", "korrin:KB-1", FirmwareStep::verifying, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(InstallProgress, AFullQueueOrAClosedConnectionLosesOnlyTheNotification) {
  InstallRecords records;
  Sink full(1);
  InstallContext context{"korrin:KB-1", "s", records, full.sink()};
  emit_install_step(context, FirmwareStep::erasing, 0, std::nullopt, "primary");
  emit_install_step(context, FirmwareStep::writing, 100, std::nullopt, "primary");  // no room: dropped
  EXPECT_EQ(full.frames().size(), 1u);
  auto record = active_install_lookup(records, "korrin:KB-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->step, FirmwareStep::writing);

  Sink closed;
  InstallContext gone{"korrin:KB-1", "s", records, closed.sink()};
  closed.receiver = runtime::Receiver<Notification>();  // the connection ended
  emit_install_step(gone, FirmwareStep::done, 100, std::nullopt, std::nullopt);
  record = active_install_lookup(records, "korrin:KB-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->step, FirmwareStep::done);
}

}  // namespace
}  // namespace scrivanta::ipc_server::firmware
