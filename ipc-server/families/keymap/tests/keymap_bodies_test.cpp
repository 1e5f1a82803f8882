// The writing bodies (keymap.set, the firmware auto-restore) and the settings sync's adoption of
// the account's keymap.

#include "keymap_txn_fixture.hpp"

#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/event.hpp"

#include <functional>

namespace scrivanta::ipc_server::keymap::test {
namespace {

using namespace std::chrono_literals;
using Action = protocol::Action;
namespace json = protocol::json;

class KeymapBodiesTest : public KeymapTxnTest {
 protected:
  // The keyboard, its cache and this computer's copy hold `keymap`.
  void settle(const protocol::Keymap& keymap) {
    run(manager->modify_device(kDeviceId, [](dd::RegisteredDevice& d) {
      d.cached_keymap.reset();
      return false;
    }));
    keyboard_holds(keymap);
    store_holds(keymap);
    ASSERT_TRUE(run(manager->keymap_cached(kDeviceId)));
  }
  AdoptAnswer adopt(protocol::Keymap account, std::optional<json::Value> base, ImportReview review) {
    KeymapContext ctx = context;
    AdoptRequest request{std::move(account), "settings sync", std::move(base), std::move(review)};
    auto answered = run(run_keymap_transaction<AdoptAnswer>(
        runtime.executor(), [ctx, request](runtime::OneshotSender<AdoptAnswer> reply) {
          return adopt_account_keymap_body(ctx, kDeviceId, request, std::move(reply));
        }));
    EXPECT_TRUE(answered);
    return answered ? *answered : AdoptAnswer(std::unexpected(KeymapBusy{}));
  }
  static ImportReview clean_review() {
    return [](const protocol::Keymap&) { return std::size_t{0}; };
  }
  json::Value live_value() {
    auto live = run(read_live_keymap(context, kDeviceId));
    EXPECT_TRUE(live && *live);
    auto value = keymap_to_value(**live);
    EXPECT_TRUE(value);
    return *value;
  }
};

TEST_F(KeymapBodiesTest, EachWritingBodyLabelsTheHistoryWithItsSource) {
  ASSERT_NO_FATAL_FAILURE(settle(edited("before")));
  struct Case {
    const char* label;
    std::function<asio::awaitable<std::expected<PersistAnswer, TransactionLost>>(protocol::Keymap)> start;
  };
  const std::vector<Case> cases = {
      {"keymap.set", [&](protocol::Keymap k) { return set(std::move(k)); }},
      {"firmware auto-restore",
       [&](protocol::Keymap k) {
         KeymapContext ctx = context;
         return run_keymap_transaction<PersistAnswer>(
             runtime.executor(), [ctx, k](runtime::OneshotSender<PersistAnswer> reply) {
               return firmware_auto_restore_body(ctx, kDeviceId, k, std::move(reply));
             });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = run(c.start(edited(c.label)));
    ASSERT_TRUE(answer && *answer);
    ASSERT_TRUE((*answer)->write);
    EXPECT_EQ((*answer)->write->kind, dd::KeymapWriteOutcome::Kind::Written);
    EXPECT_EQ((*answer)->host_copy.kind, HostCopyOutcome::Kind::Saved);
    auto history = platform::history::read_keymap_entries(history_path());
    ASSERT_TRUE(history && !history->empty());
    EXPECT_EQ(history->back().summary, c.label);
    EXPECT_EQ(disk_copy()->layers, edited(c.label).layers);
  }
}

TEST_F(KeymapBodiesTest, TwoSetsApplyOneAfterTheOther) {
  ASSERT_NO_FATAL_FAILURE(settle(edited("before")));
  runtime::Event entered, release;
  kb->write_keymap_script.push(steps::signalling<void>(entered, steps::gated<void>(release, steps::ok())));
  auto first = start(set(edited("first")));
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return entered.is_set(); }));
  auto lock = device_keymap_lock(kDeviceId);
  ASSERT_TRUE(lock);
  auto second = start(set(edited("second")));
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return (*lock)->waiters() == 1; }))
      << "the second body waits for the first one's lock";
  EXPECT_EQ(kb->written_keymaps().size(), 1u);
  release.set();
  auto a = finish(first);
  auto b = finish(second);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->write->keymap->version + 1, (*b)->write->keymap->version);
  auto written = kb->written_keymaps();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].layers, edited("first").layers);
  EXPECT_EQ(written[1].layers, edited("second").layers);
  EXPECT_EQ(disk_copy()->layers, edited("second").layers);
}

TEST_F(KeymapBodiesTest, TheAdoptionComparesTheLiveKeymapWithTheBaseWithoutNullMembers) {
  ASSERT_NO_FATAL_FAILURE(settle(edited("live")));
  const json::Value live = live_value();
  ASSERT_NE(json::to_text(live).find("null"), std::string::npos) << "the live keymap has null members to ignore";
  json::Value with_extra_null = live;
  with_extra_null.set("added_later", json::Value());
  json::Value nulled = live;
  nulled.set("keycap_profile", json::Value());
  json::Value other = *keymap_to_value(edited("elsewhere"));
  struct Case {
    const char* name;
    std::optional<json::Value> base;
    AdoptOutcome::Kind kind;
  };
  const std::vector<Case> cases = {
      {"no base", std::nullopt, AdoptOutcome::Kind::Diverged},
      {"the live keymap as it is", live, AdoptOutcome::Kind::Persisted},
      {"the live keymap without its null members", strip_null_members(live), AdoptOutcome::Kind::Persisted},
      {"a base with one more member, set to null", with_extra_null, AdoptOutcome::Kind::Persisted},
      {"a base with a set member turned null", nulled, AdoptOutcome::Kind::Diverged},
      {"another keymap", other, AdoptOutcome::Kind::Diverged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(settle(edited("live")));
    const auto writes = kb->written_keymaps().size();
    auto answer = adopt(edited("account"), c.base, clean_review());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, c.kind);
    if (c.kind == AdoptOutcome::Kind::Persisted) {
      ASSERT_TRUE(answer->persisted && answer->persisted->write);
      EXPECT_EQ(answer->persisted->write->kind, dd::KeymapWriteOutcome::Kind::Written);
      EXPECT_EQ(keyboard_copy()->layers, edited("account").layers);
      auto history = platform::history::read_keymap_entries(history_path());
      ASSERT_TRUE(history && !history->empty());
      EXPECT_EQ(history->back().summary, "settings sync");
    } else {
      EXPECT_EQ(kb->written_keymaps().size(), writes) << "nothing written";
      EXPECT_EQ(keyboard_copy()->layers, edited("live").layers);
    }
  }
}

TEST_F(KeymapBodiesTest, TheAccountsKeymapPassesTheImportReviewAndNeverConfirmsAnUnsafeScheme) {
  ASSERT_NO_FATAL_FAILURE(settle(edited("live")));
  protocol::Keymap account = edited("account");
  account.layers.at(1).bindings.at(4).chain.primary = Action(Action::LauncherUrl{"weird://x", true});
  account.layers.at(1).bindings.at(5).chain.pre.push_back({Action(Action::LauncherUrl{"odd://y", true}), 0});
  account.macros.push_back(
      {"m1", {}, std::vector<protocol::ChainStep>{{Action(Action::LauncherUrl{"z://z", true}), 0}}});

  std::mutex seen_mutex;
  std::optional<protocol::Keymap> seen;
  auto flagging = [&](const protocol::Keymap& k) {
    std::lock_guard lock(seen_mutex);
    seen = k;
    return std::size_t{2};
  };
  auto flagged = adopt(account, live_value(), flagging);
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->kind, AdoptOutcome::Kind::Flagged);
  EXPECT_EQ(flagged->flag_count, 2u);
  EXPECT_EQ(keyboard_copy()->layers, edited("live").layers) << "a flagged keymap is not adopted";
  auto warned = logs.with_message("keymap: the account's keymap was not adopted; the import review flagged it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("flag_count"), "2");
  ASSERT_TRUE(seen);
  EXPECT_EQ(clear_confirmed_unsafe_schemes(*seen), 0u) << "the review saw every opt-in already cleared";

  EXPECT_EQ(adopt(account, live_value(), ImportReview{})->kind, AdoptOutcome::Kind::Flagged)
      << "without a review nothing is adopted";

  auto adopted = adopt(account, live_value(), clean_review());
  ASSERT_TRUE(adopted);
  ASSERT_EQ(adopted->kind, AdoptOutcome::Kind::Persisted);
  protocol::Keymap on_keyboard = *keyboard_copy();
  EXPECT_EQ(clear_confirmed_unsafe_schemes(on_keyboard), 0u);
  const auto* url = on_keyboard.layers.at(1).bindings.at(4).chain.primary->get_if<Action::LauncherUrl>();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->url, "weird://x");
  EXPECT_FALSE(url->confirmed_unsafe_scheme);
}

TEST_F(KeymapBodiesTest, TheAdoptionPassesTheReadsOutcomesOn) {
  KeymapContext ctx = context;
  AdoptRequest request{edited("account"), "settings sync", json::Value::empty_object(), clean_review()};
  auto gone = run(run_keymap_transaction<AdoptAnswer>(
      runtime.executor(), [ctx, request](runtime::OneshotSender<AdoptAnswer> reply) {
        return adopt_account_keymap_body(ctx, "korrin:gone", request, std::move(reply));
      }));
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->kind, AdoptOutcome::Kind::NotAttached);

  kb->read_keymap_script.push(steps::error<protocol::Keymap>(dd::device_error("read timed out")));
  kb->set_doc_hash_state(dd::DocumentHashState::unsupported());
  auto failed = adopt(edited("account"), json::Value::empty_object(), clean_review());
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->kind, AdoptOutcome::Kind::ReadFailed);
  EXPECT_EQ(failed->error->text, "read timed out");
}

TEST_F(KeymapBodiesTest, StrippingNullMembersReachesEveryDepth) {
  auto parsed = json::parse(R"({"a":null,"b":[{"c":null,"d":1},null,[{"e":null}]],"f":{"g":{"h":null,"i":"x"}}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::to_text(strip_null_members(*parsed)), R"({"b":[{"d":1},null,[{}]],"f":{"g":{"i":"x"}}})")
      << "members set to null go; null elements of arrays stay";
}

}  // namespace
}  // namespace scrivanta::ipc_server::keymap::test
