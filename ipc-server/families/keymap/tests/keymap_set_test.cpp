// keymap.set and keymap.get through the real dispatcher to fake keyboards in a real device manager
// and this computer's store in a temporary folder: the fallback fill before the write, the
// optimistic version check (-32002 with the current keymap), the version the write decides, the
// keymap's own device id, the keycap profile keymap.get answers, and the ids no keyboard has.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dual_binding_cases.hpp"
#include "keymap_methods_fixture.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"

namespace scrivanta::ipc_server::keymap::test {
namespace {

using scrivanta::testing::steps::value;

// A registered fake keyboard holding `held` (its device id set to the keyboard's).
struct HeldKeyboard {
  std::string id;
  std::shared_ptr<FakeSession> fake;
};

class KeymapSet : public KeymapMethodsFixture {
 public:
  HeldKeyboard keyboard_holding(std::uint32_t version) {
    const std::string id = attach_fake(FakeSessionConfig::keyboard("KB-1", "KB1"));
    protocol::Keymap held = protocol::Keymap::factory_default(id);
    held.version = version;
    fakes.back()->read_keymap_script.set_default(value(held));
    return {id, fakes.back()};
  }
  std::string set_params(const std::string& id, const protocol::Keymap& keymap, std::string_view expected) {
    return fmt::format(R"({{"device_id":"{}","keymap":{}{}}})", id, text_of(keymap), expected);
  }
};

// keymap.set fills before it validates and writes: the keyboard gets the filled keymap.
TEST_F(KeymapSet, WritesTheFilledFallbacks) {
  catalog = std::make_shared<ic::SharedCatalog>(test_catalog(ic::AppOs::linux));
  register_family();
  const std::string id = attach_fake(FakeSessionConfig::keyboard("KB-1", "KB1"));
  fakes.front()->read_keymap_script.set_default(
      scrivanta::testing::steps::value(protocol::Keymap::factory_default(id)));
  protocol::Keymap keymap = writer_keymap();
  Answer answer = call("keymap.set", fmt::format(R"({{"device_id":"{}","keymap":{}}})", id, text_of(keymap)));
  ASSERT_TRUE(answer.result) << describe(answer);
  const auto written = fakes.front()->written_keymaps();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(fallbacks(written.front()), (std::vector<std::string>{t("ctrl+b"), t("ctrl+i"), "-", "-", "-"}));
  EXPECT_TRUE(macro_untouched(written.front()));
}

TEST_F(KeymapSet, TheHeldVersionDecidesAndAStaleOneConflicts) {
  register_family();
  HeldKeyboard kb = keyboard_holding(5);
  protocol::Keymap keymap = keymap_with({bound(KeyName::TopEscape, Action::Keycode{"a", {}})});
  keymap.version = 900;  // never matters
  struct Step {
    std::string name;
    std::string expected;                  // the expected_version member as sent
    std::optional<std::uint32_t> written;  // the version written; none: a conflict
    std::uint32_t current;                 // the held version before the call
  };
  const std::vector<Step> steps = {
      {"Absent", "", 6, 5},
      {"Null", R"(,"expected_version":null)", 7, 6},
      {"Equal", R"(,"expected_version":7)", 8, 7},
      {"Stale", R"(,"expected_version":7)", std::nullopt, 8},
      {"Ahead", R"(,"expected_version":9)", std::nullopt, 8},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t writes_before = kb.fake->written_keymaps().size();
    Answer answer = call("keymap.set", set_params(kb.id, keymap, step.expected));
    if (step.written) {
      ASSERT_TRUE(answer.result) << describe(answer);
      EXPECT_EQ((*answer.result)["version"].as_u64(), *step.written);
      auto written = protocol::Keymap::from_value((*answer.result)["keymap"]);
      ASSERT_TRUE(written);
      EXPECT_EQ(written->version, *step.written);
      EXPECT_EQ(written->device_id, kb.id);
      EXPECT_EQ(written->layers, keymap.layers);
      EXPECT_EQ(kb.fake->written_keymaps().size(), writes_before + 1);
      EXPECT_EQ(kb.fake->written_keymaps().back(), *written);
    } else {
      EXPECT_EQ(answer.code, -32002) << describe(answer);
      EXPECT_EQ(answer.message, fmt::format("keymap version conflict for {} (current: {})", kb.id, step.current));
      ASSERT_TRUE(answer.data);
      auto current = protocol::Keymap::from_value(*answer.data);
      ASSERT_TRUE(current);
      EXPECT_EQ(current->version, step.current);
      EXPECT_EQ(kb.fake->written_keymaps().size(), writes_before);
    }
  }
}

TEST_F(KeymapSet, TheHighestVersionIsNotWrittenAgain) {
  register_family();
  HeldKeyboard kb = keyboard_holding(std::numeric_limits<std::uint32_t>::max());
  Answer answer = call("keymap.set", set_params(kb.id, keymap_with({}), ""));
  EXPECT_EQ(answer.code, -32603) << describe(answer);
  EXPECT_EQ(answer.message,
            fmt::format("keymap.write for {}: the keymap's version is already 4294967295, the highest there is; no "
                        "further change can be versioned",
                        kb.id));
  EXPECT_TRUE(kb.fake->written_keymaps().empty());
}

TEST_F(KeymapSet, AKeymapWithoutADeviceIdTakesTheRequestsAndArraysMayStopAfterTheKeymap) {
  register_family();
  HeldKeyboard kb = keyboard_holding(0);
  protocol::Keymap keymap = keymap_with({bound(KeyName::TopEscape, Action::Keycode{"a", {}})});
  keymap.keycap_profile = protocol::KeycapProfile::Custom;
  std::string text = text_of(keymap);
  // "blank" is read as custom and answered as custom.
  const std::string custom = R"("keycap_profile":"custom")";
  text.replace(text.find(custom), custom.size(), R"("keycap_profile":"blank")");
  Answer answer = call("keymap.set", fmt::format(R"(["{}",{}])", kb.id, text));
  ASSERT_TRUE(answer.result) << describe(answer);
  EXPECT_EQ(*(*answer.result)["keymap"]["device_id"].as_string(), kb.id);
  EXPECT_EQ(*(*answer.result)["keymap"]["keycap_profile"].as_string(), "custom");
  EXPECT_EQ(kb.fake->written_keymaps().back().device_id, kb.id);
}

TEST_F(KeymapSet, IdsNoKeyboardHasAnswerNoSuchDevice) {
  register_family();
  const std::size_t locks_before = keymap_lock_table_size();
  for (const std::string id : {"korrin:NOBODY", "x:y"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call("keymap.get", fmt::format(R"({{"device_id":"{}"}})", id)).message, "no such device: " + id);
    Answer set = call("keymap.set", set_params(id, keymap_with({}), ""));
    EXPECT_EQ(set.code, -32602);
    EXPECT_EQ(set.message, "no such device: " + id);
  }
  // An id that names no registered device and no stored folder never gets a lock.
  EXPECT_EQ(keymap_lock_table_size(), locks_before);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "devices"));
}

TEST_F(KeymapSet, GetAnswersTheStoredKeycapProfileOrKeepsItsOwn) {
  register_family();
  HeldKeyboard kb = keyboard_holding(3);
  const std::string params = fmt::format(R"({{"device_id":"{}"}})", kb.id);
  keycaps->answer(protocol::KeycapProfile::Mac);
  Answer answer = call("keymap.get", params);
  ASSERT_TRUE(answer.result) << describe(answer);
  EXPECT_EQ(*(*answer.result)["keymap"]["keycap_profile"].as_string(), "mac");
  EXPECT_EQ(keycaps->asked(), std::vector<std::string>{kb.id});

  ipc_server::testing::LogCapture log;
  keycaps->answer(std::unexpected(std::string("identity.json unreadable")));
  answer = call("keymap.get", params, &reader);
  ASSERT_TRUE(answer.result) << describe(answer);
  EXPECT_EQ(*(*answer.result)["keymap"]["keycap_profile"].as_string(), "pc");
  auto warned = log.with_message("keymap.get: keycap profile unreadable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("device_id"), kb.id);
  EXPECT_EQ(warned[0].field("error"), "identity.json unreadable");
}

// The keycap reader the service uses until the keycap store takes over: identity.json's member.
TEST_F(KeymapSet, TheIdentityFileReaderReadsTheStoredMember) {
  namespace ds = platform::device_storage;
  auto reader_of = identity_keycap_reader(home.path());
  struct Case {
    std::string name;
    std::optional<std::string> file;                 // identity.json's text; none: no file
    std::optional<protocol::KeycapProfile> profile;  // none: an error
  };
  const std::vector<Case> cases = {
      {"NoFile", std::nullopt, protocol::KeycapProfile::Pc},
      {"NoMember", R"({"usb_drive_shown":true})", protocol::KeycapProfile::Pc},
      {"Mac", R"({"keycap_profile":"mac","usb_drive_shown":false})", protocol::KeycapProfile::Mac},
      {"Blank", R"({"keycap_profile":"blank"})", protocol::KeycapProfile::Custom},
      {"Unknown", R"({"keycap_profile":"iso"})", std::nullopt},
      {"NotAnObject", "[1,2]", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "korrin:ID" + std::to_string(n++);
    if (c.file) {
      auto path = ds::identity_path(home.path(), ds::device_dir_name(id));
      ASSERT_TRUE(path);
      scrivanta::testing::write_file(*path, *c.file);
    }
    auto read = run(reader_of->read_keycap_profile(id));
    if (c.profile) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.profile);
    } else {
      EXPECT_FALSE(read);
    }
  }
  // An id no store could hold is refused before any path is built.
  EXPECT_FALSE(run(reader_of->read_keycap_profile("a/b")));
}

}  // namespace
}  // namespace scrivanta::ipc_server::keymap::test
