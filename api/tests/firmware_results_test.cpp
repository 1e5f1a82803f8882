/*
 * Checks the JSON that firmware calls send back, the names behind their enumerations, one exact
 * refusal, and how a device's update channel is read from disk. Result records and field writers
 * are turned into JSON values and compared as text, so key names, nulls and omissions are all part
 * of the check. The channel tests use a fixture that writes identity documents below a temporary
 * directory and runs the asynchronous reader to its end for each serial.
 */
#include "scrivanta/api/firmware_results.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "case_table.hpp"
#include "scrivanta/protocol/drafting_records.hpp"
#include "scrivanta/testing/files.hpp"

namespace {

using namespace scrivanta::api;
using scrivanta::protocol::DeviceFamily;
using scrivanta::protocol::UpdateChannel;

// Leaves the minimum compatible version and the required flag unset, so the expected text also
// covers their defaults, null and false.
UpdateManifest manifest() {
  UpdateManifest m;
  m.device_family = DeviceFamily::korrin;
  m.channel = UpdateChannel::beta;
  m.latest_version = "2.1.0";
  m.bundle_sha256 = "ab12";
  m.release_notes = "Fixes";
  return m;
}

TEST(FirmwareResults, BuildersWriteTheirExactObjects) {
  OfflineUpdateProgress progress;
  progress.device_id = "S1";
  progress.phase = OfflineUpdatePhase::awaiting_confirmation;
  progress.bytes_done = 10;
  progress.bytes_total = 20;
  // Copied before the failure fields are set, so the two rows show the same record with those
  // fields null and then filled. Moving the copy below them would lose that contrast.
  OfflineUpdateProgress stopped = progress;
  stopped.phase = OfflineUpdatePhase::failed;
  stopped.device_state = OfflineDeviceState::awaiting_confirm;
  stopped.reason = OfflineUpdateError::HostInternal;
  stopped.needed_bytes = 4096;
  // Keys come out in alphabetical order whatever the order of the fields. Absence is written in
  // two ways: a missing manifest is null, while a missing `nothing_published_on` leaves its key
  // out altogether. In the progress records absent values are null.
  const struct {
    json::Value value;
    const char* expected;
  } table[] = {
      {CheckForUpdateResult{false, std::nullopt, UpdateChannel::beta}.to_value(),
       R"({"manifest":null,"nothing_published_on":"beta","update_available":false})"},
      {CheckForUpdateResult{false, std::nullopt, std::nullopt}.to_value(),
       R"({"manifest":null,"update_available":false})"},
      {CheckForUpdateResult{true, manifest(), std::nullopt}.to_value(),
       R"({"manifest":{"bundle_sha256":"ab12","channel":"beta","device_family":"korrin","latest_version":"2.1.0",)"
       R"("min_compatible_plexo_version":null,"min_required":false,"release_notes":"Fixes"},"update_available":true})"},
      {ChannelResult{"K1", UpdateChannel::alpha}.to_value(), R"({"channel":"alpha","device_id":"K1"})"},
      {FirmwareProgress{"sub-1", "K1", FirmwareStep::writing, "primary", 42, std::nullopt}.to_value(),
       R"({"device_id":"K1","mcu":"primary","message":null,"progress_percent":42,"step":"writing","subscription_id":"sub-1"})"},
      {progress.to_value(),
       R"({"bytes_done":10,"bytes_total":20,"device_id":"S1","device_state":null,"from_version":null,)"
       R"("needed_bytes":null,"phase":"awaiting_confirmation","reason":null,"to_version":null})"},
      {stopped.to_value(),
       R"({"bytes_done":10,"bytes_total":20,"device_id":"S1","device_state":"awaiting_confirm","from_version":null,)"
       R"("needed_bytes":4096,"phase":"failed","reason":"host_internal","to_version":null})"},
      {to_value(OfflineUpdateError::Locked), R"("locked")"},
      {to_value(OfflineUpdateError::UnknownDeviceReason), R"("unknown_device_reason")"},
  };
  for (const auto& row : table) EXPECT_EQ(json::to_text(row.value), row.expected);
}

TEST(FirmwareResults, EnumerationsHoldTheirDeclaredNamesInOrder) {
  // The static_cast is unchecked, so pass just types that describe an enumeration. Each name is
  // followed by a comma, the last one too, which is why the expected strings end in one.
  const auto names = [](const json::Type& t) {
    std::string out;
    for (auto n : static_cast<const json::EnumTypeBase&>(t).names()) out += std::string(n) + ",";
    return out;
  };
  EXPECT_EQ(names(json::type_of<FirmwareStep>()), "verifying,erasing,writing,activating,done,failed,");
  EXPECT_EQ(names(json::type_of<OfflineUpdatePhase>()),
            "preparing,downloading,sending,verifying,awaiting_confirmation,staging,waiting_for_device,"
            "ready_on_device,installing,done,up_to_date,failed,cancelled,");
  EXPECT_EQ(names(json::type_of<OfflineDeviceState>()),
            "idle,receiving,verifying,need_archives,awaiting_confirm,staged,installing,failed,unknown,");
  const auto& reasons = static_cast<const json::EnumTypeBase&>(json::type_of<OfflineUpdateError>()).names();
  // Must come before the indexing below, since a shorter list would be read past its end.
  ASSERT_EQ(reasons.size(), 40u);
  EXPECT_EQ(reasons[0], "locked");
  EXPECT_EQ(reasons[19], "confirm_timed_out");
  EXPECT_EQ(reasons[28], "unknown_device_reason");
  EXPECT_EQ(reasons[39], "host_internal");
  // The device's reason numbers 1 to 28 read as the first 28 names, and every larger one as the 29th.
  for (std::uint32_t raw = 1; raw <= 30; ++raw) {
    // Numbers start at 1 and positions at 0, hence the subtraction. For 28 this gives position 27;
    // for 29 and 30 the minimum is 29, so both give position 28, "unknown_device_reason".
    EXPECT_EQ(scrivanta::protocol::device_reason_name(raw), reasons[std::min<std::uint32_t>(raw, 29) - 1]) << raw;
  }
  // Zero is kept out of the loop: there the unsigned subtraction would wrap around to a huge
  // index. It has no name, which differs from a large number that reads as unknown.
  EXPECT_EQ(scrivanta::protocol::device_reason_name(0), std::nullopt);
}

TEST(FirmwareResults, StatusMembersWriteNullWhenAbsent) {
  // One object collects the output of the writers, each adding its own key. The calls are not in
  // alphabetical order but the expected text is, so their order does not affect the result.
  json::Value status = json::Value::empty_object();
  put_active_field(status, std::nullopt);
  put_last_result_field(status, LastUpdateResult{UpdateOutcome::rolled_back, "1.0.3"});
  // The verdict is present and just its reason is absent, so null belongs inside the object. The
  // second object below covers the verdict being absent as a whole.
  put_server_verdict_field(status, ServerVerdict{std::nullopt, true});
  // The key is an argument because the same writer serves both reasons, here once with a value and
  // once without.
  put_error_field(status, "gate_reason", OfflineUpdateError::PowerRequired);
  put_error_field(status, "device_reason", std::nullopt);
  put_device_state_field(status, std::nullopt);
  put_manifest_field(status, std::nullopt);
  put_channel_field(status, UpdateChannel::release);
  put_opt_channel_field(status, "nothing_published_on", UpdateChannel::alpha);
  EXPECT_EQ(json::to_text(status),
            R"({"active":null,"channel":"release","device_reason":null,"device_state":null,)"
            R"("gate_reason":"power_required","last_result":{"result":"rolled_back","version":"1.0.3"},)"
            R"("manifest":null,"nothing_published_on":"alpha","server_verdict":{"reason":null,"replaces_stop":true}})");
  json::Value none = json::Value::empty_object();
  put_last_result_field(none, std::nullopt);
  put_server_verdict_field(none, std::nullopt);
  EXPECT_EQ(json::to_text(none), R"({"last_result":null,"server_verdict":null})");
}

TEST(FirmwareResults, TypingRefusalIsExact) {
  const auto e = typing_refusal_error();
  EXPECT_EQ(e.code, -32010);
  EXPECT_EQ(e.message,
            "firmware.update refused: you're actively typing \xE2\x80\x94 retry when idle, or re-issue with "
            "allow_active to install now");
  // size() counts bytes: the dash takes three in UTF-8, so 111 characters make 113.
  EXPECT_EQ(e.message.size(), 113u);
  EXPECT_FALSE(e.data.has_value());
}

// The test framework builds a new fixture for each test, so documents written by one test are not
// there for the next.
class UpdateChannelTest : public ::testing::Test {
 protected:
  void write_identity(std::string_view serial, std::string_view text) {
    scrivanta::testing::write_file(root() / "devices" / std::string(serial) / "identity.json", text);
  }
  // Gives the coroutine an event loop of its own and runs it in place, so tests can call it like a
  // plain function. The lambda refers to locals and to the fixture, which stay valid because run()
  // is called before they go out of scope. The optional is empty until the coroutine stores its
  // result.
  std::expected<UpdateChannel, scrivanta::platform::DeviceStoreError> channel(std::string serial) {
    boost::asio::io_context io;
    std::optional<std::expected<UpdateChannel, scrivanta::platform::DeviceStoreError>> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await read_update_channel(root(), serial)); },
        boost::asio::detached);
    io.run();
    return std::move(*out);
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  scrivanta::testing::TempDir dir_;
};

// Anything but an exact, lower-case channel name reads as release: "Beta", a number, an absent key
// and an absent document. These count as a normal answer and not as errors.
TEST_F(UpdateChannelTest, ReadsTheExactChannelAndFallsBackToRelease) {
  const struct {
    const char* serial;
    const char* identity;  // nullptr: no document
    UpdateChannel expected;
  } table[] = {
      {"S-beta", R"({"update_channel": "beta"})", UpdateChannel::beta},
      {"S-alpha", R"({"update_channel": "alpha", "other": 1})", UpdateChannel::alpha},
      {"S-case", R"({"update_channel": "Beta"})", UpdateChannel::release},
      {"S-number", R"({"update_channel": 1})", UpdateChannel::release},
      {"S-release", R"({"update_channel": "release"})", UpdateChannel::release},
      {"S-none", R"({"nickname": "desk"})", UpdateChannel::release},
      {"S_missing", nullptr, UpdateChannel::release},
  };
  for (const auto& row : table) {
    // A null identity writes nothing, so the reader meets a serial with no document; that differs
    // from a document without the key, which S-none covers.
    if (row.identity) write_identity(row.serial, row.identity);
    auto found = channel(row.serial);
    // Ends the test with the error's text on a failure, as the next line dereferences the result.
    ASSERT_TRUE(found) << row.serial << ": " << found.error().display();
    EXPECT_EQ(*found, row.expected) << row.serial;
  }
}

TEST_F(UpdateChannelTest, RefusesBadSerialsBeforeTouchingAnyFile) {
  // "../x" would lead out of the devices directory and "a/b" into a nested one. "x:." has no
  // separator and is refused all the same, with the same message; the serial is quoted back
  // unchanged.
  const struct {
    const char* serial;
    const char* expected;
  } table[] = {
      {"", "invalid device serial `` \xE2\x80\x94 must be non-empty and may not contain path separators"},
      {"../x", "invalid device serial `../x` \xE2\x80\x94 must be non-empty and may not contain path separators"},
      {"a/b", "invalid device serial `a/b` \xE2\x80\x94 must be non-empty and may not contain path separators"},
      {"x:.", "invalid device serial `x:.` \xE2\x80\x94 must be non-empty and may not contain path separators"},
  };
  for (const auto& row : table) {
    auto found = channel(row.serial);
    ASSERT_FALSE(found) << row.serial;
    EXPECT_EQ(found.error().display(), row.expected);
  }
  // The refused calls must leave no directory behind.
  EXPECT_FALSE(std::filesystem::exists(root() / "devices"));
}

TEST_F(UpdateChannelTest, AnUnreadableDocumentIsAnError) {
  // Text that is not JSON is an error, whereas valid JSON with an unusable channel falls back to
  // release.
  write_identity("S1", "{not json");
  auto bad = channel("S1");
  ASSERT_FALSE(bad);
  // Looks for a fixed part of the message because the rest holds the temporary path and the
  // parser's own words.
  EXPECT_NE(bad.error().display().find("is malformed JSON"), std::string::npos) << bad.error().display();
}

}  // namespace
