/*
 * Checks how an error reported by the page is turned into a crash event, and what is filtered out
 * on the way. The first tests cover the checks for function, script and type names one by one; the
 * later ones run whole reports through the conversion and look at the resulting exception, frames
 * and message. A function or script name that fails its check is left out, while a bad type name
 * is replaced by a fixed one. The last test follows a checked frame into the serialised JSON.
 */
#include "scrivanta/platform/log/ui_error_event.hpp"

#include <gtest/gtest.h>

#include "scrivanta/platform/log/crash_sender.hpp"

namespace scrivanta::platform {
namespace {

UiFrame frame(std::optional<std::string> function, std::optional<std::string> file = std::nullopt,
              std::optional<std::uint64_t> line = std::nullopt, std::optional<std::uint64_t> column = std::nullopt) {
  return UiFrame{std::move(function), std::move(file), line, column};
}

// The result refers into the event, so callers keep the event in a named variable for as long as
// they use the exception or its stack trace.
const ExceptionRecord& only_exception(const CrashEvent& event) {
  EXPECT_EQ(event.exception.size(), 1u);
  return event.exception.front();
}

TEST(UiErrorEvent, FunctionNameChecks) {
  struct Case {
    std::string name;
    std::optional<std::string> kept;
  };
  // White space is trimmed at both ends, while inner spaces, dots, angle and square brackets are
  // kept. A name of 128 characters passes and one of 129 is refused whole, not shortened.
  // Parentheses, slashes, line breaks, # and non-ASCII letters also refuse the whole name.
  const Case cases[] = {
      {"render", "render"},
      {"  handleClick\t", "handleClick"},
      {"\u00a0spaced\u00a0", "spaced"},  // Unicode white space is trimmed too
      {"App.render<Inner>", "App.render<Inner>"},
      {"Object.fetch [as load]", "Object.fetch [as load]"},
      {"$_01", "$_01"},
      {std::string(128, 'f'), std::string(128, 'f')},
      {std::string(129, 'f'), std::nullopt},
      {"call(x)", std::nullopt},
      {"a/b", std::nullopt},
      {"caf\u00e9", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a\nb", std::nullopt},
      {"x#1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_function_name(c.name), c.kept) << c.name;
}

TEST(UiErrorEvent, ScriptNameChecks) {
  struct Case {
    std::string file;
    std::optional<std::string> kept;
  };
  // What is kept is the last path segment, split at either kind of slash, once the query and
  // fragment are gone: the first row ends as index-4f2a.js. So ?x.js and /srv/a.js/ leave an empty
  // name and are refused. The length limit counts the extension: 125 + 3 = 128 bytes passes, 126 +
  // 3 = 129 does not. The extension has to be in lower case.
  const Case cases[] = {
      {"plexo://localhost/assets/index-4f2a.js?v=3#frag", "index-4f2a.js"},
      {"C:\\build\\web\\src\\App.tsx", "App.tsx"},
      {"https://example.com/a/b/module.mjs", "module.mjs"},
      {"/srv/x/common.cjs", "common.cjs"},
      {"Widget.jsx", "Widget.jsx"},
      {"types.ts", "types.ts"},
      {".js", ".js"},
      {".ts", ".ts"},
      {"a.js", "a.js"},
      {"js", std::nullopt},
      {"https://example.com/index.html", std::nullopt},
      {"https://example.com/index.js.map", std::nullopt},
      {"/srv/my script.js", std::nullopt},
      {std::string(126, 'a') + ".js", std::nullopt},  // 129 bytes
      {std::string(125, 'a') + ".js", std::string(125, 'a') + ".js"},
      {"/srv/INDEX.JS", std::nullopt},
      {"/srv/\u00e9t\u00e9.js", std::nullopt},
      {"/srv/a.js/", std::nullopt},
      {"?x.js", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_script_name(c.file), c.kept) << c.file;
}

TEST(UiErrorEvent, TypeNameChecks) {
  struct Case {
    std::string kind;
    std::string type;
  };
  // A name that fails becomes the generic Error, so the event still has a type. The limit is 64
  // characters, and a longer name is replaced, not cut.
  const Case cases[] = {
      {"TypeError", "TypeError"},
      {"_private$Error2", "_private$Error2"},
      {"$", "$"},
      {std::string(64, 'E'), std::string(64, 'E')},
      {std::string(65, 'E'), "Error"},
      {"", "Error"},
      {"2Error", "Error"},
      {"Type Error", "Error"},
      {" TypeError", "Error"},  // not trimmed
      {"Fehler\u00e9", "Error"},
      {"a.b", "Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_type_name(c.kind), c.type) << c.kind;
}

TEST(UiErrorEvent, MechanismsAndEventFields) {
  struct Case {
    UiErrorMechanism mechanism;
    std::string type;
    bool handled;
  };
  const Case cases[] = {
      {UiErrorMechanism::onerror, "ui.onerror", false},
      {UiErrorMechanism::unhandledrejection, "ui.unhandledrejection", false},
      {UiErrorMechanism::react, "ui.react", true},
  };
  for (const auto& c : cases) {
    const CrashEvent event = ui_error_to_event(UiErrorReport{"TypeError", "boom", c.mechanism, {}});
    EXPECT_EQ(event.platform, "javascript");
    EXPECT_EQ(event.level, "error");
    // The expected release is a literal, so this line has to follow when the reported release
    // string changes.
    EXPECT_EQ(event.release, "1.0.1");
    EXPECT_EQ(event.event_id.size(), 32u);
    EXPECT_TRUE(event.timestamp.has_value());
    const ExceptionRecord& exception = only_exception(event);
    EXPECT_EQ(exception.type, "TypeError");
    EXPECT_EQ(exception.value, "boom");
    ASSERT_TRUE(exception.mechanism);
    EXPECT_EQ(exception.mechanism->type, c.type);
    EXPECT_EQ(exception.mechanism->handled, c.handled);
    EXPECT_FALSE(exception.mechanism->description);
    EXPECT_TRUE(exception.mechanism->data.empty());
    // Without frames there is no stack trace at all.
    EXPECT_FALSE(exception.stacktrace);
    EXPECT_FALSE(exception.module);
    // Nothing else of the page is carried.
    EXPECT_FALSE(event.message);
    EXPECT_TRUE(event.extra.empty());
    EXPECT_TRUE(event.tags.empty());
    // Each conversion is an event of its own.
    EXPECT_NE(event.event_id, ui_error_to_event(UiErrorReport{"TypeError", "boom", c.mechanism, {}}).event_id);
  }
}

TEST(UiErrorEvent, FramesAreCappedReversedAndFiltered) {
  UiErrorReport report{"Error", "x", UiErrorMechanism::onerror, {}};
  // Numbering the frames from 1 shows which ones survive. Of 70, the first 64 are kept and then
  // reversed, so f64 with column 100 + 64 = 164 comes first and f1 last; f65 to f70 are dropped.
  // Reversing before the cut would have kept f7 to f70 instead.
  for (int i = 1; i <= 70; ++i)
    report.frames.push_back(frame("f" + std::to_string(i), "/assets/s" + std::to_string(i) + ".js",
                                  static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(100 + i)));
  const CrashEvent event = ui_error_to_event(report);
  const auto& trace = only_exception(event).stacktrace;
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->frames.size(), 64u);
  EXPECT_EQ(trace->frames.front().function, "f64");
  EXPECT_EQ(trace->frames.front().filename, "s64.js");
  EXPECT_EQ(trace->frames.front().lineno, 64u);
  EXPECT_EQ(trace->frames.front().colno, 164u);
  EXPECT_EQ(trace->frames.back().function, "f1");
  EXPECT_EQ(trace->frames.back().lineno, 1u);

  // A frame whose texts fail their checks still goes in, without them; numbers stay as given.
  const std::uint64_t big = 18446744073709551615ull;
  report.frames = {frame("ok", "https://host/app.js?q=secret", 7, std::nullopt),
                   frame("bad(name)", "/home/alice/page.html", std::nullopt, big), frame(std::nullopt)};
  const CrashEvent filtered = ui_error_to_event(report);
  const auto& frames = only_exception(filtered).stacktrace->frames;
  ASSERT_EQ(frames.size(), 3u);
  // The input order is reversed here too: index 0 is the frame given last, which had no fields set
  // and so equals a default one.
  StackFrame empty;
  EXPECT_EQ(frames[0], empty);
  StackFrame second;
  // The largest 64-bit value has to come through unchanged, so a narrower or signed type on the
  // way would break this comparison.
  second.colno = big;
  EXPECT_EQ(frames[1], second);
  StackFrame third;
  third.function = "ok";
  third.filename = "app.js";
  third.lineno = 7;
  EXPECT_EQ(frames[2], third);
}

TEST(UiErrorEvent, MessageIsRedactedThenCutByCharacters) {
  struct Case {
    std::string message;
    std::string value;
  };
  // In the row with 1010 letters, the space and password= bring the text to 1020 characters, which
  // leaves room for four of the marker: <red. Cutting first would have left part of the password
  // for the redaction to recognise.
  const Case cases[] = {
      {std::string(1500, 'm'), std::string(1024, 'm')},
      {std::string(1024, 'm'), std::string(1024, 'm')},
      // Three bytes a character: cut after 1024 characters, never inside one.
      {[] {
         std::string s;
         for (int i = 0; i < 1500; ++i) s += "\u20ac";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\u20ac";
         return s;
       }()},
      {"failed to read /home/alice/notes.txt", "failed to read /home/<user>/notes.txt"},
      {"sign-in answered password=hunter2", "sign-in answered password=<redacted>"},
      // The redacted text is what is cut: a redaction near the end cannot push the value past 1024.
      {std::string(1010, 'a') + " password=hunter2", std::string(1010, 'a') + " password=<red"},
      // Invalid UTF-8 cannot reach the event.
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    const CrashEvent event = ui_error_to_event(UiErrorReport{"Error", c.message, UiErrorMechanism::react, {}});
    EXPECT_EQ(only_exception(event).value, c.value) << c.message.substr(0, 60);
  }
}

TEST(UiErrorEvent, EventSerialisesWithTheCheckedFrames) {
  UiErrorReport report{
      "RangeError", "too deep", UiErrorMechanism::unhandledrejection, {frame("walk", "/assets/tree.js", 3, 9)}};
  // The searched pieces have no space after the colon, so they also rely on the compact JSON form.
  // The directory of the script must be absent from the whole text, not just from the filename.
  const std::string json = crash_event_json(ui_error_to_event(report));
  EXPECT_NE(json.find(R"("platform":"javascript")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("type":"ui.unhandledrejection")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("filename":"tree.js")"), std::string::npos) << json;
  EXPECT_EQ(json.find("/assets"), std::string::npos) << json;
}

}  // namespace
}  // namespace scrivanta::platform
