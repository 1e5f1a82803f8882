#include "scrivanta/drafting_driver/device_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::drafting_driver::lib {
namespace {

using platform::LogLevel;

// What a check logged: the debug event's message and its one field, or nothing.
struct Logged {
  std::string message;
  std::string field;
  std::string value;
  friend bool operator==(const Logged&, const Logged&) = default;
};

std::optional<Logged> only_event(const testing::LogCapture& logs, std::string_view field) {
  const auto events = logs.events();
  if (events.empty()) return std::nullopt;
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Debug);
  EXPECT_EQ(events[0].target, "scrivanta_drafting_driver");
  return Logged{events[0].message, std::string(field), events[0].field(field)};
}

TEST(DeviceName, AcceptsTrimmedPrintableNamesUpTo192Bytes) {
  struct Case {
    std::string name;
    TextAnswer answer;
    std::optional<std::string> accepted;
    std::optional<Logged> logged;
  };
  const std::string unreadable = "drafting: DEVICE_NAME unreadable; no name";
  const std::string long_name(192, 'n');
  const std::vector<Case> cases = {
      {"plain", std::string("Desk pad"), "Desk pad", std::nullopt},
      {"trimmed", std::string("  Desk pad\n"), "Desk pad", std::nullopt},
      {"192 bytes", long_name, long_name, std::nullopt},
      {"192 bytes once trimmed", " " + long_name + " ", long_name, std::nullopt},
      {"193 bytes", long_name + "n", std::nullopt, Logged{unreadable, "bytes", "193"}},
      {"193 bytes with padding counts the padding", "  " + long_name + "n", std::nullopt,
       Logged{unreadable, "bytes", "195"}},
      {"only spaces", std::string("   "), std::nullopt, Logged{unreadable, "bytes", "3"}},
      {"empty", std::string(), std::nullopt, std::nullopt},
      {"tab inside", std::string("Desk\tpad"), std::nullopt, Logged{unreadable, "bytes", "8"}},
      {"DEL inside", std::string("Desk\x7Fpad"), std::nullopt, Logged{unreadable, "bytes", "8"}},
      {"C1 control inside", std::string("Desk\xC2\x85pad"), std::nullopt, Logged{unreadable, "bytes", "9"}},
      {"first character after the C1 controls", std::string("Desk\xC2\xA0pad"), "Desk\xC2\xA0pad", std::nullopt},
      {"non-ASCII letters", std::string("Caf\xC3\xA9 \xE2\x9C\x8E"), "Caf\xC3\xA9 \xE2\x9C\x8E", std::nullopt},
      {"not UTF-8", std::string("Desk\xFFpad"), std::nullopt, Logged{unreadable, "bytes", "8"}},
      {"unanswered", std::unexpected(std::string("proc 100: no answer within 2 s")), std::nullopt,
       Logged{"drafting: DEVICE_NAME unanswered; no name", "error", "proc 100: no answer within 2 s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    EXPECT_EQ(parse_device_name(c.answer), c.accepted);
    EXPECT_EQ(only_event(logs, c.logged ? c.logged->field : "bytes"), c.logged);
  }
}

TEST(FirmwareVersion, AcceptsTrimmedPrintableAsciiUpTo64Bytes) {
  struct Case {
    std::string name;
    TextAnswer answer;
    std::optional<std::string> accepted;
    std::optional<Logged> logged;
  };
  const std::string unreadable = "drafting: FIRMWARE_VERSION unreadable; version unknown";
  const std::string longest(64, '7');
  const std::vector<Case> cases = {
      {"plain", std::string("1.2.3"), "1.2.3", std::nullopt},
      {"padded", std::string(" 1.2.3 "), "1.2.3", std::nullopt},
      {"inner space", std::string("1.2.3 beta"), std::nullopt, Logged{unreadable, "version", "1.2.3 beta"}},
      {"64 bytes", longest, longest, std::nullopt},
      {"65 bytes", longest + "7", std::nullopt, Logged{unreadable, "version", longest + "7"}},
      {"punctuation", std::string("v2.0.0-rc.1+b~x"), "v2.0.0-rc.1+b~x", std::nullopt},
      {"non-ASCII", std::string("1.2\xC3\xA9"), std::nullopt, Logged{unreadable, "version", "1.2\xC3\xA9"}},
      {"blank", std::string("  "), std::nullopt, Logged{unreadable, "version", "  "}},
      {"empty", std::string(), std::nullopt, std::nullopt},
      {"unanswered", std::unexpected(std::string("proc 99: refused")), std::nullopt,
       Logged{"drafting: FIRMWARE_VERSION unanswered; version unknown", "error", "proc 99: refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    EXPECT_EQ(parse_firmware_version(c.answer), c.accepted);
    EXPECT_EQ(only_event(logs, c.logged ? c.logged->field : "version"), c.logged);
  }
}

TEST(VersionCommand, JoinsTheThreeNumbersOrLogsTheError) {
  {
    testing::LogCapture logs;
    EXPECT_EQ(parse_version(VersionNumbers{1, 4, 12}), "1.4.12");
    EXPECT_EQ(parse_version(VersionNumbers{0, 0, 4294967295u}), "0.0.4294967295");
    EXPECT_TRUE(logs.events().empty());
  }
  testing::LogCapture logs;
  const std::string error =
      "version: Primary response did not parse \xE2\x80\x94 the command may have been applied (firmware/host version "
      "mismatch?)";
  EXPECT_EQ(parse_version(std::unexpected(error)), std::nullopt);
  EXPECT_EQ(only_event(logs, "error"), (Logged{"drafting: VERSION unanswered; version unknown", "error", error}));
}

TEST(ClipText64, CutsAtMost64BytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string text;
    std::string clipped;
  };
  const std::string sixty_three(63, 'a');
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"short", "host", "host"},
      {"64 bytes", std::string(64, 'h'), std::string(64, 'h')},
      {"65 bytes", std::string(65, 'h'), std::string(64, 'h')},
      {"two-byte character across the cut", sixty_three + "\xC3\xA9" + "z", sixty_three},
      {"two-byte character ending at the cut", std::string(62, 'a') + "\xC3\xA9" + "z",
       std::string(62, 'a') + "\xC3\xA9"},
      {"four-byte character across the cut", std::string(62, 'a') + "\xF0\x9F\x96\x8B" + "z", std::string(62, 'a')},
      {"only three-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "\xE2\x9C\x8E";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 21; ++i) s += "\xE2\x9C\x8E";
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text_64(c.text), c.clipped) << c.name;
}

TEST(SettingsMatch, AbsentValuesMatchAnythingPresentOnesMustBeEqual) {
  struct Case {
    SettingsValues current;
    SettingsValues wanted;
    bool match;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, true}, {30u, true}, true},
      {{30u, false}, {30u, true}, false},
      {{30u, true}, {30u, true}, true},
      {{31u, true}, {30u, true}, false},
      {{31u, true}, {std::nullopt, true}, true},
      {{31u, true}, {30u, std::nullopt}, false},
      {{30u, std::nullopt}, {30u, false}, true},
      {{std::nullopt, std::nullopt}, {7u, false}, true},
      {{0u, false}, {std::nullopt, std::nullopt}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(settings_match(cases[i].current, cases[i].wanted), cases[i].match) << "case " << i;
  }
}

TEST(OfflineUpdateAllowed, NeedsTheCapabilityFirstThenUsb) {
  namespace dd = device_driver;
  struct Case {
    std::uint64_t bits;
    SessionLink link;
    std::optional<dd::OperationError> error;
  };
  const dd::OperationError lacks{dd::OperationErrorKind::Unsupported,
                                 "device firmware does not advertise offline-update"};
  const auto not_usb = dd::message_error("offline update needs a USB connection");
  const std::vector<Case> cases = {
      {kOfflineUpdateCapabilityBit, SessionLink::Usb, std::nullopt},
      {kOfflineUpdateCapabilityBit | 1u, SessionLink::Usb, std::nullopt},
      {kOfflineUpdateCapabilityBit, SessionLink::BluetoothLe, not_usb},
      {0, SessionLink::BluetoothLe, lacks},
      {0, SessionLink::Usb, lacks},
      {kOfflineUpdateCapabilityBit >> 1, SessionLink::Usb, lacks},
  };
  EXPECT_EQ(kOfflineUpdateCapabilityBit, std::uint64_t{1} << 41);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto allowed = offline_update_allowed(cases[i].bits, cases[i].link);
    if (cases[i].error) {
      ASSERT_FALSE(allowed) << "case " << i;
      EXPECT_EQ(allowed.error(), *cases[i].error) << "case " << i;
    } else {
      EXPECT_TRUE(allowed) << "case " << i;
    }
  }
}

}  // namespace
}  // namespace scrivanta::drafting_driver::lib
