// The telemetry consent's sync section over the preferences service and preferences.json in a
// temporary folder: reading and writing the section's value, the default, and the account's
// value applied only while the local consent has not moved since the last agreement, including
// a change the other program makes to the file while the section runs.

#include "scrivanta/ipc_server/telemetry_section.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::ipc_server::preferences {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::preferences;
using scrivanta::testing::file_text;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

// Text that does not parse becomes the JSON string "<unparsable>" instead of failing here, so a
// mistyped case shows up as a mismatch in the test that uses it.
json::Value value_of(std::string_view text) {
  auto v = json::from_text<json::Value>(text);
  return v ? *v : json::Value("<unparsable>");
}

TEST(TelemetryValue, NormalFormAndDefault) {
  struct Case {
    std::string in;
    std::string out;  // "!" followed by the error
  };
  // The expected text has crash_reports first whatever the input order. An array is read by
  // position, so [true,false] sets crash_reports and clears usage_telemetry. A missing member
  // counts as false, while null is an error and does not stand for the default.
  const std::vector<Case> cases = {
      {R"({"usage_telemetry":true,"crash_reports":false})", R"({"crash_reports":false,"usage_telemetry":true})"},
      {"[true,false]", R"({"crash_reports":true,"usage_telemetry":false})"},
      {R"({"crash_reports":true})", R"({"crash_reports":true,"usage_telemetry":false})"},
      {R"({"crash_reports":"yes"})", "!invalid type: string \"yes\", expected a boolean"},
      {"null", "!invalid type: unit value, expected struct TelemetryConsent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = normalize_telemetry_value(value_of(c.in));
    // The marker picks the branch and is cut off before the comparison, so the whole error text
    // has to match.
    if (c.out.starts_with("!")) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.out.substr(1));
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(json::to_text(*out), c.out);
    }
  }
  // The consent rule: nothing is on until the user turns it on.
  EXPECT_EQ(json::to_text(default_telemetry_value()), R"({"crash_reports":false,"usage_telemetry":false})");
}

// Each test gets its own folder and runtime, and drives a real service over a real
// preferences.json, so what is stored and what is published can be checked separately.
class TelemetrySection : public ::testing::Test {
 protected:
  // Runs on the persister's thread after it read the file: the other program writing meanwhile.
  class RacingPersister final : public PreferencesPersister {
   public:
    RacingPersister(std::shared_ptr<PreferencesPersister> inner, std::function<void(int)> before)
        : inner_(std::move(inner)), before_(std::move(before)) {}
    std::expected<pp::PreferencesUpdated, std::string> update(const PreferencesUpdate& change) override {
      // The count goes up first, so the hook sees 1 for the first update. The hook finishes before
      // the inner update starts, so whatever it writes is already on disk for that update.
      before_(++calls);
      return inner_->update(change);
    }
    int calls = 0;

   private:
    std::shared_ptr<PreferencesPersister> inner_;
    std::function<void(int)> before_;
  };

  // The argument is spliced in as it stands, so it must be valid JSON by itself.
  void consent_file(std::string_view telemetry) {
    write_file(file, std::string(R"({"schema_version":1,"telemetry":)") + std::string(telemetry) + "}");
  }
  // "none" means the file has no telemetry member, which the tests keep apart from a recorded
  // consent with both switches off.
  std::string stored_consent() {
    auto read = json::from_text<pp::PreferencesFile>(file_text(file));
    if (!read) return "<unreadable>";
    return read->preferences.telemetry ? json::to_text(*read->preferences.telemetry) : "none";
  }
  // Waits for the whole apply on the test's thread. The answer is true when the local consent was
  // kept and false when the account's value was written.
  std::expected<bool, std::string> apply(std::shared_ptr<PreferencesService> service, std::string_view account,
                                         std::optional<std::string_view> base) {
    std::optional<json::Value> b;
    // A missing base stays an empty optional; turning it into a JSON null would be a different
    // input.
    if (base) b = value_of(*base);
    auto done = rt.block_on(apply_telemetry_value(std::move(service), value_of(account), std::move(b)));
    if (!done) return std::unexpected(done.error().message());
    return *done;
  }

  runtime::Runtime rt{{.worker_threads = 2}};
  // Members are initialised in declaration order: dirs is built from dir and file from dirs, so
  // these three must stay in this sequence.
  TempDir dir;
  platform::ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "logs"};
  fs::path file = dirs.config / "preferences.json";
};

TEST_F(TelemetrySection, TheAccountValueAppliesOnlyWhileTheLocalOneIsWhereBothAgreed) {
  constexpr std::string_view kAccount = R"({"crash_reports":true,"usage_telemetry":true})";
  struct Case {
    const char* name;
    std::optional<std::string_view> local;  // the file's telemetry member; none: no member
    std::optional<std::string_view> base;
    bool keep_local;
    std::string after;
  };
  // The account's value is written only when local and base match, and two absent ones count as a
  // match. A consent on one side only is a difference, even when it equals the default of both
  // off.
  const std::vector<Case> cases = {
      {"local equals the base: the account's consent is written", R"({"crash_reports":false,"usage_telemetry":false})",
       R"({"crash_reports":false,"usage_telemetry":false})", false, std::string(kAccount)},
      {"neither side has one: written", std::nullopt, std::nullopt, false, std::string(kAccount)},
      {"local changed since the base: nothing written", R"({"crash_reports":true,"usage_telemetry":false})",
       R"({"crash_reports":false,"usage_telemetry":false})", true, R"({"crash_reports":true,"usage_telemetry":false})"},
      {"local recorded, no base: nothing written", R"({"crash_reports":false,"usage_telemetry":false})", std::nullopt,
       true, R"({"crash_reports":false,"usage_telemetry":false})"},
      {"a base but none recorded locally: nothing written", std::nullopt,
       R"({"crash_reports":false,"usage_telemetry":false})", true, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so a case without a local consent really starts with none.
    fs::remove_all(dirs.config);
    if (c.local) {
      consent_file(*c.local);
    } else {
      write_file(file, R"({"schema_version":1})");
    }
    // The service starts from {} and not from the case's consent, so the last check also shows
    // that the apply brings the document up to the file when it writes nothing.
    auto service = PreferencesService::create({}, file_persister(dirs));
    auto keep = apply(service, kAccount, c.base);
    ASSERT_TRUE(keep) << keep.error();
    EXPECT_EQ(*keep, c.keep_local);
    EXPECT_EQ(stored_consent(), c.after);
    const auto& now = service->state()->snapshot()->value.telemetry;
    EXPECT_EQ(now ? json::to_text(*now) : "none", c.after) << "the document follows the file";
  }
}

TEST_F(TelemetrySection, AChangeByTheOtherProgramDuringTheApplyWins) {
  consent_file(R"({"crash_reports":false,"usage_telemetry":false})");
  // The refresh is the first update; before the second one reads, the desktop application records
  // another consent.
  auto racing = std::make_shared<RacingPersister>(file_persister(dirs), [this](int call) {
    if (call == 2) consent_file(R"({"crash_reports":true,"usage_telemetry":false})");
  });
  auto service = PreferencesService::create({}, racing);
  auto keep = apply(service, R"({"crash_reports":true,"usage_telemetry":true})",
                    R"({"crash_reports":false,"usage_telemetry":false})");
  ASSERT_TRUE(keep) << keep.error();
  EXPECT_TRUE(*keep);
  EXPECT_EQ(racing->calls, 2);
  EXPECT_EQ(stored_consent(), R"({"crash_reports":true,"usage_telemetry":false})");
}

TEST_F(TelemetrySection, AnUnreadableValueOrFileIsTheError) {
  consent_file(R"({"crash_reports":false,"usage_telemetry":false})");
  auto service = PreferencesService::create({}, file_persister(dirs));
  // The number is the only thing wrong here, since a missing usage_telemetry is read as false.
  auto bad = apply(service, R"({"crash_reports":1})", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: number, expected a boolean");
  EXPECT_EQ(service->state()->snapshot()->version, 1u) << "nothing else happens: not even a refresh";

  // This account value is valid, so the apply gets as far as the file and the error comes from
  // there. The text begins like null, and its second character breaks that word, hence column 2.
  write_file(file, "not json");
  auto unreadable = apply(service, R"({"crash_reports":true})", std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            "preferences.json does not parse; not overwriting it: expected ident at line 1 column 2");
  EXPECT_EQ(file_text(file), "not json");
}

TEST_F(TelemetrySection, TheRefreshBringsTheDocumentUpToTheFile) {
  auto service = PreferencesService::create({}, file_persister(dirs));
  auto none = rt.block_on(refresh_telemetry_consent(service));
  // Both outer layers must hold a result before value() can be read; what it gives is the consent
  // itself, empty when none is recorded.
  ASSERT_TRUE(none && *none);
  EXPECT_FALSE(none->value());
  EXPECT_EQ(service->state()->snapshot()->version, 1u) << "no file: the defaults, as published";
  EXPECT_FALSE(fs::exists(file)) << "a refresh writes no file of its own";

  consent_file(R"({"usage_telemetry":true})");
  auto some = rt.block_on(refresh_telemetry_consent(service));
  ASSERT_TRUE(some && *some);
  // The initialiser's order is crash_reports, then usage_telemetry. The file names only the
  // second, so the first is false.
  EXPECT_EQ(some->value(), (TelemetryConsent{false, true}));
  // The new consent is published as one step, from version 1 to 2.
  EXPECT_EQ(service->state()->snapshot()->version, 2u);
}

}  // namespace
}  // namespace scrivanta::ipc_server::preferences
