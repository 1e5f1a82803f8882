// The shared unit enumerations: names in declared order, reading by name or single-key
// object on the value and buffered paths, and writing as the name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"

namespace json = scrivanta::protocol::json;
namespace protocol = scrivanta::protocol;

namespace {

struct Table {
  const char* type;
  std::vector<std::string_view> names;
  // Reads the value parsed from text; gives the written name or the error text.
  std::string (*read_value)(const json::Value&);
  std::string (*read_content)(const json::Content&);
  std::vector<std::string_view> (*declared)();
};

template <class E>
std::string read_value_of(const json::Value& v) {
  auto e = json::from_value<E>(v);
  if (!e) return e.error().text();
  return std::string(protocol::name_of(*e));
}

template <class E>
std::string read_content_of(const json::Content& c) {
  auto e = json::from_content<E>(c);
  if (!e) return e.error().text();
  return json::to_text(json::to_value(*e));
}

template <class E>
std::vector<std::string_view> declared_names() {
  return static_cast<const json::EnumTypeBase&>(json::type_of<E>()).names();
}

#define TABLE(E, ...)                                                                                                  \
  Table {                                                                                                              \
#E, {__VA_ARGS__ }, &read_value_of < protocol::E>, &read_content_of < protocol::E>, &declared_names < protocol::E> \
  }

const Table kTables[] = {
    TABLE(OsProfile, "macos", "windows", "linux", "ios", "android", "unset"),
    TABLE(UpdateChannel, "alpha", "beta", "release"),
    TABLE(Drum, "timer", "tallyglass"),
    TABLE(DndEffect, "toggle"),
    TABLE(ToastLevel, "info", "warning", "error"),
    TABLE(Theme, "system", "light", "dark"),
    TABLE(DeviceFamily, "korrin", "velsto", "tamsel", "dorvik-pad", "sarnetor", "wendal", "ostrel"),
    TABLE(TimerMode, "pomodoro-work", "pomodoro-break", "count-up", "count-down"),
    TABLE(DrumColorSlot, "pomodoro-work", "pomodoro-break", "count-down", "count-up", "tallyglass"),
    TABLE(ClientKind, "plexo-ui", "plexoctl", "nordelle", "plugin"),
    TABLE(LogLevel, "trace", "debug", "info", "warn", "error"),
    TABLE(LifecycleOperation, "update", "restart", "repair", "uninstall"),
    TABLE(DeviceConfigKey, "active-keyboard-layout", "font", "timezone", "sync-folder", "lock-enabled",
          "stay-awake-connected", "timeout-connected-min", "timeout-disconnected-min"),
    TABLE(SignInMethod, "device-code", "browser"),
    TABLE(RedirectMode, "auto", "deep-link", "loopback"),
    TABLE(SyncPick, "local", "remote"),
    TABLE(Mcu, "primary", "motor"),
    TABLE(MediaKey, "play-pause", "stop", "next-track", "prev-track", "fast-forward", "rewind", "eject", "mute",
          "volume-up", "volume-down", "brightness-up", "brightness-down"),
    TABLE(LayerMode, "momentary", "toggle", "one-shot", "tap-hold"),
    TABLE(TimerAction, "start", "pause", "reset", "cycle-mode"),
    TABLE(TallyglassAction, "reset", "set-target", "toggle-display"),
    TABLE(AppOs, "mac-os", "windows", "linux"),
};

std::string expected_list(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

TEST(SharedEnums, NamesInDeclaredOrderReadAndWrite) {
  for (const auto& t : kTables) {
    EXPECT_EQ(t.declared(), t.names) << t.type;
    for (std::string_view name : t.names) {
      std::string quoted = "\"" + std::string(name) + "\"";
      EXPECT_EQ(t.read_value(*json::parse(quoted)), name) << t.type;
      EXPECT_EQ(t.read_value(*json::parse("{" + quoted + ":null}")), name) << t.type;
      EXPECT_EQ(t.read_content(*json::buffer_text("{" + quoted + ":{}}")), quoted) << t.type;
    }
    // Another case, another form or a number is never a name.
    std::string upper(t.names[0]);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(t.read_value(*json::parse("\"" + upper + "\"")),
              "unknown variant `" + upper + "`, expected " + expected_list(t.names))
        << t.type;
    EXPECT_EQ(t.read_value(*json::parse("0")), "invalid type: number, expected string or map") << t.type;
    EXPECT_EQ(t.read_content(*json::buffer_text("0")), "invalid type: integer `0`, expected string or map") << t.type;
    // The value path takes only null as payload; buffered content also the empty object.
    std::string with_empty = "{\"" + std::string(t.names[0]) + "\":{}}";
    EXPECT_EQ(t.read_value(*json::parse(with_empty)), "invalid type: map, expected unit") << t.type;
  }
}

TEST(SharedEnums, EdgeCases) {
  using protocol::UpdateChannel;
  EXPECT_EQ(json::from_value<UpdateChannel>(*json::parse(R"("release")")), UpdateChannel::release);
  EXPECT_EQ(json::from_value<UpdateChannel>(*json::parse(R"({"release":null})")), UpdateChannel::release);
  EXPECT_EQ(json::from_value<UpdateChannel>(*json::parse(R"("Release")")).error().text(),
            "unknown variant `Release`, expected one of `alpha`, `beta`, `release`");
  EXPECT_EQ(json::from_value<protocol::DndEffect>(*json::parse(R"("off")")).error().text(),
            "unknown variant `off`, expected `toggle`");
  EXPECT_EQ(json::from_value<protocol::Drum>(*json::parse(R"("left")")).error().text(),
            "unknown variant `left`, expected `timer` or `tallyglass`");
  EXPECT_EQ(json::from_value<protocol::DeviceFamily>(*json::parse("0")).error().text(),
            "invalid type: number, expected string or map");
  EXPECT_EQ(json::from_value<protocol::DeviceFamily>(*json::parse(R"("x")")).error().text(),
            "unknown variant `x`, expected one of `korrin`, `velsto`, `tamsel`, `dorvik-pad`, `sarnetor`, "
            "`wendal`, `ostrel`");
  // count-up is the third TimerMode but the fourth DrumColorSlot.
  EXPECT_EQ(static_cast<int>(protocol::TimerMode::count_up), 2);
  EXPECT_EQ(static_cast<int>(protocol::DrumColorSlot::count_up), 3);
  // A payload enumeration inside buffered content accepts the empty object; a parameter does not.
  EXPECT_EQ(json::from_content<protocol::LayerMode>(*json::buffer_text(R"({"tap-hold":{}})")),
            protocol::LayerMode::tap_hold);
  EXPECT_EQ(json::from_value<protocol::Theme>(*json::parse(R"({"light":{}})")).error().text(),
            "invalid type: map, expected unit");
  EXPECT_EQ(json::to_text(json::to_value(protocol::AppOs::mac_os)), R"("mac-os")");
  EXPECT_EQ(json::to_text(protocol::OsProfile::macos), R"("macos")");
  EXPECT_EQ(json::to_text(protocol::TimerMode::count_up), R"("count-up")");
  EXPECT_EQ(protocol::name_of(protocol::UpdateChannel::release), "release");
  EXPECT_EQ(protocol::enum_from_name<protocol::DeviceFamily>("dorvik-pad"), protocol::DeviceFamily::dorvik_pad);
  EXPECT_EQ(protocol::enum_from_name<protocol::DeviceFamily>("Dorvik-Pad"), std::nullopt);
}

}  // namespace
