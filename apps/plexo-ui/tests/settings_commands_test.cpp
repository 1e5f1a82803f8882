// The settings-backed commands through the dispatch table: settings.json under its lock (the
// onboarding flag, the hotkeys with a recording registrar), update-settings.json (channel, notice,
// deferral, manifest address), the recovery record's view and the start-failure record.

#include "scrivanta/plexo_ui/settings_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/platform/stores/start_failure.hpp"
#include "scrivanta/plexo_ui/accelerator.hpp"
#include "scrivanta/plexo_ui/self_update.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
using namespace std::chrono_literals;
using testing::file_text;
using testing::write_file;

// Registers whatever it is given, refusing one accelerator as a competing program would.
class RecordingRegistrar final : public hotkeys::HotkeyRegistrar {
 public:
  // The accelerator is recorded before the refusal is checked, so `registered` holds refused
  // attempts as well as successful ones.
  std::expected<void, std::string> register_shortcut(std::string_view accelerator, std::uint8_t) override {
    registered.emplace_back(accelerator);
    if (accelerator == refused) return std::unexpected(std::string("grabbed by another client"));
    return {};
  }
  // Counts passes and leaves `registered` alone, so that list keeps growing over a whole test.
  // Tests read the counter as the number of times a set of bindings was applied.
  std::expected<void, std::string> unregister_all() override {
    ++passes;
    return {};
  }
  std::vector<std::string> registered;
  // This differs from the four default accelerators, which end in C, T, W and F, so a refusal
  // appears just in the case that asks for Ctrl+Alt+X.
  std::string refused = "Ctrl+Alt+X";
  int passes = 0;
};

// Tells a skipped write from an atomic one: replacing a file by renaming another over it changes
// the inode behind the name, while a file left alone keeps its own. Zero stands for a path that
// cannot be examined.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs commands through a real CommandHandler against files in a temporary home, with the
// registrar, manifest address and running version replaced by test values. `home` is the first
// member, so it is in place before the constructor body resolves any directory and is destroyed
// last.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  // The directories must be resolved while `home` is active, and the context has to be filled in
  // before it is handed on, because the fixture keeps it through a pointer to const.
  SettingsCommandsTest() {
    fs::create_directories(home.home());
    auto dirs = platform::ServiceDirs::resolve();
    EXPECT_TRUE(dirs);
    auto ctx = std::make_shared<CommandContext>();
    ctx->dirs = *dirs;
    // Runs the task on the calling thread, so a command has answered by the time dispatch returns.
    // `call` depends on this: its callback writes to local variables by reference.
    ctx->spawn = [](std::function<void()> task) { task(); };
    context = ctx;
    handler = std::make_unique<CommandHandler>(ctx);
    auto commands = std::make_shared<SettingsCommands>();
    // Captures the fixture and not a copy of its state, so a test can flip `keyboard_known`
    // between two commands and the next one sees the new value.
    commands->apply_hotkeys = [this](const std::array<std::string, 4>& bindings) {
      return hotkeys::apply_bindings(registrar, bindings, keyboard_known);
    };
    // Puts the channel into the address, so the answer of current_manifest_url shows which channel
    // was read from the file.
    commands->manifest_url = [](std::string_view channel) {
      return "https://updates.example.test/plexo/" + std::string(channel) + "/manifest.json";
    };
    // Fixes the running version at 1.0.1; the recovery cases choose their version pairs around
    // that value.
    commands->recovery_state = [] { return current_recovery_state("1.0.1"); };
    register_settings_commands(*handler, commands);
  }

  // Sends one command through the dispatch table and flattens its answer to text: "ok:" and the
  // JSON result, or "err:" and the message. A command that returns nothing gives "ok:null".
  std::string call(std::string_view name, std::string_view args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    std::optional<CommandAnswer> answer;
    // Counted separately because a second reply would just overwrite `answer` and go unnoticed.
    int replies = 0;
    handler->dispatch(name, *parsed, [&](CommandAnswer a) {
      ++replies;
      answer = std::move(a);
    });
    EXPECT_EQ(replies, 1) << name;
    // The expectation above does not end the test, so a missing reply gets its own text here
    // instead of an empty optional being read.
    if (!answer) return "<no answer>";
    return *answer ? "ok:" + json::to_text(**answer) : "err:" + answer->error();
  }

  fs::path settings_json() const { return context->dirs.config / "settings.json"; }
  fs::path update_settings() const { return context->dirs.config / "update-settings.json"; }
  // Reads the bindings back from disk, so a test checks what was stored and not just what the
  // command answered. If the file cannot be read, the failure is recorded and empty-handed callers
  // get default-constructed bindings.
  platform::settings::HotkeyBindings stored_hotkeys() const {
    auto read = platform::settings::UserSettings::read_file(context->dirs);
    EXPECT_TRUE(read);
    return read ? read->settings.hotkeys : platform::settings::HotkeyBindings{};
  }
  // The accelerator and error of each status row, in order.
  static std::vector<std::string> rows(const std::string& answer) {
    std::vector<std::string> out;
    // An error answer becomes the sole element, which lets a table hold either rows or one error
    // text in the same vector.
    if (!answer.starts_with("ok:")) return {answer};
    auto v = json::parse(answer.substr(3));
    if (!v || !v->as_array()) return {"<not an array>"};
    for (const auto& row : *v->as_array()) {
      // A JSON null gives a null pointer here, and the row is then printed without an error part.
      const auto* error = row["error"].as_string();
      // A refused row reads "timer.toggle=Ctrl+Alt+X !" followed by the error, a held-back one
      // "timer.toggle=Ctrl+Alt+T withheld", and an unbound one ends right after the equals sign.
      out.push_back(*row["id"].as_string() + "=" + *row["accelerator"].as_string() + (error ? " !" + *error : "") +
                    (*row["withheld"].as_bool() ? " withheld" : ""));
    }
    return out;
  }

  testing::TempHome home;
  std::shared_ptr<const CommandContext> context;
  std::unique_ptr<CommandHandler> handler;
  RecordingRegistrar registrar;
  bool keyboard_known = true;
};

// The cases share one settings file and run in order, so each starts from what the earlier ones
// stored. The "control+ALT+KeyP" expected from the third case on, for example, was set by the
// second. Moving or inserting a case changes the expectations after it.
TEST_F(SettingsCommandsTest, HotkeysSetTable) {
  struct Case {
    std::string name, args;
    std::vector<std::string> answer;  // the rows, or the one error text
    std::string stored_open, stored_timer;
  };
  // Taken from the parser itself, so the table pins the text the command puts around the parser's
  // message and not the message.
  const std::string bad_parse = parse_accelerator("Ctrl+Nope").error();
  // A refusal by the registrar is not a failed command: Ctrl+Alt+X is stored and the answer is
  // still a list of rows. An unknown action, an unparsable accelerator or a missing argument is an
  // error and stores nothing. The last case gives a wrongly typed accelerator without an action
  // id, and the error names actionId because that argument is taken first.
  const Case cases[] = {
      {"spaces around are trimmed",
       R"({"actionId":"open-plexo","accelerator":"  Ctrl+Alt+P\t"})",
       {"open-plexo=Ctrl+Alt+P", "timer.toggle=Ctrl+Alt+T", "tallyglass.toggle=Ctrl+Alt+W",
        "focus.toggleProfile=Ctrl+Alt+F"},
       "Ctrl+Alt+P",
       "Ctrl+Alt+T"},
      {"spelled as the caller spelled it",
       R"({"actionId":"open-plexo","accelerator":"control+ALT+KeyP"})",
       {"open-plexo=control+ALT+KeyP", "timer.toggle=Ctrl+Alt+T", "tallyglass.toggle=Ctrl+Alt+W",
        "focus.toggleProfile=Ctrl+Alt+F"},
       "control+ALT+KeyP",
       "Ctrl+Alt+T"},
      {"only spaces unbind",
       R"({"actionId":"timer.toggle","accelerator":"   "})",
       {"open-plexo=control+ALT+KeyP", "timer.toggle=", "tallyglass.toggle=Ctrl+Alt+W",
        "focus.toggleProfile=Ctrl+Alt+F"},
       "control+ALT+KeyP",
       ""},
      {"a refused binding is reported in its row",
       R"({"actionId":"timer.toggle","accelerator":"Ctrl+Alt+X"})",
       {"open-plexo=control+ALT+KeyP", "timer.toggle=Ctrl+Alt+X !" + std::string(hotkeys::kRefusedText),
        "tallyglass.toggle=Ctrl+Alt+W", "focus.toggleProfile=Ctrl+Alt+F"},
       "control+ALT+KeyP",
       "Ctrl+Alt+X"},
      {"letter case of the action matters",
       R"({"actionId":"Timer.toggle","accelerator":"Ctrl+Alt+Y"})",
       {"err:unknown hotkey action: Timer.toggle"},
       "control+ALT+KeyP",
       "Ctrl+Alt+X"},
      {"an accelerator that does not parse",
       R"({"actionId":"open-plexo","accelerator":" Ctrl+Nope "})",
       {"err:unrecognized shortcut \"Ctrl+Nope\": " + bad_parse},
       "control+ALT+KeyP",
       "Ctrl+Alt+X"},
      {"accelerator missing",
       R"({"actionId":"open-plexo"})",
       {"err:invalid args `accelerator` for command `hotkeys_set`: command hotkeys_set missing required key "
        "accelerator"},
       "control+ALT+KeyP",
       "Ctrl+Alt+X"},
      {"action id taken first",
       R"({"accelerator":1})",
       {"err:invalid args `actionId` for command `hotkeys_set`: command hotkeys_set missing required key actionId"},
       "control+ALT+KeyP",
       "Ctrl+Alt+X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the whole table, so each case compares against its own starting
    // value.
    const int passes = registrar.passes;
    const std::string before = file_text(settings_json());
    EXPECT_EQ(rows(call("hotkeys_set", c.args)), c.answer);
    auto stored = stored_hotkeys();
    EXPECT_EQ(stored.open_plexo, c.stored_open);
    EXPECT_EQ(stored.timer_toggle, c.stored_timer);
    if (c.answer.front().starts_with("err:")) {
      EXPECT_EQ(registrar.passes, passes);  // nothing registered again
      EXPECT_EQ(file_text(settings_json()), before);
    } else {
      // One pass covers all four bindings, and it also happens when the registrar refuses one of
      // them.
      EXPECT_EQ(registrar.passes, passes + 1);
    }
  }
  // The outcome list is what hotkeys_get answers afterwards.
  // (The set first: the order in which a call's arguments are evaluated is the compiler's choice.)
  const auto set_outcome = rows(call("hotkeys_set", R"({"actionId":"open-plexo","accelerator":"Ctrl+Alt+P"})"));
  // hotkeys_get has to return the same rows in the same order, since callers may use either answer
  // to fill the list.
  EXPECT_EQ(rows(call("hotkeys_get")), set_outcome);
}

// With no keyboard known, the three action bindings are marked withheld while open-plexo is not.
// The new Super+F is nevertheless stored and listed, so it is not lost while it waits.
TEST_F(SettingsCommandsTest, WithheldWhileNoKeyboardIsKnownAndResetRestoresTheDefaults) {
  keyboard_known = false;
  EXPECT_EQ(
      rows(call("hotkeys_set", R"({"actionId":"focus.toggleProfile","accelerator":"Super+F"})")),
      (std::vector<std::string>{"open-plexo=Ctrl+Alt+C", "timer.toggle=Ctrl+Alt+T withheld",
                                "tallyglass.toggle=Ctrl+Alt+W withheld", "focus.toggleProfile=Super+F withheld"}));
  keyboard_known = true;
  EXPECT_EQ(rows(call("hotkeys_reset")),
            (std::vector<std::string>{"open-plexo=Ctrl+Alt+C", "timer.toggle=Ctrl+Alt+T",
                                      "tallyglass.toggle=Ctrl+Alt+W", "focus.toggleProfile=Ctrl+Alt+F"}));
  // Compares the whole stored set, so the reset must have reached the file as well as the answer.
  EXPECT_EQ(stored_hotkeys(), platform::settings::HotkeyBindings::defaults());
  // The focus binding is last in the order of registration, so finding its default at the end
  // shows that the reset really registered it again.
  EXPECT_EQ(registrar.registered.back(), "Ctrl+Alt+F");
}

TEST_F(SettingsCommandsTest, AMissingFileIsCreatedWithTheDefaultsPlusTheChange) {
  struct Case {
    std::string command, args;
    bool onboarding;
    std::string open_plexo;
  };
  const Case cases[] = {
      {"set_onboarding_complete", R"({"complete":true})", true, "Ctrl+Alt+C"},
      {"hotkeys_set", R"({"actionId":"open-plexo","accelerator":"Ctrl+Alt+O"})", false, "Ctrl+Alt+O"},
      {"hotkeys_reset", "{}", false, "Ctrl+Alt+C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Removes the folder and not just the file, so each command must be able to create both, and
    // no case sees what the previous one wrote.
    fs::remove_all(context->dirs.config);
    EXPECT_TRUE(call(c.command, c.args).starts_with("ok:"));
    auto read = platform::settings::UserSettings::read_file(context->dirs);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->settings.onboarding_complete, c.onboarding);
    EXPECT_EQ(read->settings.hotkeys.open_plexo, c.open_plexo);
    // No case touches the timer binding, so its default shows that the rest of the file was filled
    // in around the change.
    EXPECT_EQ(read->settings.hotkeys.timer_toggle, "Ctrl+Alt+T");
    struct stat st {};
    ASSERT_EQ(::stat(settings_json().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode; what remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A string is not converted to a boolean; the call fails with the name of the argument and of
  // the command.
  EXPECT_EQ(call("set_onboarding_complete", R"({"complete":"yes"})"),
            "err:invalid args `complete` for command `set_onboarding_complete`: invalid type: string \"yes\", "
            "expected a boolean");
}

TEST_F(SettingsCommandsTest, AnUnchangedValueWritesNothingButRegistersAgain) {
  // The file has to exist first, or the commands below would create it and there would be no
  // earlier inode to compare with.
  ASSERT_TRUE(platform::settings::load_or_create(context->dirs));
  const auto inode = inode_of(settings_json());
  const std::string before = file_text(settings_json());
  // Trimming comes before the comparison: " Ctrl+Alt+C " becomes the stored default and counts as
  // no change.
  EXPECT_TRUE(call("hotkeys_set", R"({"actionId":"open-plexo","accelerator":" Ctrl+Alt+C "})").starts_with("ok:["));
  // Registration does not depend on the write, so setting the same binding again can serve to
  // retry one that another program had grabbed.
  EXPECT_EQ(registrar.passes, 1);
  EXPECT_EQ(call("set_onboarding_complete", R"({"complete":false})"), "ok:null");
  EXPECT_EQ(inode_of(settings_json()), inode);  // an atomic write would have replaced the file
  EXPECT_EQ(file_text(settings_json()), before);
  // A real change replaces it, members this build does not know kept.
  write_file(settings_json(), R"({"schema_version":1,"future_member":{"a":1}})");
  EXPECT_EQ(call("set_onboarding_complete", R"({"complete":true})"), "ok:null");
  // The changed flag is merged into the existing JSON. Writing just the known members would drop
  // settings that a newer build had stored.
  EXPECT_NE(file_text(settings_json()).find("\"future_member\""), std::string::npos);
  EXPECT_NE(file_text(settings_json()).find("\"onboarding_complete\": true"), std::string::npos);
}

TEST_F(SettingsCommandsTest, AMalformedFileFailsTheThreeAndStaysInPlace) {
  fs::create_directories(context->dirs.config);
  // Cut off in the middle of `true`, so it fails as JSON and not because of a wrong member type.
  const std::string broken = "{\"onboarding_complete\": tru";
  write_file(settings_json(), broken);
  const std::string expected = "settings file is malformed JSON: ";
  for (auto [command, args] : {std::pair{"set_onboarding_complete", R"({"complete":true})"},
                               std::pair{"hotkeys_set", R"({"actionId":"open-plexo","accelerator":"Ctrl+Alt+P"})"},
                               std::pair{"hotkeys_reset", "{}"}}) {
    SCOPED_TRACE(command);
    auto answer = call(command, args);
    EXPECT_TRUE(answer.starts_with("err:" + expected)) << answer;
    // The user's text must survive byte for byte; replacing it with defaults would lose whatever
    // could still be repaired by hand.
    EXPECT_EQ(file_text(settings_json()), broken);
  }
  // Both hotkey commands fail while reading the file, before they get as far as registering
  // anything.
  EXPECT_EQ(registrar.passes, 0);
  // Nothing was set aside either.
  std::size_t files = 0;
  // Counts the names that begin with "settings.json", leaving out the lock file, which may exist.
  // A backup copy beside the original would make the count two.
  for (const auto& entry : fs::directory_iterator(context->dirs.config))
    files += entry.path().filename().string().starts_with("settings.json") &&
             entry.path().filename() != "settings.json.lock";
  EXPECT_EQ(files, 1u);
}

TEST_F(SettingsCommandsTest, TheChangeWaitsForTheSettingsLock) {
  // Creates the file with the flag false, which is the text looked for while the change is still
  // waiting.
  ASSERT_TRUE(platform::settings::load_or_create(context->dirs));
  auto taken = platform::lock_sibling(settings_json());
  ASSERT_TRUE(taken);
  // Kept in an optional so that the lock can be given up in the middle of the test and not at the
  // end of its scope.
  std::optional<platform::SiblingLock> lock(std::move(*taken));
  // The command needs its own thread: tasks run inline in this fixture, so waiting for the lock
  // would block this one, which is the holder.
  auto answer =
      std::async(std::launch::async, [this] { return call("set_onboarding_complete", R"({"complete":true})"); });
  // While another holder has the lock the change neither answers nor writes.
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  EXPECT_NE(file_text(settings_json()).find("\"onboarding_complete\": false"), std::string::npos);
  // Must come before get(), which would otherwise wait for a command that is itself waiting for
  // this lock.
  lock.reset();
  EXPECT_EQ(answer.get(), "ok:null");
  EXPECT_NE(file_text(settings_json()).find("\"onboarding_complete\": true"), std::string::npos);
}

// One road through the update-settings commands: each answer, and the file after it.
TEST_F(SettingsCommandsTest, UpdateSettingsRoad) {
  // Builds the exact text expected on disk, including indentation and member order. `deferred` and
  // `first` are raw JSON, so a caller passes null as it is and a time with its quotes.
  const auto file = [](std::string channel, bool notify, std::string deferred, std::string first = "null") {
    return "{\n  \"schema_version\": 1,\n  \"channel\": \"" + channel +
           "\",\n  \"notify_before_install\": " + (notify ? "true" : "false") + ",\n  \"deferred_until\": " + deferred +
           ",\n  \"first_offered_at\": " + first + "\n}";
  };
  struct Step {
    std::string command, args, answer;
    std::optional<std::string> file;  // none: no file
  };
  // The answer lists its members alphabetically, whereas the file keeps the order built above, so
  // the two texts cannot be compared directly.
  const std::string defaults_answer =
      R"(ok:{"channel":"release","deferred_until":null,"first_offered_at":null,"notify_before_install":false,"schema_version":1})";
  // The steps build on each other. Changing the channel clears the deferral and sets the notice:
  // on for beta and alpha, off for release. Naming the current channel again changes nothing, so a
  // notice switched off on beta stays off. Deferral seconds become UTC text, 1700000000 giving
  // 2023-11-14T22:13:20Z. The largest accepted value is 9223372036854775807; one more, a negative
  // number or a fraction is refused and the file stays as it was.
  const Step steps[] = {
      {"get_update_channel", "{}", R"(ok:"release")", std::nullopt},
      {"get_update_settings", "{}", defaults_answer, std::nullopt},
      {"current_manifest_url", "{}", R"(ok:"https://updates.example.test/plexo/release/manifest.json")", std::nullopt},
      {"set_update_channel", R"({"channel":"Beta"})",
       "err:invalid args `channel` for command `set_update_channel`: unknown variant `Beta`, expected one of "
       "`release`, `beta`, `alpha`",
       std::nullopt},
      {"set_update_channel", R"({"channel":"release"})", "ok:null", std::nullopt},  // unchanged: nothing written
      {"set_update_channel", R"({"channel":{"beta":null}})", "ok:null", file("beta", true, "null")},
      {"get_update_channel", "{}", R"(ok:"beta")", file("beta", true, "null")},
      {"current_manifest_url", "{}", R"(ok:"https://updates.example.test/plexo/beta/manifest.json")",
       file("beta", true, "null")},
      {"defer_update_offer", R"({"untilUnixSecs":0})", "ok:null", file("beta", true, "\"1970-01-01T00:00:00Z\"")},
      {"set_notify_before_install", R"({"enabled":false})", "ok:null", file("beta", false, "\"1970-01-01T00:00:00Z\"")},
      {"set_update_channel", R"({"channel":"beta"})", "ok:null", file("beta", false, "\"1970-01-01T00:00:00Z\"")},
      {"defer_update_offer", R"({"untilUnixSecs":1700000000})", "ok:null",
       file("beta", false, "\"2023-11-14T22:13:20Z\"")},
      {"get_update_settings", "{}",
       R"(ok:{"channel":"beta","deferred_until":"2023-11-14T22:13:20Z","first_offered_at":null,"notify_before_install":false,"schema_version":1})",
       file("beta", false, "\"2023-11-14T22:13:20Z\"")},
      {"set_update_channel", R"({"channel":"release"})", "ok:null", file("release", false, "null")},
      {"set_update_channel", R"({"channel":"alpha"})", "ok:null", file("alpha", true, "null")},
      {"defer_update_offer", R"({"untilUnixSecs":9223372036854775807})", "ok:null",
       file("alpha", true, "\"292277026596-12-04T15:30:07Z\"")},
      {"defer_update_offer", R"({"untilUnixSecs":9223372036854775808})",
       "err:invalid args `untilUnixSecs` for command `defer_update_offer`: invalid value: integer "
       "`9223372036854775808`, expected i64",
       file("alpha", true, "\"292277026596-12-04T15:30:07Z\"")},
      {"defer_update_offer", R"({"untilUnixSecs":-1})",
       "err:invalid args `untilUnixSecs` for command `defer_update_offer`: invalid value: integer `-1`, expected u64",
       file("alpha", true, "\"292277026596-12-04T15:30:07Z\"")},
      {"defer_update_offer", R"({"untilUnixSecs":1.5})",
       "err:invalid args `untilUnixSecs` for command `defer_update_offer`: invalid type: floating point `1.5`, "
       "expected u64",
       file("alpha", true, "\"292277026596-12-04T15:30:07Z\"")},
      {"clear_update_offer", "{}", "ok:null", file("alpha", true, "null")},
      {"set_notify_before_install", "{}",
       "err:invalid args `enabled` for command `set_notify_before_install`: command set_notify_before_install "
       "missing required key enabled",
       file("alpha", true, "null")},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command + " " + s.args);
    EXPECT_EQ(call(s.command, s.args), s.answer);
    if (s.file) {
      EXPECT_EQ(file_text(update_settings()), *s.file);
    } else {
      // Reading the settings, or setting the channel they already default to, must not create the
      // file.
      EXPECT_FALSE(fs::exists(update_settings()));
    }
  }
}

TEST_F(SettingsCommandsTest, ClearingWritesEvenWithoutADeferralAndKeepsOtherMembers) {
  fs::create_directories(context->dirs.config);
  // first_offered_at is not a time here, yet the command accepts the file, so the text is not
  // checked on reading.
  write_file(update_settings(), R"({"schema_version":7,"channel":"beta","first_offered_at":"x","unknown":true})");
  EXPECT_EQ(call("clear_update_offer"), "ok:null");
  // schema_version 7 and the channel are carried over, but `unknown` is gone: unlike
  // settings.json, this file is rewritten from its known members. The missing
  // notify_before_install comes out as false even though the channel is beta, so the notice is
  // turned on by a change of channel and not worked out from the stored one.
  EXPECT_EQ(file_text(update_settings()),
            "{\n  \"schema_version\": 7,\n  \"channel\": \"beta\",\n  \"notify_before_install\": false,\n  "
            "\"deferred_until\": null,\n  \"first_offered_at\": null\n}");
}

TEST_F(SettingsCommandsTest, AMalformedUpdateSettingsFileFailsEveryCommandAndStays) {
  fs::create_directories(context->dirs.config);
  // Valid JSON with a channel outside the known three, so the failure comes from the member's
  // value and not from the syntax.
  const std::string broken = R"({"channel":"nightly"})";
  write_file(update_settings(), broken);
  for (auto [command, args] :
       {std::pair{"get_update_channel", "{}"}, std::pair{"get_update_settings", "{}"},
        std::pair{"current_manifest_url", "{}"}, std::pair{"set_update_channel", R"({"channel":"beta"})"},
        std::pair{"set_notify_before_install", R"({"enabled":true})"},
        std::pair{"defer_update_offer", R"({"untilUnixSecs":5})"}, std::pair{"clear_update_offer", "{}"}}) {
    SCOPED_TRACE(command);
    auto answer = call(command, args);
    EXPECT_TRUE(answer.starts_with("err:json: ")) << answer;
    // The writing commands must leave the file alone too; otherwise a setter could replace a file
    // it had failed to understand.
    EXPECT_EQ(file_text(update_settings()), broken);
  }
  // A bad argument fails before the file is read at all.
  EXPECT_TRUE(call("defer_update_offer", R"({"untilUnixSecs":"5"})").starts_with("err:invalid args `untilUnixSecs`"));
}

// The record file in the settings root, as the self-update writes it; the command never changes it.
TEST_F(SettingsCommandsTest, RecoveryStateIsShownOnlyToTheInstalledVersion) {
  auto path = recovery_state_path();
  ASSERT_TRUE(path);
  struct Case {
    std::optional<std::string> file;
    std::string answer;
  };
  // Uses the production writer for the record, so the table also checks that the reader accepts
  // what that writer produces.
  const auto record = [](std::string from, std::string to, bool attempted) {
    return recovery_state_text({std::move(from), std::move(to), attempted});
  };
  // The record is shown when toVersion is exactly the running 1.0.1 and fromVersion differs from
  // it. "v1.0.1" does not match, as the comparison is by text. A record without `attempted`, or
  // one that is not JSON, gives null and not an error.
  const Case cases[] = {
      {std::nullopt, "ok:null"},
      {record("1.0.0", "1.0.1", false), R"(ok:{"attempted":false,"fromVersion":"1.0.0","toVersion":"1.0.1"})"},
      {record("1.0.0", "1.0.1", true), R"(ok:{"attempted":true,"fromVersion":"1.0.0","toVersion":"1.0.1"})"},
      {record("1.0.1", "1.0.1", false), "ok:null"},
      {record("1.0.0", "1.0.2", false), "ok:null"},
      {record("1.0.0", "v1.0.1", false), "ok:null"},
      {R"({"fromVersion":"1.0.0","toVersion":"1.0.1"})", "ok:null"},
      {"{garbled", "ok:null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<none>"));
    // Clears the previous case's file, so the case without one really starts with none; removing a
    // path that does not exist is no error.
    fs::remove(*path);
    if (c.file) write_file(*path, *c.file);
    EXPECT_EQ(call("app_update_recovery_state"), c.answer);
    // Checked after null answers too: a record that is not shown must still be there unchanged.
    EXPECT_EQ(file_text(*path), c.file.value_or(""));
  }
}

TEST_F(SettingsCommandsTest, StartFailureRecordOrNull) {
  auto path = platform::startup_failure_path();
  ASSERT_TRUE(path);
  struct Case {
    std::optional<std::string> text;
    std::string answer;
  };
  // `reason`, `at` and `daemon_version` are passed on and `extra` is left out. A record without
  // `at`, one whose reason is a number, and text that is not JSON all give null, so a damaged
  // record does not make the command fail.
  const Case cases[] = {
      {std::nullopt, "ok:null"},
      {R"({"reason":"port in use","at":"2026-12-20T06:00:00Z","daemon_version":"1.0.1","extra":1})",
       R"(ok:{"at":"2026-12-20T06:00:00Z","daemon_version":"1.0.1","reason":"port in use"})"},
      {R"({"reason":"port in use","daemon_version":"1.0.1"})", "ok:null"},
      {R"({"reason":5,"at":"x","daemon_version":"1.0.1"})", "ok:null"},
      {"not json", "ok:null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fs::remove(*path);
    // The text is written raw and not through a writer, which is what allows incomplete and
    // wrongly typed records in the table.
    if (c.text) write_file(*path, *c.text);
    EXPECT_EQ(call("daemon_startup_failure"), c.answer);
  }
}

}  // namespace
}  // namespace scrivanta::plexo_ui
