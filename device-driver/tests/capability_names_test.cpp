/*
 * Checks how capability bits and advertised names become name lists, refusals, firmware spellings
 * and numeric codes, and how the names are fetched from a device page by page. Most tests are
 * tables run through one loop, with a scoped trace to identify the failing row. The fetch tests
 * put a scripted link in place of the device and compare the offsets it was asked for, the
 * outcome, and what the cache holds afterwards. The reporting tests feed outcomes to the logger
 * and read back the captured events.
 */
#include "scrivanta/device_driver/capability_names.hpp"

#include "manager_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace scrivanta::device_driver::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Names = std::vector<std::string>;

// The one is widened before the shift, because shifting a plain 32-bit int by 48 or 63 would be
// undefined.
constexpr std::uint64_t bit(unsigned n) { return std::uint64_t{1} << n; }

TEST(CapabilityTable, HasItsSixtyTwoRowsWithUniqueNamesAndBits) {
  auto table = capability_table();
  ASSERT_EQ(table.size(), 62u);
  std::set<std::string_view> names;
  std::uint64_t seen = 0;
  for (const auto& row : table) {
    // insert reports false in its second member when the name is already in the set, which exposes
    // a duplicate row.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    if (row.has_bit) {
      // seen collects the bits of the rows visited so far, so a non-zero overlap means two rows
      // claim the same bit. Rows without a bit are left out of this check.
      EXPECT_EQ(seen & row.bit, 0u) << row.name;
      seen |= row.bit;
    }
    if (row.restricted) {
      EXPECT_EQ(row.family_code, 4) << row.name;
    }
  }
  // Bits 1, 12, 13, 26..29, 42..47 and 63 have no row.
  for (unsigned b : {1u, 12u, 13u, 26u, 27u, 28u, 29u, 42u, 43u, 44u, 45u, 46u, 47u, 63u}) {
    EXPECT_EQ(seen & bit(b), 0u) << b;
    // A bit without a row must be ignored silently, even for the keyboard family.
    EXPECT_THAT(names_from_bits(DeviceFamily::korrin, bit(b)), IsEmpty()) << b;
  }
}

// One table: the family, the bits and the advertised names, and what the capability set makes
// of them, with the firmware form of the names.
struct SetCase {
  const char* label;
  DeviceFamily family;
  std::uint64_t bits;
  // nullopt means no list was advertised, which differs from an empty list; both still leave the
  // names that the bits give.
  std::optional<Names> advertised;
  // The comparison is sensitive to order. Names from bits alone are not alphabetical (state-push
  // comes before keymap-get-all), while rows with an advertisement expect a sorted list without
  // duplicates.
  Names names;
  // Refused names are expected in the order they were advertised, not sorted.
  Names refused;
  Names firmware;
};

TEST(CapabilitySet, BitsAndAdvertisedNamesBecomeNamesAndRefusals) {
  // The two lengths straddle the limit on a name: 48 characters are accepted and 49 are refused.
  const std::string long_name(49, 'a');
  const std::string longest(48, 'b');
  Names many;
  // Starting at 1000 keeps each suffix four digits wide, so extra-1000 to extra-1127 sort the same
  // as text and as numbers.
  for (int i = 0; i < 128; ++i) many.push_back("extra-" + std::to_string(1000 + i));
  many.push_back("dfu");  // the 129th: refused although valid
  Names many_names(many.begin(), many.begin() + 128);
  std::sort(many_names.begin(), many_names.end());

  // The family decides which rows apply: bit 48 gives tallyglass-set on korrin but nothing on
  // sarnetor, and timer-state is refused from wendal yet accepted from korrin with its bit clear.
  // Firmware spellings are an output only: state-push becomes device_state for korrin, but a
  // device that advertises device_state has it refused.
  const std::vector<SetCase> cases = {
      {"keyboard bits 0, 11, 48",
       DeviceFamily::korrin,
       bit(0) | bit(11) | bit(48),
       std::nullopt,
       {"dfu", "named-caps", "tallyglass-set"},
       {},
       {"dfu", "named-caps", "tallyglass_set"}},
      {"drafting device, same bits",
       DeviceFamily::sarnetor,
       bit(0) | bit(11) | bit(48),
       std::nullopt,
       {"dfu", "named-caps"},
       {},
       {"dfu", "named-caps"}},
      {"aliases only for the keyboard",
       DeviceFamily::korrin,
       bit(4) | bit(16) | bit(59),
       std::nullopt,
       {"state-push", "keymap-get-all", "rollback-info"},
       {},
       {"device_state", "keymap_get_all", "rollback-info"}},
      {"no alias for other families",
       DeviceFamily::ostrel,
       bit(4) | bit(16),
       std::nullopt,
       {"state-push", "keymap-get-all"},
       {},
       {"state-push", "keymap-get-all"}},
      {"every korrin-only bit",
       DeviceFamily::korrin,
       bit(61) | bit(62) | bit(57),
       std::nullopt,
       {"ble-motor-routing", "aux-action", "dfu-chunk-resend"},
       {},
       {"ble_motor_routing", "aux-action", "dfu-chunk-resend"}},
      {"advertised mix",
       DeviceFamily::korrin,
       0,
       Names{"zeta", "gamma", "gamma", "dfu", "Bad", "a--b", "-x", "x-", "device_state", long_name},
       {"dfu", "gamma", "zeta"},
       {"Bad", "a--b", "-x", "x-", "device_state", long_name},
       {"dfu", "gamma", "zeta"}},
      {"drafting device advertising a keyboard row",
       DeviceFamily::wendal,
       0,
       Names{"timer-state", "drafts"},
       {"drafts"},
       {"timer-state"},
       {"drafts"}},
      {"keyboard advertising a row whose bit is clear",
       DeviceFamily::korrin,
       0,
       Names{"timer-state"},
       {"timer-state"},
       {},
       {"timer_state"}},
      {"rows without a bit",
       DeviceFamily::velsto,
       bit(2),
       Names{"keycode-stream", "clock-hint"},
       {"battery", "clock-hint", "keycode-stream"},
       {},
       {"battery", "clock-hint", "keycode-stream"}},
      {"name lengths and shapes",
       DeviceFamily::korrin,
       0,
       Names{"", longest, "9lives", "a-b-c", "a_b", "é"},
       {"9lives", "a-b-c", longest},
       {"", "a_b", "é"},
       {"9lives", "a-b-c", longest}},
      {"only the first 128 names are examined", DeviceFamily::korrin, 0, many, many_names, {"dfu"}, many_names},
      {"an empty advertisement", DeviceFamily::korrin, bit(0), Names{}, {"dfu"}, {}, {"dfu"}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.label);
    const CapabilitySet set = build_capability_set(c.family, c.bits, c.advertised);
    EXPECT_EQ(set.names, c.names);
    EXPECT_EQ(set.refused, c.refused);
    EXPECT_EQ(firmware_names(c.family, set.names), c.firmware);
    // Without an advertisement the set must equal what the bits alone give, in the same order,
    // which keeps the two entry points in step.
    if (!c.advertised) {
      EXPECT_EQ(names_from_bits(c.family, c.bits), c.names);
    }
  }
}

// Neither a prefix nor a different letter case counts as a match.
TEST(CapabilitySet, ListContainsIsExact) {
  const Names names{"state-push", "drive-mode-control"};
  EXPECT_TRUE(list_contains(names, "state-push"));
  EXPECT_FALSE(list_contains(names, "state"));
  EXPECT_FALSE(list_contains(names, "State-push"));
}

TEST(CapabilityCodes, NamesOfTheCodes) {
  const std::vector<std::pair<std::uint8_t, const char*>> cases = {
      {0, "keymap"},   {1, "macros"},          {2, "layers"},          {3, "tallyglass"},
      {4, "timer"},    {5, "firmware-update"}, {6, "stats"},           {7, "sync"},
      {8, "settings"}, {9, "identity"},        {10, "haptic-detents"}, {11, "ble-slots"},
      {12, "drafts"},  {13, "custom-keymaps"}, {14, "draft-replace"},  {15, "usb-drive-switch"}};
  for (auto [code, name] : cases) EXPECT_EQ(capability_code_name(code), std::optional<std::string_view>(name));
  EXPECT_EQ(capability_code_name(16), std::nullopt);
}

TEST(CapabilityCodes, DerivedFromFamilyFirmwareVersionAndNames) {
  struct Case {
    DeviceFamily family;
    std::optional<std::string> version;
    Names names;
    std::vector<std::uint8_t> codes;
  };
  // Code 13 depends on the version, from 2026.7.11 on sarnetor and 2.0.0 on ostrel. Blanks around
  // the text, plus signs and a suffix after the third number are tolerated, so "2026.7.11-rc1"
  // qualifies; a missing third number or a middle part like "7x" loses the code. Code 15 can also
  // come from the exact name drive-mode-control, which is why the row with an extra "s" yields
  // nothing.
  const std::vector<Case> cases = {
      {DeviceFamily::sarnetor, "  2026.7.11-rc1 \t", {}, {13, 14}},
      {DeviceFamily::sarnetor, "2026.7.10", {}, {14}},
      {DeviceFamily::sarnetor, "2026.7", {}, {14}},
      {DeviceFamily::sarnetor, "2027.0.0", {}, {13, 14}},
      {DeviceFamily::sarnetor, "+2026.+7.11", {}, {13, 14}},
      {DeviceFamily::sarnetor, "2026.7x.11", {}, {14}},
      {DeviceFamily::sarnetor, "2026.7.rc", {}, {14}},
      {DeviceFamily::wendal, "2026.8.0", {"drive-mode-control"}, {13, 14, 15}},
      {DeviceFamily::wendal, std::nullopt, {}, {14}},
      {DeviceFamily::ostrel, "2.0.0", {}, {13, 15}},
      {DeviceFamily::ostrel, "1.9.9", {}, {15}},
      {DeviceFamily::korrin, "9999.0.0", {}, {}},
      {DeviceFamily::korrin, "1.0.0", {"drive-mode-control"}, {15}},
      {DeviceFamily::tamsel, std::nullopt, {"drive-mode-controls"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.value_or("<none>"));
    EXPECT_EQ(derive_capability_codes(c.family, c.version, c.names), c.codes);
  }
}

// ---- The fetch ----

// A link that answers scripted pages and records the offsets it was asked for.
class ScriptedLink : public CapabilityNamesLink {
 public:
  using Answer = std::expected<CapabilityNamesPage, CapabilityNamesLinkError>;
  // The clock is held as a plain pointer and must outlive the link. Without one, answers come back
  // with no delay.
  explicit ScriptedLink(std::vector<Answer> answers, runtime::Clock* slow_clock = nullptr)
      : answers_(answers.begin(), answers.end()), slow_clock_(slow_clock) {}

  asio::awaitable<Answer> request_page(std::uint16_t offset) override {
    // Recorded before the wait and before the answer is chosen, so a request that is later cut
    // short or fails still shows in the offsets.
    offsets.push_back(offset);
    if (slow_clock_) co_await runtime::sleep_for(*slow_clock_, std::chrono::seconds(2));
    // A request beyond the script gets an error, so a fetch that asks too often fails its row
    // instead of reading an empty queue.
    if (answers_.empty()) co_return std::unexpected(CapabilityNamesLinkError{{}, "no more pages", {}});
    // Copied out first, because pop_front destroys the front element.
    Answer a = answers_.front();
    answers_.pop_front();
    co_return a;
  }
  std::vector<std::uint16_t> offsets;

 private:
  std::deque<Answer> answers_;
  runtime::Clock* slow_clock_;
};

CapabilityNamesPage page(std::uint16_t total, std::string names) { return {total, std::move(names)}; }

class CapabilityFetchTest : public ManagerTest {};

TEST_F(CapabilityFetchTest, PagesLimitsAndEveryErrorText) {
  using Stage = CapabilityNamesLinkError::Stage;
  using Answer = ScriptedLink::Answer;
  struct Case {
    const char* label;
    std::vector<Answer> answers;
    std::optional<Names> fetched;  // success
    std::string error;             // failure text
    // An offset counts the names received so far, not bytes: after "a\nb" at offset 0 the next
    // request is for 2.
    std::vector<std::uint16_t> offsets;
  };
  const std::string big(201, 'a');
  // A page is its total plus names separated by newlines, so "a\n\n" holds three names, two of
  // them empty. A total of zero ends the fetch with no names even if the page has text. The size
  // limits are probed at both sides, 200 bytes passing and 201 failing, and the error rows also
  // fix the offset each message reports.
  const std::vector<Case> cases = {
      {"two pages", {page(3, "a\nb"), page(3, "c")}, Names{"a", "b", "c"}, "", {0, 2}},
      {"total of zero", {page(0, "ignored")}, Names{}, "", {0}},
      {"empty pieces are names", {page(3, "a\n\n")}, Names{"a", "", ""}, "", {0}},
      {"exactly 200 bytes", {page(1, std::string(200, 'x'))}, Names{std::string(200, 'x')}, "", {0}},
      {"past total",
       {page(2, "a\nb\nc")},
       std::nullopt,
       "CAPABILITY_NAMES page at offset 0 listed 3 names, past total 2",
       {0}},
      {"too many names",
       {page(129, "a")},
       std::nullopt,
       "device lists 129 capability names, more than the 128 a host accepts",
       {0}},
      {"page too large",
       {page(1, big)},
       std::nullopt,
       "CAPABILITY_NAMES page at offset 0 is 201 bytes, over the 200-byte cap",
       {0}},
      {"total changed",
       {page(3, "a"), page(4, "b")},
       std::nullopt,
       "CAPABILITY_NAMES total changed from 3 to 4 at offset 1",
       {0, 1}},
      {"empty page",
       {page(3, "a"), page(3, "")},
       std::nullopt,
       "CAPABILITY_NAMES page at offset 1 listed nothing before total 3",
       {0, 1}},
      {"request failure with causes",
       {page(2, "a"), std::unexpected(CapabilityNamesLinkError{Stage::Request, "timed out", {"link", "usb gone"}})},
       std::nullopt,
       "CAPABILITY_NAMES at offset 1: request: timed out: link: usb gone",
       {0, 1}},
      {"decode failure",
       {std::unexpected(CapabilityNamesLinkError{Stage::Decode, "bad crc", {}})},
       std::nullopt,
       "CAPABILITY_NAMES at offset 0: decode: bad crc",
       {0}},
      {"encode failure",
       {std::unexpected(CapabilityNamesLinkError{Stage::Encode, "too long", {}})},
       std::nullopt,
       "CAPABILITY_NAMES at offset 0: encode: too long",
       {0}},
  };
  // The named-caps bit has to be set or the fetch would stop as not supported; bit 0 is there so
  // the cache can be seeded under a different value.
  const std::uint64_t bits = kNamedCapsBit | bit(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedLink link(c.answers);
    CapabilityNamesCache cache;
    // The stale entry also makes the failure rows meaningful: they expect an empty cache, so old
    // names must be dropped and not merely left unreplaced.
    cache_names(cache, CachedCapabilityNames{bits ^ bit(0), {"stale"}});  // other bits: fetched again
    auto outcome = run(fetch_capability_names(link, bits, cache, clock));
    EXPECT_EQ(link.offsets, c.offsets);
    if (c.fetched) {
      auto* fetched = std::get_if<CapabilityNamesFetch::Fetched>(&outcome.outcome);
      ASSERT_NE(fetched, nullptr);
      EXPECT_EQ(fetched->names, *c.fetched);
      // The names are stored together with the bits they were fetched under, which lets a later
      // call tell whether they still apply.
      EXPECT_EQ(cached_names(cache), (CachedCapabilityNames{bits, *c.fetched}));
    } else {
      auto* failed = std::get_if<CapabilityNamesFetch::Failed>(&outcome.outcome);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->error.display(), c.error);
      EXPECT_EQ(cached_names(cache), std::nullopt) << "a failed fetch leaves the cache empty";
    }
  }
}

TEST_F(CapabilityFetchTest, TheWholeFetchHasAThreeSecondBudget) {
  // Each page takes 2 s on the manual clock: the second page runs past the 3 s budget.
  ScriptedLink link({page(2, "a"), page(2, "b")}, &clock);
  CapabilityNamesCache cache;
  auto outcome = run([&]() -> asio::awaitable<CapabilityNamesFetch> {
    // The fetch is spawned so that this coroutine can move the manual clock while the fetch
    // sleeps; awaiting it directly would leave nobody to advance time.
    auto fetch = runtime::spawn(runtime.executor(), fetch_capability_names(link, kNamedCapsBit, cache, clock));
    co_await advance_when_asleep(2, std::chrono::seconds(2));  // the budget and the first page
    // This brings the clock to 3 s, where the budget ends, while the second page is not due until
    // 4 s. The name from the first page is discarded with the rest.
    co_await advance_when_asleep(2, std::chrono::seconds(1));  // the budget and the second page

    auto r = co_await fetch.join();
    co_return std::move(*r);
  }());
  auto* failed = std::get_if<CapabilityNamesFetch::Failed>(&outcome.outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.display(), "CAPABILITY_NAMES fetch exceeded its 3s budget");
  EXPECT_EQ(cached_names(cache), std::nullopt);
}

TEST_F(CapabilityFetchTest, WithoutNamedCapsOrWithNamesCachedUnderTheSameBitsNothingIsAsked) {
  CapabilityNamesCache cache;
  // The entry is cached under the very bits passed below, so the result shows that the missing
  // named-caps bit is decisive even when the cache would match.
  cache_names(cache, CachedCapabilityNames{bit(0), {"x"}});
  // With an empty script, a stray request would be recorded in offsets, which the check further
  // down requires to be empty.
  ScriptedLink none({});
  auto outcome = run(fetch_capability_names(none, bit(0), cache, clock));
  EXPECT_TRUE(std::holds_alternative<CapabilityNamesFetch::NotSupported>(outcome.outcome));
  EXPECT_EQ(cached_names(cache), std::nullopt) << "no named-caps clears the cache";

  cache_names(cache, CachedCapabilityNames{kNamedCapsBit, {"x"}});
  outcome = run(fetch_capability_names(none, kNamedCapsBit, cache, clock));
  EXPECT_TRUE(std::holds_alternative<CapabilityNamesFetch::AlreadyCached>(outcome.outcome));
  EXPECT_THAT(none.offsets, IsEmpty());
  report_fetch(cache, "KO-1", DeviceFamily::korrin, kNamedCapsBit, outcome);
  EXPECT_THAT(logs.events(), IsEmpty()) << "a second hello with unchanged bits logs nothing";
}

TEST_F(CapabilityFetchTest, ReportsTheOutcomeOnce) {
  const std::string target = "scrivanta_device_driver::capability_names";
  CapabilityNamesCache cache;
  // report_fetch is called directly with hand-built outcomes, so the cache is first given the
  // names that a successful fetch would have stored.
  cache_names(cache, CachedCapabilityNames{kNamedCapsBit, {"dfu", "gamma"}});
  report_fetch(cache, "KO-1", DeviceFamily::korrin, kNamedCapsBit, {CapabilityNamesFetch::Fetched{{"dfu", "gamma"}}});
  // "Bad" is refused for its capital letter, which raises the report from debug to warning
  // although the fetch itself succeeded.
  cache_names(cache, CachedCapabilityNames{kNamedCapsBit, {"dfu", "Bad"}});
  report_fetch(cache, "KO-2", DeviceFamily::korrin, kNamedCapsBit, {CapabilityNamesFetch::Fetched{{"dfu", "Bad"}}});
  CapabilityNamesError error;
  error.kind = CapabilityNamesError::Kind::TooManyNames;
  // The text for this kind of error is built from the total, so no offset or page size is filled
  // in.
  error.total = 200;
  report_fetch(cache, "KO-3", DeviceFamily::korrin, kNamedCapsBit, {CapabilityNamesFetch::Failed{error}});

  auto all = logs.events();
  // Asserted, not just expected, because the lines below index the first three events.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].level, platform::LogLevel::Debug);
  EXPECT_EQ(all[0].message, "capability names fetched");
  EXPECT_EQ(all[0].field("device"), "KO-1");
  EXPECT_EQ(all[0].field("names"), R"(["dfu", "gamma"])");
  EXPECT_EQ(all[1].level, platform::LogLevel::Warn);
  EXPECT_EQ(all[1].message, "capability names fetched; some were refused");
  EXPECT_EQ(all[1].field("refused"), R"(["Bad"])");
  EXPECT_EQ(all[2].level, platform::LogLevel::Warn);
  EXPECT_EQ(all[2].message, "capability names fetch failed; using the capability bits until the next hello");
  EXPECT_EQ(all[2].field("error"), "device lists 200 capability names, more than the 128 a host accepts");
  for (const auto& r : all) EXPECT_EQ(r.target, target);
}

}  // namespace
}  // namespace scrivanta::device_driver::test
